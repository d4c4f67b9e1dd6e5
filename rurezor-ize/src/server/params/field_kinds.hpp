#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/params/failure_text.hpp"
#include "server/params/merge_key.hpp"
#include "server/params/schema_generator.hpp"
#include "server/params/value_types.hpp"

// One reader and one schema writer per field kind. A reader checks the JSON shape and the range
// of the held type and nothing else; what a value means is the tool body's concern.

namespace rurezor::server::params {

template <class T>
using Reading = std::expected<T, std::string>;

template <class T>
struct Kind;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <>
struct Kind<std::string> {
  static Reading<std::string> read(const nlohmann::ordered_json& value);
  static nlohmann::ordered_json schema(SchemaGenerator& gen);
};

template <>
struct Kind<bool> {
  static Reading<bool> read(const nlohmann::ordered_json& value);
  static nlohmann::ordered_json schema(SchemaGenerator& gen);
};

template <>
struct Kind<std::uint32_t> {
  static Reading<std::uint32_t> read(const nlohmann::ordered_json& value);
  static nlohmann::ordered_json schema(SchemaGenerator& gen);
};

template <>
struct Kind<std::uint64_t> {
  static Reading<std::uint64_t> read(const nlohmann::ordered_json& value);
  static nlohmann::ordered_json schema(SchemaGenerator& gen);
};

template <>
struct Kind<std::int64_t> {
  static Reading<std::int64_t> read(const nlohmann::ordered_json& value);
  static nlohmann::ordered_json schema(SchemaGenerator& gen);
};

template <>
struct Kind<std::vector<std::string>> {
  static Reading<std::vector<std::string>> read(const nlohmann::ordered_json& value);
  static nlohmann::ordered_json schema(SchemaGenerator& gen);
};

/// Any JSON value, copied whole: objects keep their key order, numbers their integer or
/// floating-point form.
template <>
struct Kind<nlohmann::ordered_json> {
  static Reading<nlohmann::ordered_json> read(const nlohmann::ordered_json& value);
  static nlohmann::ordered_json schema(SchemaGenerator& gen);
};

template <>
struct Kind<NumberPair> {
  static Reading<NumberPair> read(const nlohmann::ordered_json& value);
  static nlohmann::ordered_json schema(SchemaGenerator& gen);
};

template <>
struct Kind<TextMap> {
  static Reading<TextMap> read(const nlohmann::ordered_json& value);
  static nlohmann::ordered_json schema(SchemaGenerator& gen);
};

template <>
struct Kind<MergeKey> {
  static Reading<MergeKey> read(const nlohmann::ordered_json& value) {
    return MergeKey::deserialize(value);
  }
  static nlohmann::ordered_json schema(SchemaGenerator& gen) {
    return gen.reference(MergeKey::kName, &MergeKey::json_schema);
  }
};

/// A list of nested records: each element is read by the record's own reader (an object by
/// names, an array by positions), and the record is published once as a named definition.
template <class R>
requires requires {
  R::kName;
}
struct Kind<std::vector<R>> {
  static Reading<std::vector<R>> read(const nlohmann::ordered_json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<R> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto record = R::deserialize(element);
      if (!record) return std::unexpected(std::move(record).error());
      out.push_back(std::move(*record));
    }
    return out;
  }
  static nlohmann::ordered_json schema(SchemaGenerator& gen) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    s["type"] = "array";
    s["items"] = gen.reference(R::kName, &R::json_schema);
    return s;
  }
};

/// An optional field: null gives none without calling the inner reader; any other value must
/// read as the inner kind (a wrong type is never taken as none).
template <class T>
struct Kind<std::optional<T>> {
  static Reading<std::optional<T>> read(const nlohmann::ordered_json& value) {
    if (value.is_null()) return std::optional<T>{};
    auto inner = Kind<T>::read(value);
    if (!inner) return std::unexpected(std::move(inner).error());
    return std::optional<T>{std::move(*inner)};
  }
  static nlohmann::ordered_json schema(SchemaGenerator& gen) {
    return nullable(Kind<T>::schema(gen));
  }
};

}  // namespace rurezor::server::params
