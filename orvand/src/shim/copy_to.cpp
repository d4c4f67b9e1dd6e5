// COPY (<query>) TO '<path>' WITH (name => value, …): the export form. Options
// are read with the last of a duplicated name winning, checked against the
// format, and spelled out for DuckDB; Iceberg tables are written here.

#include <cstring>
#include <filesystem>
#include <map>
#include <orvandb/core/protocol/codes.hpp>

#include "engine/handles.hpp"
#include "engine/iso_timestamps.hpp"
#include "iceberg/table_writer.hpp"
#include "shim/copy_destination.hpp"
#include "shim/file_reach.hpp"
#include "shim/handlers.hpp"
#include "sql/quote.hpp"

namespace orvand::shim {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;
using sql::TokenKind;

struct Value {
  enum class Kind : std::uint8_t { Text, Number, Boolean } kind = Kind::Text;
  std::string text;  // Text: the string; Number: its digits; Boolean: "true"/"false"
};

struct Shape {
  std::size_t close = 0;    // the query's closing parenthesis
  std::size_t options = 0;  // the option list's opening parenthesis
};

// COPY ( … ) TO '<path>' [WITH] ( <name> => …
std::optional<Shape> shape_of(const Statement& st) {
  const auto& t = st.tokens;
  if (t.size() < 6 || !t[1].is_punct('(')) return std::nullopt;
  const std::size_t close = sql::matching_paren(t, 1);
  if (close >= t.size()) return std::nullopt;
  std::size_t i = close + 1;
  if (i + 1 >= t.size() || !t[i].is_keyword("TO") || t[i + 1].kind != TokenKind::String)
    return std::nullopt;
  i += 2;
  if (i < t.size() && t[i].is_keyword("WITH")) ++i;
  if (i + 2 >= t.size() || !t[i].is_punct('(') || !t[i + 1].is_name() ||
      !t[i + 2].is_operator("=>"))
    return std::nullopt;
  return Shape{close, i};
}

engine::Refuse syntax_at(const Statement& st, std::size_t i) {
  if (i >= st.tokens.size()) return refuse(sqlstate::kSyntaxError, "syntax error at end of input");
  return refuse(sqlstate::kSyntaxError, "syntax error at or near \"" + st.tokens[i].value + "\"");
}

// name => value pairs; a later name replaces an earlier one.
std::variant<std::map<std::string, Value>, engine::Refuse> read_arrow_options(const Statement& st,
                                                                              std::size_t open) {
  const auto& t = st.tokens;
  std::map<std::string, Value> out;
  std::size_t i = open + 1;
  while (i < t.size() && !t[i].is_punct(')')) {
    if (!t[i].is_name()) return syntax_at(st, i);
    const std::string name = sql::ascii_lower(t[i].value);
    if (i + 1 >= t.size() || !t[i + 1].is_operator("=>")) return syntax_at(st, i + 1);
    i += 2;
    if (i >= t.size()) return syntax_at(st, i);
    Value v;
    bool negative = false;
    if (t[i].is_operator("-") && i + 1 < t.size() && t[i + 1].kind == TokenKind::Number) {
      negative = true;
      ++i;
    }
    if (t[i].kind == TokenKind::String) {
      v = {Value::Kind::Text, t[i].value};
    } else if (t[i].kind == TokenKind::Number) {
      v = {Value::Kind::Number, (negative ? "-" : "") + t[i].value};
    } else if (t[i].is_keyword("TRUE") || t[i].is_keyword("FALSE")) {
      v = {Value::Kind::Boolean, sql::ascii_lower(t[i].value)};
    } else {
      return syntax_at(st, i);
    }
    out[name] = std::move(v);
    ++i;
    if (i < t.size() && t[i].is_punct(',')) {
      ++i;
    } else if (i < t.size() && !t[i].is_punct(')')) {
      return syntax_at(st, i);
    }
  }
  if (i >= t.size()) return syntax_at(st, i);
  if (i + 1 != t.size()) return syntax_at(st, i + 1);
  return out;
}

engine::Refuse not_recognized(const std::string& key, const std::string& format) {
  return refuse(sqlstate::kSyntaxError,
                "option \"" + key + "\" not recognized for format \"" + format + "\"");
}

engine::Refuse wrong_value(const std::string& key, std::string_view wanted) {
  return refuse(sqlstate::kInvalidParameterValue,
                "option \"" + key + "\" requires " + std::string(wanted));
}

std::variant<std::string, engine::Refuse> text_of(const std::string& key, const Value& v) {
  if (v.kind != Value::Kind::Text) return wrong_value(key, "a string value");
  return v.text;
}

std::variant<std::int64_t, engine::Refuse> positive_of(const std::string& key, const Value& v) {
  if (v.kind != Value::Kind::Number) return wrong_value(key, "a positive integer value");
  try {
    std::size_t used = 0;
    const long long n = std::stoll(v.text, &used);
    if (used != v.text.size() || n <= 0) return wrong_value(key, "a positive integer value");
    return static_cast<std::int64_t>(n);
  } catch (...) {
    return wrong_value(key, "a positive integer value");
  }
}

std::variant<std::string, engine::Refuse> codec_of(const std::string& key, const Value& v) {
  auto text = text_of(key, v);
  if (auto* r = std::get_if<engine::Refuse>(&text)) return std::move(*r);
  const std::string c = sql::ascii_lower(std::get<std::string>(text));
  if (c == "snappy" || c == "zstd" || c == "gzip" || c == "uncompressed" || c == "lz4" ||
      c == "brotli")
    return c;
  return refuse(sqlstate::kInvalidParameterValue, "codec \"" + std::get<std::string>(text) +
                                                      "\" is not supported (use snappy, zstd, "
                                                      "gzip, lz4, brotli or uncompressed)");
}

// The query inside the parentheses must be one query.
std::optional<engine::Refuse> refuse_non_query(const Statement& st, std::size_t close) {
  if (close <= 2) return refuse(sqlstate::kSyntaxError, "syntax error at or near \")\"");
  const auto& first = st.tokens[2];
  if (first.is_keyword("SELECT") || first.is_keyword("WITH") || first.is_keyword("VALUES") ||
      first.is_keyword("FROM") || first.is_keyword("TABLE") || first.is_punct('('))
    return std::nullopt;
  return refuse(sqlstate::kFeatureNotSupported, "COPY (" + first.value +
                                                    " …) TO is not supported: only a query can "
                                                    "be exported");
}

bool is_timestamp(duckdb_type t) noexcept {
  return t == DUCKDB_TYPE_TIMESTAMP || t == DUCKDB_TYPE_TIMESTAMP_S ||
         t == DUCKDB_TYPE_TIMESTAMP_MS || t == DUCKDB_TYPE_TIMESTAMP_NS ||
         t == DUCKDB_TYPE_TIMESTAMP_TZ;
}

// A result column's name: the engine's copy, freed here.
std::string column_name(duckdb_prepared_statement stmt, idx_t i) {
  const char* n = duckdb_prepared_statement_column_name(stmt, i);
  if (n == nullptr) return {};
  std::string name(n);
  duckdb_free(const_cast<char*>(n));
  return name;
}

// The query with its timestamp columns spelled in the ISO 8601 form the CSV
// loaders recognise: "T" between date and time, the fraction only when there
// is one (the engine's text keeps no trailing zeros), an offset as +HH:MM.
// The engine's own text has a blank there, which a loader reads back as
// TEXT. Values of another shape (infinity, BC dates) keep the engine's text.
// The columns are taken by position, so repeated names stay as they were.
// When the query does not prepare, it is left as it is: running it gives
// the engine's own error.
std::string with_iso_timestamps(duckdb_connection conn, const std::string& q) {
  duckdb_prepared_statement raw = nullptr;
  const bool prepared = duckdb_prepare(conn, q.c_str(), &raw) == DuckDBSuccess;
  const engine::PreparedOwner stmt{raw};
  if (!prepared) return q;
  const idx_t n = duckdb_prepared_statement_column_count(stmt.get());
  bool any = false;
  std::string select, aliases;
  for (idx_t i = 0; i < n; ++i) {
    const std::string position = "\"c" + std::to_string(i + 1) + "\"";
    const duckdb_type type = duckdb_prepared_statement_column_type(stmt.get(), i);
    std::string expr = position;
    if (is_timestamp(type)) {
      any = true;
      expr = "regexp_replace(CAST(" + position +
             " AS VARCHAR), '^([0-9]{4,}-[0-9]{2}-[0-9]{2}) ([0-9])', '\\1T\\2')";
      if (type == DUCKDB_TYPE_TIMESTAMP_TZ)
        expr = "regexp_replace(" + expr + ", '([0-9][+-][0-9]{2})$', '\\1:00')";
      // The common values (microseconds, years 1–9999) are written by the
      // engine's own function, which gives the same text without a cast and
      // two pattern replacements per cell; the expression above stays for
      // the others and runs only on the cells the function leaves NULL.
      if (type == DUCKDB_TYPE_TIMESTAMP || type == DUCKDB_TYPE_TIMESTAMP_TZ)
        expr = "coalesce(" + std::string(engine::kIsoTimestampFunction) + "(" + position + "), " +
               expr + ")";
    }
    if (i > 0) {
      select += ", ";
      aliases += ", ";
    }
    select += expr + " AS " + sql::quote_identifier(column_name(stmt.get(), i));
    aliases += position;
  }
  if (!any) return q;
  return "SELECT " + select + " FROM (" + q + ") AS \"q\"(" + aliases + ")";
}

// The names of the query's text columns, for FORCE_QUOTE: every text cell
// then reads back as text, a cell holding NA or NULL included, which a CSV
// loader would otherwise take for a missing value. None when the query does
// not prepare (running it gives the engine's own error).
std::vector<std::string> text_columns(duckdb_connection conn, const std::string& q) {
  // Read as the COPY names them: repeated names made unique ("a", "a_1").
  const std::string named = "SELECT * FROM (" + q + ") AS \"q\"";
  duckdb_prepared_statement raw = nullptr;
  const bool prepared = duckdb_prepare(conn, named.c_str(), &raw) == DuckDBSuccess;
  const engine::PreparedOwner stmt{raw};
  std::vector<std::string> names;
  if (!prepared) return names;
  const idx_t n = duckdb_prepared_statement_column_count(stmt.get());
  for (idx_t i = 0; i < n; ++i) {
    if (duckdb_prepared_statement_column_type(stmt.get(), i) == DUCKDB_TYPE_VARCHAR)
      names.push_back(sql::quote_identifier(column_name(stmt.get(), i)));
  }
  return names;
}

// An Iceberg table is never written over: its folder must be new.
std::optional<engine::Refuse> refuse_existing_table(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(engine_local_path(path)) / "metadata", ec))
    return std::nullopt;
  return refuse(sqlstate::kDuplicateObject, "an Iceberg table already exists at \"" + path + "\"");
}

engine::Refuse placing_failure(const std::string& path, const engine::PlaceFailure& f) {
  if (!f.sqlstate.empty()) return refuse(f.sqlstate, f.message);
  return refuse(sqlstate::kIoError,
                "could not write file \"" + path + "\": " + std::strerror(f.err));
}

}  // namespace

bool is_export_copy(const Statement& st) {
  return st.starts_with({"COPY"}) && shape_of(st).has_value();
}

engine::Outcome handle_export_copy(SessionNamespace& ns, duckdb_connection conn,
                                   const Statement& st) {
  const auto shape = shape_of(st);
  if (!shape) return syntax_at(st, 1);
  if (auto r = refuse_non_query(st, shape->close)) return *r;
  auto parsed = read_arrow_options(st, shape->options);
  if (auto* r = std::get_if<engine::Refuse>(&parsed)) return std::move(*r);
  auto& options = std::get<std::map<std::string, Value>>(parsed);
  const std::string path = st.tokens[shape->close + 2].value;

  auto format_it = options.find("format");
  if (format_it == options.end())
    return refuse(sqlstate::kSyntaxError, "COPY TO needs a format option");
  if (format_it->second.kind != Value::Kind::Text) return wrong_value("format", "a string value");
  const std::string format = sql::ascii_lower(format_it->second.text);
  options.erase(format_it);

  auto query = rewrite_for_engine(ns, st.slice(2, shape->close));
  if (auto* r = std::get_if<engine::Refuse>(&query)) return std::move(*r);
  const std::string& q = std::get<std::string>(query);
  // Every file is written in a private folder beside the destination, held
  // by descriptor, and renamed into place once the statement has succeeded.
  auto dest = copy_destination(ns.registry(), path);
  if (auto* r = std::get_if<engine::Refuse>(&dest)) return std::move(*r);
  auto& staged = std::get<CopyDestination>(dest);
  const auto staged_run = [&](const std::string& copy_head, const std::string& options) {
    engine::Run run = make_run(copy_head + " TO " + sql::quote_literal(staged.path) + " " + options,
                               engine::StatementClass::Copy, "COPY");
    run.output = std::move(staged.staged);
    return run;
  };

  if (format == "csv") {
    std::string header = "true", delimiter = ",", quote = "\"", escape, null_text;
    bool quote_text = false;
    for (const auto& [key, v] : options) {
      if (key == "header" || key == "quote_text") {
        if (v.kind != Value::Kind::Boolean) return wrong_value(key, "a Boolean value");
        if (key == "header") {
          header = v.text;
        } else {
          quote_text = v.text == "true";
        }
        continue;
      }
      std::string* slot = key == "delimiter" ? &delimiter
                          : key == "quote"   ? &quote
                          : key == "escape"  ? &escape
                          : key == "null"    ? &null_text
                                             : nullptr;
      if (slot == nullptr) return not_recognized(key, format);
      auto text = text_of(key, v);
      if (auto* r = std::get_if<engine::Refuse>(&text)) return std::move(*r);
      *slot = std::get<std::string>(text);
    }
    if (delimiter.size() != 1 || quote.size() > 1 || escape.size() > 1)
      return refuse(sqlstate::kInvalidParameterValue,
                    "COPY delimiter must be a single one-byte character; quote and escape at most "
                    "one");
    if (escape.empty()) escape = quote;
    std::string forced;
    if (quote_text && !quote.empty()) {
      for (const auto& name : text_columns(conn, q)) forced += (forced.empty() ? "" : ", ") + name;
      if (!forced.empty()) forced = ", FORCE_QUOTE (" + forced + ")";
    }
    return staged_run("COPY (" + with_iso_timestamps(conn, q) + ")",
                      "(FORMAT csv, HEADER " + header + ", DELIMITER " +
                          sql::quote_literal(delimiter) + ", QUOTE " + sql::quote_literal(quote) +
                          ", ESCAPE " + sql::quote_literal(escape) + ", NULLSTR " +
                          sql::quote_literal(null_text) + forced + ")");
  }

  if (format == "parquet" || format == "iceberg") {
    iceberg::WriteOptions w;
    for (const auto& [key, v] : options) {
      if (key == "codec") {
        auto c = codec_of(key, v);
        if (auto* r = std::get_if<engine::Refuse>(&c)) return std::move(*r);
        w.codec = std::get<std::string>(c);
      } else if (key == "rows_per_row_group") {
        auto n = positive_of(key, v);
        if (auto* r = std::get_if<engine::Refuse>(&n)) return std::move(*r);
        w.rows_per_row_group = std::get<std::int64_t>(n);
      } else if (format == "iceberg" && key == "max_file_size") {
        auto n = positive_of(key, v);
        if (auto* r = std::get_if<engine::Refuse>(&n)) return std::move(*r);
        w.max_file_size = std::get<std::int64_t>(n);
      } else if (format == "iceberg" && key == "location") {
        // The folder that the table will live in when it is written elsewhere
        // first and moved there afterwards.
        auto text = text_of(key, v);
        if (auto* r = std::get_if<engine::Refuse>(&text)) return std::move(*r);
        if (!std::get<std::string>(text).starts_with('/'))
          return wrong_value(key, "an absolute path");
        w.location = std::get<std::string>(text);
      } else if (format == "iceberg" && key == "table_scheme") {
        auto text = text_of(key, v);
        if (auto* r = std::get_if<engine::Refuse>(&text)) return std::move(*r);
        const std::string s = sql::ascii_lower(std::get<std::string>(text));
        if (s != "metastore" && s != "filesystem")
          return refuse(sqlstate::kInvalidParameterValue,
                        "table_scheme \"" + std::get<std::string>(text) +
                            "\" is not supported (use metastore or filesystem)");
      } else {
        return not_recognized(key, format);
      }
    }
    if (format == "iceberg") {
      // The table's files name the destination, not the private folder.
      std::error_code ec;
      if (!w.location)
        w.location =
            std::filesystem::absolute(engine_local_path(path), ec).lexically_normal().string();
      if (auto r = refuse_existing_table(path)) return *r;
      engine::Outcome written = iceberg::write_table(conn, q, staged.path, w);
      if (!std::holds_alternative<engine::Reply>(written)) return written;
      if (auto failed = staged.staged->place()) return placing_failure(path, *failed);
      return written;
    }
    std::string options = "(FORMAT parquet, COMPRESSION " + w.codec;
    if (w.rows_per_row_group)
      options += ", ROW_GROUP_SIZE " + std::to_string(*w.rows_per_row_group);
    options += ")";
    return staged_run("COPY (" + q + ")", options);
  }

  if (format == "arrowstream") {
    if (!options.empty()) return not_recognized(options.begin()->first, format);
    auto out = copy_to_arrowstream(q, staged.path);
    std::get<engine::Run>(out).output = std::move(staged.staged);
    return out;
  }
  return refuse(sqlstate::kSyntaxError, "COPY format \"" + format + "\" not recognized");
}

}  // namespace orvand::shim
