// Random SQL text through the one lexer under both readings of strings and
// through the formatter: no crash, tokens inside the text, in order and never
// empty, only white space between them, the leading comments stripped to a
// suffix of the text, and the first word one of its tokens.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/sql/lexer.hpp"
#include "platform/sqlfmt/format.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool only_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = platform::sql::decode(s, i);
    if (!platform::sql::is_white_space(d.cp)) return false;
    i += d.size;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using platform::sql::Strings;
  for (const Strings strings : {Strings::Escaped, Strings::Plain}) {
    std::size_t at = 0;
    for (const auto& t : platform::sql::lex(text, strings)) {
      check(t.begin >= at && t.end > t.begin && t.end <= text.size());
      check(only_white_space(text.substr(at, t.begin - at)));
      at = t.end;
    }
    check(only_white_space(text.substr(at)));
  }
  const std::string_view rest = platform::sql::strip_leading_comments(text);
  check(rest.empty() || rest.data() + rest.size() == text.data() + text.size());
  const std::string_view word = platform::sql::first_word(text);
  check(word.empty() || (word.data() == rest.data() && word.size() <= rest.size()));
  platform::sqlfmt::Options options;
  options.uppercase_keywords = true;
  (void)platform::sqlfmt::format(text, options);
  return 0;
}
