/*
 * Parses JSON text in a single forward pass by recursive descent, with one cursor shared by all
 * the parsing methods. Each method returns false as soon as it meets something it will not handle,
 * and that false runs straight up to read_plain_json, which answers with nullopt. An empty result
 * therefore does not prove the text invalid: it may just be too deep, too wide or hold a value
 * left to the library's reader. After a failure the cursor and the output are left half done, so a
 * reader serves one document.
 */
#include "schema/json_plain_reader.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rurezor::schema {
namespace {

// Levels of nesting this reader follows itself (its recursion stays small);
// deeper texts go to the library's reader, which keeps no stack of calls.
constexpr std::size_t kOwnLevels = 32;
// Members of one object this reader gathers; a wider object goes to the
// library's reader, which indexes the keys of wide objects.
constexpr std::size_t kOwnMembers = 64;

using Members = std::vector<std::pair<const std::string, Json>>;

// The four blanks JSON allows between tokens; others, such as a form feed, make the read fail.
bool white(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The default bounds are those of an ordinary continuation byte; multibyte narrows them for the
// second byte after certain leads.
bool continuation(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) noexcept {
  return c >= lo && c <= hi;
}

class PlainReader {
 public:
  PlainReader(std::string_view text, JsonReadOptions options)
      : p_(text.data()),
        end_(text.data() + text.size()),
        options_(options),
        level_(options.depth) {}

  // Blanks may surround the value, but anything else after it fails, so two values in a row are
  // refused.
  bool document(Json& out) {
    skip();
    if (!value(out)) return false;
    skip();
    return p_ == end_;
  }

 private:
  void skip() noexcept {
    while (p_ < end_ && white(*p_)) ++p_;
  }

  bool literal(std::string_view word) noexcept {
    // The remaining length is checked first so that the comparison cannot read past the end. Text
    // glued to the word, as in "nullx", is caught by whoever expects the next token.
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // Picks the parser by the first byte, which is still unread when the parser starts; blanks must
  // have been skipped. Bytes that open nothing else fall to number, which refuses them.
  bool value(Json& out) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return object(out);
      case '[':
        return array(out);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Json(std::move(s));
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = Json(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Json(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = Json(nullptr);
        return true;
      default:
        return number(out);
    }
  }

  // The total level, including the depth the text already sits at, is held to kMaxJsonDepth, while
  // the levels opened here are held to kOwnLevels. The level is not put back on failure, as
  // failure ends the read.
  bool enter() noexcept {
    ++level_;
    return level_ <= kMaxJsonDepth && level_ - options_.depth <= kOwnLevels;
  }

  bool object(Json& out) {
    ++p_;
    if (!enter()) return false;
    // Members are gathered past `base` in a buffer this thread keeps, then
    // moved into a vector of their exact size.
    thread_local std::vector<std::pair<std::string, Json>> gathered;
    // What this object gathered is let go however it ends (a failed
    // allocation included), so that the buffer holds only open objects.
    struct Gathering {
      // The buffer works as a stack: a nested object starts at the current size and cuts back to
      // it on leaving, so the outer object's members stay untouched below its base.
      std::vector<std::pair<std::string, Json>>& members;
      std::size_t base;
      ~Gathering() { members.resize(base); }
    } gathering{gathered, gathered.size()};
    const std::size_t base = gathering.base;
    skip();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        skip();
        if (p_ >= end_ || *p_ != '"') return false;
        std::string key;
        if (!string(key)) return false;
        skip();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        skip();
        // The value is read into a local because a nested object may grow the shared buffer and
        // move its elements, which would break a reference into it. By the time it returns, the
        // buffer ends with this object's own members again.
        Json v;
        if (!value(v)) return false;
        // A key met twice keeps its first place and takes the later value.
        bool seen = false;
        // The search starts at `base`, so equal keys of enclosing objects do not count. It is
        // linear, which the limit on members keeps short.
        for (std::size_t i = base; i < gathered.size(); ++i) {
          if (gathered[i].first == key) {
            gathered[i].second = std::move(v);
            seen = true;
            break;
          }
        }
        if (!seen) {
          // Only a new key counts towards the limit: 64 distinct keys pass, the 65th ends the
          // read, and repeats of earlier keys are still taken.
          if (gathered.size() - base >= kOwnMembers) return false;
          gathered.emplace_back(std::move(key), std::move(v));
        }
        skip();
        if (p_ >= end_) return false;
        if (*p_ == ',') {
          ++p_;
          // Going round again demands another quoted key, which is how a trailing comma such as
          // `{"a":1,}` is refused.
          continue;
        }
        if (*p_ != '}') return false;
        ++p_;
        break;
      }
    }
    out = Json::object();
    // Appending through the vector type skips a key lookup per member; that is right only because
    // duplicates were already merged above.
    auto& members = static_cast<Members&>(out.get_ref<Json::object_t&>());
    // The exact reserve also avoids regrowth, which would copy each key since a const string
    // cannot be moved from.
    members.reserve(gathered.size() - base);
    for (std::size_t i = base; i < gathered.size(); ++i)
      members.emplace_back(std::move(gathered[i].first), std::move(gathered[i].second));
    // Restores the level so that siblings are measured from the parent; number relies on it too.
    --level_;
    return true;
  }

  bool array(Json& out) {
    ++p_;
    if (!enter()) return false;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        skip();
        // The element is created as null and filled in place. The reference stays valid because
        // this array does not grow until the nested read has returned. A `]` after a comma reaches
        // value and fails there.
        items.emplace_back();
        if (!value(items.back())) return false;
        skip();
        if (p_ >= end_) return false;
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ != ']') return false;
        ++p_;
        break;
      }
    }
    --level_;
    return true;
  }

  // Four hex digits after "\u".
  bool code_unit(unsigned& out) noexcept {
    if (end_ - p_ < 4) return false;
    unsigned v = 0;
    // The cursor moves only after all four digits are valid. Each digit shifts the earlier ones up
    // by four bits, so "00e9" becomes 0xE9.
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return false;
      v = (v << 4) | static_cast<unsigned>(d);
    }
    p_ += 4;
    out = v;
    return true;
  }

  // Writes one code point in its shortest UTF-8 form: U+20AC falls in the three-byte range and
  // becomes E2 82 AC. Surrogates are not checked here; escape rules them out beforehand.
  static void append_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool escape(std::string& s) {
    if (p_ >= end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        s.push_back(c);
        return true;
      case 'b':
        s.push_back('\b');
        return true;
      case 'f':
        s.push_back('\f');
        return true;
      case 'n':
        s.push_back('\n');
        return true;
      case 'r':
        s.push_back('\r');
        return true;
      case 't':
        s.push_back('\t');
        return true;
      case 'u': {
        unsigned cp = 0;
        if (!code_unit(cp)) return false;
        // U+0000 is the library reader's to judge (the options may refuse it).
        if (cp == 0) return false;
        // A low surrogate with no high one before it has no meaning on its own.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
          // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(s, cp);
        return true;
      }
      default:
        return false;
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes, its lead at `p_`.
  bool multibyte(std::string& s) {
    // Read as unsigned, because the range tests would fail on platforms where char is signed. In
    // each branch `left` is tested before the following bytes are touched.
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const std::ptrdiff_t left = end_ - p_;
    const unsigned char lead = u[0];
    std::size_t n = 0;
    // Leads C0 and C1 are left out because they could only spell ASCII in an overlong form.
    if (lead >= 0xC2 && lead <= 0xDF) {
      n = left >= 2 && continuation(u[1]) ? 2 : 0;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      // After E0 a second byte below A0 would be overlong, and after ED one above 9F would encode
      // a surrogate.
      const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
      n = left >= 3 && continuation(u[1], lo, hi) && continuation(u[2]) ? 3 : 0;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
      // U+10FFFF.
      const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
      n = left >= 4 && continuation(u[1], lo, hi) && continuation(u[2]) && continuation(u[3]) ? 4
                                                                                              : 0;
    }
    if (n == 0) return false;
    s.append(p_, n);
    p_ += n;
    return true;
  }

  // Appends to `s`, so callers pass an empty string. Plain ASCII is copied in whole runs, and the
  // loop stops only at bytes that need a decision: a quote, a backslash, a control character or
  // the start of a multibyte sequence.
  bool string(std::string& s) {
    ++p_;  // the opening quote
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++p_;
      }
      s.append(run, static_cast<std::size_t>(p_ - run));
      // The text ended before the closing quote.
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape(s)) return false;
      } else if (c >= 0x80) {
        if (!multibyte(s)) return false;
      } else {
        return false;  // a control character
      }
    }
  }

  static bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

  // Walks the JSON number grammar first and converts afterwards, so forms that from_chars alone
  // would take, such as "inf" or "1.", are refused.
  bool number(Json& out) {
    const char* const start = p_;
    bool integer = true;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      // Nothing may follow a leading zero but a fraction or an exponent. For "007" the value 0 is
      // returned and the caller then fails on the next digit.
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ >= end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    const std::string_view text(start, static_cast<std::size_t>(p_ - start));
    if (integer) {
      // As the library reads an integer: signed when negative, unsigned
      // otherwise, and a double once it is past 64 bits.
      if (*start == '-') {
        std::int64_t v = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc{} && r.ptr == p_) {
          out = Json(v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc{} && r.ptr == p_) {
          out = Json(v);
          return true;
        }
      }
    }
    // Reached by fractions, exponents and integers that did not fit, such as 18446744073709551616.
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // Past the range of a double, or below its smallest normal value: the
    // library reader's to judge.
    if (r.ec != std::errc{} || r.ptr != p_) return false;
    // The source text is kept only for numbers directly inside the outermost container: at depth
    // 0, 1.10 in `{"a":1.10}` qualifies, but not in `{"a":[1.10]}` nor as the whole document.
    if (options_.keep_number_text && level_ == options_.depth + 1 && keeps_number_text(d, text)) {
      out = number_text_value(text);
      return true;
    }
    out = Json(d);
    return true;
  }

  // Next unread byte. The text is not copied, so it must outlive the reader.
  const char* p_;
  const char* const end_;
  JsonReadOptions options_;
  // Containers open right now, counted from the depth given in the options instead of from zero.
  std::size_t level_;
};

}  // namespace

// The partly filled value is dropped on failure, so a caller sees either a complete document or
// nothing.
std::optional<Json> read_plain_json(std::string_view text, JsonReadOptions options) {
  Json out;
  PlainReader reader(text, options);
  if (!reader.document(out)) return std::nullopt;
  return out;
}

}  // namespace rurezor::schema
