// COPY: FROM STDIN goes to the wire layer with its target resolved; FROM a
// CSV file and TO a file are judged and translated by their own roads.

#include <orvandb/core/protocol/codes.hpp>

#include "shim/copy_from_csv.hpp"
#include "shim/copy_options.hpp"
#include "shim/copy_to_file.hpp"
#include "shim/handlers.hpp"
#include "sql/quote.hpp"

namespace orvand::shim {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;
using sql::TokenKind;

}  // namespace

// Finds the word after the table name and its column list, and lets it choose the road. For FROM,
// the target, the read-only rule and the options are all checked before the source is looked at,
// so a refusal comes before any data is read.
engine::Outcome handle_copy(SessionNamespace& ns, duckdb_connection conn, const Statement& st,
                            engine::TxnMode mode) {
  (void)mode;
  if (st.starts_with({"COPY", "FROM", "DATABASE"})) {
    return refuse(sqlstate::kInsufficientPrivilege, "COPY FROM DATABASE is not permitted");
  }
  auto name = sql::read_name(st.tokens, 1);
  if (!name) {
    // COPY (query) TO …
    std::size_t to = st.tokens.size();
    // For `COPY (SELECT 1) TO 'f'` the closing parenthesis is token 4 and TO is token 5, so `to`
    // becomes 6, the destination. Without a TO it stays at the token count, which points at no
    // token.
    if (st.tokens.size() > 1 && st.tokens[1].is_punct('(')) {
      const std::size_t close = sql::matching_paren(st.tokens, 1);
      if (close + 1 < st.tokens.size() && st.tokens[close + 1].is_keyword("TO")) to = close + 2;
    }
    return copy_to_file(ns, st, to);
  }
  std::size_t i = name->next;
  std::vector<std::string> columns;
  // Keeps the names in the order given and skips the commas. No list leaves `columns` empty.
  if (i < st.tokens.size() && st.tokens[i].is_punct('(')) {
    const std::size_t close = sql::matching_paren(st.tokens, i);
    for (std::size_t k = i + 1; k < close; ++k) {
      if (st.tokens[k].is_name()) columns.push_back(st.tokens[k].value);
    }
    i = close + 1;
  }
  // Reached when nothing follows the name or the list, as in `COPY t (a, b)`; the token reads
  // below rely on this test.
  if (i >= st.tokens.size()) return syntax_near(st, i);
  const bool from = st.tokens[i].is_keyword("FROM");
  if (!from) {
    // COPY table TO …: DuckDB's own form after the rewrite.
    return copy_to_file(ns, st, st.tokens[i].is_keyword("TO") ? i + 1 : st.tokens.size());
  }

  auto target = resolve_target(ns, *name);
  if (!target) {
    return refuse(sqlstate::kInvalidCatalogName,
                  "database \"" + name->parts.front() + "\" does not exist");
  }
  if (auto ro = refuse_read_only(*target, "COPY")) return *ro;

  // Only the part before FROM is rewritten, such as `COPY t (a, b)`; the source and options travel
  // separately. With FROM at i, the source is at i + 1 and options start at i + 2.
  const auto target_sql = rewrite_for_engine(ns, st.slice(0, i));
  if (auto* r = std::get_if<engine::Refuse>(&target_sql)) return *r;
  auto opts = read_options(st, i + 2);
  if (auto* r = std::get_if<engine::Refuse>(&opts)) return std::move(*r);
  const auto& options = std::get<std::vector<CopyOption>>(opts);

  if (i + 1 < st.tokens.size() && st.tokens[i + 1].is_keyword("STDIN")) {
    engine::Run run;
    run.cls = engine::StatementClass::Copy;
    run.tag = "COPY";
    engine::CopyIn in;
    // A target without an attachment lies in the session's private catalog, so that name stands in
    // for it.
    in.catalog = target->attachment ? target->attachment->entry->internal : ns.private_name();
    in.schema = target->schema;
    in.table = target->table;
    in.columns = std::move(columns);
    for (const auto& o : options) {
      // Upper-cased so that `csv` and `CSV` arrive alike; if the option is repeated, the last one
      // wins.
      if (o.name == "format") in.format = sql::ascii_upper(o.value);
    }
    if (in.format.empty()) in.format = "TEXT";
    run.sql = std::get<std::string>(target_sql);
    run.copy_in = std::move(in);
    return run;
  }
  // The source text must itself begin with a single quote; a String token written any other way
  // falls through to the syntax error.
  if (i + 1 < st.tokens.size() && st.tokens[i + 1].kind == TokenKind::String &&
      st.text[st.tokens[i + 1].begin] == '\'') {
    const std::string catalog =
        target->attachment ? target->attachment->entry->internal : ns.private_name();
    // Each part is quoted on its own, so a dot inside a name is not taken for a separator.
    const std::string relation = sql::quote_identifier(catalog) + "." +
                                 sql::quote_identifier(target->schema) + "." +
                                 sql::quote_identifier(target->table);
    return copy_from_file(conn, std::get<std::string>(target_sql), relation, catalog, *target,
                          columns, st.tokens[i + 1].value, options);
  }
  return syntax_near(st, i + 1);
}

}  // namespace orvand::shim
