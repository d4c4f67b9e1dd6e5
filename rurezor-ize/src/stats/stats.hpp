// Statistics records that every data-moving tool answers under "stats".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rurezor::stats {

struct QueryStats {
  std::string operation{};
  std::uint64_t rows_returned = 0;
  std::uint64_t rows_scanned = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t result_size_bytes = 0;
  std::vector<std::string> tables_touched{};

  /// The record's own keys, in declaration order.
  [[nodiscard]] nlohmann::ordered_json serialize() const;
  /// serialize() followed by "scan_rate_rows_sec".
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  /// to_json() laid out as `dump_pretty` lays out a member value `depth`
  /// levels deep, already escaped as the inside of the JSON string that
  /// carries an answer's text (texts are valid UTF-8): a query answer writes
  /// its stats straight into its text.
  void append_nested_pretty(std::string& out, std::size_t depth) const;
};

struct ExportStats {
  std::string operation{};
  std::uint64_t rows = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t file_size_bytes = 0;
  std::string format{};
  std::string output_path{};

  [[nodiscard]] nlohmann::ordered_json serialize() const;
  /// serialize() followed by "rows_per_sec".
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

struct IngestStats {
  std::string operation{};
  std::uint64_t rows = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_stored = 0;
  std::optional<std::uint64_t> schema_inference_ms{};
  std::string table{};
  std::optional<std::string> file_format{};
  std::optional<std::string> warning{};
  bool schema_changed = false;

  /// The record's keys; absent optionals and a false "schema_changed" are left out.
  [[nodiscard]] nlohmann::ordered_json serialize() const;
  /// serialize() followed by "rows_per_sec", "ingest_throughput_mb_sec" and
  /// "compression_ratio".
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

/// count per second over `elapsed_ms`, truncated toward zero and saturated;
/// the count itself when no time elapsed.
[[nodiscard]] std::uint64_t per_second(std::uint64_t count, std::uint64_t elapsed_ms) noexcept;

}  // namespace rurezor::stats
