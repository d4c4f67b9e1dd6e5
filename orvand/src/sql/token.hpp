#pragma once
// Lexical tokens of one SQL text. Offsets are bytes into the text the tokens
// were read from, so untouched text can be re-emitted verbatim.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text/ascii.hpp"

namespace orvand::sql {

enum class TokenKind {
  Identifier,        // bare word, keywords included
  QuotedIdentifier,  // "…" or U&"…"; `value` holds the un-doubled name
  String,            // '…', E'…', U&'…', B'…', X'…', N'…', $tag$…$tag$
  Number,
  Parameter,  // $1
  Operator,   // + - * / < > = ~ ! @ # % ^ & | ` ? and runs of them, ::, :=
  Punct,      // ( ) [ ] , ; . : and a lone $
};

struct Token {
  TokenKind kind = TokenKind::Punct;
  std::size_t begin = 0;
  std::size_t end = 0;
  /// Identifier: as written. QuotedIdentifier: the name. String: the decoded
  /// value for '…', E'…' and dollar quotes, the raw body for the other forms.
  std::string value;

  [[nodiscard]] std::size_t size() const noexcept { return end - begin; }
  /// A bare word equal (ASCII case-insensitively) to `upper_word`. The
  /// passes over a statement ask this of every word for a dozen keywords:
  /// the kind and the length, which settle most asks, are tested inline.
  [[nodiscard]] bool is_keyword(std::string_view upper_word) const noexcept {
    return kind == TokenKind::Identifier && value.size() == upper_word.size() &&
           same_letters(upper_word);
  }
  /// Whether `value` has the letters of `word` (of the same length),
  /// ASCII case-insensitively.
  [[nodiscard]] bool same_letters(std::string_view word) const noexcept;
  /// A bare or quoted identifier.
  [[nodiscard]] bool is_name() const noexcept {
    return kind == TokenKind::Identifier || kind == TokenKind::QuotedIdentifier;
  }
  [[nodiscard]] bool is_punct(char c) const noexcept {
    return kind == TokenKind::Punct && value.size() == 1 && value[0] == c;
  }
  [[nodiscard]] bool is_operator(std::string_view op) const noexcept {
    return kind == TokenKind::Operator && value == op;
  }
};

/// ASCII lower/upper case of a name (identifiers compare ASCII case-insensitively).
using platform::ascii_lower;
using platform::ascii_upper;
inline bool iequals(std::string_view a, std::string_view b) noexcept {
  return platform::ascii_iequals(a, b);
}
bool istarts_with(std::string_view s, std::string_view prefix) noexcept;

}  // namespace orvand::sql
