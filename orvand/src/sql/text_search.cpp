/*
 * Picks phrases, names and numbers out of message texts by plain scanning, with letters compared
 * in ASCII lower case. The functions that look behind a marker find its first occurrence with the
 * same search, step over spaces and read what stands there. A missing marker, or nothing readable
 * after it, gives an empty optional.
 */
#include "sql/text_search.hpp"

#include <cctype>

#include "platform/text/ascii.hpp"

namespace orvand::sql {

std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  // An empty needle is found at `from` itself, as long as that lies within the text or just at its
  // end.
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  if (hay.size() < needle.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() &&
           platform::ascii_to_lower(hay[i + j]) == platform::ascii_to_lower(needle[j]))
      ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool contains_ci(std::string_view hay, std::string_view needle) {
  return find_ci(hay, needle) != std::string_view::npos;
}

// The first quoted text (double or single quotes) at or after `from`.
std::optional<std::string> quoted_after(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    char q = s[i];
    if (q != '"' && q != '\'') continue;
    // Only the same kind of quote closes the text, so "it's" in double quotes comes back whole; an
    // opening quote without a partner gives nothing.
    std::size_t end = s.find(q, i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(s.substr(i + 1, end - i - 1));
  }
  return std::nullopt;
}

// The word or quoted name that follows `marker` (quotes removed).
std::optional<std::string> name_after(std::string_view s, std::string_view marker) {
  std::size_t pos = find_ci(s, marker);
  if (pos == std::string_view::npos) return std::nullopt;
  std::size_t i = pos + marker.size();
  while (i < s.size() && s[i] == ' ') ++i;
  if (i >= s.size()) return std::nullopt;
  if (s[i] == '"' || s[i] == '\'') return quoted_after(s, i);
  // The engine names objects unquoted ("Table with name broken pipe does
  // not exist!"): a name with spaces reaches up to the sentence's verb.
  for (std::string_view verb :
       {std::string_view(" does not exist"), std::string_view(" already exists")}) {
    // The verb has to start on the same line as the name, or one from a later line would pull the
    // line break into the name.
    std::size_t at = find_ci(s, verb, i);
    std::size_t line_end = s.find('\n', i);
    if (at != std::string_view::npos && at > i &&
        (line_end == std::string_view::npos || at < line_end))
      return std::string(s.substr(i, at - i));
  }
  std::size_t end = i;
  while (end < s.size() && s[end] != ' ' && s[end] != '!' && s[end] != ',' && s[end] != '\n') ++end;
  if (end == i) return std::nullopt;
  return std::string(s.substr(i, end - i));
}

std::optional<long long> number_after(std::string_view s, std::string_view marker) {
  std::size_t pos = find_ci(s, marker);
  if (pos == std::string_view::npos) return std::nullopt;
  std::size_t i = pos + marker.size();
  while (i < s.size() && s[i] == ' ') ++i;
  long long v = 0;
  std::size_t start = i;
  // Eighteen digits stay below the largest long long (about 9.2e18), so the sum cannot overflow.
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - start < 18) {
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  if (i == start) return std::nullopt;
  return v;
}

std::string_view first_line(std::string_view s) {
  std::size_t nl = s.find('\n');
  std::string_view line = nl == std::string_view::npos ? s : s.substr(0, nl);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

}  // namespace orvand::sql
