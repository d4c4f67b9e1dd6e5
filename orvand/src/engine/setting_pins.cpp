#include "engine/setting_pins.hpp"

#include <array>
#include <string_view>

#include "engine/duck_exec.hpp"
#include "sql/quote.hpp"

namespace orvand::engine {
namespace {

// Read while a statement is prepared (parser options, client properties,
// optimizer and plan choices) or run.
constexpr std::array<std::string_view, 11> kReadPerStatement = {
    "arrow_large_buffer_size",  "arrow_lossless_conversion",     "arrow_output_list_view",
    "arrow_output_version",     "debug_verify_vector",           "immediate_transaction_mode",
    "integer_division",         "late_materialization_max_rows", "preserve_identifier_case",
    "preserve_insertion_order", "produce_arrow_string_view"};

}  // namespace

std::expected<void, std::string> pin_per_statement_settings(duckdb_connection conn) {
  std::string names;
  for (auto name : kReadPerStatement) {
    if (!names.empty()) names += ", ";
    names += sql::quote_literal(name);
  }
  // A name this engine build does not know is simply not listed.
  auto rows =
      query_text(conn, "SELECT name, value FROM duckdb_settings() WHERE name IN (" + names + ")");
  if (!rows)
    return std::unexpected("could not read the engine's settings: " + rows.error().message);
  for (const auto& row : *rows) {
    if (row.size() != 2) continue;
    // The names come from the list above, the values from the engine. A
    // value it would not take back leaves that setting as it was: pinning
    // only saves time.
    (void)execute(conn, "SET GLOBAL " + row[0] + " = " + sql::quote_literal(row[1]));
  }
  return {};
}

}  // namespace orvand::engine
