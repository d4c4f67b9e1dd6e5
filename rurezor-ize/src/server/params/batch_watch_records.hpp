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

// The argument records of the batch-load and directory-watch tools. Each record holds what the call
// gave and nothing more: defaults, ranges and allowed words belong to the tool bodies.

namespace rurezor::server::params {

struct LoadFilesEntry {
  std::string table;
  std::string path;
  std::optional<std::string> mode;
  std::optional<nlohmann::ordered_json> schema;
  std::optional<std::string> json_extract_path;
  std::optional<MergeKey> merge_key;

  static constexpr std::string_view kName = "LoadFilesEntry";
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<LoadFilesEntry, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  bool operator==(const LoadFilesEntry&) const = default;
};

struct LoadFilesParams {
  std::vector<LoadFilesEntry> files;
  std::optional<std::uint32_t> concurrency;
  std::optional<std::string> database;
  std::optional<bool> persist;

  static constexpr std::string_view kName = "LoadFilesParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<LoadFilesParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const LoadFilesParams&) const = default;
};

struct WatchDirectoryParams {
  std::string path;
  std::string table;
  std::optional<std::uint32_t> max_concurrent;
  std::optional<std::string> database;
  std::optional<bool> persist;

  static constexpr std::string_view kName = "WatchDirectoryParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<WatchDirectoryParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const WatchDirectoryParams&) const = default;
};

struct UnwatchDirectoryParams {
  std::string path;

  static constexpr std::string_view kName = "UnwatchDirectoryParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<UnwatchDirectoryParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const UnwatchDirectoryParams&) const = default;
};

}  // namespace rurezor::server::params
