/*
 * Reads words off the front of a statement with the Lexer, token by token, and stops at the limit
 * or at the first token that cannot continue the run. With a limit of 3, create Table "t" gives
 * CREATE and TABLE.
 */
#include "sql/leading_words.hpp"

#include "sql/tokenizer.hpp"

namespace orvand::sql {

namespace {

bool is_ascii_letter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_word_char(char c) noexcept {
  return is_ascii_letter(c) || (c >= '0' && c <= '9');
}

}  // namespace

std::vector<std::string> leading_words(std::string_view sql, std::size_t max_words) {
  std::vector<std::string> out;
  Lexer lexer(sql);
  while (out.size() < max_words) {
    if (!lexer.skip_blank() || lexer.at_end()) break;
    const std::size_t begin = lexer.offset();
    auto token = lexer.next();
    // An unreadable token still shows its first bytes (E'… unterminated).
    const std::string_view text =
        sql.substr(begin, token ? token->end - begin : std::string_view::npos);
    if (!is_ascii_letter(text.front())) break;
    std::size_t n = 1;
    while (n < text.size() && is_word_char(text[n])) ++n;
    out.push_back(ascii_upper(text.substr(0, n)));
    // The word just stored is the last if its token was unreadable, was no plain identifier or was
    // longer than the word; E'x' thus yields E.
    if (!token || token->kind != TokenKind::Identifier || n < text.size()) break;
  }
  return out;
}

}  // namespace orvand::sql
