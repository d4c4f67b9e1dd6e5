/*
 * Scans the front of a statement by hand, without a parser, and matches the words found against
 * the transaction keywords. The scan stops at the first character that starts neither a word,
 * white space nor a comment, so text inside a literal is not taken for a keyword.
 */
#include "server/leading_words.hpp"

#include <cctype>

namespace orvand::server {

std::vector<std::string> leading_words(std::string_view sql, std::size_t max_words) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < sql.size() && out.size() < max_words) {
    char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      // Block comments nest, so a counter is kept: one comment inside another takes depth through
      // 1, 2, 1, 0, and the scan resumes after the outer close. An unclosed one swallows the rest.
      int depth = 0;
      while (i < sql.size()) {
        if (sql.compare(i, 2, "/*") == 0) {
          ++depth;
          i += 2;
        } else if (sql.compare(i, 2, "*/") == 0) {
          i += 2;
          if (--depth == 0) break;
        } else {
          ++i;
        }
      }
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::string w;
      while (i < sql.size() &&
             (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_')) {
        w.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
        ++i;
      }
      out.push_back(std::move(w));
      continue;
    }
    break;  // a symbol, a literal or a quoted name ends the keywords
  }
  return out;
}

Control transaction_control(std::string_view sql) {
  auto w = leading_words(sql, 2);
  if (w.empty()) return Control::None;
  if (w[0] == "BEGIN") return Control::Begin;
  if (w[0] == "START" && w.size() > 1 && w[1] == "TRANSACTION") return Control::Begin;
  if (w[0] == "COMMIT" || w[0] == "END") return Control::Commit;
  if (w[0] == "ROLLBACK" || w[0] == "ABORT") {
    // Rolling back to a savepoint leaves the transaction open, so it must not count as its end.
    if (w.size() > 1 && w[1] == "TO") return Control::None;
    return Control::Rollback;
  }
  return Control::None;
}

}  // namespace orvand::server
