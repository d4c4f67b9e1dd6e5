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

// The argument records of the prompts. Each record holds what the call gave and nothing
// more: defaults, ranges and allowed words belong to the tool bodies.

namespace rurezor::server::params {

struct DataQualityArgs {
  std::string table;

  static constexpr std::string_view kName = "DataQualityArgs";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Prompt;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<DataQualityArgs, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const DataQualityArgs&) const = default;
};

struct AnalyzeTableArgs {
  std::string table;

  static constexpr std::string_view kName = "AnalyzeTableArgs";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Prompt;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<AnalyzeTableArgs, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const AnalyzeTableArgs&) const = default;
};

struct CompareTablesArgs {
  std::string table_a;
  std::string table_b;

  static constexpr std::string_view kName = "CompareTablesArgs";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Prompt;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<CompareTablesArgs, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const CompareTablesArgs&) const = default;
};

struct SuggestQueriesArgs {
  std::string table;
  std::optional<std::string> goal;

  static constexpr std::string_view kName = "SuggestQueriesArgs";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Prompt;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<SuggestQueriesArgs, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const SuggestQueriesArgs&) const = default;
};

}  // namespace rurezor::server::params
