/*
 * Maintains a catalog table that describes user tables: where their data came from, how it was
 * loaded and how many rows it has. Database arguments are resolved through catalog_database;
 * without a home for the catalog most calls quietly do nothing, while set_table_metadata fails.
 * record_load writes rows after loads, set_table_metadata edits the descriptive fields, and
 * reconcile matches the rows against the tables that exist. Its rename detection compares with
 * table names remembered in the engine, so look_before_change has to run before a change and
 * reconcile after it.
 */
#include "table_catalog/table_catalog.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "orvandb/names.hpp"
#include "platform/log/log.hpp"
#include "sql/sql_util.hpp"

namespace rurezor::table_catalog {

using errors::ErrorCode;
using errors::McpError;
using orvandb::names::quote_identifier;
using orvandb::names::quote_literal;

namespace {

// The function-local static fetches the logger on first use and keeps it, so nothing is looked up
// during static initialisation.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = platform::log::get("orvandb_mcp::table_catalog");
  return logger;
}

constexpr std::string_view kColumns =
    "(table_name         TEXT NOT NULL, source_url         TEXT, source_description TEXT, "
    "purpose            TEXT, load_tool          TEXT, load_params        TEXT, license            "
    "TEXT, loaded_at          TIMESTAMP NOT NULL, last_refreshed_at  TIMESTAMP NOT NULL, "
    "row_count          BIGINT, notes              TEXT, created_by         TEXT, "
    "last_modified_by   TEXT, data_url           TEXT)";

// CatalogEntry::from_row finds values by these names. An optional column dropped here would read
// as absent, without an error.
constexpr std::string_view kSelectColumns =
    "table_name, source_url, source_description, purpose, load_tool, load_params, license, "
    "loaded_at, last_refreshed_at, row_count, notes, created_by, last_modified_by, data_url";

// Each of these also stands in kColumns. A further column belongs in both lists, in
// kSelectColumns, and in from_row and to_json, or it is stored without being shown.
constexpr std::string_view kMigrations[] = {"created_by TEXT", "last_modified_by TEXT",
                                            "data_url TEXT"};

std::string qualified(std::string_view db, std::string_view table) {
  return sql_util::public_table_name(db, table);
}

// A missing key, a null and a value that isn't a string all read as nullopt, so callers can't tell
// them apart.
OptText text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> int_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

Json text_json(const OptText& t) {
  return t ? Json(*t) : Json(nullptr);
}

// Goes into statements unquoted, so an unknown count becomes the SQL keyword NULL.
std::string count_text(std::optional<std::int64_t> count) {
  return count ? std::to_string(*count) : std::string("NULL");
}

}  // namespace

// A database named explicitly keeps a catalog of its own, while the primary and the persistent
// database share the persistent one. Without a persistent path those two yield nullopt, which the
// other functions take as having no catalog at all.
std::optional<std::string> catalog_database(const Engine& engine, DbArg database) {
  // The primary's catalog lives in the persistent database.
  const auto target = engine::DatabaseTarget::parse(database);
  if (!target.is_primary() && !target.is_persistent()) return target.name();
  if (engine.persistent_path()) return std::string(engine::kPersistentAlias);
  return std::nullopt;
}

std::optional<std::string> catalog_table_name(const Engine& engine, DbArg database) {
  auto db = catalog_database(engine, database);
  if (!db) return std::nullopt;
  return qualified(*db, kCatalogTable);
}

// Having no place for a catalog counts as "does not exist", not as an error.
Expected<bool> catalog_exists(Engine& engine, DbArg database) {
  auto db = catalog_database(engine, database);
  if (!db) return false;
  return engine.table_catalog_exists(*db, *db);
}

// Empty text is still quoted as text here; turning it into NULL is done by set_table_metadata
// alone.
std::string sql_text_or_null(const OptText& text) {
  return text ? quote_literal(*text) : std::string("NULL");
}

Expected<TimePoint> parse_timestamp(std::string_view text) {
  auto t = read_timestamp(text);
  if (!t)
    return std::unexpected(
        McpError::make(ErrorCode::InternalError,
                       fmt::format("Could not parse timestamp '{}': {}", text, t.error())));
  return *t;
}

Expected<void> ensure_catalog_table(Engine& engine, DbArg database) {
  auto db = catalog_database(engine, database);
  if (!db) return {};
  // Once per engine: the start-up, every load and every reconcile ask for it.
  if (engine.catalog_set_up(*db)) return {};
  const std::string name = qualified(*db, kCatalogTable);
  auto created = engine.execute(fmt::format("CREATE TABLE IF NOT EXISTS {} {}", name, kColumns));
  if (!created) return std::unexpected(std::move(created).error());
  // Catalogs written by earlier versions lack these columns; on a current
  // catalog the statements fail and that is expected.
  for (auto column : kMigrations)
    (void)engine.execute(fmt::format("ALTER TABLE {} ADD COLUMN {}", name, column));
  // Reached after the CREATE has succeeded, so a failed set-up isn't remembered and the next call
  // tries again.
  engine.remember_catalog(*db);
  return {};
}

// Updates the table's row first and inserts one when the update hit nothing. The update leaves
// source, purpose, license, notes, data_url, created_by and loaded_at alone, so descriptive
// metadata survives a reload; last_refreshed_at moves when `refreshed` is set.
Expected<void> record_load(Engine& engine, std::string_view table, std::string_view load_tool,
                           const OptText& load_params, std::optional<std::int64_t> row_count,
                           bool refreshed, DbArg database, const OptText& actor) {
  if (auto ok = ensure_catalog_table(engine, database); !ok) return ok;
  auto name = catalog_table_name(engine, database);
  if (!name) return {};
  const std::string now = quote_literal(format_timestamp(now_utc()));
  const std::string table_lit = quote_literal(table);
  const std::string tool_lit = quote_literal(load_tool);
  const std::string params_lit = sql_text_or_null(load_params);
  const std::string actor_lit = sql_text_or_null(actor);
  std::string set = fmt::format("load_tool = {}, load_params = {}, row_count = {}", tool_lit,
                                params_lit, count_text(row_count));
  if (refreshed) set += fmt::format(", last_refreshed_at = TIMESTAMP {}", now);
  // Without an actor the previous modifier stays in place instead of being overwritten with NULL.
  if (actor) set += fmt::format(", last_modified_by = {}", actor_lit);
  // A table of the primary is never one of the catalog database's own.
  if (!engine::DatabaseTarget::parse(database).is_primary())
    engine.note_table_seen(*catalog_database(engine, database), table);
  auto updated =
      engine.execute(fmt::format("UPDATE {} SET {} WHERE table_name = {}", *name, set, table_lit));
  if (!updated) return std::unexpected(std::move(updated).error());
  // Zero updated rows means that the table has no catalog row yet.
  if (*updated > 0) return {};
  // A new row gets the same instant in both timestamps and the same actor as creator and last
  // modifier. NOT EXISTS makes the statement insert nothing if it finds a row for the table after
  // all.
  auto inserted = engine.execute(fmt::format(
      "INSERT INTO {} (table_name, source_url, source_description, purpose, load_tool, "
      "load_params, license, loaded_at, last_refreshed_at, row_count, notes, created_by, "
      "last_modified_by, data_url) SELECT {}, NULL, NULL, NULL, {}, {}, NULL, TIMESTAMP {}, "
      "TIMESTAMP {}, {}, NULL, {}, {}, NULL WHERE NOT EXISTS (SELECT 1 FROM {} WHERE table_name = "
      "{})",
      *name, table_lit, tool_lit, params_lit, now, now, count_text(row_count), actor_lit, actor_lit,
      *name, table_lit));
  if (!inserted) return std::unexpected(std::move(inserted).error());
  return {};
}

// Drops the catalog itself and names with the internal prefix, so that reconcile doesn't create
// entries for them. Rows without a text name are skipped too.
std::vector<std::string> user_table_names(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    auto name = text_of(row, "tablename");
    if (!name || *name == kCatalogTable || name->starts_with(engine::kInternalTablePrefix))
      continue;
    out.push_back(std::move(*name));
  }
  return out;
}

// Counts in the database that holds the catalog, so a call for the primary looks in the persistent
// one. A result of 0 can also mean that there is no such database or that the answer held no
// integer; a failed query is an error.
Expected<std::int64_t> count_table_rows(Engine& engine, std::string_view table, DbArg database) {
  auto db = catalog_database(engine, database);
  if (!db) return 0;
  auto rows =
      engine.query_json(fmt::format("SELECT COUNT(*) AS cnt FROM {}", qualified(*db, table)));
  if (!rows) return std::unexpected(std::move(rows).error());
  if (rows->empty()) return 0;
  return int_of(rows->front(), "cnt").value_or(0);
}

// Nullopt covers three ordinary cases: no home for the catalog, no catalog table yet, and no row
// for this table. Testing for the table first keeps the SELECT from failing on a missing one.
Expected<std::optional<CatalogEntry>> get_entry(Engine& engine, std::string_view table,
                                                DbArg database) {
  auto name = catalog_table_name(engine, database);
  if (!name) return std::nullopt;
  auto exists = catalog_exists(engine, database);
  if (!exists) return std::unexpected(std::move(exists).error());
  if (!*exists) return std::nullopt;
  auto rows = engine.query_json(fmt::format("SELECT {} FROM {} WHERE table_name = {}",
                                            kSelectColumns, *name, quote_literal(table)));
  if (!rows) return std::unexpected(std::move(rows).error());
  if (rows->empty()) return std::nullopt;
  auto entry = CatalogEntry::from_row(rows->front());
  if (!entry) return std::unexpected(std::move(entry).error());
  return std::optional<CatalogEntry>(std::move(*entry));
}

Expected<std::vector<CatalogEntry>> list_entries(Engine& engine, DbArg database) {
  std::vector<CatalogEntry> out;
  auto name = catalog_table_name(engine, database);
  if (!name) return out;
  auto exists = catalog_exists(engine, database);
  if (!exists) return std::unexpected(std::move(exists).error());
  if (!*exists) return out;
  auto rows = engine.query_json(
      fmt::format("SELECT {} FROM {} ORDER BY table_name", kSelectColumns, *name));
  if (!rows) return std::unexpected(std::move(rows).error());
  for (const auto& row : *rows) {
    auto entry = CatalogEntry::from_row(row);
    // One unreadable row fails the whole list, which also stops reconcile before it changes any
    // row.
    if (!entry) return std::unexpected(std::move(entry).error());
    out.push_back(std::move(*entry));
  }
  return out;
}

// False means that nothing was there to delete, be it the catalog or the row; errors are kept for
// failing queries.
Expected<bool> delete_entry(Engine& engine, std::string_view table, DbArg database) {
  auto name = catalog_table_name(engine, database);
  if (!name) return false;
  auto exists = catalog_exists(engine, database);
  if (!exists) return std::unexpected(std::move(exists).error());
  if (!*exists) return false;
  auto n = engine.execute(
      fmt::format("DELETE FROM {} WHERE table_name = {}", *name, quote_literal(table)));
  if (!n) return std::unexpected(std::move(n).error());
  return *n > 0;
}

namespace {

Expected<std::vector<std::string>> current_tables(Engine& engine, const std::string& db) {
  auto rows = engine.query_json(
      fmt::format("SELECT tablename FROM {}.pg_catalog.pg_tables WHERE schemaname = 'public'",
                  quote_identifier(db)));
  if (!rows) return std::unexpected(std::move(rows).error());
  return user_table_names(*rows);
}

}  // namespace

// Records the table names before a statement changes them, which gives reconcile its baseline for
// telling a rename from an unrelated new table. An existing baseline is kept. A failed query is
// dropped silently: with no baseline, reconcile moves no rows.
void look_before_change(Engine& engine, DbArg database) {
  auto db = catalog_database(engine, database);
  if (!db || engine.tables_seen(*db)) return;
  if (auto tables = current_tables(engine, *db))
    engine.remember_tables_seen(*db, std::set<std::string>(tables->begin(), tables->end()));
}

// Works in a fixed order: read the state, move rows of renamed tables, delete rows of vanished
// tables, add rows for new ones, refresh the other counts. Moving has to come before deleting, or
// a renamed table would lose its metadata.
Expected<void> reconcile(Engine& engine, DbArg database) {
  if (auto ok = ensure_catalog_table(engine, database); !ok) return ok;
  auto db = catalog_database(engine, database);
  std::vector<std::string> current;
  if (db) {
    auto tables = current_tables(engine, *db);
    if (!tables) return std::unexpected(std::move(tables).error());
    current = std::move(*tables);
  }
  auto entries = list_entries(engine, database);
  if (!entries) return std::unexpected(std::move(entries).error());
  auto name = catalog_table_name(engine, database);
  // The primary's loads are recorded in the persistent catalog: their rows
  // stand for tables of the primary, which are neither gone nor renamed.
  std::set<std::string> in_primary;
  if (db && *db == engine::kPersistentAlias) {
    if (auto tables = engine.list_tables_of_schema("public"))
      in_primary.insert(tables->begin(), tables->end());
  }
  // A row moves only to a table that appeared in the same database while
  // the row's own table disappeared from it, both since the last look.
  const auto seen = db ? engine.tables_seen(*db) : std::nullopt;

  // With rows for a and b and tables b and c, a is vanished and c is fresh. If a was seen at the
  // last look, c was not, and both have 42 rows, a's row is renamed to c and keeps its metadata.
  const std::set<std::string> current_set(current.begin(), current.end());
  std::set<std::string> known;
  // Points into `entries`, which must not be changed while these pointers are used, down to the
  // delete loop.
  std::vector<const CatalogEntry*> vanished;
  for (const auto& e : *entries) {
    known.insert(e.table_name);
    if (!current_set.contains(e.table_name) && !in_primary.contains(e.table_name))
      vanished.push_back(&e);
  }
  std::vector<std::string> fresh;
  for (const auto& t : current)
    if (!known.contains(t)) fresh.push_back(t);
  // Has to follow the reading of `seen`: the rename check below needs the previous look, while
  // this stores the present one for the next run.
  if (db) engine.remember_tables_seen(*db, current_set);

  std::set<std::string> renamed_old, renamed_new;
  if (!vanished.empty() && !fresh.empty() && name && seen) {
    std::map<std::string, std::int64_t> counts;
    // A table whose count fails is left out and so can't become the target of a rename.
    for (const auto& t : fresh)
      if (auto c = count_table_rows(engine, t, database)) counts[t] = *c;
    // A row whose table was already missing at the last look is no sign of a rename, so it stays
    // out of the candidates and is deleted below.
    std::vector<const CatalogEntry*> gone;
    for (const auto* e : vanished)
      if (seen->contains(e->table_name)) gone.push_back(e);
    for (const auto* e : gone) {
      if (!e->row_count) continue;
      // The row count is what pairs an old name with a new one, so it has to be unique among the
      // candidates. The count includes the entry itself: with a and b both at 10 rows the result
      // is 2 and neither is moved.
      const auto same = std::count_if(gone.begin(), gone.end(), [&](const CatalogEntry* o) {
        return o->row_count == e->row_count;
      });
      if (same != 1) continue;
      std::vector<std::string> matches;
      for (const auto& t : fresh) {
        auto it = counts.find(t);
        if (it != counts.end() && it->second == *e->row_count && !renamed_new.contains(t) &&
            !seen->contains(t))
          matches.push_back(t);
      }
      // The new side has to be unambiguous as well: if fresh tables c and d both have 10 rows, a
      // row with count 10 goes to neither.
      if (matches.size() != 1) continue;
      auto moved =
          engine.execute(fmt::format("UPDATE {} SET table_name = {} WHERE table_name = {}", *name,
                                     quote_literal(matches.front()), quote_literal(e->table_name)));
      // A failed move doesn't end the run. The old row is then deleted and the fresh table gets a
      // new entry, since neither name was put in the renamed sets.
      if (!moved) continue;
      log()->debug("catalog entry renamed (metadata preserved) old_name={} new_name={}",
                   e->table_name, matches.front());
      renamed_old.insert(e->table_name);
      renamed_new.insert(matches.front());
    }
  }
  for (const auto* e : vanished) {
    if (renamed_old.contains(e->table_name)) continue;
    auto gone = delete_entry(engine, e->table_name, database);
    if (!gone) return std::unexpected(std::move(gone).error());
  }
  // Tables that appeared without a recorded load get an entry with the tool "unknown". A failed
  // count is stored as NULL, which keeps it apart from an empty table's 0.
  for (const auto& t : fresh) {
    if (renamed_new.contains(t)) continue;
    std::optional<std::int64_t> count;
    if (auto c = count_table_rows(engine, t, database)) count = *c;
    if (auto ok =
            record_load(engine, t, "unknown", std::nullopt, count, false, database, std::nullopt);
        !ok)
      return ok;
  }
  if (name) {
    for (const auto& t : current) {
      // Fresh tables are passed over because their counts are current: inserted rows were counted
      // just above, and moved rows matched on the count.
      if (!known.contains(t)) continue;
      std::optional<std::int64_t> count;
      if (auto c = count_table_rows(engine, t, database)) count = *c;
      // When counting failed, this replaces the stored number with NULL, so an outdated count
      // isn't kept.
      auto ok = engine.execute(fmt::format("UPDATE {} SET row_count = {} WHERE table_name = {}",
                                           *name, count_text(count), quote_literal(t)));
      if (!ok) return std::unexpected(std::move(ok).error());
    }
  }
  return {};
}

// Each field has three states: absent leaves the column as it is, empty text clears it to NULL,
// and other text is stored. The row must exist already; nothing is inserted here.
Expected<CatalogEntry> set_table_metadata(Engine& engine, std::string_view table,
                                          const TableMetadataUpdate& update, DbArg database) {
  const std::pair<const char*, const OptText*> fields[] = {
      {"source_url", &update.source_url}, {"source_description", &update.source_description},
      {"purpose", &update.purpose},       {"license", &update.license},
      {"notes", &update.notes},           {"data_url", &update.data_url}};
  std::string set;
  for (const auto& [column, value] : fields) {
    if (!*value) continue;
    if (!set.empty()) set += ", ";
    // An empty purpose and the notes "x" give: purpose = NULL, notes = 'x'.
    set += fmt::format("{} = {}", column,
                       (*value)->empty() ? std::string("NULL") : quote_literal(**value));
  }
  // Tested before the catalog is looked for, so an update without fields answers EmptyData even
  // where no catalog can exist.
  if (set.empty())
    return std::unexpected(McpError::make(
        ErrorCode::EmptyData,
        "set_table_metadata requires at least one of source_url, source_description, "
        "purpose, license, notes, data_url"));
  auto name = catalog_table_name(engine, database);
  if (!name)
    return std::unexpected(McpError::make(ErrorCode::ReadOnlyViolation,
                                          "set_table_metadata is unavailable in --ephemeral-only "
                                          "mode because the catalog has nowhere "
                                          "durable to live."));
  // Read ahead of the update for two reasons: a missing row becomes TableNotFound instead of an
  // UPDATE that hits nothing, and the entry serves as the fallback at the end.
  auto before = get_entry(engine, table, database);
  if (!before) return std::unexpected(std::move(before).error());
  if (!*before) {
    std::string where;
    if (const auto target = engine::DatabaseTarget::parse(database);
        !target.is_primary() && !target.is_persistent())
      where = fmt::format(" in database '{}'", *database);
    return std::unexpected(McpError::make(
        ErrorCode::TableNotFound,
        fmt::format(
            "No catalog entry for table '{}'{}. Load the table first (load_file / load_data "
            "/ execute CREATE TABLE) or create it and re-run; the catalog is refreshed "
            "automatically on those paths.",
            table, where)));
  }
  auto ok = engine.execute(
      fmt::format("UPDATE {} SET {} WHERE table_name = {}", *name, set, quote_literal(table)));
  if (!ok) return std::unexpected(std::move(ok).error());
  auto after = get_entry(engine, table, database);
  if (!after) return std::unexpected(std::move(after).error());
  // If the row is gone by the second read, the entry from before the update is returned, without
  // the new values.
  return *after ? std::move(**after) : std::move(**before);
}

// The name and two timestamps that parse are required, and a row failing this gives an error
// instead of a partial entry. The other columns may be null or absent and then become nullopt.
Expected<CatalogEntry> CatalogEntry::from_row(const Json& row) {
  CatalogEntry e;
  auto name = text_of(row, "table_name");
  if (!name)
    return std::unexpected(
        McpError::make(ErrorCode::InternalError, "_table_catalog row missing 'table_name'"));
  e.table_name = std::move(*name);
  auto loaded = parse_timestamp(text_of(row, "loaded_at").value_or(""));
  if (!loaded) return std::unexpected(std::move(loaded).error());
  auto refreshed = parse_timestamp(text_of(row, "last_refreshed_at").value_or(""));
  if (!refreshed) return std::unexpected(std::move(refreshed).error());
  e.loaded_at = *loaded;
  e.last_refreshed_at = *refreshed;
  e.source_url = text_of(row, "source_url");
  e.source_description = text_of(row, "source_description");
  e.purpose = text_of(row, "purpose");
  e.load_tool = text_of(row, "load_tool");
  e.load_params = text_of(row, "load_params");
  e.license = text_of(row, "license");
  e.row_count = int_of(row, "row_count");
  e.notes = text_of(row, "notes");
  e.created_by = text_of(row, "created_by");
  e.last_modified_by = text_of(row, "last_modified_by");
  e.data_url = text_of(row, "data_url");
  return e;
}

// Absent values are written as explicit nulls, so each entry has the same 14 keys, in the order of
// kSelectColumns.
Json CatalogEntry::to_json() const {
  Json j = Json::object();
  j["table_name"] = table_name;
  j["source_url"] = text_json(source_url);
  j["source_description"] = text_json(source_description);
  j["purpose"] = text_json(purpose);
  j["load_tool"] = text_json(load_tool);
  j["load_params"] = text_json(load_params);
  j["license"] = text_json(license);
  j["loaded_at"] = rfc3339(loaded_at);
  j["last_refreshed_at"] = rfc3339(last_refreshed_at);
  j["row_count"] = row_count ? Json(*row_count) : Json(nullptr);
  j["notes"] = text_json(notes);
  j["created_by"] = text_json(created_by);
  j["last_modified_by"] = text_json(last_modified_by);
  j["data_url"] = text_json(data_url);
  return j;
}

}  // namespace rurezor::table_catalog
