#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::sqlfmt {

struct Options {
  /// One level of indentation.
  std::string indent = "  ";
  /// Known keywords are written in upper case; identifiers, literals and
  /// comments are never changed.
  bool uppercase_keywords = false;
  /// Line feeds after the semicolon that ends a statement followed by another.
  std::size_t lines_between_statements = 1;
  /// A parenthesised group whose one-line form (parentheses included) is at
  /// most this many characters stays on one line; longer ones are broken out.
  std::size_t max_inline_block = 50;
};

/// Lays a text of SQL statements out: each clause (SELECT, FROM, WHERE, ...)
/// starts a line and its items follow one per line, indented; AND and OR of a
/// condition start lines; joins and set operators get lines of their own.
/// String literals, quoted names and comments are copied unchanged. Never fails:
/// text that is not SQL comes back re-spaced.
std::string format(std::string_view sql, const Options& options);

}  // namespace platform::sqlfmt
