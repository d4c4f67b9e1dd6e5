#include "shim/kept_answers.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "shim/namespace/catalog_snapshots.hpp"
#include "shim/namespace/registry.hpp"
#include "shim/namespace/session_namespace.hpp"
#include "sql/quote.hpp"
#include "sql/tokenizer.hpp"

namespace orvand::shim {

namespace {

// Texts longer than this are not looked at: catalog queries are short.
constexpr std::size_t kLongestLooked = 16 * 1024;

// Words that may stand before `(` without calling anything that could answer
// differently from one run to the next.
constexpr std::array<std::string_view, 24> kCalmCalls = {
    "AND",   "OR",    "NOT",    "IN",     "ON",    "AS",     "EXISTS", "VALUES",
    "ANY",   "ALL",   "COUNT",  "SUM",    "MIN",   "MAX",    "CAST",   "COALESCE",
    "LOWER", "UPPER", "LENGTH", "NULLIF", "USING", "SELECT", "FROM",   "JOIN"};

// Words after which the FROM clause of the current level has ended.
constexpr std::array<std::string_view, 11> kAfterFrom = {"WHERE", "GROUP",  "HAVING",   "ORDER",
                                                         "LIMIT", "OFFSET", "QUALIFY",  "WINDOW",
                                                         "UNION", "EXCEPT", "INTERSECT"};

// Words that read the session, the clock or chance (a sample).
bool restless(std::string_view word) {
  const std::string w = sql::ascii_upper(word);
  return w.starts_with("CURRENT_") || w == "LOCALTIME" || w == "LOCALTIMESTAMP" || w == "USER" ||
         w == "SESSION_USER" || w == "LATERAL" || w == "TABLESAMPLE" || w == "SAMPLE";
}

template <std::size_t N>
bool one_of(const sql::Token& t, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return t.is_keyword(w); });
}

// A call of a kept catalog table: `__orvan_kept_pg_…('<db>')`.
bool kept_catalog_call(const std::vector<sql::Token>& t, std::size_t i) {
  return i + 3 < t.size() && t[i].kind == sql::TokenKind::Identifier &&
         sql::istarts_with(t[i].value, std::string(kKeptCatalogPrefix) + "pg_") &&
         t[i + 1].is_punct('(') && t[i + 2].kind == sql::TokenKind::String &&
         t[i + 3].is_punct(')');
}

}  // namespace

bool reads_kept_catalogs_alone(std::string_view sql) {
  auto tokens = sql::tokenize(sql);
  return tokens && reads_kept_catalogs_alone(sql, *tokens);
}

bool reads_kept_catalogs_alone(std::string_view sql, const std::vector<sql::Token>& t) {
  if (sql.size() > kLongestLooked || t.empty() || !t[0].is_keyword("SELECT")) return false;
  // Per open parenthesis: whether its level is in a FROM clause.
  std::vector<bool> in_from{false};
  bool read_any = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const sql::Token& tok = t[i];
    if (tok.kind == sql::TokenKind::Parameter) return false;
    if (tok.is_punct(';')) return i + 1 == t.size();
    const bool from_item =
        tok.is_keyword("FROM") || tok.is_keyword("JOIN") || (tok.is_punct(',') && in_from.back());
    if (from_item) {
      if (tok.is_keyword("FROM")) in_from.back() = true;
      // What follows is a kept catalog table, or a subquery held to the same.
      if (kept_catalog_call(t, i + 1)) {
        read_any = true;
        i += 4;
        continue;
      }
      if (i + 1 < t.size() && t[i + 1].is_punct('(')) continue;
      return false;
    }
    if (tok.is_punct('(')) {
      if (i > 0 && t[i - 1].kind == sql::TokenKind::Identifier && !one_of(t[i - 1], kCalmCalls))
        return false;
      if (i > 0 && t[i - 1].kind == sql::TokenKind::QuotedIdentifier) return false;
      in_from.push_back(false);
      continue;
    }
    if (tok.is_punct(')')) {
      if (in_from.size() == 1) return false;
      in_from.pop_back();
      continue;
    }
    if (tok.kind == sql::TokenKind::Identifier) {
      if (restless(tok.value)) return false;
      if (one_of(tok, kAfterFrom)) in_from.back() = false;
    }
  }
  return read_any && in_from.size() == 1;
}

void answer_from_kept_catalogs(SessionNamespace& ns, engine::Run& run,
                               const std::vector<sql::Token>& tokens) {
  if (run.cls != engine::StatementClass::Select || run.copy_to_arrow || run.kept) return;
  if (!reads_kept_catalogs_alone(run.sql, tokens)) return;
  auto answer = ns.registry().catalogs().answer(run.sql);
  if (!answer) return;
  // A table function's columns need names of their own.
  std::set<std::string> names;
  for (const auto& name : (*answer)->names)
    if (!names.insert(sql::ascii_lower(name)).second) return;
  // Run after the generation ended (or in a block), the query itself runs.
  auto kept = std::make_shared<engine::KeptAnswer>();
  kept->sql = run.sql;
  CatalogSnapshots& catalogs = ns.registry().catalogs();
  kept->current = [&catalogs, generation = (*answer)->generation] {
    return catalogs.generation() == generation;
  };
  run.sql =
      "SELECT * FROM " + std::string(kKeptAnswerFunction) + "(" + sql::quote_literal(run.sql) + ")";
  run.kept = std::move(kept);
}

}  // namespace orvand::shim
