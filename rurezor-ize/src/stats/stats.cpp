#include "stats/stats.hpp"

#include <cmath>
#include <limits>

namespace rurezor::stats {
namespace {

std::uint64_t truncate_saturating(double value) noexcept {
  if (!(value >= 0.0)) return 0;  // negative or NaN
  // 2^64 is exactly representable; anything at or above it saturates.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t per_second(std::uint64_t count, std::uint64_t elapsed_ms) noexcept {
  if (elapsed_ms == 0) return count;
  return truncate_saturating(static_cast<double>(count) / (static_cast<double>(elapsed_ms) / 1e3));
}

nlohmann::ordered_json QueryStats::serialize() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["operation"] = operation;
  j["rows_returned"] = rows_returned;
  j["rows_scanned"] = rows_scanned;
  j["elapsed_ms"] = elapsed_ms;
  j["result_size_bytes"] = result_size_bytes;
  j["tables_touched"] = nlohmann::ordered_json::array();
  for (const auto& t : tables_touched) j["tables_touched"].push_back(t);
  return j;
}

nlohmann::ordered_json QueryStats::to_json() const {
  nlohmann::ordered_json j = serialize();
  j["scan_rate_rows_sec"] = per_second(rows_scanned, elapsed_ms);
  return j;
}

nlohmann::ordered_json ExportStats::serialize() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["operation"] = operation;
  j["rows"] = rows;
  j["elapsed_ms"] = elapsed_ms;
  j["file_size_bytes"] = file_size_bytes;
  j["format"] = format;
  j["output_path"] = output_path;
  return j;
}

nlohmann::ordered_json ExportStats::to_json() const {
  nlohmann::ordered_json j = serialize();
  j["rows_per_sec"] = per_second(rows, elapsed_ms);
  return j;
}

nlohmann::ordered_json IngestStats::serialize() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["operation"] = operation;
  j["rows"] = rows;
  j["elapsed_ms"] = elapsed_ms;
  j["bytes_read"] = bytes_read;
  j["bytes_stored"] = bytes_stored;
  if (schema_inference_ms) j["schema_inference_ms"] = *schema_inference_ms;
  j["table"] = table;
  if (file_format) j["file_format"] = *file_format;
  if (warning) j["warning"] = *warning;
  if (schema_changed) j["schema_changed"] = true;
  return j;
}

nlohmann::ordered_json IngestStats::to_json() const {
  nlohmann::ordered_json j = serialize();
  j["rows_per_sec"] = per_second(rows, elapsed_ms);
  j["ingest_throughput_mb_sec"] = elapsed_ms == 0 ? 0.0
                                                  : (static_cast<double>(bytes_read) / 1e6) /
                                                        (static_cast<double>(elapsed_ms) / 1e3);
  j["compression_ratio"] =
      bytes_read == 0 ? 1.0 : static_cast<double>(bytes_stored) / static_cast<double>(bytes_read);
  return j;
}

}  // namespace rurezor::stats
