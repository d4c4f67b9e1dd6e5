// COPY: FROM STDIN goes to the wire layer with its target resolved; FROM a
// CSV file is translated into DuckDB's COPY with every option spelled out,
// so that DuckDB never guesses the dialect. As in the CSV format the clients
// expect, only an unquoted cell can be the NULL text: a quoted empty cell is
// the empty string.

#include <map>
#include <orvandb/core/protocol/codes.hpp>

#include "shim/copy_destination.hpp"
#include "shim/handlers.hpp"
#include "sql/quote.hpp"

namespace orvand::shim {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;
using sql::TokenKind;

engine::Refuse syntax_near(const Statement& st, std::size_t i) {
  if (i >= st.tokens.size()) return refuse(sqlstate::kSyntaxError, "syntax error at end of input");
  return refuse(sqlstate::kSyntaxError, "syntax error at or near \"" + st.tokens[i].value + "\"");
}

struct CopyOption {
  std::string name;   // lower-cased
  std::string value;  // as text; empty with `bare`
  bool bare = false;
};

// Reads `[WITH] ( name [value], … )` from tokens[i].
std::variant<std::vector<CopyOption>, engine::Refuse> read_options(const Statement& st,
                                                                   std::size_t i) {
  std::vector<CopyOption> out;
  if (i < st.tokens.size() && st.tokens[i].is_keyword("WITH")) ++i;
  if (i >= st.tokens.size()) return out;
  if (!st.tokens[i].is_punct('(')) return syntax_near(st, i);
  ++i;
  while (i < st.tokens.size() && !st.tokens[i].is_punct(')')) {
    if (!st.tokens[i].is_name()) return syntax_near(st, i);
    CopyOption opt{sql::ascii_lower(st.tokens[i].value), {}, true};
    ++i;
    if (i < st.tokens.size() && !st.tokens[i].is_punct(',') && !st.tokens[i].is_punct(')')) {
      opt.value = st.tokens[i].value;
      opt.bare = false;
      ++i;
    }
    out.push_back(std::move(opt));
    if (i < st.tokens.size() && st.tokens[i].is_punct(',')) ++i;
  }
  if (i >= st.tokens.size()) return syntax_near(st, i);
  if (i + 1 != st.tokens.size()) return syntax_near(st, i + 1);
  return out;
}

std::optional<bool> boolean(const CopyOption& o) {
  if (o.bare) return true;
  const auto v = sql::ascii_lower(o.value);
  if (v == "true" || v == "on" || v == "1") return true;
  if (v == "false" || v == "off" || v == "0") return false;
  return std::nullopt;
}

engine::Outcome copy_from_file(const std::string& target_sql, const std::string& path,
                               const std::vector<CopyOption>& options) {
  std::string format = "text";
  bool header = false;
  std::string delimiter = ",", quote = "\"", escape, null_text;
  for (const auto& o : options) {
    if (o.name == "format") {
      format = sql::ascii_lower(o.value);
    } else if (o.name == "header") {
      auto b = boolean(o);
      if (!b) return refuse(sqlstate::kSyntaxError, "header requires a Boolean value");
      header = *b;
    } else if (o.name == "delimiter") {
      delimiter = o.value;
    } else if (o.name == "quote") {
      quote = o.value;
    } else if (o.name == "escape") {
      escape = o.value;
    } else if (o.name == "null") {
      null_text = o.value;
    } else if (o.name == "encoding") {
      const auto v = sql::ascii_lower(o.value);
      if (v != "utf8" && v != "utf-8") {
        return refuse(sqlstate::kInvalidParameterValue,
                      "encoding \"" + o.value + "\" is not supported");
      }
    } else {
      return refuse(sqlstate::kSyntaxError, "option \"" + o.name + "\" not recognized");
    }
  }
  if (format != "csv")
    return refuse(sqlstate::kSyntaxError, "COPY format \"" + format + "\" not recognized");
  if (escape.empty()) escape = quote;
  engine::Run run;
  run.sql = target_sql + " FROM " + sql::quote_literal(path) + " (FORMAT csv, HEADER " +
            (header ? "true" : "false") + ", DELIMITER " + sql::quote_literal(delimiter) +
            ", QUOTE " + sql::quote_literal(quote) + ", ESCAPE " + sql::quote_literal(escape) +
            ", NULL " + sql::quote_literal(null_text) +
            ", ALLOW_QUOTED_NULLS false, AUTO_DETECT false)";
  run.cls = engine::StatementClass::Copy;
  run.tag = "COPY";
  return run;
}

// COPY … TO '<path>' in the engine's own form, the destination at token
// `at`: checked, and written beside, then renamed into place.
engine::Outcome copy_to_file(SessionNamespace& ns, const Statement& st, std::size_t at) {
  for (const auto& t : st.tokens) {
    if (t.is_keyword("STDOUT"))
      return refuse(sqlstate::kSyntaxError, "COPY TO STDOUT is not supported");
  }
  std::shared_ptr<engine::StagedOutput> staged;
  std::string text(st.text);
  if (at < st.tokens.size() && st.tokens[at].kind == TokenKind::String) {
    auto dest = copy_destination(ns.registry(), st.tokens[at].value);
    if (auto* r = std::get_if<engine::Refuse>(&dest)) return std::move(*r);
    auto& d = std::get<CopyDestination>(dest);
    staged = std::move(d.staged);
    text = std::string(st.text.substr(0, st.tokens[at].begin)) + sql::quote_literal(d.path) +
           std::string(st.text.substr(st.tokens[at].end));
  }
  auto sql = rewrite_for_engine(ns, text);
  if (auto* r = std::get_if<engine::Refuse>(&sql)) return std::move(*r);
  engine::Run run =
      make_run(std::get<std::string>(std::move(sql)), engine::StatementClass::Copy, "COPY");
  run.output = std::move(staged);
  return run;
}

}  // namespace

engine::Outcome handle_copy(SessionNamespace& ns, const Statement& st, engine::TxnMode mode) {
  (void)mode;
  if (st.starts_with({"COPY", "FROM", "DATABASE"})) {
    return refuse(sqlstate::kInsufficientPrivilege, "COPY FROM DATABASE is not permitted");
  }
  auto name = sql::read_name(st.tokens, 1);
  if (!name) {
    // COPY (query) TO …
    std::size_t to = st.tokens.size();
    if (st.tokens.size() > 1 && st.tokens[1].is_punct('(')) {
      const std::size_t close = sql::matching_paren(st.tokens, 1);
      if (close + 1 < st.tokens.size() && st.tokens[close + 1].is_keyword("TO")) to = close + 2;
    }
    return copy_to_file(ns, st, to);
  }
  std::size_t i = name->next;
  std::vector<std::string> columns;
  if (i < st.tokens.size() && st.tokens[i].is_punct('(')) {
    const std::size_t close = sql::matching_paren(st.tokens, i);
    for (std::size_t k = i + 1; k < close; ++k) {
      if (st.tokens[k].is_name()) columns.push_back(st.tokens[k].value);
    }
    i = close + 1;
  }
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
    in.catalog = target->attachment ? target->attachment->entry->internal : ns.private_name();
    in.schema = target->schema;
    in.table = target->table;
    in.columns = std::move(columns);
    for (const auto& o : options) {
      if (o.name == "format") in.format = sql::ascii_upper(o.value);
    }
    if (in.format.empty()) in.format = "TEXT";
    run.sql = std::get<std::string>(target_sql);
    run.copy_in = std::move(in);
    return run;
  }
  if (i + 1 < st.tokens.size() && st.tokens[i + 1].kind == TokenKind::String &&
      st.text[st.tokens[i + 1].begin] == '\'') {
    return copy_from_file(std::get<std::string>(target_sql), st.tokens[i + 1].value, options);
  }
  return syntax_near(st, i + 1);
}

}  // namespace orvand::shim
