// COPY … FROM a CSV file is translated into DuckDB's COPY with every option
// spelled out, so that DuckDB never guesses the dialect. As in the CSV format
// the clients expect, only an unquoted cell can be a NULL text (a quoted empty
// cell is the empty string) unless the column is named in FORCE_NULL; a column
// named in FORCE_NOT_NULL keeps every cell as written. NULL takes one text or
// a parenthesised list of texts.
//
// DuckDB's reader rounds a fraction read into an integer column and has no
// per-column null texts, so a target with an integer column, or a COPY with
// FORCE_NOT_NULL or FORCE_NULL on some columns only, is read as text by
// `read_csv` and converted in an INSERT … SELECT that refuses what the
// column type cannot hold exactly, naming the column and the value.

#include "shim/copy_from_csv.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <orvandb/core/protocol/codes.hpp>
#include <unordered_map>
#include <unordered_set>

#include "engine/duck_exec.hpp"
#include "sql/quote.hpp"

namespace orvand::shim {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;

bool is_integer_type(std::string_view t) {
  static constexpr std::string_view kIntegers[] = {"TINYINT", "SMALLINT", "INTEGER",   "BIGINT",
                                                   "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
                                                   "UBIGINT", "UHUGEINT"};
  return std::find(std::begin(kIntegers), std::end(kIntegers), t) != std::end(kIntegers);
}

std::string pg_integer_name(std::string_view t) {
  if (t == "TINYINT" || t == "SMALLINT" || t == "UTINYINT") return "smallint";
  if (t == "INTEGER" || t == "USMALLINT") return "integer";
  if (t == "BIGINT" || t == "UINTEGER") return "bigint";
  return "numeric";
}

struct TableColumn {
  std::string name;
  std::string type;  // DuckDB's type text
};

// The target's columns in table order, read on the session's connection (so
// a table created earlier in the same transaction is seen); names are
// matched without regard to letter case, as the engine matches them.
std::expected<std::vector<TableColumn>, engine::Failed> table_columns(duckdb_connection conn,
                                                                      const std::string& catalog,
                                                                      const Target& target) {
  // The table alone, not the engine's whole catalog: a scan of every
  // database would join this (long) transaction to databases that other
  // sessions attach and detach meanwhile, and keep their files held.
  auto rows = engine::query_text(
      conn, fmt::format("SELECT name, type FROM pragma_table_info({}) ORDER BY cid",
                        sql::quote_literal(sql::quote_identifier(catalog) + "." +
                                           sql::quote_identifier(target.schema) + "." +
                                           sql::quote_identifier(target.table))));
  if (!rows) return std::unexpected(std::move(rows).error());
  std::vector<TableColumn> out;
  for (auto& row : *rows)
    if (row.size() >= 2) out.push_back({std::move(row[0]), std::move(row[1])});
  return out;
}

// A list of column names, looked up without regard to letter case in
// constant time: a COPY may name thousands of columns.
class NameSet {
 public:
  explicit NameSet(const std::vector<std::string>& names) {
    lowered_.reserve(names.size());
    for (const auto& n : names) lowered_.insert(sql::ascii_lower(n));
  }
  [[nodiscard]] bool contains(std::string_view name) const {
    return lowered_.contains(sql::ascii_lower(name));
  }
  [[nodiscard]] bool empty() const noexcept { return lowered_.empty(); }

 private:
  std::unordered_set<std::string> lowered_;
};

std::string sql_list(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ", ";
    out += sql::quote_literal(t);
  }
  return out;
}

// A refusal naming the cell's text between `before` and `after`: one
// formatting call rather than a chain of concatenations, since binding each
// function is much of the cost of a wide file's single row.
std::string refusal(std::string_view before, const std::string& cell, std::string_view after) {
  // The texts around the cell are the format's own: a '%' in them (a
  // column's name may hold one) is doubled.
  const auto escaped = [](std::string_view text) {
    std::string out;
    for (const char ch : text) {
      if (ch == '%') out += '%';
      out += ch;
    }
    return out;
  };
  return fmt::format("error(printf({}, {}))",
                     sql::quote_literal(escaped(before) + "%s" + escaped(after)), cell);
}

// How a refusal names the column: double-quoted, in parentheses.
std::string column_named(const TableColumn& c) {
  return fmt::format(" (column \"{}\")", c.name);
}

// The engine hashes an expression as the exclusive or of its parts' hashes,
// so a part that occurs twice cancels out: an expression naming its cell an
// even number of times hashes alike in every column, and the engine's search
// for repeated expressions then compares each column's expressions with every
// other column's, a cost growing with the square of the width (seconds at
// 2,000 columns, minutes at 4,000). So each expression below, and each of its
// parts, names its cell or its column's name an odd number of times; a null
// text is tested inside the conversion rather than in an expression of its
// own that names the cell twice.

// The test of a cell that converts to NULL: missing, or (where the column's
// null texts are matched here rather than by the reader) one of the null
// texts, which the query holds as `n.nulls`.
std::string missing(const std::string& cell, bool tests_null_texts) {
  if (!tests_null_texts) return cell + " IS NULL";
  return fmt::format("coalesce(list_contains(n.nulls, {}), true)", cell);
}

// A text cell read into an integer column: whole numbers within the type's
// range only, as PostgreSQL reads them; anything else fails naming the
// column and the value. Where no null text has a number's shape, the shape
// test comes first, so that a cell holding a number (nearly every cell) is
// never looked up among the null texts.
// Up to this many columns an integer cell is first compared with the text
// of the number it casts to, which is cheaper per cell than the shape test
// but costs functions to bind and a part naming the cell twice: worth it
// for the rows of a narrow file, not for one row of thousands of columns.
constexpr std::size_t kPlainIntegerTestColumns = 256;

std::string exact_integer(const std::string& cell, const TableColumn& c, bool tests_null_texts,
                          bool value_first, bool plain_first) {
  const std::string type = pg_integer_name(c.type);
  const std::string syntax = refusal(fmt::format("invalid input syntax for type {}: \"", type),
                                     cell, "\"" + column_named(c));
  const std::string range = refusal(
      "value \"", cell, fmt::format("\" is out of range for type {}{}", type, column_named(c)));
  // A cell that reads back as the number's own text is a whole number in
  // range; any other (leading zeros, a sign, blanks, no number) takes the
  // shape test.
  const std::string plain =
      plain_first
          ? fmt::format("WHEN TRY_CAST({0} AS {1})::VARCHAR = {0} THEN TRY_CAST({0} AS {1}) ", cell,
                        c.type)
          : std::string();
  if (value_first)
    return fmt::format(
        "CASE {5}WHEN regexp_full_match({0}, '\\s*[+-]?[0-9]+\\s*') THEN coalesce(TRY_CAST({0} AS "
        "{1}), {2}) WHEN {3} THEN NULL ELSE {4} END",
        cell, c.type, range, missing(cell, tests_null_texts), syntax, plain);
  return fmt::format(
      "CASE WHEN {3} THEN NULL WHEN NOT regexp_full_match({0}, '\\s*[+-]?[0-9]+\\s*') THEN {4} "
      "ELSE coalesce(TRY_CAST({0} AS {1}), {2}) END",
      cell, c.type, range, missing(cell, tests_null_texts), syntax);
}

// Types that read none of the null words (numbers, truth values, dates and
// times): a cell such a cast reads is a value, not a null text.
bool reads_no_null_word(std::string_view t) {
  static constexpr std::string_view kTypes[] = {
      "DOUBLE", "FLOAT", "BOOLEAN", "DATE", "TIME", "TIMESTAMP", "TIMESTAMP WITH TIME ZONE"};
  return t.starts_with("DECIMAL(") ||
         std::find(std::begin(kTypes), std::end(kTypes), t) != std::end(kTypes);
}

// Any other text cell converted to its column's type; a cell the type cannot
// read fails naming the column and the value. With `value_first` the cast
// comes first and only a cell it cannot read is tested for a null text.
std::string converted(const std::string& cell, const TableColumn& c, bool tests_null_texts,
                      bool value_first) {
  const std::string refused =
      refusal(fmt::format("invalid input syntax for type {}: \"", sql::ascii_lower(c.type)), cell,
              "\"" + column_named(c));
  if (value_first && reads_no_null_word(c.type))
    return fmt::format("coalesce(TRY_CAST({0} AS {1}), CASE WHEN {2} THEN NULL ELSE {3} END)", cell,
                       c.type, missing(cell, tests_null_texts), refused);
  return fmt::format("CASE WHEN {2} THEN NULL ELSE coalesce(TRY_CAST({0} AS {1}), {3}) END", cell,
                     c.type, missing(cell, tests_null_texts), refused);
}

// Whether every null text is blank or a null word (NA, NULL in any letter
// case) with blanks around it, as a load's are: no number, truth value,
// date or time reads as one of those.
bool null_words_only(const std::vector<std::string>& nulls) {
  return std::all_of(nulls.begin(), nulls.end(), [](const std::string& t) {
    const auto first = t.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return true;
    const auto last = t.find_last_not_of(" \t\r\n\v\f");
    const std::string word = sql::ascii_lower(t.substr(first, last - first + 1));
    return word == "na" || word == "null";
  });
}

// A text cell kept as text, NULL when it is one of the null texts.
std::string null_texts_tested(const std::string& cell) {
  return fmt::format(
      "CASE WHEN {0} IS NULL THEN NULL WHEN list_contains(n.nulls, {0}) THEN NULL ELSE {0} END",
      cell);
}

struct CsvDialect {
  bool header = false;
  std::string delimiter = ",", quote = "\"", escape;
  std::vector<std::string> nulls{""};
  std::vector<std::string> force_null, force_not_null;
};

// INSERT … SELECT over the file read as text where a column needs more than
// DuckDB's COPY does (see the top of the file).
std::string read_as_text(const std::string& relation, const std::string& path, const CsvDialect& d,
                         const std::vector<TableColumn>& columns) {
  // With FORCE_NOT_NULL the reader matches no cell (an unquoted cell never
  // holds a line end, and quoted cells are not matched) and the null texts
  // are matched per column below.
  const bool per_column_nulls = !d.force_not_null.empty();
  const NameSet force_null(d.force_null), force_not_null(d.force_not_null);
  // The reader never matches a quoted cell: a column in FORCE_NULL reads its
  // cells as text and matches the null texts itself, quoted or not.
  const bool all_forced = std::all_of(columns.begin(), columns.end(), [&](const TableColumn& c) {
    return force_null.contains(c.name);
  });
  // One list value, read by every column from a one-row relation: the
  // engine plans each IN list of more than a few texts as a join, and
  // compares a constant repeated in every column with all the others, both
  // at a cost growing with the square of the width. The reader's cells are
  // qualified so that no column of the file is taken for the list.
  const std::string null_list = fmt::format("[{}]", sql_list(d.nulls));
  const bool value_first = null_words_only(d.nulls);
  std::vector<std::string> reader_columns, select, names;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    // The reader's columns take the table's names, so that a cell it cannot
    // read is reported under its column's name.
    const std::string cell = "r." + sql::quote_identifier(c.name);
    const bool verbatim = force_not_null.contains(c.name);
    const bool forced = !all_forced && force_null.contains(c.name);
    const bool as_text = per_column_nulls || forced || is_integer_type(c.type);
    const bool tests_null_texts = (per_column_nulls && !verbatim) || forced;
    std::string value = cell;
    if (is_integer_type(c.type)) {
      value = exact_integer(cell, c, tests_null_texts, value_first,
                            columns.size() <= kPlainIntegerTestColumns);
    } else if (as_text && !verbatim && c.type != "VARCHAR") {
      value = converted(cell, c, tests_null_texts, value_first);
    } else if (tests_null_texts) {
      value = null_texts_tested(cell);
    }
    reader_columns.push_back(fmt::format("{}: {}", sql::quote_literal(c.name),
                                         sql::quote_literal(as_text ? "VARCHAR" : c.type)));
    select.push_back(std::move(value));
    names.push_back(sql::quote_identifier(c.name));
  }
  const std::string nullstr = per_column_nulls ? sql::quote_literal("\n") : null_list;
  const bool quoted_nulls = !per_column_nulls && all_forced;
  return fmt::format(
      "INSERT INTO {} ({}) SELECT {} FROM read_csv({}, header = {}, delim = {}, quote = {}, "
      "escape = {}, nullstr = {}, allow_quoted_nulls = {}, auto_detect = false, columns = {{{}}}) "
      "AS "
      "r, (SELECT {} AS nulls) AS n",
      relation, fmt::join(names, ", "), fmt::join(select, ", "), sql::quote_literal(path), d.header,
      sql::quote_literal(d.delimiter), sql::quote_literal(d.quote), sql::quote_literal(d.escape),
      nullstr, quoted_nulls, fmt::join(reader_columns, ", "), null_list);
}

}  // namespace

engine::Outcome copy_from_file(duckdb_connection conn, const std::string& target_sql,
                               const std::string& relation, const std::string& catalog,
                               const Target& target, const std::vector<std::string>& listed,
                               const std::string& path, const std::vector<CopyOption>& options) {
  std::string format = "text";
  CsvDialect d;
  for (const auto& o : options) {
    if (o.list && o.name != "null" && o.name != "force_null" && o.name != "force_not_null")
      return refuse(sqlstate::kSyntaxError,
                    fmt::format("option \"{}\" takes a single value", o.name));
    if (o.name == "format") {
      format = sql::ascii_lower(o.value);
    } else if (o.name == "header") {
      auto b = option_boolean(o);
      if (!b) return refuse(sqlstate::kSyntaxError, "header requires a Boolean value");
      d.header = *b;
    } else if (o.name == "delimiter") {
      d.delimiter = o.value;
    } else if (o.name == "quote") {
      d.quote = o.value;
    } else if (o.name == "escape") {
      d.escape = o.value;
    } else if (o.name == "null") {
      d.nulls = o.list ? *o.list : std::vector<std::string>{o.value};
      if (d.nulls.empty()) return refuse(sqlstate::kSyntaxError, "NULL requires at least one text");
    } else if (o.name == "force_null" || o.name == "force_not_null") {
      if (!o.list)
        return refuse(
            sqlstate::kSyntaxError,
            fmt::format("argument to option \"{}\" must be a list of column names", o.name));
      (o.name == "force_null" ? d.force_null : d.force_not_null) = *o.list;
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
  if (d.escape.empty()) d.escape = d.quote;

  auto table = table_columns(conn, catalog, target);
  if (!table) return std::move(table).error();
  std::vector<TableColumn> columns;
  if (listed.empty()) {
    columns = std::move(*table);
  } else {
    // Each name looked up once, the first of a letter case's spellings
    // winning as a scan in table order would find it.
    std::unordered_map<std::string, std::size_t> by_name;
    by_name.reserve(table->size());
    for (std::size_t k = 0; k < table->size(); ++k)
      by_name.emplace(sql::ascii_lower((*table)[k].name), k);
    for (const auto& want : listed) {
      auto it = by_name.find(sql::ascii_lower(want));
      if (it == by_name.end())
        return refuse(
            sqlstate::kUndefinedColumn,
            fmt::format("column \"{}\" of relation \"{}\" does not exist", want, target.table));
      columns.push_back((*table)[it->second]);
    }
  }
  {
    std::vector<std::string> referenced;
    referenced.reserve(columns.size());
    for (const auto& c : columns) referenced.push_back(c.name);
    const NameSet copied(referenced);
    for (const auto* forced : {&d.force_null, &d.force_not_null}) {
      for (const auto& name : *forced) {
        if (!copied.contains(name))
          return refuse(sqlstate::kUndefinedColumn,
                        fmt::format("column \"{}\" is not referenced by COPY", name));
      }
    }
  }
  const NameSet force_null(d.force_null);
  const bool every_column_forced =
      std::all_of(columns.begin(), columns.end(),
                  [&](const TableColumn& c) { return force_null.contains(c.name); });
  const bool plain = d.force_not_null.empty() && (d.force_null.empty() || every_column_forced) &&
                     std::none_of(columns.begin(), columns.end(),
                                  [](const TableColumn& c) { return is_integer_type(c.type); });

  engine::Run run;
  run.cls = engine::StatementClass::Copy;
  run.tag = "COPY";
  if (!plain) {
    run.sql = read_as_text(relation, path, d, columns);
    return run;
  }
  run.sql = fmt::format(
      "{} FROM {} (FORMAT csv, HEADER {}, DELIMITER {}, QUOTE {}, ESCAPE {}, NULLSTR [{}], "
      "ALLOW_QUOTED_NULLS {}, AUTO_DETECT false)",
      target_sql, sql::quote_literal(path), d.header, sql::quote_literal(d.delimiter),
      sql::quote_literal(d.quote), sql::quote_literal(d.escape), sql_list(d.nulls),
      !d.force_null.empty());
  return run;
}

}  // namespace orvand::shim
