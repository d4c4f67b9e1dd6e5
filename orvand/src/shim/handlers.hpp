#pragma once
// The shim's statement handlers, one family per file, shared by dispatch.

#include <duckdb.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shim/dispatch.hpp"
#include "shim/namespace/session_namespace.hpp"
#include "sql/names.hpp"
#include "sql/token.hpp"

namespace orvand::shim {

/// One statement as the handlers see it.
struct Statement {
  std::string_view text;
  std::vector<sql::Token> tokens;
  std::vector<std::string> keywords;  // leading bare words, upper-cased

  [[nodiscard]] bool starts_with(std::initializer_list<std::string_view> words) const;
  [[nodiscard]] std::string_view slice(std::size_t from_token, std::size_t to_token) const;
};

engine::Refuse refuse(std::string_view sqlstate, std::string message);
engine::Run make_run(std::string sql, engine::StatementClass cls, std::string tag);
engine::Outcome from_error(ShimError error);

/// Rewrites a statement for DuckDB (names, catalogs, types).
std::variant<std::string, engine::Refuse> rewrite_for_engine(const SessionNamespace& ns,
                                                             std::string_view text);
/// The same for a text already read into `tokens` (those of `text`).
std::variant<std::string, engine::Refuse> rewrite_for_engine(const SessionNamespace& ns,
                                                             std::string_view text,
                                                             const std::vector<sql::Token>& tokens);

/// A table a statement writes or creates, resolved against the session.
struct Target {
  const SessionNamespace::Attachment* attachment = nullptr;  // nullptr: private default
  std::string schema;
  std::string table;
};
std::optional<Target> resolve_target(const SessionNamespace& ns, const sql::QualifiedName& name);

/// 25006 when `target` is a read-only alias of this connection.
std::optional<engine::Refuse> refuse_read_only(const Target& target, std::string_view verb);

/// The lock that writers of `target` take while they run when it is a
/// database file's table catalog (`_table_catalog`, which every session
/// writes); none otherwise.
std::shared_ptr<std::timed_mutex> catalog_write_serial(const Target& target);
/// `catalog_write_serial` of the table `name` names, when it resolves.
std::shared_ptr<std::timed_mutex> catalog_write_serial(const SessionNamespace& ns,
                                                       const sql::QualifiedName& name);

/// How long a catalog writer waits for the one before it, and what it
/// answers when that is not enough.
inline constexpr std::chrono::seconds kCatalogWriteWait{30};
engine::Refuse catalog_write_busy(std::string_view table);

/// Takes the creation lock of `target` (no lock for the private default); in
/// a block it stays held until the transaction ends, in autocommit it is
/// added to `hold`.
std::optional<engine::Refuse> take_creation_lock(SessionNamespace& ns, const Target& target,
                                                 engine::TxnMode mode,
                                                 std::vector<std::shared_ptr<void>>& hold);

engine::Outcome handle_create_database(SessionNamespace& ns, const Statement& st);
engine::Outcome handle_drop_database(SessionNamespace& ns, const Statement& st);
engine::Outcome handle_attach(SessionNamespace& ns, const Statement& st);
engine::Outcome handle_detach(SessionNamespace& ns, const Statement& st);
engine::Outcome handle_set(SessionNamespace& ns, const Statement& st, engine::TxnMode mode);
engine::Outcome handle_reset(SessionNamespace& ns, const Statement& st, engine::TxnMode mode);
engine::Outcome handle_show(SessionNamespace& ns, const Statement& st);
engine::Outcome handle_copy(SessionNamespace& ns, duckdb_connection conn, const Statement& st,
                            engine::TxnMode mode);
/// COPY (<query>) TO '<path>' WITH (name => value, …).
bool is_export_copy(const Statement& st);
engine::Outcome handle_export_copy(SessionNamespace& ns, duckdb_connection conn,
                                   const Statement& st);
/// The run of COPY (<query>) TO '<path>' WITH (format => 'arrowstream'):
/// `query` already rewritten for the engine.
engine::Outcome copy_to_arrowstream(std::string query, std::string path);
engine::Outcome handle_alter_table(SessionNamespace& ns, duckdb_connection conn,
                                   const Statement& st, engine::TxnMode mode);

}  // namespace orvand::shim
