#include "shim/count_answers.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/handles.hpp"
#include "engine/interrupt_after.hpp"
#include "shim/namespace/registry.hpp"
#include "shim/namespace/session_namespace.hpp"
#include "sql/names.hpp"
#include "sql/quote.hpp"
#include "sql/tokenizer.hpp"

namespace orvand::shim {

namespace {

// How long counting the missing tables may take on the session's connection.
constexpr std::chrono::milliseconds kCountBudget{500};

// One counted table: the label its row carries (a branch of a UNION ALL),
// its name's parts and its text as written.
struct Counted {
  std::string label;
  std::vector<std::string> parts;
  std::string name;
};

// What the statement counts and how its columns are named.
struct CountStatement {
  std::vector<Counted> tables;
  std::optional<std::string> label_column;  // set for the labelled UNION ALL form
  std::string count_column;
};

// Reads `COUNT ( * ) [AS name] FROM <table>` from tokens[i]; i moves past it.
std::optional<Counted> read_count_from(const std::vector<sql::Token>& t, std::string_view text,
                                       std::size_t& i, std::optional<std::string>& alias) {
  if (i + 4 > t.size() || !t[i].is_keyword("COUNT") || !t[i + 1].is_punct('(') ||
      !t[i + 2].is_operator("*") || !t[i + 3].is_punct(')'))
    return std::nullopt;
  i += 4;
  alias.reset();
  if (i + 1 < t.size() && t[i].is_keyword("AS") && t[i + 1].is_name()) {
    alias = t[i + 1].value;
    i += 2;
  }
  if (i >= t.size() || !t[i].is_keyword("FROM")) return std::nullopt;
  auto name = sql::read_name(t, i + 1);
  if (!name || name->parts.empty() || name->parts.size() > 3) return std::nullopt;
  const std::size_t first = name->part_tokens.front();
  const std::size_t last = name->part_tokens.back();
  Counted out{
      {}, name->parts, std::string(text.substr(t[first].begin, t[last].end - t[first].begin))};
  i = name->next;
  return out;
}

bool at_end(const std::vector<sql::Token>& t, std::size_t i) {
  return i == t.size() || (i + 1 == t.size() && t[i].is_punct(';'));
}

// `SELECT COUNT(*) [AS c] FROM t`, or `SELECT <k> AS i, COUNT(*) AS n FROM t`
// and its UNION ALL with the same column names: nothing else.
std::optional<CountStatement> read_count_statement(std::string_view text,
                                                   const std::vector<sql::Token>& t) {
  CountStatement out;
  std::size_t i = 0;
  if (i >= t.size() || !t[i].is_keyword("SELECT")) return std::nullopt;
  ++i;
  if (i < t.size() && t[i].is_keyword("COUNT")) {
    std::optional<std::string> alias;
    auto one = read_count_from(t, text, i, alias);
    if (!one || !at_end(t, i)) return std::nullopt;
    out.count_column = alias.value_or("count_star()");
    out.tables.push_back(std::move(*one));
    return out;
  }
  for (;;) {
    // <k> AS i, where k is a plain integer small enough to stay INTEGER.
    if (i + 4 > t.size() || t[i].kind != sql::TokenKind::Number || t[i].value.size() > 9 ||
        t[i].value.find_first_not_of("0123456789") != std::string::npos ||
        !t[i + 1].is_keyword("AS") || !t[i + 2].is_name() || !t[i + 3].is_punct(','))
      return std::nullopt;
    const std::string label = t[i].value;
    const std::string label_column = t[i + 2].value;
    i += 4;
    std::optional<std::string> alias;
    auto one = read_count_from(t, text, i, alias);
    if (!one || !alias) return std::nullopt;
    if (out.label_column) {
      if (*out.label_column != label_column || out.count_column != *alias) return std::nullopt;
    } else {
      out.label_column = label_column;
      out.count_column = *alias;
    }
    one->label = label;
    out.tables.push_back(std::move(*one));
    if (at_end(t, i)) return out;
    if (i + 2 >= t.size() || !t[i].is_keyword("UNION") || !t[i + 1].is_keyword("ALL") ||
        !t[i + 2].is_keyword("SELECT"))
      return std::nullopt;
    i += 3;
  }
}

// Whether the name is a base table of the engine's (a view or anything
// else is never kept: what it reads may change without any statement).
bool is_base_table(duckdb_connection conn, const SessionNamespace& ns, const Counted& c) {
  std::string catalog;
  std::string schema;
  const std::string& table = c.parts.back();
  if (c.parts.size() == 3) {
    catalog = c.parts[0];
    schema = c.parts[1];
  } else if (c.parts.size() == 2) {
    catalog = ns.current_internal();
    schema = c.parts[0];
  } else {
    catalog = ns.current_internal();
    schema = ns.current_schema();
  }
  duckdb_table_description description = nullptr;
  const bool found =
      duckdb_table_description_create_ext(conn, catalog.c_str(), schema.c_str(), table.c_str(),
                                          &description) == DuckDBSuccess;
  duckdb_table_description_destroy(&description);
  return found;
}

std::string key_of(const SessionNamespace& ns, const Counted& c) {
  std::string key = ns.current_internal();
  key += '\0';
  key += ns.current_schema();
  key += '\0';
  key += c.name;
  return key;
}

// Counts the tables at `missing` of `st` in one statement on `conn`.
bool count_missing(duckdb_connection conn, const CountStatement& st,
                   const std::vector<std::size_t>& missing, std::vector<std::int64_t>& counts) {
  std::string sql;
  for (std::size_t at = 0; at < missing.size(); ++at) {
    if (at) sql += " UNION ALL ";
    sql += "SELECT " + std::to_string(missing[at]) + " AS i, COUNT(*) AS n FROM " +
           st.tables[missing[at]].name;
  }
  engine::ResultOwner result;
  // No client can cancel it here, and no time-out reaches it: one that runs
  // past its budget is cut short, and the statement then runs as written.
  const bool ran = [&] {
    engine::InterruptAfter budget(conn, kCountBudget);
    return duckdb_query(conn, sql.c_str(), result.out()) == DuckDBSuccess;
  }();
  if (!ran) return false;
  std::size_t seen = 0;
  const idx_t rows = duckdb_row_count(result.get());
  for (idx_t r = 0; r < rows; ++r) {
    const std::int64_t at = duckdb_value_int64(result.get(), 0, r);
    const std::int64_t n = duckdb_value_int64(result.get(), 1, r);
    if (at < 0 || static_cast<std::size_t>(at) >= counts.size() || n < 0) continue;
    counts[static_cast<std::size_t>(at)] = n;
    ++seen;
  }
  return seen == missing.size();
}

std::string answer_sql(const CountStatement& st, const std::vector<std::int64_t>& counts) {
  if (!st.label_column) {
    return "SELECT CAST(" + std::to_string(counts.front()) + " AS BIGINT) AS " +
           sql::quote_identifier(st.count_column);
  }
  std::vector<std::pair<std::string, std::int64_t>> rows;
  rows.reserve(st.tables.size());
  for (std::size_t i = 0; i < st.tables.size(); ++i)
    rows.emplace_back(st.tables[i].label, counts[i]);
  return kept_counts_query(rows, *st.label_column, st.count_column);
}

}  // namespace

void answer_counts_from_kept(SessionNamespace& ns, duckdb_connection conn, engine::Run& run,
                             const std::vector<sql::Token>& tokens) {
  if (run.cls != engine::StatementClass::Select || run.copy_to_arrow || run.kept) return;
  auto st = read_count_statement(run.sql, tokens);
  if (!st) return;
  CatalogSnapshots& catalogs = ns.registry().catalogs();
  // Read before any count is taken: a change that settles meanwhile ends it.
  const std::uint64_t generation = catalogs.generation();
  std::vector<std::int64_t> counts(st->tables.size(), -1);
  std::vector<std::string> keys;
  std::vector<std::size_t> missing;
  keys.reserve(st->tables.size());
  for (std::size_t i = 0; i < st->tables.size(); ++i) {
    if (st->tables[i].parts.size() == 1 && !ns.kept_counts().unqualified()) return;
    keys.push_back(key_of(ns, st->tables[i]));
    counts[i] = ns.kept_counts().find(generation, keys.back());
    if (counts[i] < 0) missing.push_back(i);
  }
  if (!missing.empty()) {
    for (const std::size_t i : missing)
      if (!is_base_table(conn, ns, st->tables[i])) return;
    if (!count_missing(conn, *st, missing, counts)) return;
    for (const std::size_t i : missing) ns.kept_counts().keep(generation, keys[i], counts[i]);
  }
  auto kept = std::make_shared<engine::KeptAnswer>();
  kept->sql = std::move(run.sql);
  kept->current = [&catalogs, generation] { return catalogs.generation() == generation; };
  run.sql = answer_sql(*st, counts);
  run.kept = std::move(kept);
}

void note_catalog_statement(SessionNamespace& ns, std::string_view sql) {
  if (!ns.kept_counts().unqualified()) return;
  auto tokens = sql::tokenize(sql);
  if (!tokens || tokens->empty() || !tokens->front().is_keyword("CREATE")) return;
  for (const auto& t : *tokens) {
    if (t.is_keyword("TEMP") || t.is_keyword("TEMPORARY") ||
        (t.is_name() && sql::iequals(t.value, "temp"))) {
      ns.kept_counts().forgo_unqualified();
      return;
    }
  }
}

}  // namespace orvand::shim
