/*
 * Keeps one wire session's view of its databases: aliases pointing at file entries shared through
 * the registry, plus a home, a current database and a schema. Attaching takes a registry
 * reference, and detaching or ending the session gives it back. Changes of current database or
 * schema pass through use_current, which turns that state into a USE on the session's own
 * connection. A process-wide map leads from engine connection ids back to sessions. Failures met
 * inside the engine and catalog changes are parked here until they are taken or settled.
 */
#include "shim/namespace/session_namespace.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "engine/duck_exec.hpp"
#include "engine/handles.hpp"
#include "files/parquet_source.hpp"
#include "iceberg/table_reader.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "platform/peer_owner.hpp"
#include "process/log.hpp"
#include "sql/quote.hpp"
#include "sql/token.hpp"

namespace orvand::shim {

namespace {
namespace sqlstate = orvandb::core::protocol::sqlstate;

engine::Refuse not_attached(std::string_view alias) {
  return engine::Refuse{std::string(sqlstate::kInvalidCatalogName),
                        "database \"" + std::string(alias) + "\" is not attached"};
}

// The sessions by their engine connections' ids.
std::mutex sessions_mu;
// Built on first use; callers hold sessions_mu for as long as they touch the map or an iterator
// into it.
std::unordered_map<idx_t, SessionNamespace*>& sessions_by_connection() {
  static std::unordered_map<idx_t, SessionNamespace*> m;
  return m;
}

}  // namespace

// Without a client context connection_id_ stays unset, so the session cannot be found by
// connection and the destructor leaves the map alone.
void SessionNamespace::enlist_connection() {
  engine::ClientContextOwner ctx;
  duckdb_connection_get_client_context(conn_, ctx.out());
  if (!ctx) return;
  connection_id_ = duckdb_client_context_get_connection_id(ctx.get());
  std::lock_guard lock(sessions_mu);
  sessions_by_connection()[*connection_id_] = this;
}

// The mutex covers the lookup alone: the pointer is borrowed, and the session must outlive its
// use. Null means that no session enlisted this connection.
SessionNamespace* SessionNamespace::of_engine_connection(duckdb_client_context ctx) {
  const idx_t id = duckdb_client_context_get_connection_id(ctx);
  std::lock_guard lock(sessions_mu);
  const auto it = sessions_by_connection().find(id);
  return it == sessions_by_connection().end() ? nullptr : it->second;
}

// The map entry goes first, so that of_engine_connection cannot hand out a session that is being
// torn down. The private database is detached only if open_session got as far as attaching it.
SessionNamespace::~SessionNamespace() {
  if (connection_id_) {
    std::lock_guard lock(sessions_mu);
    // Only its own entry: ids are unique within one engine instance only.
    auto& m = sessions_by_connection();
    if (auto it = m.find(*connection_id_); it != m.end() && it->second == this) m.erase(it);
  }
  txn_locks_.clear();
  for (auto& a : attachments_) registry_.release(a.entry);
  attachments_.clear();
  registry_.forget_session(id_);
  if (private_attached_) registry_.detach_private(private_name_);
}

// Looked up once and kept, so later calls under the registry's mutex cost nothing. The registry
// takes 0 as unknown and then matches by session id alone.
pid_t SessionNamespace::client_process() const {
  if (!client_process_)
    // Without a socket the caller is this process itself.
    client_process_ = client_fd_ < 0 ? ::getpid() : platform::peer_process(client_fd_);
  return *client_process_;
}

// With home "sales" and no attachment called "local", find("LOCAL") ends in find("sales"). The
// test that home is not itself `local` keeps that recursion from repeating. The result points into
// attachments_, so it must not be used after an attach or detach.
const SessionNamespace::Attachment* SessionNamespace::find(std::string_view alias) const {
  for (const auto& a : attachments_) {
    if (a.alias == alias) return &a;
  }
  for (const auto& a : attachments_) {
    if (sql::iequals(a.alias, alias)) return &a;
  }
  // `local` names the session's primary database (its home) unless an
  // attachment took that alias.
  if (sql::iequals(alias, kPrimaryAlias) && home_ && !sql::iequals(*home_, kPrimaryAlias))
    return find(*home_);
  return nullptr;
}

// A file attached under two aliases answers with the one attached earlier.
std::optional<std::string> SessionNamespace::alias_of(std::string_view internal) const {
  for (const auto& a : attachments_) {
    if (a.entry->internal == internal) return a.alias;
  }
  return std::nullopt;
}

std::expected<void, ShimError> SessionNamespace::attach(std::string_view path, std::string alias,
                                                        AccessMode mode) {
  // Checked before acquire, so a refused alias takes no reference. As find ignores case, "Sales"
  // is refused beside "sales", and so is "local" while it resolves to the home.
  if (find(alias) != nullptr) {
    return std::unexpected(engine::Refuse{std::string(sqlstate::kDuplicateObject),
                                          "database \"" + alias + "\" is already attached"});
  }
  auto entry = registry_.acquire(path, mode, *this);
  if (!entry) return std::unexpected(std::move(entry).error());
  // Logged before the push_back, which moves the alias and the entry away.
  process::log_info("attach", {{"session", id_},
                               {"alias", alias},
                               {"internal", (*entry)->internal},
                               {"path", (*entry)->path},
                               {"references", (*entry)->references},
                               {"read_only", mode == AccessMode::ReadOnly}});
  const bool read_only = mode == AccessMode::ReadOnly;
  attachments_.push_back({std::move(alias), std::move(*entry), read_only, read_only});
  refresh_read_only();
  return {};
}

// One read-only alias makes the session's other aliases of that file read-only too. With "a"
// attached writable and "b" read-only on one file, both become read-only; once "b" is detached,
// "a" is writable again, because attached_read_only keeps what was asked for. Comparing entry
// pointers suffices, since the registry shares one entry per file.
void SessionNamespace::refresh_read_only() {
  for (auto& a : attachments_) {
    a.read_only = std::any_of(attachments_.begin(), attachments_.end(), [&](const Attachment& o) {
      return o.entry == a.entry && o.attached_read_only;
    });
  }
}

std::expected<void, ShimError> SessionNamespace::detach(std::string_view alias) {
  const Attachment* a = find(alias);
  if (a == nullptr) return std::unexpected(not_attached(alias));
  // A copy, because the erase below destroys the attachment; it also holds the stored spelling
  // when the client wrote `local` or another case.
  const std::string name = a->alias;
  // DuckDB refuses to detach a connection's default and breaks a connection
  // whose default another one detached: move away first.
  const bool was_current = current_ && *current_ == name;
  // Cleared before current_ falls back to it. Detaching a database that is both home and current
  // thus leaves both unset, and use_current moves to the private database.
  if (home_ && *home_ == name) home_.reset();
  if (was_current) {
    current_ = home_;
    schema_ = "public";
  }
  if (was_current) {
    auto used = use_current();
    if (!used) return used;
  }
  for (auto it = attachments_.begin(); it != attachments_.end(); ++it) {
    if (it->alias == name) {
      // Keeps the entry alive past the erase for the calls and the log below. The erase comes
      // before the search for other aliases, which would otherwise find this one.
      auto entry = it->entry;
      attachments_.erase(it);
      // Detached under its last alias here, a primary is no longer private.
      if (std::none_of(attachments_.begin(), attachments_.end(),
                       [&](const Attachment& other) { return other.entry == entry; }))
        registry_.end_private(entry, id_);
      // Gives back the one reference this alias held; the file itself is detached only if no other
      // alias or session holds it.
      registry_.release(entry);
      refresh_read_only();
      process::log_info("detach", {{"session", id_},
                                   {"alias", name},
                                   {"internal", entry->internal},
                                   {"path", entry->path},
                                   {"references", entry->references}});
      break;
    }
  }
  return {};
}

std::expected<void, ShimError> SessionNamespace::set_home(std::string_view alias) {
  const Attachment* a = find(alias);
  if (a == nullptr) return std::unexpected(not_attached(alias));
  // The stored spelling is kept, not the client's, because detach compares home_ and current_ with
  // it exactly.
  home_ = a->alias;
  current_ = a->alias;
  schema_ = "public";
  return use_current();
}

// Leaves home_ alone, so reset_current and `local` still lead to the home.
std::expected<void, ShimError> SessionNamespace::set_current(std::string_view alias) {
  const Attachment* a = find(alias);
  if (a == nullptr) return std::unexpected(not_attached(alias));
  current_ = a->alias;
  schema_ = "public";
  return use_current();
}

// With no home set, this selects the private database.
std::expected<void, ShimError> SessionNamespace::reset_current() {
  current_ = home_;
  schema_ = "public";
  return use_current();
}

std::expected<void, ShimError> SessionNamespace::use_schema(std::string schema) {
  const std::string previous = schema_;
  schema_ = std::move(schema);
  auto used = use_current();
  // Put back so that a later use_current does not ask again for a schema that could not be used.
  if (!used) schema_ = previous;
  return used;
}

std::expected<void, ShimError> SessionNamespace::use_current() {
  std::string schema = schema_;
  // Tests the file's physical mode, not the alias's: the registry creates `public` in files it
  // attaches writable, even for a read-only alias.
  if (const Attachment* a = current(); a != nullptr && a->entry->read_only && schema == "public") {
    // A read-only file made elsewhere may have only `main`.
    auto has = engine::query_text(conn_, "SELECT 1 FROM duckdb_schemas() WHERE database_name = " +
                                             sql::quote_literal(a->entry->internal) +
                                             " AND schema_name = 'public'");
    // Only a query that succeeded with no rows switches to `main`; if it failed, the USE below
    // reports the trouble. The change is local, and schema_ still says "public".
    if (has && has->empty()) schema = "main";
  }
  auto r = engine::execute(conn_, "USE " + sql::quote_identifier(current_internal()) + "." +
                                      sql::quote_identifier(schema));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Looked up by alias on each call, so no pointer is kept that a change of attachments_ could leave
// dangling.
const SessionNamespace::Attachment* SessionNamespace::current() const {
  if (!current_) return nullptr;
  return find(*current_);
}

std::optional<std::string> SessionNamespace::internal_name(std::string_view alias) const {
  const Attachment* a = find(alias);
  if (a == nullptr) return std::nullopt;
  return a->entry->internal;
}

std::string SessionNamespace::current_internal() const {
  const Attachment* a = current();
  return a ? a->entry->internal : private_name_;
}

// Gives a fixed label for the private database, where current_internal gives its real name.
std::string SessionNamespace::current_alias() const {
  const Attachment* a = current();
  return a ? a->alias : std::string(kPrivateDefaultLabel);
}

std::expected<std::string, sql::SqlError> SessionNamespace::external_source(
    const sql::ExternalCall& call) const {
  // Other formats are read as Parquet, from the path alone.
  if (call.format == "iceberg") return iceberg::iceberg_source(conn_, call);
  return files::parquet_source(conn_, call.path);
}

// Outside a block this yields a call on the kept rows, with the internal database name as its
// argument; within one, the base class names the source.
std::string SessionNamespace::catalog_table(std::string_view table,
                                            std::string_view internal_db) const {
  if (in_block_) return NameContext::catalog_table(table, internal_db);
  return std::string(kKeptCatalogPrefix) + std::string(table) + "(" +
         sql::quote_literal(internal_db) + ")";
}

void SessionNamespace::settle() noexcept {
  // A failure no answer took belongs to a statement that ended (one the
  // engine went on with): it is no later statement's.
  (void)take_failed_in_engine();
  if (!catalog_changed_) return;
  // Reset first, so one change is reported once however often settle runs.
  catalog_changed_ = false;
  registry_.catalogs().changed();
}

// The first failure wins: if A and then B arrive before a take, the answer gets A.
void SessionNamespace::failed_in_engine(ShimError failure) {
  std::lock_guard lock(failed_in_engine_mu_);
  if (!failed_in_engine_) failed_in_engine_ = std::move(failure);
}

// Reads and empties the slot under one lock, so a failure is handed out once.
std::optional<ShimError> SessionNamespace::take_failed_in_engine() {
  std::lock_guard lock(failed_in_engine_mu_);
  return std::exchange(failed_in_engine_, std::nullopt);
}

std::expected<std::shared_ptr<CreationLock>, engine::Refuse> SessionNamespace::lock_table(
    const std::shared_ptr<DatabaseEntry>& entry, const std::string& schema,
    const std::string& table) {
  // Lower-cased so that "Orders" and "orders" contend for the same lock.
  CreationLockTable::Key key{sql::ascii_lower(schema), sql::ascii_lower(table)};
  // Null is success here: the session already holds the lock, and the caller gets nothing of its
  // own to release. hold_until_transaction_end accepts that null.
  if (entry->locks->held_by(key, id_)) return nullptr;
  if (!entry->locks->acquire(key, id_, std::chrono::seconds(30))) {
    return std::unexpected(engine::Refuse{
        std::string(sqlstate::kLockNotAvailable),
        "could not lock table \"" + table + "\": another transaction is creating or dropping it"});
  }
  return std::make_shared<CreationLock>(entry->locks, std::move(key), id_);
}

void SessionNamespace::hold_until_transaction_end(std::shared_ptr<CreationLock> lock) {
  if (lock) txn_locks_.push_back(std::move(lock));
}

namespace {
constexpr std::string_view kPinTable = "__orvan_pin";
}  // namespace

// DuckDB lets a transaction write to only one attached database, so one that has run this on the
// private database cannot then write to another. The table must exist first, which
// set_read_only_session(true) sees to.
std::string SessionNamespace::pin_statement() const {
  return "DELETE FROM " + sql::quote_identifier(private_name_) + ".main." +
         sql::quote_identifier(kPinTable);
}

// If the table cannot be made, the session's mode stays as it was. Switching off keeps the table
// for the next time.
std::expected<void, engine::Failed> SessionNamespace::set_read_only_session(bool on) {
  if (on && !pin_made_) {
    if (auto r = engine::execute(conn_, "CREATE TABLE IF NOT EXISTS " +
                                            sql::quote_identifier(private_name_) + ".main." +
                                            sql::quote_identifier(kPinTable) + "(x INTEGER)");
        !r)
      return std::unexpected(std::move(r).error());
    pin_made_ = true;
    // The new table is a catalog change too, which the next settle passes on to the kept rows.
    catalog_changed_ = true;
  }
  read_only_session_ = on;
  return {};
}

}  // namespace orvand::shim
