#include "shim/dispatch.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <orvandb/core/protocol/codes.hpp>
#include <tuple>

#include "shim/count_answers.hpp"
#include "shim/driver_statements.hpp"
#include "shim/engine_wide.hpp"
#include "shim/file_reach.hpp"
#include "shim/handlers.hpp"
#include "shim/kept_answers.hpp"
#include "shim/opened_reads.hpp"
#include "shim/read_only.hpp"
#include "shim/stored_reads.hpp"
#include "sql/quote.hpp"
#include "sql/split.hpp"
#include "sql/tokenizer.hpp"

namespace orvand::shim {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

engine::Refuse not_permitted(std::string_view what) {
  return refuse(sqlstate::kInsufficientPrivilege, std::string(what) + " is not permitted");
}

// Statements that would let a client reach the engine's own configuration,
// extensions, files of other sessions or the network.
std::optional<engine::Refuse> refused_statement(const Statement& st) {
  static constexpr std::array<std::string_view, 5> kSingle = {"USE", "INSTALL", "LOAD", "PRAGMA",
                                                              "CALL"};
  if (st.keywords.empty()) return std::nullopt;
  for (auto w : kSingle) {
    if (st.keywords[0] == w) return not_permitted(w);
  }
  if (st.starts_with({"FORCE", "INSTALL"})) return not_permitted("FORCE INSTALL");
  if (st.starts_with({"UPDATE", "EXTENSIONS"})) return not_permitted("UPDATE EXTENSIONS");
  if (st.starts_with({"EXPORT"})) return not_permitted("EXPORT DATABASE");
  if (st.starts_with({"IMPORT"})) return not_permitted("IMPORT DATABASE");
  if (st.keywords[0] == "CREATE" || st.keywords[0] == "DROP") {
    for (std::size_t i = 1; i < st.keywords.size() && i < 4; ++i) {
      if (st.keywords[i] == "SECRET") return not_permitted(st.keywords[0] + " SECRET");
    }
  }
  return std::nullopt;
}

// CREATE [OR REPLACE] [TEMP|TEMPORARY|UNIQUE] <object> → index of <object>.
std::size_t object_word(const Statement& st) {
  std::size_t k = 1;
  if (k + 1 < st.keywords.size() && st.keywords[k] == "OR" && st.keywords[k + 1] == "REPLACE")
    k += 2;
  while (k < st.keywords.size() && (st.keywords[k] == "TEMP" || st.keywords[k] == "TEMPORARY" ||
                                    st.keywords[k] == "UNIQUE" || st.keywords[k] == "PERSISTENT")) {
    ++k;
  }
  return k;
}

// Index of the object name after `<object> [IF [NOT] EXISTS]`.
std::size_t name_after(const Statement& st, std::size_t object) {
  std::size_t i = object + 1;
  const auto& t = st.tokens;
  if (i + 2 < t.size() && t[i].is_keyword("IF") && t[i + 1].is_keyword("NOT") &&
      t[i + 2].is_keyword("EXISTS")) {
    i += 3;
  } else if (i + 1 < t.size() && t[i].is_keyword("IF") && t[i + 1].is_keyword("EXISTS")) {
    i += 2;
  }
  return i;
}

bool has_top_level(const Statement& st, std::size_t from, std::string_view word) {
  int depth = 0;
  for (std::size_t i = from; i < st.tokens.size(); ++i) {
    const auto& t = st.tokens[i];
    if (t.is_punct('(')) ++depth;
    if (t.is_punct(')')) --depth;
    if (depth == 0 && t.is_keyword(word)) return true;
  }
  return false;
}

engine::Outcome run_rewritten(const SessionNamespace& ns, const Statement& st,
                              engine::StatementClass cls, std::string tag,
                              std::vector<std::shared_ptr<void>> hold = {}) {
  auto sql = rewrite_for_engine(ns, st.text, st.tokens);
  if (auto* r = std::get_if<engine::Refuse>(&sql)) return std::move(*r);
  engine::Run run;
  run.sql = std::get<std::string>(std::move(sql));
  run.cls = cls;
  run.tag = std::move(tag);
  if (!hold.empty())
    run.hold = std::make_shared<std::vector<std::shared_ptr<void>>>(std::move(hold));
  return run;
}

// The first depth-0 DML verb of a WITH statement and the index after it.
std::optional<std::pair<std::string, std::size_t>> with_verb(const Statement& st) {
  int depth = 0;
  for (std::size_t i = 1; i < st.tokens.size(); ++i) {
    const auto& t = st.tokens[i];
    if (t.is_punct('(')) ++depth;
    if (t.is_punct(')')) --depth;
    if (depth != 0) continue;
    for (std::string_view v : {"INSERT", "UPDATE", "DELETE", "MERGE", "SELECT"}) {
      if (t.is_keyword(v)) return std::make_pair(std::string(v), i);
    }
  }
  return std::nullopt;
}

engine::Outcome dml(SessionNamespace& ns, const Statement& st, const std::string& verb,
                    std::size_t verb_at, engine::TxnMode mode) {
  std::size_t i = verb_at + 1;
  // INSERT OR REPLACE / OR IGNORE INTO
  if (i + 1 < st.tokens.size() && st.tokens[i].is_keyword("OR")) i += 2;
  if (i < st.tokens.size() && (st.tokens[i].is_keyword("INTO") || st.tokens[i].is_keyword("FROM")))
    ++i;
  if (verb == "UPDATE" && i < st.tokens.size() && st.tokens[i].is_keyword("ONLY")) ++i;
  std::shared_ptr<std::timed_mutex> serial;
  if (auto name = sql::read_name(st.tokens, i)) {
    if (auto target = resolve_target(ns, *name)) {
      if (auto ro = refuse_read_only(*target, verb)) return *ro;
      serial = catalog_write_serial(*target);
    }
  }
  engine::StatementClass cls = engine::StatementClass::Insert;
  if (verb == "UPDATE") cls = engine::StatementClass::Update;
  if (verb == "DELETE") cls = engine::StatementClass::Delete;
  if (verb == "MERGE") cls = engine::StatementClass::Merge;
  auto out = run_rewritten(ns, st, cls, verb);
  if (auto* run = std::get_if<engine::Run>(&out)) {
    run->returning = has_top_level(st, verb_at, "RETURNING");
    run->serial = std::move(serial);
    if (mode == engine::TxnMode::Autocommit) run->conflict_retries = 3;
  }
  return out;
}

engine::Outcome create_or_drop(SessionNamespace& ns, const Statement& st, engine::TxnMode mode) {
  const std::size_t object = object_word(st);
  if (object >= st.keywords.size())
    return run_rewritten(ns, st, engine::StatementClass::Ddl, st.keywords[0]);
  const std::string& obj = st.keywords[object];
  const std::string verb = st.keywords[0] + " " + obj;
  const std::size_t at = name_after(st, object);
  auto name = sql::read_name(st.tokens, at);

  if (obj == "SCHEMA") {
    // CREATE SCHEMA "alias"."schema": here the first of two parts is the database.
    if (name && name->parts.size() == 2) {
      if (const auto* a = ns.find(name->parts[0])) {
        if (a->read_only)
          return refuse(sqlstate::kReadOnlyTransaction,
                        "cannot execute " + verb + " in a read-only database \"" + a->alias + "\"");
        std::string sql = std::string(st.slice(0, name->part_tokens[0])) + " " +
                          sql::quote_identifier(a->entry->internal) + "." +
                          sql::quote_identifier(name->parts[1]);
        if (name->next < st.tokens.size())
          sql += " " + std::string(st.slice(name->next, st.tokens.size()));
        return make_run(std::move(sql), engine::StatementClass::Ddl, verb);
      }
    }
    if (auto* cur = ns.current(); cur && cur->read_only) {
      return refuse(sqlstate::kReadOnlyTransaction,
                    "cannot execute " + verb + " in a read-only database \"" + cur->alias + "\"");
    }
    return run_rewritten(ns, st, engine::StatementClass::Ddl, verb);
  }

  if (obj == "INDEX") {
    // The table written is the one after ON.
    name.reset();
    for (std::size_t k = at; k + 1 < st.tokens.size(); ++k) {
      if (st.tokens[k].is_keyword("ON")) {
        name = sql::read_name(st.tokens, k + 1);
        break;
      }
    }
  }
  std::optional<Target> target;
  if (name) target = resolve_target(ns, *name);
  if (target) {
    if (auto ro = refuse_read_only(*target, verb)) return *ro;
  }
  std::vector<std::shared_ptr<void>> hold;
  engine::StatementClass cls = engine::StatementClass::Ddl;
  std::string tag = verb;
  if (obj == "TABLE") {
    if (target) {
      if (auto r = take_creation_lock(ns, *target, mode, hold)) return *r;
    }
    if (st.keywords[0] == "CREATE" && name && has_top_level(st, name->next, "AS")) {
      cls = engine::StatementClass::CreateAs;
      tag = "SELECT";
    }
  }
  auto out = run_rewritten(ns, st, cls, tag, std::move(hold));
  if (auto* run = std::get_if<engine::Run>(&out); run && target)
    run->serial = catalog_write_serial(*target);
  return out;
}

}  // namespace

namespace {

// The tokens of the lone statement `split` last found on this thread: the
// statement is dispatched next on the same thread, most often, and reading
// its text again costs as much as the split did (a listing's count
// statement is some 10 KB). `dispatch` takes them only for the same text.
struct LoneStatement {
  std::string text;
  std::vector<sql::Token> tokens;
};
thread_local LoneStatement lone_statement;

std::expected<std::vector<sql::Token>, sql::LexError> tokens_of(std::string_view text) {
  if (!lone_statement.tokens.empty() && lone_statement.text == text) {
    std::vector<sql::Token> tokens = std::move(lone_statement.tokens);
    lone_statement = {};
    return tokens;
  }
  return sql::tokenize(text);
}

}  // namespace

std::variant<std::vector<std::string>, engine::Refuse> split(std::string_view text) {
  std::vector<sql::Token> lone;
  auto parts = sql::split_statements(text, lone);
  lone_statement = {};
  if (!parts) return refuse(parts.error().sqlstate, parts.error().message);
  if (parts->size() == 1 && !lone.empty()) lone_statement = {parts->front(), std::move(lone)};
  return std::move(*parts);
}

engine::Refuse several_statements(std::size_t k) {
  return refuse(sqlstate::kFeatureNotSupported, "several SQL statements were sent in one call (" +
                                                    std::to_string(k) +
                                                    "); send one statement per call");
}

bool handled_by_shim(std::string_view one_statement) {
  auto tokens = sql::tokenize(one_statement);
  if (!tokens) return false;
  const auto kw = sql::leading_keywords(*tokens, 2);
  if (kw.empty()) return false;
  if (kw[0] == "SET" || kw[0] == "RESET" || kw[0] == "ATTACH" || kw[0] == "DETACH") return true;
  if (kw.size() < 2) return false;
  return (kw[0] == "CREATE" && kw[1] == "DATABASE") || (kw[0] == "DROP" && kw[1] == "DATABASE") ||
         (kw[0] == "ALTER" && kw[1] == "TABLE");
}

namespace {

// A SELECT that counts whole tables or reads kept catalog rows alone is
// answered from what is kept; both readers take the rewritten text's tokens,
// read once here, or those of `st` when the rewrite left its text as it was.
void answer_from_kept(SessionNamespace& ns, duckdb_connection conn, const Statement& st,
                      engine::Run& run) {
  if (run.cls != engine::StatementClass::Select || run.copy_to_arrow || run.kept) return;
  std::optional<std::vector<sql::Token>> reread;
  if (run.sql != st.text) {
    auto tokens = sql::tokenize(run.sql);
    if (!tokens) return;
    reread = std::move(*tokens);
  }
  const std::vector<sql::Token>& tokens = reread ? *reread : st.tokens;
  answer_counts_from_kept(ns, conn, run, tokens);
  // Answered from kept counts, `run.sql` is no longer what the tokens read.
  if (!run.kept) answer_from_kept_catalogs(ns, run, tokens);
}

engine::Outcome dispatch_statement(SessionNamespace& ns, duckdb_connection conn,
                                   const Statement& st, engine::TxnMode mode) {
  if (st.keywords.empty()) return run_rewritten(ns, st, engine::StatementClass::Select, "SELECT");
  if (auto r = refused_statement(st)) return *r;
  if (auto r = refuse_driver_statement(st)) return *r;
  if (auto r = refuse_in_read_only_session(ns, st)) return *r;
  if (auto r = refuse_sequence_write(ns, st)) return *r;

  const std::string& k0 = st.keywords[0];
  const std::string k1 = st.keywords.size() > 1 ? st.keywords[1] : std::string();

  if (k0 == "BEGIN" || (k0 == "START" && k1 == "TRANSACTION")) {
    return make_run("BEGIN TRANSACTION", engine::StatementClass::Begin, "BEGIN");
  }
  if (k0 == "COMMIT" || k0 == "END")
    return make_run("COMMIT", engine::StatementClass::Commit, "COMMIT");
  if (k0 == "ROLLBACK" || k0 == "ABORT")
    return make_run("ROLLBACK", engine::StatementClass::Rollback, "ROLLBACK");

  if (k0 == "CREATE" && k1 == "DATABASE") return handle_create_database(ns, st);
  if (k0 == "DROP" && k1 == "DATABASE") return handle_drop_database(ns, st);
  if (k0 == "ATTACH") return handle_attach(ns, st);
  if (k0 == "DETACH") return handle_detach(ns, st);
  if (k0 == "SET") return handle_set(ns, st, mode);
  if (k0 == "RESET") return handle_reset(ns, st, mode);
  if (k0 == "SHOW") return handle_show(ns, st);
  if (k0 == "COPY" && is_export_copy(st)) return handle_export_copy(ns, conn, st);
  if (k0 == "COPY") return handle_copy(ns, conn, st, mode);
  if (k0 == "ALTER" && k1 == "TABLE") return handle_alter_table(ns, conn, st, mode);
  if (k0 == "CREATE" || k0 == "DROP") return create_or_drop(ns, st, mode);
  if (k0 == "ALTER" || (k0 == "COMMENT" && k1 == "ON")) {
    // ALTER <object> [IF EXISTS] <name>; COMMENT ON <object> <name>
    const std::string verb = k0 == "ALTER" ? (k1.empty() ? k0 : k0 + " " + k1) : "COMMENT";
    std::size_t at = k0 == "ALTER" ? 2 : 3;
    if (at + 1 < st.tokens.size() && st.tokens[at].is_keyword("IF") &&
        st.tokens[at + 1].is_keyword("EXISTS")) {
      at += 2;
    }
    if (auto name = sql::read_name(st.tokens, at)) {
      // A column's name ends in the column: the object written is its table.
      if (k0 == "COMMENT" && st.keywords.size() > 2 && st.keywords[2] == "COLUMN" &&
          name->parts.size() > 1)
        name->parts.pop_back();
      if (auto target = resolve_target(ns, *name)) {
        if (auto ro = refuse_read_only(*target, verb)) return *ro;
        auto out = run_rewritten(ns, st, engine::StatementClass::Ddl, verb);
        if (auto* run = std::get_if<engine::Run>(&out)) run->serial = catalog_write_serial(*target);
        return out;
      }
    }
    return run_rewritten(ns, st, engine::StatementClass::Ddl, verb);
  }

  if (k0 == "INSERT" || k0 == "UPDATE" || k0 == "DELETE" || k0 == "MERGE")
    return dml(ns, st, k0, 0, mode);
  if (k0 == "WITH") {
    if (auto v = with_verb(st); v && v->first != "SELECT")
      return dml(ns, st, v->first, v->second, mode);
    return run_rewritten(ns, st, engine::StatementClass::Select, "SELECT");
  }
  if (k0 == "TRUNCATE") {
    std::size_t i = 1;
    if (i < st.tokens.size() && st.tokens[i].is_keyword("TABLE")) ++i;
    if (auto name = sql::read_name(st.tokens, i)) {
      if (auto target = resolve_target(ns, *name)) {
        if (auto ro = refuse_read_only(*target, "TRUNCATE TABLE")) return *ro;
        auto out = run_rewritten(ns, st, engine::StatementClass::Ddl, "TRUNCATE TABLE");
        if (auto* run = std::get_if<engine::Run>(&out)) run->serial = catalog_write_serial(*target);
        return out;
      }
    }
    return run_rewritten(ns, st, engine::StatementClass::Ddl, "TRUNCATE TABLE");
  }
  if (k0 == "CHECKPOINT" || (k0 == "FORCE" && k1 == "CHECKPOINT")) {
    // CHECKPOINT <alias>: the operand is a database.
    const std::size_t i = k0 == "FORCE" ? 2 : 1;
    if (i < st.tokens.size() && st.tokens[i].is_name()) {
      const auto* a = ns.find(st.tokens[i].value);
      if (a == nullptr) {
        return refuse(sqlstate::kInvalidCatalogName,
                      "database \"" + st.tokens[i].value + "\" does not exist");
      }
      if (auto ro = refuse_read_only(Target{a, {}, {}}, "CHECKPOINT")) return *ro;
      return make_run(std::string(st.slice(0, i)) + " " + sql::quote_identifier(a->entry->internal),
                      engine::StatementClass::Ddl, "CHECKPOINT");
    }
    if (auto ro = refuse_read_only(Target{ns.current(), {}, {}}, "CHECKPOINT")) return *ro;
    return run_rewritten(ns, st, engine::StatementClass::Ddl, "CHECKPOINT");
  }
  if (k0 == "EXPLAIN") {
    if (auto r = refuse_explained_statement(ns, conn, st, mode)) return *r;
    auto out = run_rewritten(ns, st, engine::StatementClass::Select, "SELECT");
    if (auto* run = std::get_if<engine::Run>(&out)) run->map_text_cells = true;
    return out;
  }
  if (k0 == "SELECT" || k0 == "VALUES" || k0 == "TABLE" || k0 == "FROM" || k0 == "DESCRIBE" ||
      k0 == "SUMMARIZE" || k0 == "PIVOT" || k0 == "UNPIVOT") {
    auto out = run_rewritten(ns, st, engine::StatementClass::Select, "SELECT");
    if (auto* run = std::get_if<engine::Run>(&out);
        run != nullptr && k0 == "SELECT" && mode == engine::TxnMode::Autocommit)
      answer_from_kept(ns, conn, st, *run);
    return out;
  }
  // Statistics and space reclaiming touch no file but the databases'.
  if (k0 == "VACUUM" || k0 == "ANALYZE" || k0 == "ANALYSE")
    return run_rewritten(ns, st, engine::StatementClass::Other, k0);
  // Any other statement is one the gate does not know, and what it would
  // reach was never judged: it is refused, not passed on.
  static constexpr std::string_view kStatementWords[] = {
      "UPSERT",  "REPLACE",  "GRANT",   "REVOKE",   "REFRESH", "LOCK",  "REINDEX",
      "CLUSTER", "DISCARD",  "DECLARE", "FETCH",    "MOVE",    "CLOSE", "LISTEN",
      "NOTIFY",  "UNLISTEN", "DO",      "SECURITY", "REASSIGN"};
  if (std::find(std::begin(kStatementWords), std::end(kStatementWords), k0) !=
      std::end(kStatementWords))
    return not_permitted(k0);
  return refuse(sqlstate::kSyntaxError,
                "syntax error at or near \"" + std::string(st.tokens[0].value) + "\"");
}

}  // namespace

namespace {

engine::Outcome dispatch_text(SessionNamespace& ns, duckdb_connection conn,
                              std::string_view one_statement, engine::TxnMode mode);

// A query leaves every catalog as it was, and so do the settings (the one
// setting that makes a table notes it itself).
bool leaves_catalogs(const engine::Outcome& out, std::string_view text) {
  if (const auto* run = std::get_if<engine::Run>(&out);
      run != nullptr && run->cls == engine::StatementClass::Select && !run->copy_in &&
      !run->copy_to_arrow)
    return true;
  auto tokens = sql::tokenize(text);
  if (!tokens) return true;  // refused before anything ran
  const auto words = sql::leading_keywords(*tokens, 1);
  return !words.empty() && (words[0] == "SET" || words[0] == "RESET" || words[0] == "SHOW");
}

}  // namespace

engine::Outcome dispatch(SessionNamespace& ns, duckdb_connection conn,
                         std::string_view one_statement, engine::TxnMode mode) {
  ns.set_in_block(mode == engine::TxnMode::Block);
  engine::Outcome out = dispatch_text(ns, conn, one_statement, mode);
  if (!leaves_catalogs(out, one_statement)) {
    ns.note_catalog_change();
    note_catalog_statement(ns, one_statement);
  }
  return out;
}

namespace {

engine::Outcome dispatch_text(SessionNamespace& ns, duckdb_connection conn,
                              std::string_view one_statement, engine::TxnMode mode) {
  auto tokens = tokens_of(one_statement);
  if (!tokens) return refuse(tokens.error().sqlstate, tokens.error().message);
  Statement st{one_statement, std::move(*tokens), {}};
  st.keywords = sql::leading_keywords(st.tokens, 6);
  if (st.tokens.empty()) return engine::Reply{""};
  if (auto r = refuse_engine_wide(st)) return *r;
  if (auto r = refuse_private_file_reads(ns, st)) return *r;
  if (auto r = refuse_unjudged_definitions(ns, st)) return *r;
  if (changes_definitions(st)) definitions_changed(ns);
  // Files a view or macro reads are opened while the engine binds the
  // statement that reaches it, into this scope.
  std::shared_ptr<void> stored_reads = begin_statement_reads(ns, conn);
  auto keep_reads = [&stored_reads](engine::Outcome out, std::shared_ptr<OpenedReads> reads) {
    if (auto* run = std::get_if<engine::Run>(&out)) {
      run->hold = std::make_shared<
          std::tuple<std::shared_ptr<void>, std::shared_ptr<OpenedReads>, std::shared_ptr<void>>>(
          std::move(run->hold), std::move(reads), std::move(stored_reads));
    }
    return out;
  };
  if (stores_definition(st)) {
    // A stored definition reads its files through the read function, so
    // that each later read is judged against the session that reads.
    auto judged = judged_definition(st);
    if (auto* r = std::get_if<engine::Refuse>(&judged)) return std::move(*r);
    auto* text = std::get_if<std::string>(&judged);
    if (text == nullptr) return keep_reads(dispatch_statement(ns, conn, st, mode), nullptr);
    auto retokenized = sql::tokenize(*text);
    if (!retokenized) return refuse(retokenized.error().sqlstate, retokenized.error().message);
    Statement judged_st{*text, std::move(*retokenized), {}};
    judged_st.keywords = sql::leading_keywords(judged_st.tokens, 6);
    return keep_reads(dispatch_statement(ns, conn, judged_st, mode), nullptr);
  }
  auto opened = open_file_reads(ns, st);
  if (auto* r = std::get_if<engine::Refuse>(&opened)) return std::move(*r);
  if (auto* e = std::get_if<engine::Failed>(&opened)) return std::move(*e);
  auto* o = std::get_if<OpenedStatement>(&opened);
  if (o == nullptr) return keep_reads(dispatch_statement(ns, conn, st, mode), nullptr);
  // The engine reads the files opened here, by the names in o->text; they
  // stay open while the statement may run.
  auto reopened = sql::tokenize(o->text);
  if (!reopened) return refuse(reopened.error().sqlstate, reopened.error().message);
  Statement named{o->text, std::move(*reopened), {}};
  named.keywords = sql::leading_keywords(named.tokens, 6);
  return keep_reads(dispatch_statement(ns, conn, named, mode), std::move(o->reads));
}

}  // namespace

void on_transaction_end(SessionNamespace& ns) {
  ns.release_transaction_locks();
  ns.note_catalog_change();
}

void settle(SessionNamespace& ns) {
  ns.settle();
}

}  // namespace orvand::shim
