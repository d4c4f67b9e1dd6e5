/*
 * Shapes the answer and notices of a load, and prepares the SQL of a query over freshly loaded
 * data: it makes a temporary table name, points the SQL's references at it and refuses SQL that is
 * not read-only. The rewriting is a single pass over the text that steps from token to token with
 * the small scanners of the unnamed namespace, so literals and comments are copied whole. The
 * functions keep no state between calls.
 */
#include "server/tools/ingest_support.hpp"

#include <fmt/format.h>

#include <chrono>

#include "orvandb/names.hpp"
#include "platform/text/utf8.hpp"
#include "sql/sql_util.hpp"
#include "sql/statement_analyzer.hpp"

namespace rurezor::server::tools {

std::string_view sniff_inline_format(std::string_view data) {
  const std::string_view text = platform::utf8::trim_white_space(data);
  // Empty or blank text counts as CSV, and the emptiness test must come first because front()
  // needs a character. `  [1]` is trimmed and gives json.
  return !text.empty() && (text.front() == '[' || text.front() == '{') ? "json" : "csv";
}

namespace {

using errors::ErrorCode;
using errors::McpError;

bool is_word_start(unsigned char c) noexcept {
  // Bytes from 0x80 up belong to multi-byte UTF-8 characters; taking them as letters keeps a
  // non-ASCII name in one word.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}
bool is_word_char(unsigned char c) noexcept {
  return is_word_start(c) || (c >= '0' && c <= '9') || c == '$';
}

// The end of a quoted run that starts at `i` (on the opening quote); a
// doubled quote stays inside. An unclosed run ends with the text.
std::size_t quoted_end(std::string_view sql, std::size_t i, char quote) noexcept {
  std::size_t j = i + 1;
  while (j < sql.size()) {
    if (sql[j] == quote) {
      if (j + 1 < sql.size() && sql[j + 1] == quote) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return sql.size();
}

// "$tag$ … $tag$" starting at `i`; none when `i` starts no dollar quote.
std::optional<std::size_t> dollar_quote_end(std::string_view sql, std::size_t i) noexcept {
  std::size_t j = i + 1;
  while (j < sql.size() && sql[j] != '$') {
    const auto c = static_cast<unsigned char>(sql[j]);
    // In `$1 + $2` the space stops the scan, so the `$` starts no quote and the caller copies it
    // as a single character.
    if (!is_word_char(c) || c == '$') return std::nullopt;
    ++j;
  }
  if (j >= sql.size()) return std::nullopt;
  const std::string_view tag = sql.substr(i, j - i + 1);
  const auto close = sql.find(tag, j + 1);
  return close == std::string_view::npos ? sql.size() : close + tag.size();
}

// The previous character that is not white space is a dot: the token is a
// member of something else (a column of an alias, a table of a schema).
bool follows_dot(std::string_view sql, std::size_t i) noexcept {
  while (i > 0) {
    const char c = sql[i - 1];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      --i;
      continue;
    }
    return c == '.';
  }
  return false;
}

std::string unquote_identifier(std::string_view quoted) {
  std::string out;
  // A lone quote at the end of the SQL is a run of one character, and its inner part is empty.
  const std::string_view inner = quoted.substr(1, quoted.size() >= 2 ? quoted.size() - 2 : 0);
  for (std::size_t k = 0; k < inner.size(); ++k) {
    out.push_back(inner[k]);
    // Copies one quote of a doubled pair and skips the other: `"a""b"` gives `a"b`.
    if (inner[k] == '"' && k + 1 < inner.size() && inner[k + 1] == '"') ++k;
  }
  return out;
}

}  // namespace

Json load_answer(const ingest::IngestResult& result) {
  Json out = Json::object();
  out["rows"] = result.rows;
  out["schema"] = sql_util::columns_json(result.columns);
  out["stats"] = result.stats.to_json();
  return out;
}

// The error text sits in the middle of the notice, so it gets a full stop when it has none: `disk
// full` becomes `disk full.` before the next sentence.
std::string catalog_gap_notice(std::string_view table, const errors::McpError& error) {
  return fmt::format(
      "Table '{}' was loaded, but its _table_catalog entry could not be recorded: {} Its load "
      "facts are missing from the catalog until the next load of the table records them.",
      table, error.message.ends_with('.') ? error.message : error.message + ".");
}

void note_catalog_gap(Json& answer, const std::optional<std::string>& notice) {
  if (notice) answer["catalog_warning"] = *notice;
}

std::string query_temp_table_name(std::string_view table) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // The remainder is below one billion: 5'000'000'042 ns since the epoch gives 42, and table
  // `orders` becomes `_tmp_orders_42`.
  const auto n = ns < 0 ? 0 : ns % 1'000'000'000;
  return fmt::format("_tmp_{}_{}", table, n);
}

std::string rewrite_table_references(std::string_view sql, std::string_view table,
                                     std::string_view temp) {
  const std::string replacement = orvandb::names::quote_identifier(temp);
  std::string out;
  out.reserve(sql.size() + 32);
  std::size_t i = 0;
  // Takes one token per turn, from `i` up to `end`. `end` starts one past `i`, so the loop moves
  // on even for a character that no branch knows. For table `orders`, `orders.id` becomes the
  // quoted temporary name and `.id`, while `s.orders` and `orders_old` stay as they are.
  while (i < sql.size()) {
    const auto c = static_cast<unsigned char>(sql[i]);
    std::size_t end = i + 1;
    bool replace = false;
    if (c == '\'') {
      end = quoted_end(sql, i, '\'');
    } else if (c == '"') {
      end = quoted_end(sql, i, '"');
      replace = !table.empty() && unquote_identifier(sql.substr(i, end - i)) == table &&
                !follows_dot(sql, i);
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const auto lf = sql.find('\n', i);
      end = lf == std::string_view::npos ? sql.size() : lf;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      // Block comments nest.
      std::size_t depth = 1;
      end = i + 2;
      while (end < sql.size() && depth > 0) {
        if (sql.compare(end, 2, "/*") == 0) {
          ++depth;
          end += 2;
        } else if (sql.compare(end, 2, "*/") == 0) {
          --depth;
          end += 2;
        } else {
          ++end;
        }
      }
    } else if (c == '$') {
      if (auto close = dollar_quote_end(sql, i)) end = *close;
    } else if (is_word_start(c)) {
      while (end < sql.size() && is_word_char(static_cast<unsigned char>(sql[end]))) ++end;
      // E'…' and similar prefixed literals: the word is followed by a quote.
      if (end < sql.size() && sql[end] == '\'' && end - i == 1) {
        end = quoted_end(sql, end, '\'');
      } else {
        replace = sql.substr(i, end - i) == table && !follows_dot(sql, i);
      }
    } else if (c >= '0' && c <= '9') {
      // Reads a number with its letters and dots as one token, so the `e5` of `1e5` is not taken
      // for a table named `e5`.
      while (end < sql.size() &&
             (is_word_char(static_cast<unsigned char>(sql[end])) || sql[end] == '.'))
        ++end;
    }
    if (replace) {
      out += replacement;
    } else {
      out.append(sql.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

std::optional<McpError> refuse_writing_sql(std::string_view tool, std::string_view sql) {
  if (engine::classify_statement(sql) == engine::StatementKind::ReadOnly) return std::nullopt;
  return McpError::make(
      ErrorCode::SqlError,
      fmt::format("The {} tool only accepts read-only SQL (SELECT, WITH, EXPLAIN, SHOW, VALUES). "
                  "Use load_data or load_file and then the execute tool for DDL/DML.",
                  tool));
}

}  // namespace rurezor::server::tools
