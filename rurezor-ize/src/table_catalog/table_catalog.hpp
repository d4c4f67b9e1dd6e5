// The per-database record of how every user table came to be: the table
// `_table_catalog` in schema public of the persistent database and of every
// attached database that has one. The primary database never has a catalog.
// Every operation runs its statements one at a time on the engine's
// connection; the caller holds the engine slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "table_catalog/timestamps.hpp"

namespace rurezor::table_catalog {

using engine::Engine;
using engine::Expected;
using engine::Json;
using OptText = std::optional<std::string>;
using DbArg = std::optional<std::string_view>;

inline constexpr std::string_view kCatalogTable = "_table_catalog";

struct CatalogEntry {
  std::string table_name;
  OptText source_url, source_description, purpose, load_tool, load_params, license;
  TimePoint loaded_at{};
  TimePoint last_refreshed_at{};
  std::optional<std::int64_t> row_count;
  OptText notes, created_by, last_modified_by, data_url;

  [[nodiscard]] static Expected<CatalogEntry> from_row(const Json& row);
  [[nodiscard]] Json to_json() const;
  bool operator==(const CatalogEntry&) const = default;
};

/// The six prose fields: none leaves a column, "" clears it, other text sets it.
struct TableMetadataUpdate {
  OptText source_url, source_description, purpose, license, notes, data_url;
};

/// The database whose catalog an argument names: an attached alias in ASCII
/// lower case; "persistent" for none, blank or "persistent" when the engine
/// has a persistent database; otherwise none.
[[nodiscard]] std::optional<std::string> catalog_database(const Engine& engine, DbArg database);
/// `"db"."public"."_table_catalog"`, or none without a catalog database.
[[nodiscard]] std::optional<std::string> catalog_table_name(const Engine& engine, DbArg database);
[[nodiscard]] Expected<bool> catalog_exists(Engine& engine, DbArg database);
/// Creates the catalog when missing and adds the columns of later versions.
[[nodiscard]] Expected<void> ensure_catalog_table(Engine& engine, DbArg database);
[[nodiscard]] Expected<void> record_load(Engine& engine, std::string_view table,
                                         std::string_view load_tool, const OptText& load_params,
                                         std::optional<std::int64_t> row_count, bool refreshed,
                                         DbArg database, const OptText& actor);
/// Aligns the catalog with the database's public tables. An entry whose
/// table disappeared since the last look moves to the one table that
/// appeared meanwhile with its row count (unambiguous on both sides); rows
/// of the primary's tables (kept in the persistent catalog) stay as they are.
[[nodiscard]] Expected<void> reconcile(Engine& engine, DbArg database);
/// Remembers the database's tables before a statement that may change them,
/// when no look has been taken on this engine yet (best effort).
void look_before_change(Engine& engine, DbArg database);
[[nodiscard]] Expected<CatalogEntry> set_table_metadata(Engine& engine, std::string_view table,
                                                        const TableMetadataUpdate& update,
                                                        DbArg database);
[[nodiscard]] Expected<std::optional<CatalogEntry>> get_entry(Engine& engine,
                                                              std::string_view table,
                                                              DbArg database);
[[nodiscard]] Expected<std::vector<CatalogEntry>> list_entries(Engine& engine, DbArg database);
[[nodiscard]] Expected<bool> delete_entry(Engine& engine, std::string_view table, DbArg database);
[[nodiscard]] Expected<std::int64_t> count_table_rows(Engine& engine, std::string_view table,
                                                      DbArg database);
/// The "tablename" texts of a listing, without the catalog and internal tables.
[[nodiscard]] std::vector<std::string> user_table_names(const std::vector<Json>& rows);

[[nodiscard]] Expected<TimePoint> parse_timestamp(std::string_view text);
/// NULL for none, else the quoted literal (also for the empty text).
[[nodiscard]] std::string sql_text_or_null(const OptText& text);

}  // namespace rurezor::table_catalog
