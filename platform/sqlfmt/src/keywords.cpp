/*
 * Decides which words count as keywords and does the ASCII upper-casing that the lookup depends
 * on. to_upper_ascii folds a word, and is_keyword searches for the folded form in a sorted copy of
 * the table. The table holds upper-case spellings only, so a word has to be folded before it is
 * looked up.
 */
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "tokenize.hpp"

namespace platform::sqlfmt {

namespace {

// Reserved and clause words. Type names and function names are left as written.
constexpr std::array<std::string_view, 135> kKeywords = {
    "ADD",          "ALL",          "ALTER",
    "AND",          "ANY",          "AS",
    "ASC",          "ATTACH",       "BEGIN",
    "BETWEEN",      "BY",           "CASE",
    "CAST",         "CHECK",        "COALESCE",
    "COLUMN",       "COMMIT",       "CONFLICT",
    "CONSTRAINT",   "COPY",         "CREATE",
    "CROSS",        "CUBE",         "CURRENT",
    "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP",
    "DATABASE",     "DEFAULT",      "DELETE",
    "DESC",         "DESCRIBE",     "DETACH",
    "DISTINCT",     "DO",           "DROP",
    "ELSE",         "END",          "ESCAPE",
    "EXCEPT",       "EXCLUDE",      "EXISTS",
    "EXPLAIN",      "EXTRACT",      "FALSE",
    "FETCH",        "FILTER",       "FIRST",
    "FOLLOWING",    "FOR",          "FOREIGN",
    "FROM",         "FULL",         "GROUP",
    "GROUPING",     "GROUPS",       "HAVING",
    "IF",           "IGNORE",       "ILIKE",
    "IN",           "INDEX",        "INNER",
    "INSERT",       "INTERSECT",    "INTERVAL",
    "INTO",         "IS",           "KEY",
    "JOIN",         "LAST",         "LATERAL",
    "LEFT",         "LIKE",         "LIMIT",
    "NATURAL",      "NOT",          "NOTHING",
    "NULL",         "NULLIF",       "NULLS",
    "OF",           "OFFSET",       "ON",
    "ONLY",         "OR",           "ORDER",
    "ORDINALITY",   "OTHERS",       "OUTER",
    "OVER",         "PARTITION",    "PRECEDING",
    "PRIMARY",      "QUALIFY",      "RANGE",
    "RECURSIVE",    "REFERENCES",   "RENAME",
    "REPLACE",      "RESPECT",      "RETURNING",
    "RIGHT",        "ROLLBACK",     "ROLLUP",
    "ROW",          "ROWS",         "SCHEMA",
    "SELECT",       "SET",          "SETS",
    "SHOW",         "SIMILAR",      "SOME",
    "TABLE",        "TEMP",         "TEMPORARY",
    "THEN",         "TIES",         "TO",
    "TOP",          "TRUE",         "TRUNCATE",
    "UNBOUNDED",    "UNION",        "UNIQUE",
    "UPDATE",       "USING",        "VALUES",
    "VIEW",         "WHEN",         "WHERE",
    "WINDOW",       "WITH",         "WITHIN",
};

}  // namespace

bool is_keyword(std::string_view upper_word) {
  // Built on the first call and shared by later ones; C++ makes this initialization thread-safe.
  // The sort is needed because binary_search requires order and the table is not strictly
  // alphabetical: KEY stands before JOIN.
  static const auto sorted = [] {
    auto words = kKeywords;
    std::sort(words.begin(), words.end());
    return words;
  }();
  // The comparison is exact and case-sensitive: SELECT is found, select is not.
  return std::binary_search(sorted.begin(), sorted.end(), upper_word);
}

std::string to_upper_ascii(std::string_view word) {
  std::string out(word);
  // Only a to z change, so the length stays the same and the bytes of non-ASCII UTF-8 characters
  // pass through; the locale plays no part.
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace platform::sqlfmt
