#pragma once

// The one generic reader and schema builder behind every argument record. Each record's source
// file describes its fields once (RecordInfo<R>: key, member, description, in declaration order)
// and defines its deserialize, json_schema and input_schema through the templates below, so the
// order of checks and the failure texts are the same for every record.

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/params/failure_text.hpp"
#include "server/params/field_kinds.hpp"
#include "server/params/schema_generator.hpp"

namespace rurezor::server::params {

template <class R, class T>
struct Field {
  using Type = T;
  std::string_view key;
  T R::*member;
  std::string_view description;
  bool null_default = false;  // the published property carries "default": null
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, std::string_view description) {
  return Field<R, T>{key, member, description, false};
}

template <class R, class T>
constexpr Field<R, T> field_with_null_default(std::string_view key, T R::*member,
                                              std::string_view description) {
  return Field<R, T>{key, member, description, true};
}

/// Specialised by each record's source file: `description` and the `fields` tuple.
template <class R>
struct RecordInfo;

namespace detail {

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(RecordInfo<R>::fields)>>;
}

template <class R, class F>
bool read_field(R& out, const F& f, const nlohmann::ordered_json& value, std::string& error) {
  auto read = Kind<typename F::Type>::read(value);
  if (!read) {
    error = std::move(read).error();
    return false;
  }
  out.*(f.member) = std::move(*read);
  return true;
}

// Object form: entries in the object's order, unknown keys skipped unread, the first refused
// value ends the reading, then the first required field that no entry supplied.
template <class R, std::size_t... I>
std::expected<R, std::string> read_object(const nlohmann::ordered_json& object,
                                          std::index_sequence<I...>) {
  constexpr auto& fields = RecordInfo<R>::fields;
  R out{};
  std::array<bool, sizeof...(I)> seen{};
  std::string error;
  for (const auto& [key, value] : object.items()) {
    bool ok = true;
    // At most one field matches: the comparison is exact, byte for byte.
    ((key == std::get<I>(fields).key
          ? (seen[I] = true, ok = read_field(out, std::get<I>(fields), value, error))
          : false) ||
     ...);
    if (!ok) return std::unexpected(std::move(error));
  }
  std::string_view missing;
  ((!kIsOptional<typename std::tuple_element_t<I, std::remove_cvref_t<decltype(fields)>>::Type> &&
            !seen[I]
        ? (missing = std::get<I>(fields).key, true)
        : false) ||
   ...);
  if (!missing.empty()) return std::unexpected(missing_field(missing));
  return out;
}

// Array form (a list element only): one element per field in declaration order, optional fields
// too (null for none); a short array is reported after the elements it has were read.
template <class R, std::size_t... I>
std::expected<R, std::string> read_positional(const nlohmann::ordered_json& array,
                                              std::index_sequence<I...>) {
  constexpr auto& fields = RecordInfo<R>::fields;
  constexpr std::size_t count = sizeof...(I);
  R out{};
  std::string error;
  const bool ok =
      ((I < array.size()
            ? read_field(out, std::get<I>(fields), array[I], error)
            : (error = invalid_length(array.size(),
                                      fmt::format("struct {} with {} elements", R::kName, count)),
               false)) &&
       ...);
  if (!ok) return std::unexpected(std::move(error));
  if (array.size() > count) {
    return std::unexpected(invalid_length(array.size(), "fewer elements in array"));
  }
  return out;
}

template <class R, std::size_t... I>
void add_properties(nlohmann::ordered_json& schema, SchemaGenerator& gen,
                    std::index_sequence<I...>) {
  constexpr auto& fields = RecordInfo<R>::fields;
  auto add = [&](const auto& f) {
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    nlohmann::ordered_json property = Kind<T>::schema(gen);
    property["description"] = f.description;
    if (f.null_default) property["default"] = nullptr;
    schema["properties"][std::string(f.key)] = std::move(property);
    if (!kIsOptional<T>) schema["required"].push_back(std::string(f.key));
  };
  (add(std::get<I>(fields)), ...);
}

}  // namespace detail

/// Reads a record from an object (by names), an array (by positions) or fails with
/// "invalid type: …, expected struct <Name>" for any other value.
template <class R>
std::expected<R, std::string> read_record(const nlohmann::ordered_json& value) {
  constexpr auto indices = std::make_index_sequence<detail::field_count<R>()>{};
  if (value.is_object()) return detail::read_object<R>(value, indices);
  if (value.is_array()) return detail::read_positional<R>(value, indices);
  return std::unexpected(invalid_type(value, fmt::format("struct {}", R::kName)));
}

/// The record's object schema before the generator completes it: "type", one property per
/// field in declaration order, "required" when any field is required, and the description.
template <class R>
nlohmann::ordered_json build_record_schema(SchemaGenerator& gen) {
  nlohmann::ordered_json schema = nlohmann::ordered_json::object();
  schema["type"] = "object";
  detail::add_properties<R>(schema, gen, std::make_index_sequence<detail::field_count<R>()>{});
  schema["description"] = RecordInfo<R>::description;
  return schema;
}

/// The published schema of a tool's or prompt's record: generated on first use, then shared.
template <class R>
const nlohmann::ordered_json& published_schema() {
  static const nlohmann::ordered_json schema = [] {
    SchemaGenerator gen;
    return gen.finish(R::json_schema(gen), R::kName);
  }();
  return schema;
}

}  // namespace rurezor::server::params
