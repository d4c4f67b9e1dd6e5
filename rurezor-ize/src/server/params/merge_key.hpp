#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/params/value_types.hpp"

namespace rurezor::server::params {

/// The `merge_key` argument: one column name, or a list of column names in the order given.
/// The JSON form carries no tag; the JSON type alone tells the two apart.
struct MergeKey {
  struct Single {
    std::string column;
    bool operator==(const Single&) const = default;
  };
  struct Multi {
    std::vector<std::string> columns;
    bool operator==(const Multi&) const = default;
  };

  std::variant<Single, Multi> value;

  static constexpr std::string_view kName = "MergeKey";

  /// Reads a non-null JSON value: a string gives Single, an array of strings gives Multi (empty
  /// names and the empty array included). Anything else fails with the message text the caller
  /// shows as the record's reading failure.
  static std::expected<MergeKey, std::string> deserialize(const nlohmann::ordered_json& value);

  /// The column list a merge uses: none when the list is empty or any name is the empty string.
  [[nodiscard]] std::optional<std::vector<std::string>> columns() const;

  /// The schema published once as the named definition "MergeKey".
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);

  bool operator==(const MergeKey&) const = default;
};

}  // namespace rurezor::server::params
