/*
 * Checks single JSON values against the C++ types that record fields use and writes the matching
 * schema fragments. Each Kind here has a read, which gives the converted value or an error text,
 * and a schema, which builds a fresh JSON object describing what is accepted. Containers stop at
 * their first bad element and return its error, so no partial list, pair or map comes out.
 */
#include "server/params/field_kinds.hpp"

#include <limits>

namespace rurezor::server::params {
namespace {

using Json = nlohmann::ordered_json;

Json typed(std::string_view type) {
  Json s = Json::object();
  s["type"] = type;
  return s;
}

Json unsigned_integer(std::string_view format) {
  Json s = typed("integer");
  s["format"] = format;
  s["minimum"] = 0;
  return s;
}

// nlohmann keeps integers as signed or unsigned 64-bit values; both count as integers here.
// Numbers written with a fraction or an exponent, and integers too large for 64 bits, are
// floating point even when their value is whole.
template <class T>
Reading<T> read_unsigned(const Json& value, std::string_view expected) {
  // Must come before the is_number_integer test, which is also true for unsigned values: reading
  // 18446744073709551615 as int64 would turn it into -1 and refuse a valid u64.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // For u32, 4294967295 passes and 4294967296 fails as an invalid value; without this check the
    // cast would wrap it to 0.
    if (v > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(value, expected));
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // The sign is tested first because -1 cast to uint64 is 18446744073709551615, which the second
    // comparison would let through for a 64-bit T.
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
      return std::unexpected(invalid_value(value, expected));
    }
    return static_cast<T>(v);
  }
  return std::unexpected(invalid_type(value, expected));
}

// Integers are accepted too, so [1, 2.5] gives 1.0 and 2.5; whole numbers beyond 2^53 may lose
// their last digits in the conversion.
Reading<double> read_pair_element(const Json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

}  // namespace

Reading<std::string> Kind<std::string>::read(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}
Json Kind<std::string>::schema(SchemaGenerator&) {
  return typed("string");
}

Reading<bool> Kind<bool>::read(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}
Json Kind<bool>::schema(SchemaGenerator&) {
  return typed("boolean");
}

Reading<std::uint32_t> Kind<std::uint32_t>::read(const Json& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}
Json Kind<std::uint32_t>::schema(SchemaGenerator&) {
  return unsigned_integer("uint32");
}

Reading<std::uint64_t> Kind<std::uint64_t>::read(const Json& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}
Json Kind<std::uint64_t>::schema(SchemaGenerator&) {
  return unsigned_integer("uint64");
}

Reading<std::int64_t> Kind<std::int64_t>::read(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value(value, "i64"));
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(invalid_type(value, "i64"));
}
Json Kind<std::int64_t>::schema(SchemaGenerator&) {
  Json s = typed("integer");
  s["format"] = "int64";
  return s;
}

Reading<std::vector<std::string>> Kind<std::vector<std::string>>::read(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return std::unexpected(invalid_type(element, "a string"));
    out.push_back(element.get<std::string>());
  }
  return out;
}
Json Kind<std::vector<std::string>>::schema(SchemaGenerator& gen) {
  Json s = typed("array");
  s["items"] = Kind<std::string>::schema(gen);
  return s;
}

Reading<Json> Kind<Json>::read(const Json& value) {
  return value;
}
Json Kind<Json>::schema(SchemaGenerator&) {
  // An object without keywords is a schema that puts no limit on the value, in line with a reader
  // that refuses nothing.
  return Json::object();
}

Reading<NumberPair> Kind<NumberPair>::read(const Json& value) {
  constexpr std::string_view kExpected = "an array of length 2";
  if (!value.is_array()) return std::unexpected(invalid_type(value, kExpected));
  if (value.empty()) return std::unexpected(invalid_length(0, kExpected));
  auto first = read_pair_element(value[0]);
  if (!first) return std::unexpected(std::move(first).error());
  // Length is tested only after the first element's type, so ["a"] reports the string, while [1]
  // reports length 1. It also guards value[1]: indexing a const array past its end is undefined
  // behaviour.
  if (value.size() < 2) return std::unexpected(invalid_length(1, kExpected));
  auto second = read_pair_element(value[1]);
  if (!second) return std::unexpected(std::move(second).error());
  // Both elements are read before extra ones are counted, so [1, 2, 3] fails with length 3 but [1,
  // "a", 3] fails on the "a".
  if (value.size() > 2) {
    return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
  }
  return NumberPair{*first, *second};
}
Json Kind<NumberPair>::schema(SchemaGenerator&) {
  Json items = typed("number");
  items["format"] = "double";
  Json s = typed("array");
  s["items"] = std::move(items);
  s["minItems"] = 2;
  s["maxItems"] = 2;
  return s;
}

Reading<TextMap> Kind<TextMap>::read(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  TextMap out;
  for (const auto& [key, element] : value.items()) {
    if (!element.is_string()) return std::unexpected(invalid_type(element, "a string"));
    out.insert_or_assign(key, element.get<std::string>());
  }
  return out;
}
Json Kind<TextMap>::schema(SchemaGenerator& gen) {
  Json s = typed("object");
  // additionalProperties gives the schema for keys that are not listed, which here is every key,
  // so all values have to be strings.
  s["additionalProperties"] = Kind<std::string>::schema(gen);
  return s;
}

}  // namespace rurezor::server::params
