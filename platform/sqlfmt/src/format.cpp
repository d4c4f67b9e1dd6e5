/*
 * Lays SQL out again token by token, choosing blanks and line breaks anew. `format` gets the
 * tokens, `Formatter` pairs the brackets, and `block` walks a range of tokens: phrases such as
 * SELECT or JOIN go to `take_phrase`, brackets to `take_group`, which writes a group on one line
 * or calls `block` again one level deeper. All tokens pass through `Emitter`, which decides on the
 * blank before a token from those written earlier.
 */
#include "platform/sqlfmt/format.hpp"

#include <vector>

#include "tokenize.hpp"

namespace platform::sqlfmt {

namespace {

// A clause indents what follows it, a set operator ends the clause and starts a new query, and a
// join takes a new line but leaves the clause open.
enum class Phrase { None, Clause, SetOperator, Join };

struct Match {
  Phrase phrase = Phrase::None;
  std::size_t tokens = 0;
};

// Writes tokens with the spacing rules; knows nothing about layout.
class Emitter {
 public:
  Emitter(std::string& out, const Options& options) : out_(out), options_(options) {}

  void newline(std::size_t level, std::size_t count = 1) {
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    if (!out_.empty()) out_.append(count, '\n');
    for (std::size_t k = 0; k < level; ++k) out_ += options_.indent;
    at_line_start_ = true;
  }

  [[nodiscard]] bool at_line_start() const { return at_line_start_ || out_.empty(); }

  std::string text_of(const Token& t) const {
    if (t.kind == TokenKind::Word && options_.uppercase_keywords) {
      std::string upper = to_upper_ascii(t.text);
      if (is_keyword(upper)) return upper;
    }
    return t.text;
  }

  void token(const Token& t) { piece(t, text_of(t)); }

  // Writes `text` as if it were token `t` (a whole parenthesised group written flat
  // passes its opening parenthesis as `t` and its closing one as `last`).
  void piece(const Token& t, const std::string& text, const Token* last = nullptr) {
    // The blank depends on the state left by the previous token, so it is decided before the
    // updates below.
    if (!at_line_start() && space_before(t)) out_ += ' ';
    out_ += text;
    const Token& end = last != nullptr ? *last : t;
    if (t.kind == TokenKind::Word && has_prev_ && prev_kind_ == TokenKind::Dot) {
      // schema.table keeps the position of its first part
    } else if (t.kind == TokenKind::Word) {
      const std::string upper = to_upper_ascii(t.text);
      // For INSERT INTO t (a, b) the last word at t is INTO, so t is marked as a table name and
      // its parenthesis gets a blank. In SELECT f(a) the last word is SELECT, so f( stays
      // together.
      name_position_ = !is_keyword(upper) &&
                       (last_word_ == "INTO" || last_word_ == "TABLE" || last_word_ == "VIEW" ||
                        last_word_ == "EXISTS" || last_word_ == "UPDATE");
      last_word_ = upper;
    } else if (t.kind != TokenKind::Dot && t.kind != TokenKind::QuotedName) {
      name_position_ = false;
      last_word_.clear();
    }
    // This has to run before `prev_kind_` changes, since it asks what stood before the sign. In "a
    // - -1" the first minus follows a name and is binary; the second follows an operator, so the 1
    // is attached to it.
    unary_ = t.kind == TokenKind::Operator && (t.text == "-" || t.text == "+") && unary_position();
    prev_kind_ = end.kind;
    prev_text_ = end.kind == TokenKind::Word ? to_upper_ascii(end.text) : end.text;
    at_line_start_ = false;
    has_prev_ = true;
  }

  // Only the link to the previous token is cut. `last_word_` stays, so a table name on the line
  // after INSERT INTO is still recognised.
  void reset_prev() { has_prev_ = false; }

 private:
  [[nodiscard]] bool unary_position() const {
    if (!has_prev_) return true;
    switch (prev_kind_) {
      case TokenKind::Operator:
      case TokenKind::Open:
      case TokenKind::Comma:
        return true;
      case TokenKind::Word:
        return is_keyword(prev_text_);
      default:
        return false;
    }
  }

  [[nodiscard]] bool space_before(const Token& t) const {
    if (!has_prev_) return !out_.empty() && out_.back() != ' ' && out_.back() != '\n';
    if (unary_) return false;
    switch (t.kind) {
      case TokenKind::Comma:
      case TokenKind::Close:
      case TokenKind::Semicolon:
      case TokenKind::Dot:
        return false;
      default:
        break;
    }
    if (prev_kind_ == TokenKind::Open || prev_kind_ == TokenKind::Dot) return false;
    if (t.kind == TokenKind::Operator && t.text == "::") return false;
    if (prev_kind_ == TokenKind::Operator && prev_text_ == "::") return false;
    if (t.kind == TokenKind::Open) {
      if (t.text == "[") return prev_kind_ == TokenKind::Operator || prev_kind_ == TokenKind::Comma;
      if (prev_kind_ == TokenKind::QuotedName) return false;
      if (prev_kind_ == TokenKind::Word) {
        // A function call, unless the word names a table: INSERT INTO t (a, b)
        if (!is_keyword(prev_text_)) return name_position_;
        return !(prev_text_ == "CAST" || prev_text_ == "COALESCE" || prev_text_ == "NULLIF" ||
                 prev_text_ == "EXTRACT");
      }
    }
    return true;
  }

  std::string& out_;
  const Options& options_;
  bool at_line_start_ = true;
  bool has_prev_ = false;
  bool unary_ = false;
  TokenKind prev_kind_ = TokenKind::Word;
  std::string prev_text_;
  std::string last_word_;
  bool name_position_ = false;
};

// Counts the bytes that do not continue a UTF-8 character, so "é", two bytes long, counts as 1.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

class Formatter {
 public:
  // A stack pairs each closing bracket with the latest open one. Brackets without a partner keep
  // `npos`, which `take_group` checks for.
  Formatter(const std::vector<Token>& tokens, const Options& options)
      : t_(tokens), options_(options), match_(tokens.size(), npos) {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < t_.size(); ++i) {
      if (t_[i].kind == TokenKind::Open) open.push_back(i);
      if (t_[i].kind == TokenKind::Close && !open.empty()) {
        match_[open.back()] = i;
        match_[i] = open.back();
        open.pop_back();
      }
    }
  }

  std::string run() {
    std::string out;
    Emitter e(out, options_);
    block(e, 0, t_.size(), 0, false);
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
    return out;
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  [[nodiscard]] bool word_is(std::size_t i, std::string_view upper) const {
    return i < t_.size() && t_[i].kind == TokenKind::Word && to_upper_ascii(t_[i].text) == upper;
  }

  // Tells whether a phrase starts at `i` and how many tokens it has. Words that belong together
  // are counted together, so that the second does not start a line: the FROM of DELETE FROM is not
  // looked at on its own.
  Match phrase_at(std::size_t i, std::size_t end, bool block_start) const {
    if (i >= end || t_[i].kind != TokenKind::Word) return {};
    const std::string w = to_upper_ascii(t_[i].text);
    auto by = [&](std::size_t k) { return k < end && word_is(k, "BY"); };
    if (w == "SELECT") {
      std::size_t n = 1;
      if (word_is(i + 1, "DISTINCT") || word_is(i + 1, "ALL")) ++n;
      return {Phrase::Clause, n};
    }
    if (w == "FROM") {
      // IS [NOT] DISTINCT FROM is an operator, not a clause
      if (i > 0 && word_is(i - 1, "DISTINCT")) return {};
      return {Phrase::Clause, 1};
    }
    if (w == "WHERE" || w == "HAVING" || w == "QUALIFY" || w == "LIMIT" || w == "OFFSET" ||
        w == "RETURNING" || w == "WINDOW" || w == "VALUES" || w == "SET")
      return {Phrase::Clause, 1};
    if ((w == "GROUP" || w == "ORDER" || w == "PARTITION") && by(i + 1)) return {Phrase::Clause, 2};
    if (w == "INSERT" && word_is(i + 1, "INTO")) return {Phrase::Clause, 2};
    if (w == "DELETE" && word_is(i + 1, "FROM")) return {Phrase::Clause, 2};
    // Only at the start of a block, because UPDATE and WITH also occur inside statements, as in
    // FOR UPDATE or WITH TIME ZONE.
    if (block_start && w == "UPDATE") return {Phrase::Clause, 1};
    if (block_start && w == "WITH") {
      return {Phrase::Clause, word_is(i + 1, "RECURSIVE") ? std::size_t{2} : std::size_t{1}};
    }
    if (w == "UNION" || w == "INTERSECT" || w == "EXCEPT") {
      std::size_t n = 1;
      if (word_is(i + 1, "ALL") || word_is(i + 1, "DISTINCT")) ++n;
      return {Phrase::SetOperator, n};
    }
    if (w == "JOIN") return {Phrase::Join, 1};
    if (w == "INNER" || w == "CROSS" || w == "LEFT" || w == "RIGHT" || w == "FULL" ||
        w == "NATURAL") {
      // `k` steps over the optional words, and only a JOIN behind them makes a phrase. NATURAL
      // LEFT OUTER JOIN gives k = i + 3 and a length of 4; the function LEFT(...) gives none.
      std::size_t k = i + 1;
      if (w == "NATURAL" &&
          (word_is(k, "LEFT") || word_is(k, "RIGHT") || word_is(k, "FULL") || word_is(k, "INNER")))
        ++k;
      if (word_is(k, "OUTER")) ++k;
      if (word_is(k, "JOIN")) return {Phrase::Join, k + 1 - i};
    }
    return {};
  }

  [[nodiscard]] bool has_line_comment(std::size_t b, std::size_t e) const {
    for (std::size_t i = b; i < e; ++i)
      if (t_[i].kind == TokenKind::LineComment) return true;
    return false;
  }

  // The group from `open` to its closing parenthesis on one line.
  std::string flat(std::size_t open) const {
    std::string out;
    Emitter e(out, options_);
    // `open` must have a partner; with `npos` as the bound the loop would leave the tokens.
    for (std::size_t i = open; i <= match_[open]; ++i) e.token(t_[i]);
    return out;
  }

  // Where a block's layout stands while its tokens are laid out.
  struct BlockState {
    bool in_clause = false;
    // True until the first token of a statement or query is laid out; lets UPDATE and WITH count
    // as clauses.
    bool block_start = true;
    // A BETWEEN whose AND has not come yet.
    bool between_pending = false;
    // Above 0, phrases are not looked for, and commas, AND and OR do not break lines, so a CASE is
    // not split at them.
    int case_depth = 0;
  };

  // A clause, set operator or join starting at `i`: laid out on its own line,
  // `i` moved to its last token. Whether one was there.
  bool take_phrase(Emitter& out, std::size_t& i, std::size_t e, std::size_t level, BlockState& st) {
    Match m = phrase_at(i, e, st.block_start);
    if (m.phrase == Phrase::Clause) {
      // A block that has just been opened already stands on a fresh line; another break would
      // leave an empty one.
      if (!out.at_line_start()) out.newline(level);
      for (std::size_t k = 0; k < m.tokens; ++k) out.token(t_[i + k]);
      // `i` stops on the last token of the phrase because the loop in `block` adds one.
      i += m.tokens - 1;
      // DISTINCT ON (...) belongs on the SELECT line.
      if (word_is(i, "DISTINCT") && word_is(i + 1, "ON") && i + 2 < e &&
          t_[i + 2].kind == TokenKind::Open && match_[i + 2] != npos && match_[i + 2] < e) {
        out.token(t_[i + 1]);
        out.piece(t_[i + 2], flat(i + 2), &t_[match_[i + 2]]);
        i = match_[i + 2];
      }
      st.in_clause = true;
      st.block_start = false;
      out.newline(level + 1);
      out.reset_prev();
      return true;
    }
    if (m.phrase == Phrase::SetOperator) {
      out.newline(level);
      for (std::size_t k = 0; k < m.tokens; ++k) out.token(t_[i + k]);
      i += m.tokens - 1;
      out.newline(level);
      out.reset_prev();
      st.in_clause = false;
      st.block_start = true;
      return true;
    }
    if (m.phrase == Phrase::Join) {
      // `in_clause` is left as it is, so a join after FROM is indented like the tables, and its
      // own table follows on the same line.
      out.newline(st.in_clause ? level + 1 : level);
      for (std::size_t k = 0; k < m.tokens; ++k) out.token(t_[i + k]);
      i += m.tokens - 1;
      return true;
    }
    return false;
  }

  // The parenthesised group opening at `i`, before [.., e): on one line when
  // it fits, else as a block of its own one deeper than `outer`; `i` moved to
  // its closing parenthesis.
  void take_group(Emitter& out, std::size_t& i, std::size_t e, std::size_t outer) {
    const Token& tok = t_[i];
    const std::size_t close = match_[i];
    // A bracket without a partner in this range is written alone, and what follows is laid out as
    // part of the current block.
    if (close == npos || close >= e) {
      out.token(tok);
      return;
    }
    std::string one_line = flat(i);
    // A line comment rules out the one-line form, since it would swallow the rest of the group
    // with the closing parenthesis.
    if (!has_line_comment(i, close) && code_points(one_line) <= options_.max_inline_block) {
      out.piece(tok, one_line, &t_[close]);
      i = close;
      return;
    }
    out.token(tok);
    out.newline(outer + 1);
    out.reset_prev();
    block(out, i + 1, close, outer + 1, true);
    out.newline(outer);
    out.reset_prev();
    out.token(t_[close]);
    i = close;
  }

  // Lays out tokens [b, e). Clauses start at `level`, their items one deeper.
  // `list` makes a parenthesised group that is no query break at its commas.
  void block(Emitter& out, std::size_t b, std::size_t e, std::size_t level, bool list) {
    BlockState st;
    auto item_level = [&] { return st.in_clause ? level + 1 : level; };
    for (std::size_t i = b; i < e; ++i) {
      const Token& tok = t_[i];
      if (st.case_depth == 0 && take_phrase(out, i, e, level, st)) continue;
      st.block_start = false;
      switch (tok.kind) {
        case TokenKind::Semicolon: {
          out.token(tok);
          bool more = false;
          for (std::size_t k = i + 1; k < e; ++k) more = true;
          if (more) {
            // A setting of 0 counts as 1, so two statements do not share a line; 2 leaves one
            // empty line between them.
            out.newline(level, options_.lines_between_statements == 0
                                   ? 1
                                   : options_.lines_between_statements);
            out.reset_prev();
          }
          // Nothing carries over: a CASE without its END does not affect the next statement, and
          // WITH or UPDATE can count as clauses again.
          st = BlockState{};
          continue;
        }
        case TokenKind::Comma:
          out.token(tok);
          if ((st.in_clause || list) && st.case_depth == 0) {
            out.newline(item_level());
            out.reset_prev();
          }
          continue;
        case TokenKind::LineComment:
          out.token(tok);
          // The break is needed, or the next token would become part of the comment.
          out.newline(item_level());
          out.reset_prev();
          continue;
        case TokenKind::Open:
          take_group(out, i, e, item_level());
          continue;
        case TokenKind::Word: {
          const std::string w = to_upper_ascii(tok.text);
          if (w == "CASE") ++st.case_depth;
          if (w == "END" && st.case_depth > 0) --st.case_depth;
          if (w == "BETWEEN") st.between_pending = true;
          if ((w == "AND" || w == "OR") && st.case_depth == 0 && (st.in_clause || list)) {
            // In x BETWEEN 1 AND 5 AND y the first AND clears the flag and stays on the line; the
            // second starts a new one.
            if (w == "AND" && st.between_pending) {
              st.between_pending = false;
            } else {
              out.newline(item_level());
              out.reset_prev();
            }
          }
          out.token(tok);
          continue;
        }
        default:
          out.token(tok);
          continue;
      }
    }
  }

  const std::vector<Token>& t_;
  const Options& options_;
  std::vector<std::size_t> match_;
};

}  // namespace

std::string format(std::string_view sql, const Options& options) {
  // `Formatter` keeps references, so the tokens need a name that lives until `run` returns.
  auto tokens = tokenize(sql);
  return Formatter(tokens, options).run();
}

}  // namespace platform::sqlfmt
