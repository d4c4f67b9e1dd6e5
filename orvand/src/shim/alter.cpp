// ALTER TABLE: DuckDB takes one action per statement, so a multi-action
// ALTER runs as one ALTER per action, all or nothing.

#include <orvandb/core/protocol/codes.hpp>

#include "engine/duck_exec.hpp"
#include "shim/handlers.hpp"

namespace orvand::shim {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

// Tells whether a comma ends one action: only a comma followed by one of these four words does.
// Any other comma outside parentheses stays inside the action it stands in.
bool starts_action(const sql::Token& t) {
  return t.is_keyword("ADD") || t.is_keyword("DROP") || t.is_keyword("ALTER") ||
         t.is_keyword("RENAME");
}

// DuckDB's "Column with name x already exists!" as the client expects it.
std::optional<engine::Refuse> duplicate_column(const std::string& text, const std::string& table) {
  static constexpr std::string_view kLead = "Column with name ";
  static constexpr std::string_view kTail = " already exists";
  auto at = text.find(kLead);
  if (at == std::string::npos) return std::nullopt;
  // Moves past the lead, so that for `Column with name age already exists!` the cut from here to
  // the tail gives `age`. A text without either part gives nothing, and the caller then returns
  // the engine's error unchanged.
  at += kLead.size();
  auto end = text.find(kTail, at);
  if (end == std::string::npos) return std::nullopt;
  std::string column = text.substr(at, end - at);
  // The refusal puts its own quotes round the name, so a pair from the engine is taken off first.
  // The length test must come first: front() and back() may not be called on an empty name.
  if (column.size() >= 2 && column.front() == '"' && column.back() == '"')
    column = column.substr(1, column.size() - 2);
  return refuse(sqlstate::kDuplicateColumn,
                "column \"" + column + "\" of relation \"" + table + "\" already exists");
}

}  // namespace

// Rewrites every action before the first one runs, so a refusal from the rewrite leaves the table
// untouched. Locks come next and execution last; the locks kept in locals here are let go only on
// return, after the handler's own COMMIT or ROLLBACK.
engine::Outcome handle_alter_table(SessionNamespace& ns, duckdb_connection conn,
                                   const Statement& st, engine::TxnMode mode) {
  std::size_t i = 2;
  if (i + 1 < st.tokens.size() && st.tokens[i].is_keyword("IF") &&
      st.tokens[i + 1].is_keyword("EXISTS"))
    i += 2;
  auto name = sql::read_name(st.tokens, i);
  if (!name) return refuse(sqlstate::kSyntaxError, "syntax error at end of input");
  auto target = resolve_target(ns, *name);
  // No target means a name of more than three parts or an unknown database in a three-part one.
  // The checks and locks below are then skipped, and the rewrite and the engine judge the name.
  if (target) {
    if (auto ro = refuse_read_only(*target, "ALTER TABLE")) return *ro;
  }

  // Actions: split at depth-0 commas that precede ADD/DROP/ALTER/RENAME.
  const std::string_view head = st.slice(0, name->next);
  std::vector<std::string_view> actions;
  std::size_t begin = name->next;
  int depth = 0;
  for (std::size_t k = name->next; k < st.tokens.size(); ++k) {
    const auto& t = st.tokens[k];
    if (t.is_punct('(')) ++depth;
    if (t.is_punct(')')) --depth;
    // In `ALTER TABLE t ADD a DECIMAL(4,2), DROP b` the comma inside the parentheses is at depth 1
    // and passed over; the one before DROP splits. The result is `ADD a DECIMAL(4,2)` and `DROP
    // b`, each later put behind `ALTER TABLE t`.
    if (depth == 0 && t.is_punct(',') && k + 1 < st.tokens.size() &&
        starts_action(st.tokens[k + 1])) {
      actions.push_back(st.slice(begin, k));
      begin = k + 1;
    }
  }
  actions.push_back(st.slice(begin, st.tokens.size()));

  std::vector<std::string> statements;
  for (auto action : actions) {
    auto sql = rewrite_for_engine(ns, std::string(head) + " " + std::string(action));
    if (auto* r = std::get_if<engine::Refuse>(&sql)) return std::move(*r);
    statements.push_back(std::get<std::string>(std::move(sql)));
  }

  // RENAME takes the creation locks of both names.
  std::vector<std::shared_ptr<void>> hold;
  if (target) {
    for (std::size_t k = name->next; k + 1 < st.tokens.size(); ++k) {
      // Only RENAME directly followed by TO renames the table; `RENAME COLUMN a TO b` takes no
      // creation lock.
      if (st.tokens[k].is_keyword("RENAME") && st.tokens[k + 1].is_keyword("TO") &&
          k + 2 < st.tokens.size()) {
        if (auto r = take_creation_lock(ns, *target, mode, hold)) return *r;
        Target renamed = *target;
        renamed.table = st.tokens[k + 2].value;
        if (auto r = take_creation_lock(ns, renamed, mode, hold)) return *r;
      }
    }
  }

  // Writers of a shared catalog table run one at a time.
  const auto serial = target ? catalog_write_serial(*target) : nullptr;
  // Declared outside the `if` so that the lock lasts until return, and after `serial`, so that it
  // is released while the mutex still exists.
  std::unique_lock<std::timed_mutex> serial_held;
  if (serial) {
    serial_held = std::unique_lock(*serial, std::defer_lock);
    if (!serial_held.try_lock_for(kCatalogWriteWait)) return catalog_write_busy(target->table);
  }

  // A single statement needs no transaction of its own, and in a client's block the open
  // transaction already covers all of them.
  const bool wrap = mode == engine::TxnMode::Autocommit && statements.size() > 1;
  if (wrap) {
    auto r = engine::execute(conn, "BEGIN TRANSACTION");
    if (!r) return r.error();
  }
  for (const auto& sql : statements) {
    auto r = engine::execute(conn, sql);
    if (!r) {
      // The rollback's own result is dropped: the client hears of the error that stopped the
      // actions.
      if (wrap) (void)engine::execute(conn, "ROLLBACK");
      if (auto dup =
              duplicate_column(r.error().message, target ? target->table : name->parts.back()))
        return *dup;
      return r.error();
    }
  }
  if (wrap) {
    auto r = engine::execute(conn, "COMMIT");
    if (!r) {
      (void)engine::execute(conn, "ROLLBACK");
      return r.error();
    }
  }
  return engine::Reply{"ALTER TABLE"};
}

}  // namespace orvand::shim
