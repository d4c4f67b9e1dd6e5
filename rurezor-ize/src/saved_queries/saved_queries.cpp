/*
 * Stores named SQL texts either as rows of a database table or as entries of an in-memory map,
 * behind one interface that new_store picks an implementation for. The table-backed store checks
 * the engine handle, makes sure the table is there or may be read, then runs one or two statements
 * built as text; rows come back as JSON and pass through SavedQuery::from_row. The in-memory store
 * ignores the handle and works on its map under a mutex. Both refuse a name already taken with the
 * same error, and both report an absent name as an empty result, not as an error.
 */
#include "saved_queries/saved_queries.hpp"

#include <fmt/format.h>

#include "orvandb/names.hpp"
#include "sql/sql_util.hpp"

namespace rurezor::saved_queries {

using errors::ErrorCode;
using errors::McpError;
using orvandb::names::quote_identifier;
using orvandb::names::quote_literal;

namespace {

// table_to_read passes the same alias and kTable to its existence check, so the two must keep
// naming one table.
std::string table_name() {
  return sql_util::public_table_name(engine::kPersistentAlias, kTable);
}

McpError duplicate(std::string_view name) {
  return McpError::make(ErrorCode::InvalidArgument,
                        fmt::format("A saved query named '{}' already exists. Delete it first with "
                                    "delete_query if you intend to overwrite.",
                                    name));
}

// Turns a null handle into an error before the table-backed methods dereference it; the pointer
// itself comes back unchanged.
Expected<Engine*> need(Engine* engine) {
  if (engine == nullptr)
    return std::unexpected(
        McpError::make(ErrorCode::InternalError, "WorkspaceStore requires an engine handle"));
  return engine;
}

// from_row looks the values up by these names, so a column renamed here has to be renamed there
// too.
constexpr std::string_view kColumns = "name, sql, description, created_at";

}  // namespace

// A row without a textual name or sql is an error, while a missing or null description simply
// leaves the optional empty.
Expected<SavedQuery> SavedQuery::from_row(const Json& row) {
  SavedQuery q;
  auto name = row.find("name");
  if (name == row.end() || !name->is_string())
    return std::unexpected(
        McpError::make(ErrorCode::InternalError, "_orvandb_saved_queries row missing 'name'"));
  auto sql = row.find("sql");
  if (sql == row.end() || !sql->is_string())
    return std::unexpected(
        McpError::make(ErrorCode::InternalError, "_orvandb_saved_queries row missing 'sql'"));
  q.name = name->get<std::string>();
  q.sql = sql->get<std::string>();
  if (auto d = row.find("description"); d != row.end() && d->is_string())
    q.description = d->get<std::string>();
  // A created_at that is absent or not a string goes to read_timestamp as empty text, so the
  // parser decides and its message ends up in the error.
  std::string created;
  if (auto c = row.find("created_at"); c != row.end() && c->is_string())
    created = c->get<std::string>();
  auto t = table_catalog::read_timestamp(created);
  if (!t)
    return std::unexpected(
        McpError::make(ErrorCode::InternalError,
                       fmt::format("Could not parse created_at '{}': {}", created, t.error())));
  q.created_at = *t;
  return q;
}

Json SavedQuery::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["sql"] = sql;
  // The key is present even without a description, with null as its value.
  j["description"] = description ? Json(*description) : Json(nullptr);
  j["created_at"] = table_catalog::rfc3339(created_at);
  return j;
}

// The mutex is held while the statement runs, so a second caller waits and then finds the flag set
// instead of issuing the statement again.
Expected<void> WorkspaceStore::ensure_table(Engine& engine) {
  std::lock_guard lock(mutex_);
  if (table_ensured_) return {};
  auto r = engine.execute(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (name TEXT NOT NULL, sql TEXT NOT NULL, description TEXT, "
      "created_at TIMESTAMP NOT NULL)",
      table_name()));
  if (!r) return std::unexpected(std::move(r).error());
  // Set only after success: a failed creation is tried again by the next call.
  table_ensured_ = true;
  return {};
}

// A writable session creates the table and answers true; a read-only one only looks. False is no
// error: get turns it into nullopt and list into an empty vector.
Expected<bool> WorkspaceStore::table_to_read(Engine& engine) {
  if (!engine.connection().read_only()) {
    if (auto ok = ensure_table(engine); !ok) return std::unexpected(std::move(ok).error());
    return true;
  }
  // Without a persistent database there is nothing to look in, so the existence check is not
  // reached.
  if (!engine.persistent_path()) return false;
  return engine.table_exists_in(std::string(engine::kPersistentAlias), kTable);
}

Expected<void> WorkspaceStore::save(SavedQuery query, Engine* handle) {
  auto engine = need(handle);
  if (!engine) return std::unexpected(std::move(engine).error());
  if (auto ok = ensure_table(**engine); !ok) return ok;
  // The table declares no unique key, so this lookup is what refuses a taken name; it needs the
  // table, hence ensure_table first.
  auto found = (*engine)->query_json(
      fmt::format("SELECT name FROM {} WHERE name = {}", table_name(), quote_literal(query.name)));
  if (!found) return std::unexpected(std::move(found).error());
  if (!found->empty()) return std::unexpected(duplicate(query.name));
  // A missing description is written as the bare keyword NULL; passed through quote_literal it
  // would become a text.
  auto r = (*engine)->execute(fmt::format(
      "INSERT INTO {} (name, sql, description, created_at) VALUES ({}, {}, {}, TIMESTAMP {})",
      table_name(), quote_literal(query.name), quote_literal(query.sql),
      query.description ? quote_literal(*query.description) : std::string("NULL"),
      quote_literal(table_catalog::format_timestamp(query.created_at))));
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

Expected<std::optional<SavedQuery>> WorkspaceStore::get(std::string_view name, Engine* handle) {
  auto engine = need(handle);
  if (!engine) return std::unexpected(std::move(engine).error());
  auto present = table_to_read(**engine);
  if (!present) return std::unexpected(std::move(present).error());
  if (!*present) return std::nullopt;
  auto rows = (*engine)->query_json(fmt::format("SELECT {} FROM {} WHERE name = {}", kColumns,
                                                table_name(), quote_literal(name)));
  if (!rows) return std::unexpected(std::move(rows).error());
  if (rows->empty()) return std::nullopt;
  auto q = SavedQuery::from_row(rows->front());
  if (!q) return std::unexpected(std::move(q).error());
  return std::optional<SavedQuery>(std::move(*q));
}

Expected<std::vector<SavedQuery>> WorkspaceStore::list(Engine* handle) {
  auto engine = need(handle);
  if (!engine) return std::unexpected(std::move(engine).error());
  auto present = table_to_read(**engine);
  if (!present) return std::unexpected(std::move(present).error());
  if (!*present) return std::vector<SavedQuery>{};
  auto rows =
      (*engine)->query_json(fmt::format("SELECT {} FROM {} ORDER BY name", kColumns, table_name()));
  if (!rows) return std::unexpected(std::move(rows).error());
  std::vector<SavedQuery> out;
  // One row that cannot be read fails the whole listing; no partial list is returned.
  for (const auto& row : *rows) {
    auto q = SavedQuery::from_row(row);
    if (!q) return std::unexpected(std::move(q).error());
    out.push_back(std::move(*q));
  }
  return out;
}

Expected<bool> WorkspaceStore::remove(std::string_view name, Engine* handle) {
  auto engine = need(handle);
  if (!engine) return std::unexpected(std::move(engine).error());
  if (auto ok = ensure_table(**engine); !ok) return std::unexpected(std::move(ok).error());
  // The statement's row count gives the answer: 0 means no query had that name. As the table is
  // ensured first, a new database answers false too.
  auto n = (*engine)->execute(
      fmt::format("DELETE FROM {} WHERE name = {}", table_name(), quote_literal(name)));
  if (!n) return std::unexpected(std::move(n).error());
  return *n > 0;
}

// One lock covers both the check and the insertion, so two saves of one name cannot both pass.
Expected<void> SessionStore::save(SavedQuery query, Engine*) {
  std::lock_guard lock(mutex_);
  if (queries_.contains(query.name)) return std::unexpected(duplicate(query.name));
  // The key is a separate copy because the query, its own name included, is moved into the map as
  // the value.
  std::string key = query.name;
  queries_.emplace(std::move(key), std::move(query));
  return {};
}

Expected<std::optional<SavedQuery>> SessionStore::get(std::string_view name, Engine*) {
  std::lock_guard lock(mutex_);
  auto it = queries_.find(name);
  if (it == queries_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released and the entry removed.
  return std::optional<SavedQuery>(it->second);
}

Expected<std::vector<SavedQuery>> SessionStore::list(Engine*) {
  std::lock_guard lock(mutex_);
  std::vector<SavedQuery> out;
  // The map iterates in key order, which gives the ordering by name that the interface promises.
  for (const auto& [_, q] : queries_) out.push_back(q);
  return out;
}

Expected<bool> SessionStore::remove(std::string_view name, Engine*) {
  std::lock_guard lock(mutex_);
  auto it = queries_.find(name);
  if (it == queries_.end()) return false;
  queries_.erase(it);
  return true;
}

std::shared_ptr<QueryStore> new_store(bool persistent_configured) {
  if (persistent_configured) return std::make_shared<WorkspaceStore>();
  return std::make_shared<SessionStore>();
}

}  // namespace rurezor::saved_queries
