// Where a statement names the files it reads: the string tokens and
// file-like table names the engine would open, found in its tokens.

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shim/read_sites.hpp"
#include "shim/table_functions.hpp"
#include "sql/names.hpp"
#include "sql/token.hpp"

namespace orvand::shim {
namespace {

using sql::TokenKind;

// glob() only lists names; the table readers take a table's folder, whose
// files they find themselves (judged by the path, as before).
bool reads_folder(std::string_view lower) {
  return lower == "glob" || lower == "external" || lower == "iceberg_scan" || lower == "delta_scan";
}

// Whether a table name reads as a file to the engine when no table has it:
// a path, a glob, or a name ending in an extension its readers take.
bool file_like(std::string_view name) {
  if (name.find_first_of("/*?[") != std::string_view::npos) return true;
  std::string lower = sql::ascii_lower(name);
  for (std::string_view z : {".gz", ".zst", ".gzip"}) {
    if (lower.ends_with(z)) {
      lower.resize(lower.size() - z.size());
      break;
    }
  }
  for (std::string_view ext : {".csv", ".tsv", ".tbl", ".txt", ".parquet", ".json", ".jsonl",
                               ".ndjson", ".arrow", ".ipc", ".feather", ".avro", ".xlsx"})
    if (lower.ends_with(ext)) return true;
  return false;
}

// The file-like table name that starts at token `k`, if there is one (a
// name of one or more parts that is not a function call).
std::optional<NamedFile> file_name_at(const std::vector<sql::Token>& t, std::size_t k) {
  if (k >= t.size() || !t[k].is_name()) return std::nullopt;
  NamedFile f{k, k, t[k].value};
  while (f.last + 2 < t.size() && t[f.last + 1].is_punct('.') && t[f.last + 2].is_name()) {
    f.last += 2;
    f.path += "." + t[f.last].value;
  }
  if (f.last + 1 < t.size() && t[f.last + 1].is_punct('(')) return std::nullopt;
  if (!file_like(f.path)) return std::nullopt;
  return f;
}

// Whether the word at `i` starts a query of one table or file (`TABLE t`,
// `SUMMARIZE 'x.csv'`, `PIVOT t ON …`): first in its statement or
// parentheses, or after AS or a set operator.
bool starts_table_query(const std::vector<sql::Token>& t, std::size_t i, std::size_t first) {
  static constexpr std::string_view kWords[] = {
      "TABLE", "SUMMARIZE", "DESCRIBE", "SHOW", "PIVOT", "UNPIVOT", "PIVOT_WIDER", "PIVOT_LONGER"};
  if (std::none_of(std::begin(kWords), std::end(kWords),
                   [&](std::string_view w) { return t[i].is_keyword(w); }))
    return false;
  if (i == first) return true;
  const auto& prev = t[i - 1];
  return prev.is_punct('(') || prev.is_keyword("AS") || prev.is_keyword("UNION") ||
         prev.is_keyword("EXCEPT") || prev.is_keyword("INTERSECT") || prev.is_keyword("ALL") ||
         prev.is_keyword("DISTINCT");
}

std::optional<std::string> file_name_column(const std::vector<sql::Token>& t,
                                            std::string_view lower, std::size_t open,
                                            std::size_t close) {
  if (lower == "read_blob" || lower == "read_text") return "filename";
  int depth = 0;
  for (std::size_t k = open + 1; k + 2 < close; ++k) {
    if (t[k].is_punct('(') || t[k].is_punct('[')) ++depth;
    if (t[k].is_punct(')') || t[k].is_punct(']')) --depth;
    if (depth != 0 || !t[k].is_keyword("FILENAME") || !(t[k - 1].is_punct(','))) continue;
    if (!t[k + 1].is_operator("=") && !t[k + 1].is_operator("=>")) continue;
    if (t[k + 2].is_keyword("TRUE")) return "filename";
    if (t[k + 2].kind == TokenKind::String && !t[k + 2].value.empty()) return t[k + 2].value;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::size_t> read_sites(const Statement& st, std::vector<NamedCall>& calls,
                                    std::vector<std::size_t>* table_sites,
                                    std::vector<NamedFile>* named_files) {
  const auto& t = st.tokens;
  std::vector<std::size_t> sites;
  const bool copy = !st.keywords.empty() && st.keywords[0] == "COPY";
  struct Level {
    bool select = false;   // a SELECT was met at this level
    bool in_from = false;  // inside a FROM list
    bool call = false;     // a function's arguments
    std::size_t first = 0;
  };
  std::vector<Level> levels{Level{}};
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto& tok = t[i];
    Level& level = levels.back();
    if (tok.is_punct('(') || tok.is_punct('[')) {
      Level inner;
      inner.call = tok.is_punct('(') && i > 0 && t[i - 1].is_name();
      inner.first = i + 1;
      levels.push_back(inner);
      continue;
    }
    if ((tok.is_punct(')') || tok.is_punct(']')) && levels.size() > 1) {
      levels.pop_back();
      continue;
    }
    if (tok.is_name() && i + 1 < t.size() && t[i + 1].is_punct('(')) {
      const std::string lower = sql::ascii_lower(tok.value);
      if (!reads_folder(lower) && judged_table_function(lower) == TableFunctionKind::ReadsFiles) {
        const std::size_t close = sql::matching_paren(t, i + 1);
        if (close < t.size()) {
          if (auto column = file_name_column(t, lower, i + 1, close))
            calls.push_back({i, close, std::move(*column)});
        }
        std::size_t k = i + 2;
        if (k < close && t[k].kind == TokenKind::String) {
          sites.push_back(k);
        } else if (k < close && t[k].is_punct('[')) {
          for (++k; k < close && !t[k].is_punct(']'); ++k)
            if (t[k].kind == TokenKind::String) sites.push_back(k);
        }
      }
      continue;
    }
    if (tok.kind == TokenKind::Identifier) {
      if (tok.is_keyword("SELECT")) level.select = true;
      // TABLE, SUMMARIZE, DESCRIBE, SHOW, PIVOT and UNPIVOT read the table,
      // or the file, they start with.
      if (starts_table_query(t, i, level.first)) {
        if (i + 1 < t.size() && t[i + 1].kind == TokenKind::String) {
          sites.push_back(i + 1);
          if (table_sites != nullptr) table_sites->push_back(i + 1);
        } else if (named_files != nullptr) {
          if (auto f = file_name_at(t, i + 1)) named_files->push_back(std::move(*f));
        }
        continue;
      }
      if (tok.is_keyword("FROM") || tok.is_keyword("JOIN")) {
        const bool clause = tok.is_keyword("JOIN") || level.select || i == level.first ||
                            (i > 0 && t[i - 1].is_keyword("AS")) || (copy && levels.size() == 1);
        level.in_from = clause;
        if (clause && i + 1 < t.size() && t[i + 1].kind == TokenKind::String) {
          sites.push_back(i + 1);
          if (table_sites != nullptr) table_sites->push_back(i + 1);
        }
        // UPDATE … FROM reads a table list too; DELETE FROM names its target.
        const bool names_table =
            clause || (!level.call && !(i > 0 && t[i - 1].is_keyword("DELETE")));
        if (names_table && named_files != nullptr) {
          if (auto f = file_name_at(t, i + 1)) named_files->push_back(std::move(*f));
        }
        continue;
      }
      static constexpr std::string_view kEndsFrom[] = {
          "WHERE",     "GROUP",  "HAVING", "ORDER",     "LIMIT", "OFFSET", "QUALIFY",
          "WINDOW",    "UNION",  "EXCEPT", "INTERSECT", "ON",    "USING",  "SET",
          "RETURNING", "VALUES", "TO",     "SELECT",    "WITH"};
      for (auto w : kEndsFrom)
        if (tok.is_keyword(w)) level.in_from = false;
      continue;
    }
    if (tok.is_punct(',') && level.in_from && !level.call && i + 1 < t.size() &&
        t[i + 1].kind == TokenKind::String) {
      sites.push_back(i + 1);
      if (table_sites != nullptr) table_sites->push_back(i + 1);
    }
    if (tok.is_punct(',') && level.in_from && !level.call && named_files != nullptr) {
      if (auto f = file_name_at(t, i + 1)) named_files->push_back(std::move(*f));
    }
  }
  return sites;
}

bool stores_definition(const Statement& st) {
  const auto& k = st.keywords;
  if (k.empty() || k[0] != "CREATE") return false;
  for (std::size_t i = 1; i < k.size(); ++i) {
    if (k[i] == "OR" || k[i] == "REPLACE" || k[i] == "TEMP" || k[i] == "TEMPORARY" ||
        k[i] == "PERSISTENT")
      continue;
    return k[i] == "VIEW" || k[i] == "MACRO" || k[i] == "FUNCTION";
  }
  return false;
}

}  // namespace orvand::shim
