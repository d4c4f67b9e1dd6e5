#include "sql/message_scrub.hpp"

#include <cctype>
#include <vector>

#include "sql/text_search.hpp"

namespace orvand::sql {
namespace {

bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The spans of a message that quote the user's own text: "…" and '…' (an
// apostrophe inside a word, as in "can't", opens nothing). The embedded
// library's name is rewritten in the engine's own words only; names, paths
// and values are shown as they are.
std::vector<bool> quoted_mask(std::string_view s) {
  std::vector<bool> mask(s.size(), false);
  char open = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (open != 0) {
      mask[i] = true;
      if (c == open) {
        // A doubled quote stays inside the span.
        if (i + 1 < s.size() && s[i + 1] == open) {
          mask[++i] = true;
          continue;
        }
        open = 0;
      }
      continue;
    }
    if (c == '"' || (c == '\'' && (i == 0 || !word_char(s[i - 1])))) {
      open = c;
      mask[i] = true;
    }
  }
  return mask;
}

void replace_all_ci(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = find_ci(s, from);
  if (pos == std::string_view::npos) return;
  const std::vector<bool> quoted = quoted_mask(s);
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  while (pos != std::string_view::npos) {
    if (quoted[pos]) {
      pos = find_ci(s, from, pos + 1);
      continue;
    }
    out.append(s, start, pos - start);
    out.append(to);
    start = pos + from.size();
    pos = find_ci(s, from, start);
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string scrub_message(std::string_view message) {
  std::string s;
  s.reserve(message.size());
  for (char c : message)
    if (c != '\0') s.push_back(c);
  // Only the first line: later ones hold caret blocks ("LINE 1: ...") and
  // dumps of the reader's settings.
  std::size_t nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  // A caret block that lost its line break: "LINE <n>:".
  for (std::size_t caret = s.find("LINE "); caret != std::string::npos;
       caret = s.find("LINE ", caret + 1)) {
    std::size_t d = caret + 5;
    while (d < s.size() && std::isdigit(static_cast<unsigned char>(s[d]))) ++d;
    if (d > caret + 5 && d < s.size() && s[d] == ':') {
      s.resize(caret);
      break;
    }
  }
  // Suggestions can name other sessions' tables.
  std::size_t mean = find_ci(s, "Did you mean");
  if (mean != std::string::npos) s.resize(mean);
  std::size_t see = find_ci(s, "See also");
  if (see != std::string::npos) s.resize(see);
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    std::size_t at;
    while ((at = find_ci(s, scheme)) != std::string::npos) {
      std::size_t end = at;
      while (end < s.size() && s[end] != ' ' && s[end] != '"' && s[end] != '\'' && s[end] != ')')
        ++end;
      s.erase(at, end - at);
    }
  }
  replace_all_ci(s, "a valid DuckDB database", "a valid database");
  replace_all_ci(s, "DuckDB", "the engine");
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace orvand::sql
