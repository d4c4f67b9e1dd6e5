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

// The argument records of the attachment tools and copy_query. Each record holds what the call gave
// and nothing more: defaults, ranges and allowed words belong to the tool bodies.

namespace rurezor::server::params {

struct AttachSpec {
  std::string alias;
  std::string kind;
  std::optional<std::string> path;
  std::optional<bool> writable;
  std::optional<std::string> on_missing;

  static constexpr std::string_view kName = "AttachSpec";
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<AttachSpec, std::string> deserialize(const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  bool operator==(const AttachSpec&) const = default;
};

struct AttachDatabaseParams {
  std::string alias;
  std::string kind;
  std::optional<std::string> path;
  std::optional<bool> writable;
  std::optional<std::string> on_missing;

  static constexpr std::string_view kName = "AttachDatabaseParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<AttachDatabaseParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const AttachDatabaseParams&) const = default;
};

struct DetachDatabaseParams {
  std::string alias;

  static constexpr std::string_view kName = "DetachDatabaseParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<DetachDatabaseParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const DetachDatabaseParams&) const = default;
};

struct CopyQueryParams {
  std::string sql;
  std::string target_table;
  std::string mode;
  std::optional<std::string> target_database;
  std::optional<std::vector<AttachSpec>> temp_attach;

  static constexpr std::string_view kName = "CopyQueryParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<CopyQueryParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const CopyQueryParams&) const = default;
};

}  // namespace rurezor::server::params
