/*
 * Decides from a statement's tokens whether it would write where the session may not, and builds
 * the refusal. One check goes by the leading words and applies to read-only sessions; another
 * looks for sequence calls anywhere in the statement and weighs them against the attached
 * databases. EXPLAIN ANALYZE is unwrapped and its inner statement sent through dispatch under the
 * same transaction mode, so that it meets the checks made there. Each check returns nothing when
 * it has no objection, which leaves the statement to the caller.
 */
#include "shim/read_only.hpp"

#include <algorithm>

#include <orvandb/core/protocol/codes.hpp>

#include "shim/dispatch.hpp"
#include "sql/token.hpp"
#include "sql/tokenizer.hpp"

namespace orvand::shim {
namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

// The parts of a name written in a string ('db.public.seq', '"a b".s').
sql::QualifiedName name_in_literal(const std::string& text) {
  // Dots split only outside quotes, and a doubled quote inside quotes stands for one: '"a.b".s'
  // gives the parts a.b and s. Empty text still gives one empty part, so the result has at least
  // one.
  sql::QualifiedName name;
  std::string part;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        part.push_back('"');
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == '.' && !quoted) {
      name.parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  name.parts.push_back(part);
  return name;
}

bool any_read_only(const SessionNamespace& ns) {
  for (const auto& a : ns.attachments())
    if (a.read_only) return true;
  return false;
}

// The first depth-0 data-changing verb of a WITH statement.
std::optional<std::string> with_write_verb(const Statement& st) {
  // Counting starts after WITH itself. The bodies of the common table expressions sit in
  // parentheses and are passed over, so the verb found is that of the main statement: WITH x AS
  // (SELECT 1) INSERT INTO t … gives INSERT.
  int depth = 0;
  for (std::size_t i = 1; i < st.tokens.size(); ++i) {
    const auto& t = st.tokens[i];
    if (t.is_punct('(')) ++depth;
    if (t.is_punct(')')) --depth;
    if (depth != 0) continue;
    for (std::string_view v : {"INSERT", "UPDATE", "DELETE", "MERGE"})
      if (t.is_keyword(v)) return std::string(v);
    // A SELECT at depth 0 is the main statement, so words after it are not taken for verbs.
    if (t.is_keyword("SELECT")) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

engine::Refuse read_only_transaction(std::string_view verb) {
  return refuse(sqlstate::kReadOnlyTransaction,
                "cannot execute " + std::string(verb) + " in a read-only transaction");
}

std::optional<engine::Refuse> refuse_in_read_only_session(const SessionNamespace& ns,
                                                          const Statement& st) {
  if (!ns.read_only_session() || st.keywords.empty()) return std::nullopt;
  const std::string& k0 = st.keywords[0];
  const std::string k1 = st.keywords.size() > 1 ? st.keywords[1] : std::string();
  static constexpr std::string_view kReads[] = {
      "SELECT",   "VALUES", "TABLE",  "FROM",   "DESCRIBE", "SUMMARIZE", "PIVOT",
      "UNPIVOT",  "SHOW",   "SET",    "RESET",  "BEGIN",    "COMMIT",    "END",
      "ROLLBACK", "ABORT",  "ATTACH", "DETACH", "EXPLAIN"};
  // EXPLAIN passes by its first word; the statement inside EXPLAIN ANALYZE is judged by
  // refuse_explained_statement.
  for (auto w : kReads)
    if (k0 == w) return std::nullopt;
  if (k0 == "START" && k1 == "TRANSACTION") return std::nullopt;
  if (k0 == "WITH") {
    if (auto verb = with_write_verb(st)) return read_only_transaction(*verb);
    return std::nullopt;
  }
  // COPY (query) TO a file reads the databases; COPY … FROM writes a table.
  if (k0 == "COPY" && is_export_copy(st)) return std::nullopt;
  // Exports have returned above, so what is left of COPY loads a table.
  if (k0 == "COPY") return read_only_transaction("COPY FROM");
  if (k0 == "CREATE" || k0 == "DROP" || k0 == "ALTER" || k0 == "COMMENT")
    return read_only_transaction(k1.empty() ? k0 : k0 + " " + k1);
  // A first word that begins no statement (a typo such as SELECT_x) is a
  // syntax error here as everywhere, not a write that was refused.
  static constexpr std::string_view kOtherStatements[] = {
      "INSERT",   "UPDATE",     "DELETE",  "MERGE",      "UPSERT",   "REPLACE", "TRUNCATE",
      "VACUUM",   "ANALYZE",    "ANALYSE", "CHECKPOINT", "FORCE",    "INSTALL", "LOAD",
      "PRAGMA",   "CALL",       "EXPORT",  "IMPORT",     "GRANT",    "REVOKE",  "PREPARE",
      "EXECUTE",  "DEALLOCATE", "USE",     "REFRESH",    "LOCK",     "REINDEX", "CLUSTER",
      "DISCARD",  "DECLARE",    "FETCH",   "MOVE",       "CLOSE",    "LISTEN",  "NOTIFY",
      "UNLISTEN", "SAVEPOINT",  "RELEASE", "DO",         "SECURITY", "REASSIGN"};
  const bool known = std::any_of(std::begin(kOtherStatements), std::end(kOtherStatements),
                                 [&](std::string_view w) { return k0 == w; });
  if (!known && !st.tokens.empty())
    return refuse(sqlstate::kSyntaxError,
                  "syntax error at or near \"" + std::string(st.tokens[0].value) + "\"");
  // Reached by the listed words, which are named in the refusal as they stand: "cannot execute
  // INSERT in a read-only transaction".
  return read_only_transaction(k0);
}

std::optional<engine::Refuse> refuse_sequence_write(const SessionNamespace& ns,
                                                    const Statement& st) {
  const auto& t = st.tokens;
  // A call needs three tokens, the name, the parenthesis and its first argument, hence the bound.
  // The scan goes on after a harmless call, since a later one may write to another database.
  for (std::size_t i = 0; i + 2 < t.size(); ++i) {
    if (!t[i].is_name() || !t[i + 1].is_punct('(')) continue;
    const std::string fn = sql::ascii_lower(t[i].value);
    if (fn != "nextval" && fn != "setval") continue;
    // A string counts as the whole name only when the argument ends right after it. In nextval('a'
    // || 'b') an operator follows, so the name is computed and its database cannot be told from
    // the tokens.
    const bool literal = t[i + 2].kind == sql::TokenKind::String &&
                         (t.size() <= i + 3 || t[i + 3].is_punct(')') || t[i + 3].is_punct(','));
    if (!literal) {
      // With no read-only attachment, a computed name cannot lead to one.
      if (!any_read_only(ns)) continue;
      return refuse(sqlstate::kReadOnlyTransaction,
                    "cannot execute " + fn +
                        "() with a computed sequence name while a read-only database is attached");
    }
    // A name that resolves to no target is let through here.
    if (auto target = resolve_target(ns, name_in_literal(t[i + 2].value))) {
      if (auto ro = refuse_read_only(*target, fn + "()")) return ro;
    }
  }
  return std::nullopt;
}

std::optional<engine::Refuse> refuse_explained_statement(SessionNamespace& ns,
                                                         duckdb_connection conn,
                                                         const Statement& st,
                                                         engine::TxnMode mode) {
  const auto& t = st.tokens;
  if (t.size() < 2 || !t[0].is_keyword("EXPLAIN")) return std::nullopt;
  std::size_t inner = 0;
  if (t[1].is_keyword("ANALYZE") || t[1].is_keyword("ANALYSE")) {
    inner = 2;
  } else if (t[1].is_punct('(')) {
    // EXPLAIN (ANALYZE, FORMAT …) <statement>
    bool analyze = false;
    std::size_t k = 2;
    // ANALYZE counts wherever it stands in the list, whatever value follows it. Without it the
    // statement is only planned, not run, and needs no check here.
    for (; k < t.size() && !t[k].is_punct(')'); ++k)
      if (t[k].is_keyword("ANALYZE") || t[k].is_keyword("ANALYSE")) analyze = true;
    if (!analyze) return std::nullopt;
    inner = k + 1;
  } else {
    return std::nullopt;
  }
  // Nothing follows the options, so there is no inner statement to judge.
  if (inner >= t.size()) return std::nullopt;
  const std::string_view text = st.text.substr(t[inner].begin);
  // What a COPY writes is placed by the gate, never by the engine's own
  // reading of the statement's text.
  if (handled_by_shim(text) || t[inner].is_keyword("COPY")) {
    return refuse(sqlstate::kSyntaxError,
                  "EXPLAIN ANALYZE is not supported for " + sql::ascii_upper(t[inner].value));
  }
  // A refusal is passed on as it is. A Reply means the statement was answered without the engine,
  // so there is no plan to time and it is refused too.
  engine::Outcome judged = dispatch(ns, conn, text, mode);
  if (auto* r = std::get_if<engine::Refuse>(&judged)) return std::move(*r);
  if (std::holds_alternative<engine::Reply>(judged)) {
    return refuse(sqlstate::kSyntaxError,
                  "EXPLAIN ANALYZE is not supported for " + sql::ascii_upper(t[inner].value));
  }
  return std::nullopt;
}

}  // namespace orvand::shim
