#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/params/merge_key.hpp"
#include "server/params/value_types.hpp"

// The argument records of the saved-query and table-metadata tools. Each record holds what the call
// gave and nothing more: defaults, ranges and allowed words belong to the tool bodies.

namespace rurezor::server::params {

struct SaveQueryParams {
  std::string name;
  std::string sql;
  std::optional<std::string> description;

  static constexpr std::string_view kName = "SaveQueryParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<SaveQueryParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const SaveQueryParams&) const = default;
};

struct DeleteQueryParams {
  std::string name;

  static constexpr std::string_view kName = "DeleteQueryParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<DeleteQueryParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const DeleteQueryParams&) const = default;
};

struct SetTableMetadataParams {
  std::string table;
  std::optional<std::string> source_url;
  std::optional<std::string> source_description;
  std::optional<std::string> purpose;
  std::optional<std::string> license;
  std::optional<std::string> notes;
  std::optional<std::string> data_url;
  std::optional<std::string> database;

  static constexpr std::string_view kName = "SetTableMetadataParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<SetTableMetadataParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const SetTableMetadataParams&) const = default;
};

}  // namespace rurezor::server::params
