#include "sql/rewrite.hpp"

#include <array>
#include <orvandb/core/protocol/codes.hpp>
#include <set>

#include "sql/dialect.hpp"
#include "sql/division.hpp"
#include "sql/edits.hpp"
#include "sql/external.hpp"
#include "sql/names.hpp"
#include "sql/quote.hpp"
#include "sql/tokenizer.hpp"
#include "sql/type_names.hpp"

namespace orvand::sql {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

constexpr std::array<std::string_view, 5> kServedCatalogTables = {
    "pg_tables", "pg_attribute", "pg_class", "pg_namespace", "pg_type"};

// DuckDB's other PostgreSQL-style views: they span every attached database.
constexpr std::array<std::string_view, 16> kEngineCatalogViews = {
    "pg_am",          "pg_attrdef",  "pg_constraint", "pg_database", "pg_depend",
    "pg_description", "pg_enum",     "pg_index",      "pg_indexes",  "pg_prepared_statements",
    "pg_proc",        "pg_sequence", "pg_sequences",  "pg_settings", "pg_tablespace",
    "pg_views"};

// DuckDB's views over its own catalog, found without a schema.
constexpr std::array<std::string_view, 10> kEngineViews = {
    "duckdb_databases",   "duckdb_tables",       "duckdb_types", "duckdb_schemas",
    "duckdb_columns",     "duckdb_indexes",      "duckdb_logs",  "duckdb_views",
    "duckdb_constraints", "pragma_database_list"};

// DuckDB's own catalogs: reachable by name, shared by every connection.
constexpr std::array<std::string_view, 3> kEngineCatalogs = {"memory", "system", "temp"};

bool in_list(std::string_view word, auto const& list) {
  for (auto w : list) {
    if (iequals(word, w)) return true;
  }
  return false;
}

SqlError err(std::string_view state, std::string message) {
  return {std::string(state), std::move(message)};
}

// A name read as a table: after FROM or JOIN. DELETE FROM names a table written to, which the
// read-only checks resolve as schema.table, so it is left to mean that.
bool is_read_table_position(const std::vector<Token>& tokens, std::size_t i) {
  if (i == 0) return false;
  const Token& before = tokens[i - 1];
  if (before.is_keyword("JOIN")) return true;
  if (!before.is_keyword("FROM") || (i >= 2 && tokens[i - 2].is_keyword("DELETE"))) return false;
  // The FROM inside extract(), substring(), trim(), position(), overlay().
  int depth = 0;
  for (std::size_t k = i - 1; k-- > 0;) {
    if (tokens[k].is_punct(')')) ++depth;
    if (tokens[k].is_punct('(') && depth-- == 0) {
      if (k == 0) return true;
      const Token& call = tokens[k - 1];
      return !(call.is_keyword("EXTRACT") || call.is_keyword("SUBSTRING") ||
               call.is_keyword("TRIM") || call.is_keyword("POSITION") ||
               call.is_keyword("OVERLAY"));
    }
  }
  return true;
}

bool is_constraint_word(const Token& t) {
  return t.is_keyword("CONSTRAINT") || t.is_keyword("PRIMARY") || t.is_keyword("UNIQUE") ||
         t.is_keyword("CHECK") || t.is_keyword("FOREIGN") || t.is_keyword("EXCLUDE");
}

// Type positions that the token structure alone reveals.
std::vector<std::pair<std::size_t, TypePosition>> type_positions(const std::vector<Token>& tokens) {
  std::vector<std::pair<std::size_t, TypePosition>> out;
  const auto kw = leading_keywords(tokens, 6);

  // CREATE [OR REPLACE] [TEMP|TEMPORARY] TABLE [IF NOT EXISTS] name ( defs )
  std::size_t k = 0;
  if (!kw.empty() && kw[0] == "CREATE") {
    k = 1;
    if (k + 1 < kw.size() && kw[k] == "OR" && kw[k + 1] == "REPLACE") k += 2;
    if (k < kw.size() && (kw[k] == "TEMP" || kw[k] == "TEMPORARY")) ++k;
    if (k < kw.size() && kw[k] == "TABLE") {
      ++k;
      if (k + 2 < tokens.size() && tokens[k].is_keyword("IF") && tokens[k + 1].is_keyword("NOT") &&
          tokens[k + 2].is_keyword("EXISTS")) {
        k += 3;
      }
      auto name = read_name(tokens, k);
      if (name && name->next < tokens.size() && tokens[name->next].is_punct('(')) {
        const std::size_t open = name->next;
        const std::size_t close = matching_paren(tokens, open);
        int depth = 0;
        bool element_start = true;
        for (std::size_t j = open + 1; j < close; ++j) {
          const Token& t = tokens[j];
          if (depth == 0 && element_start) {
            element_start = false;
            if (t.is_name() && !is_constraint_word(t))
              out.emplace_back(j + 1, TypePosition::ColumnDefinition);
          }
          if (t.is_punct('(')) ++depth;
          if (t.is_punct(')')) --depth;
          if (depth == 0 && t.is_punct(',')) element_start = true;
        }
      }
    }
  }

  const bool alter = kw.size() >= 2 && kw[0] == "ALTER" && kw[1] == "TABLE";
  int depth = 0;
  std::vector<int> cast_depths;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.is_punct('(')) {
      ++depth;
      if (i > 0 && (tokens[i - 1].is_keyword("CAST") || tokens[i - 1].is_keyword("TRY_CAST"))) {
        cast_depths.push_back(depth);
      }
    } else if (t.is_punct(')')) {
      if (!cast_depths.empty() && cast_depths.back() == depth) cast_depths.pop_back();
      --depth;
    } else if (t.is_operator("::")) {
      out.emplace_back(i + 1, TypePosition::Cast);
    } else if (t.is_keyword("AS") && !cast_depths.empty() && cast_depths.back() == depth) {
      out.emplace_back(i + 1, TypePosition::Cast);
    } else if (alter && depth == 0 && t.is_keyword("ADD")) {
      std::size_t j = i + 1;
      if (j < tokens.size() && tokens[j].is_keyword("COLUMN")) ++j;
      if (j + 2 < tokens.size() && tokens[j].is_keyword("IF") && tokens[j + 1].is_keyword("NOT") &&
          tokens[j + 2].is_keyword("EXISTS")) {
        j += 3;
      }
      if (j < tokens.size() && tokens[j].is_name() && !is_constraint_word(tokens[j])) {
        out.emplace_back(j + 1, TypePosition::ColumnDefinition);
      }
    } else if (alter && depth == 0 && t.is_keyword("TYPE")) {
      out.emplace_back(i + 1, TypePosition::ColumnDefinition);
    }
  }
  return out;
}

// One name of the statement as the name pass reads it.
struct NameAt {
  const Token& t;  // its first token
  std::size_t i;   // that token's index
  const std::vector<std::string>& parts;
  std::size_t next;        // the token after the name
  std::size_t last_token;  // the name's last part
  bool is_call;
  std::string last;  // the last part, lower-cased
};

// Names the engine keeps to itself: refused wherever they are written.
std::optional<SqlError> refuse_internal_parts(const std::vector<std::string>& parts) {
  for (const auto& part : parts) {
    if (istarts_with(part, kInternalPrefix)) {
      return err(sqlstate::kInvalidCatalogName, "database \"" + part + "\" does not exist");
    }
  }
  return std::nullopt;
}

// Names of the engine's own catalogs and functions that a session does not
// reach.
std::optional<SqlError> refuse_engine_name(const NameAt& name) {
  const auto& parts = name.parts;
  const std::string& last = name.last;
  for (std::size_t p = 0; p + 1 < parts.size(); ++p) {
    if (iequals(parts[p], "information_schema")) {
      return err(sqlstate::kUndefinedTable,
                 "relation \"information_schema." + parts[p + 1] +
                     "\" does not exist: list tables and their columns with the describe tool, "
                     "and rows with sample");
    }
  }
  // query(), query_table() and json_execute_serialized_sql() run SQL text
  // that never passes through here.
  const bool engine_function =
      name.is_call && (istarts_with(last, "duckdb_") || istarts_with(last, "pragma_") ||
                       last == "current_setting" || last == "query" || last == "query_table" ||
                       last == "json_execute_serialized_sql");
  if (engine_function) {
    return err(sqlstate::kUndefinedFunction, "function " + last + "() does not exist");
  }
  if (!name.is_call && in_list(last, kEngineViews)) {
    return err(sqlstate::kUndefinedTable, "relation \"" + last + "\" does not exist");
  }
  return std::nullopt;
}

// A one-part name: the session's own database functions, external() and
// the catalog tables. The token the pass goes on after when the name was
// taken, none when it is left to the passes below.
std::expected<std::optional<std::size_t>, SqlError> rewrite_bare_name(
    const std::vector<Token>& tokens, const NameAt& name, const NameContext& ctx, Edits& edits) {
  const Token& t = name.t;
  const std::size_t i = name.i;
  const std::size_t next = name.next;
  const bool is_call = name.is_call;
  const std::string& last = name.last;
  if (is_call && last == "current_database" && next + 1 < tokens.size() &&
      tokens[next + 1].is_punct(')')) {
    std::string repl = quote_literal(ctx.current_alias());
    if (is_select_item(tokens, i, next + 2)) repl += " AS current_database";
    edits.replace(t.begin, tokens[next + 1].end, std::move(repl));
    return next + 1;
  }
  if (is_call && last == "external") {
    const std::size_t close = matching_paren(tokens, next);
    if (close >= tokens.size()) return i;
    auto repl = rewrite_external(tokens, next, close, ctx);
    if (!repl) return std::unexpected(std::move(repl).error());
    if (*repl) edits.replace(t.begin, tokens[close].end, std::move(**repl));
    return close;
  }
  if (!is_call && last == "current_catalog") {
    std::string repl = quote_literal(ctx.current_alias());
    if (is_select_item(tokens, i, next)) repl += " AS current_catalog";
    edits.replace(t.begin, t.end, std::move(repl));
    return i;
  }
  // PostgreSQL finds catalog tables without a schema; DuckDB's own
  // views of the same names span every attached database.
  const bool table_position =
      i > 0 && (tokens[i - 1].is_keyword("FROM") || tokens[i - 1].is_keyword("JOIN") ||
                tokens[i - 1].is_punct(','));
  if (!is_call && table_position && is_served_catalog_table(last)) {
    std::string repl = ctx.catalog_table(last, ctx.current_internal());
    if (!alias_follows(tokens, next)) repl += " AS " + last;
    edits.replace(t.begin, t.end, std::move(repl));
    return i;
  }
  if (!is_call && table_position && in_list(last, kEngineCatalogViews)) {
    return std::unexpected(
        err(sqlstate::kUndefinedTable, "relation \"" + name.parts.back() + "\" does not exist"));
  }
  return std::nullopt;
}

// `pg_catalog.t` or `db.pg_catalog.t`: the catalog table served for that
// database. Whether the name was one.
std::expected<bool, SqlError> rewrite_catalog_name(const std::vector<Token>& tokens,
                                                   const NameAt& name, const NameContext& ctx,
                                                   Edits& edits) {
  const auto& parts = name.parts;
  const std::size_t n = parts.size();
  if (name.is_call || n < 2 || n > 3 || !iequals(parts[n - 2], "pg_catalog")) return false;
  std::string db;
  if (n == 3) {
    auto internal = ctx.internal_name(parts[0]);
    if (!internal) {
      return std::unexpected(
          err(sqlstate::kInvalidCatalogName, "database \"" + parts[0] + "\" does not exist"));
    }
    db = *internal;
  } else {
    db = ctx.current_internal();
  }
  if (!is_served_catalog_table(name.last)) {
    return std::unexpected(err(sqlstate::kUndefinedTable,
                               "relation \"pg_catalog." + parts.back() + "\" does not exist"));
  }
  std::string repl = ctx.catalog_table(name.last, db);
  if (!alias_follows(tokens, name.next)) repl += " AS " + name.last;
  edits.replace(name.t.begin, tokens[name.last_token].end, std::move(repl));
  return true;
}

// A name whose first part may be a database: the engine's own catalogs are
// refused, an attached database's alias becomes its internal name.
std::expected<void, SqlError> rewrite_database_part(const std::vector<Token>& tokens,
                                                    const NameAt& name, const NameContext& ctx,
                                                    Edits& edits) {
  const auto& parts = name.parts;
  const std::size_t n = parts.size();
  const std::size_t next = name.next;
  const Token& t = name.t;
  // DuckDB reads `memory.t` as a table of its shared default database.
  if (n == 2 && in_list(parts[0], kEngineCatalogs) && !iequals(parts[0], "temp")) {
    return std::unexpected(
        err(sqlstate::kInvalidSchemaName, "schema \"" + parts[0] + "\" does not exist"));
  }
  // `alias.table` where a table is read: the table of that database's
  // public schema, as the dialect spells an attached table. Elsewhere two
  // parts stay schema.table or a table alias's column.
  if (n == 2 && !name.is_call && !iequals(parts[0], "public") && !iequals(parts[0], "main") &&
      !(next < tokens.size() && tokens[next].kind == TokenKind::Operator)) {
    if (auto internal = ctx.internal_name(parts[0]);
        internal && is_read_table_position(tokens, name.i)) {
      edits.replace(t.begin, t.end, quote_identifier(*internal) + ".public");
      return {};
    }
  }
  if (n >= 3) {
    if (auto internal = ctx.internal_name(parts[0])) {
      edits.replace(t.begin, t.end, quote_identifier(*internal));
    } else if (in_list(parts[0], kEngineCatalogs)) {
      return std::unexpected(
          err(sqlstate::kInvalidCatalogName, "database \"" + parts[0] + "\" does not exist"));
    }
  }
  return {};
}

std::expected<std::string, SqlError> rewrite_names(std::string_view text,
                                                   const std::vector<Token>& tokens,
                                                   const NameContext& ctx) {
  Edits edits;
  std::set<std::size_t> type_starts;
  for (auto [i, position] : type_positions(tokens)) {
    auto r = rewrite_type(text, tokens, i, position, edits);
    if (!r) return std::unexpected(std::move(r).error());
    type_starts.insert(i);
  }

  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (!t.is_name()) continue;
    if (i > 0 && tokens[i - 1].is_punct('.')) continue;  // inside a chain already read
    auto read = read_name(tokens, i);
    const auto& parts = read->parts;
    const bool is_call = read->next < tokens.size() && tokens[read->next].is_punct('(');
    const std::size_t last_token = read->part_tokens.back();

    if (is_call && parts.size() == 1 &&
        (parts[0] == kReadPathFunction || parts[0] == kUserPathFunction)) {
      i = last_token;
      continue;
    }
    if (is_call && is_divisor_guard(parts)) {
      // Put in by the dialect pass that guards divisors, never resolved.
      i = last_token;
      continue;
    }
    if (auto refused = refuse_internal_parts(parts)) return std::unexpected(std::move(*refused));
    if (type_starts.contains(i)) {
      i = last_token;
      continue;
    }

    const NameAt name{t, i, parts, read->next, last_token, is_call, ascii_lower(parts.back())};
    if (auto refused = refuse_engine_name(name)) return std::unexpected(std::move(*refused));
    if (parts.size() == 1 && t.kind == TokenKind::Identifier) {
      auto taken = rewrite_bare_name(tokens, name, ctx, edits);
      if (!taken) return std::unexpected(std::move(taken).error());
      if (*taken) {
        i = **taken;
        continue;
      }
    }
    auto catalog = rewrite_catalog_name(tokens, name, ctx, edits);
    if (!catalog) return std::unexpected(std::move(catalog).error());
    if (!*catalog) {
      if (auto r = rewrite_database_part(tokens, name, ctx, edits); !r)
        return std::unexpected(std::move(r).error());
    }
    i = last_token;
  }
  return edits.apply(text);
}

}  // namespace

std::expected<std::string, SqlError> NameContext::external_source(const ExternalCall& call) const {
  return std::unexpected(err(sqlstate::kFeatureNotSupported,
                             "external(): format \"" + call.format + "\" is not available"));
}

std::string NameContext::catalog_table(std::string_view table, std::string_view internal_db) const {
  return std::string(kCatalogMacroSchema) + "." + std::string(table) + "(" +
         quote_literal(internal_db) + ")";
}

bool is_served_catalog_table(std::string_view lower_name) {
  return in_list(lower_name, kServedCatalogTables);
}

std::expected<std::string, SqlError> rewrite(std::string_view text,
                                             const std::vector<Token>& tokens,
                                             const NameContext& ctx) {
  auto dialect = rewrite_dialect(text, tokens);
  if (!dialect) return std::unexpected(std::move(dialect).error());
  if (!*dialect) return rewrite_names(text, tokens, ctx);
  const std::string& spelled = **dialect;
  auto reread = tokenize(spelled);
  if (!reread) return std::unexpected(std::move(reread).error());
  return rewrite_names(spelled, *reread, ctx);
}

}  // namespace orvand::sql
