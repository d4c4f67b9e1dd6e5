/*
 * Turns the counters of an operation into the JSON that an answer carries. Each record puts its
 * stored fields together in serialize(), and to_json() appends derived figures, so the stored keys
 * come first. A query record has a second path, append_nested_pretty, which writes the same
 * members by hand as escaped text; a key added to one path has to be added to the other at the
 * same position. Whole-number rates go through per_second, which deals with zero time and
 * overflow.
 */
#include "stats/stats.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "platform/mcp/json_string.hpp"

namespace rurezor::stats {
namespace {

std::uint64_t truncate_saturating(double value) noexcept {
  // Negated because a comparison with NaN is false: NaN lands here too and never reaches the cast,
  // which is undefined for it.
  if (!(value >= 0.0)) return 0;  // negative or NaN
  // 2^64 is exactly representable; anything at or above it saturates.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// A line break and `depth` levels of two-space indent, escaped.
void nested_break(std::string& out, std::size_t depth) {
  // Appends a backslash and the letter n, not a line feed, because a JSON string can't hold raw
  // control characters.
  out += "\\n";
  out.append(depth * 2, ' ');
}

// The start of a member `depth` levels deep: its line, its key (a plain
// ASCII name) and the separator, escaped.
void nested_key(std::string& out, std::size_t depth, std::string_view key) {
  nested_break(out, depth);
  out += "\\\"";
  out += key;
  out += "\\\": ";
}

void append_number(std::string& out, std::uint64_t value) {
  // A 64-bit unsigned value has at most 20 digits, so the conversion can't run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

std::uint64_t per_second(std::uint64_t count, std::uint64_t elapsed_ms) noexcept {
  if (elapsed_ms == 0) return count;
  // 3 rows in 2000 ms give 3 / 2.0 = 1.5, returned as 1.
  return truncate_saturating(static_cast<double>(count) / (static_cast<double>(elapsed_ms) / 1e3));
}

nlohmann::ordered_json QueryStats::serialize() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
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

void QueryStats::append_nested_pretty(std::string& out, std::size_t depth) const {
  const std::size_t inner = depth + 1;
  out.push_back('{');
  nested_key(out, inner, "operation");
  platform::mcp::append_nested_literal(out, operation);
  // Has to keep the order of serialize().
  const std::pair<std::string_view, std::uint64_t> counts[] = {
      {"rows_returned", rows_returned},
      {"rows_scanned", rows_scanned},
      {"elapsed_ms", elapsed_ms},
      {"result_size_bytes", result_size_bytes}};
  for (const auto& [key, value] : counts) {
    out.push_back(',');
    nested_key(out, inner, key);
    append_number(out, value);
  }
  out.push_back(',');
  nested_key(out, inner, "tables_touched");
  out.push_back('[');
  for (std::size_t i = 0; i < tables_touched.size(); ++i) {
    if (i > 0) out.push_back(',');
    nested_break(out, inner + 1);
    platform::mcp::append_nested_literal(out, tables_touched[i]);
  }
  // An empty list stays `[]`; otherwise the closing bracket gets its own line at the key's indent.
  if (!tables_touched.empty()) nested_break(out, inner);
  out += "],";
  nested_key(out, inner, "scan_rate_rows_sec");
  append_number(out, per_second(rows_scanned, elapsed_ms));
  nested_break(out, depth);
  out.push_back('}');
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
  // 5,000,000 bytes in 2000 ms give 5.0 / 2.0 = 2.5, a megabyte being 10^6 bytes. Zero time gives
  // 0.0 here, unlike per_second, which returns the count.
  j["ingest_throughput_mb_sec"] = elapsed_ms == 0 ? 0.0
                                                  : (static_cast<double>(bytes_read) / 1e6) /
                                                        (static_cast<double>(elapsed_ms) / 1e3);
  // Stored over read: 250 bytes kept of 1000 give 0.25. Nothing read counts as 1.0, which avoids
  // dividing by zero.
  j["compression_ratio"] =
      bytes_read == 0 ? 1.0 : static_cast<double>(bytes_stored) / static_cast<double>(bytes_read);
  return j;
}

}  // namespace rurezor::stats
