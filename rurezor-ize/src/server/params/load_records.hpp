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

// The argument records of the tools that load one source or look at a file before loading it. Each
// record holds what the call gave and nothing more: defaults, ranges and allowed words belong to
// the tool bodies.

namespace rurezor::server::params {

struct LoadFileParams {
  std::string table;
  std::string path;
  std::optional<std::string> mode;
  std::optional<nlohmann::ordered_json> schema;
  std::optional<std::string> json_extract_path;
  std::optional<MergeKey> merge_key;
  std::optional<std::string> database;
  std::optional<bool> persist;

  static constexpr std::string_view kName = "LoadFileParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<LoadFileParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const LoadFileParams&) const = default;
};

struct LoadDataParams {
  std::string table;
  std::string data;
  std::optional<std::string> format;
  std::optional<std::string> mode;
  std::optional<nlohmann::ordered_json> schema;
  std::optional<std::string> database;
  std::optional<bool> persist;

  static constexpr std::string_view kName = "LoadDataParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<LoadDataParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const LoadDataParams&) const = default;
};

struct LoadIcebergParams {
  std::string table;
  std::string path;
  std::optional<std::string> mode;
  std::optional<std::string> metadata_filename;
  std::optional<std::int64_t> version_as_of;

  static constexpr std::string_view kName = "LoadIcebergParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<LoadIcebergParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const LoadIcebergParams&) const = default;
};

struct InspectFileParams {
  std::string path;
  std::optional<std::uint32_t> sample_rows;
  std::optional<std::string> json_extract_path;

  static constexpr std::string_view kName = "InspectFileParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<InspectFileParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const InspectFileParams&) const = default;
};

}  // namespace rurezor::server::params
