/*
 * Turns the untagged JSON form of a merge key into a two-way variant, flattens that variant into a
 * column list, and writes the matching schema. Reading is strict about JSON types but lets empty
 * names and empty lists through; they count as no key only when the column list is asked for. A
 * caller therefore has to handle a reading error and, after a good read, an absent list.
 */
#include "server/params/merge_key.hpp"

#include <fmt/format.h>

#include "server/params/schema_generator.hpp"

namespace rurezor::server::params {
namespace {

using Json = nlohmann::ordered_json;

// Strings in the arguments come from a parsed request and are valid UTF-8; replacing is only a
// guard so that writing a value out can never throw.
std::string compact(const Json& value) {
  // Indent -1 keeps the value on one line inside the error message, and false leaves non-ASCII
  // characters unescaped.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::expected<MergeKey, std::string> MergeKey::deserialize(const Json& value) {
  if (value.is_string()) return MergeKey{Single{value.get<std::string>()}};
  if (value.is_array()) {
    Multi multi;
    multi.columns.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      const auto& element = value[i];
      if (!element.is_string()) {
        // The first bad element ends the read and its index counts from 0: ["id", 7] fails with
        // element [1] and got 7.
        return std::unexpected(
            fmt::format("merge_key array element [{}] must be a string (column name); got {}", i,
                        compact(element)));
      }
      multi.columns.push_back(element.get<std::string>());
    }
    return MergeKey{std::move(multi)};
  }
  return std::unexpected(fmt::format(
      "merge_key must be a column name (string) or list of column names (array of strings); got {}",
      compact(value)));
}

std::optional<std::vector<std::string>> MergeKey::columns() const {
  std::vector<std::string> names;
  if (const auto* single = std::get_if<Single>(&value)) {
    names.push_back(single->column);
  } else {
    names = std::get<Multi>(value).columns;
  }
  if (names.empty()) return std::nullopt;
  // One empty name voids the whole list, so ["id", ""] gives none rather than just "id".
  // Duplicates are kept.
  for (const auto& name : names) {
    if (name.empty()) return std::nullopt;
  }
  return names;
}

Json MergeKey::json_schema(SchemaGenerator&) {
  Json single = Json::object();
  single["type"] = "string";
  Json items = Json::object();
  items["type"] = "string";
  Json multi = Json::object();
  multi["type"] = "array";
  multi["items"] = std::move(items);
  Json alternatives = Json::array();
  alternatives.push_back(std::move(single));
  alternatives.push_back(std::move(multi));

  Json s = Json::object();
  s["anyOf"] = std::move(alternatives);
  s["title"] = kName;
  s["description"] =
      "Either a single column name (string) or a list of column names (array of strings)";
  return s;
}

}  // namespace rurezor::server::params
