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

// The argument records of the one-shot query tools and the tools that write results out. Each
// record holds what the call gave and nothing more: defaults, ranges and allowed words belong to
// the tool bodies.

namespace rurezor::server::params {

struct QueryDataParams {
  std::string data;
  std::string sql;
  std::optional<std::string> format;
  std::optional<std::string> table_name;
  std::optional<nlohmann::ordered_json> schema;

  static constexpr std::string_view kName = "QueryDataParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<QueryDataParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const QueryDataParams&) const = default;
};

struct QueryFileParams {
  std::string path;
  std::string sql;
  std::optional<std::string> table_name;
  std::optional<nlohmann::ordered_json> schema;
  std::optional<std::string> json_extract_path;

  static constexpr std::string_view kName = "QueryFileParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<QueryFileParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const QueryFileParams&) const = default;
};

struct ExportParams {
  std::optional<std::string> sql;
  std::optional<std::string> table;
  std::string path;
  std::string format;
  std::optional<bool> overwrite;
  std::optional<nlohmann::ordered_json> format_options;
  std::optional<std::string> database;

  static constexpr std::string_view kName = "ExportParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<ExportParams, std::string> deserialize(const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const ExportParams&) const = default;
};

struct ChartParams {
  std::string sql;
  std::string chart_type;
  std::optional<std::string> x;
  std::optional<std::string> y;
  std::optional<std::string> series;
  std::optional<std::string> title;
  std::optional<std::string> format;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> bins;
  std::optional<bool> x_as_category;
  std::optional<NumberPair> x_range;
  std::optional<NumberPair> y_range;
  std::optional<TextMap> color_map;
  std::optional<bool> label_points;
  std::optional<std::string> output_path;
  std::optional<bool> inline_result;
  std::optional<bool> overwrite;
  std::optional<std::string> database;

  static constexpr std::string_view kName = "ChartParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<ChartParams, std::string> deserialize(const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const ChartParams&) const = default;
};

}  // namespace rurezor::server::params
