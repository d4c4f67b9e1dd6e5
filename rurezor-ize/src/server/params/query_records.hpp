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

// The argument records of the tools that run SQL and look at tables. Each record holds what the
// call gave and nothing more: defaults, ranges and allowed words belong to the tool bodies.

namespace rurezor::server::params {

struct QueryParams {
  std::string sql;
  std::optional<std::string> database;

  static constexpr std::string_view kName = "QueryParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<QueryParams, std::string> deserialize(const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const QueryParams&) const = default;
};

struct ExecuteParams {
  std::vector<std::string> sql;
  std::optional<std::string> database;

  static constexpr std::string_view kName = "ExecuteParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<ExecuteParams, std::string> deserialize(const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const ExecuteParams&) const = default;
};

struct SampleParams {
  std::string table;
  std::optional<std::uint64_t> n;
  std::optional<std::string> database;

  static constexpr std::string_view kName = "SampleParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<SampleParams, std::string> deserialize(const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const SampleParams&) const = default;
};

struct DescribeParams {
  std::optional<std::string> table;
  std::optional<std::string> database;

  static constexpr std::string_view kName = "DescribeParams";
  static constexpr ArgumentsOf kArgumentsOf = ArgumentsOf::Tool;
  /// Reads an object by field names (or, for a list element, an array by positions); the
  /// failure is the reading error text without any prefix.
  static std::expected<DescribeParams, std::string> deserialize(
      const nlohmann::ordered_json& value);
  static nlohmann::ordered_json json_schema(SchemaGenerator& gen);
  /// The published schema, built once and shared; callers never change it.
  static const nlohmann::ordered_json& input_schema();
  bool operator==(const DescribeParams&) const = default;
};

}  // namespace rurezor::server::params
