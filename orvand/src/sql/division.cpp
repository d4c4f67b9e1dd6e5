/*
 * Finds the right operand of each binary `/` by walking tokens and records two insertions that
 * wrap it in the divisor guard. The after_* helpers each take the index where a construct starts
 * and return the index just past it, calling each other for nested parts. They return the token
 * count when a group does not close, so callers must check the index before reading a token there.
 */
#include "sql/division.hpp"

#include <cstddef>

namespace orvand::sql {

namespace {

// Whether tokens[i] ends an operand, so that a `/` after it divides.
bool ends_operand(const Token& t) {
  switch (t.kind) {
    case TokenKind::Number:
    case TokenKind::String:
    case TokenKind::Parameter:
    case TokenKind::QuotedIdentifier:
      return true;
    case TokenKind::Identifier:
      // These words are followed by an expression, so none of them can be a left operand. Any
      // other word counts as one, such as a column name or the END of a CASE.
      return !t.is_keyword("SELECT") && !t.is_keyword("WHERE") && !t.is_keyword("AND") &&
             !t.is_keyword("OR") && !t.is_keyword("NOT") && !t.is_keyword("THEN") &&
             !t.is_keyword("WHEN") && !t.is_keyword("ELSE") && !t.is_keyword("ON") &&
             !t.is_keyword("BY") && !t.is_keyword("HAVING") && !t.is_keyword("RETURNING");
    case TokenKind::Punct:
      return t.is_punct(')') || t.is_punct(']');
    default:
      return false;
  }
}

// The index after the bracket group opened at tokens[i]; tokens.size() when
// it does not close.
std::size_t after_group(const std::vector<Token>& tokens, std::size_t i) {
  // Round and square brackets share one counter, so `(a[1])` is passed as a single group.
  int depth = 0;
  for (; i < tokens.size(); ++i) {
    if (tokens[i].is_punct('(') || tokens[i].is_punct('[')) ++depth;
    if (tokens[i].is_punct(')') || tokens[i].is_punct(']')) {
      if (--depth == 0) return i + 1;
    }
  }
  return tokens.size();
}

// The index after CASE … END opened at tokens[i].
std::size_t after_case(const std::vector<Token>& tokens, std::size_t i) {
  // A nested CASE raises the depth, so its END does not close the outer one.
  int depth = 0;
  for (; i < tokens.size(); ++i) {
    if (tokens[i].is_keyword("CASE")) ++depth;
    if (tokens[i].is_keyword("END") && --depth == 0) return i + 1;
  }
  return tokens.size();
}

// The index after a type name at tokens[i] (`DOUBLE PRECISION`,
// `NUMERIC(10, 2)`, `INTEGER[]`).
std::size_t after_type(const std::vector<Token>& tokens, std::size_t i) {
  // With no type name here the index comes back unchanged.
  if (i >= tokens.size() || !tokens[i].is_name()) return i;
  ++i;
  while (i < tokens.size() && tokens[i].is_keyword("PRECISION")) ++i;
  if (i < tokens.size() && tokens[i].is_punct('(')) i = after_group(tokens, i);
  while (i < tokens.size() && tokens[i].is_punct('[')) i = after_group(tokens, i);
  return i;
}

// The index after the operand that starts at tokens[i] at the precedence
// of `/`: unary signs, a primary, then casts, subscripts and powers.
std::size_t after_operand(const std::vector<Token>& tokens, std::size_t i) {
  while (i < tokens.size() && (tokens[i].is_operator("-") || tokens[i].is_operator("+"))) ++i;
  if (i >= tokens.size()) return i;
  const Token& t = tokens[i];
  if (t.is_punct('(')) {
    i = after_group(tokens, i);
  } else if (t.is_keyword("CASE")) {
    i = after_case(tokens, i);
  } else if (t.is_name()) {
    ++i;
    while (i + 1 < tokens.size() && tokens[i].is_punct('.') && tokens[i + 1].is_name()) i += 2;
    if (i < tokens.size() && tokens[i].kind == TokenKind::String) {
      ++i;  // a typed literal: INTERVAL '1 day', DATE '…'
    } else if (i < tokens.size() && tokens[i].is_punct('(')) {
      i = after_group(tokens, i);
      // FILTER and OVER belong to the call: the guard must enclose `sum(x) OVER w` whole, not just
      // `sum(x)`.
      if (i < tokens.size() && tokens[i].is_keyword("FILTER") && i + 1 < tokens.size() &&
          tokens[i + 1].is_punct('('))
        i = after_group(tokens, i + 1);
      if (i < tokens.size() && tokens[i].is_keyword("OVER")) {
        ++i;
        if (i < tokens.size() && tokens[i].is_punct('(')) {
          i = after_group(tokens, i);
        } else if (i < tokens.size() && tokens[i].is_name()) {
          ++i;
        }
      }
    }
  } else if (t.kind == TokenKind::Number || t.kind == TokenKind::String ||
             t.kind == TokenKind::Parameter) {
    ++i;
  } else {
    return i;
  }
  while (i < tokens.size()) {
    if (tokens[i].is_operator("::")) {
      i = after_type(tokens, i + 1);
    } else if (tokens[i].is_punct('[')) {
      i = after_group(tokens, i);
    } else if (tokens[i].is_operator("^")) {
      // A power binds tighter than `/`, so `1 / 2 ^ 3` guards `2 ^ 3`, not 2. The recursion also
      // takes the sign and casts of the exponent.
      i = after_operand(tokens, i + 1);
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

std::expected<void, SqlError> guard_divisions(std::string_view /*text*/,
                                              const std::vector<Token>& tokens, Edits& edits) {
  // The bounds leave a token on both sides of the slash.
  for (std::size_t i = 1; i + 1 < tokens.size(); ++i) {
    if (!tokens[i].is_operator("/") || !ends_operand(tokens[i - 1])) continue;
    const std::size_t end = after_operand(tokens, i + 1);
    // The token after the slash starts no operand known here; the division is left unwrapped.
    if (end <= i + 1) continue;
    // Both edits insert and remove nothing: `a / b / c` becomes `a / guard(b) / guard(c)`, with
    // the guard's full name, and still divides from left to right.
    edits.replace(tokens[i + 1].begin, tokens[i + 1].begin, std::string(kDivisorGuard) + "(");
    edits.replace(tokens[end - 1].end, tokens[end - 1].end, ")");
  }
  return {};
}

// These parts repeat kDivisorGuard split at its dots; change the two together.
bool is_divisor_guard(const std::vector<std::string>& parts) {
  return parts.size() == 3 && parts[0] == "__orvan_sys" && parts[1] == "pg" &&
         parts[2] == "divisor";
}

}  // namespace orvand::sql
