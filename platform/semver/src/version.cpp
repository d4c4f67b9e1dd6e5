/*
 * Parses semantic versions and ranks them against each other. Parsing cuts the text from its right
 * end inwards: build metadata, then pre-release, and what remains must be the three numbers.
 * Comparison walks the parts in order of weight and stops at the first difference. Numbers stay
 * digit text throughout, so no conversion can overflow.
 */
#include "platform/semver/version.hpp"

#include <algorithm>

namespace platform::semver {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// "0", or digits without a leading zero.
bool is_number(std::string_view s) {
  return all_digits(s) && (s.size() == 1 || s.front() != '0');
}

// n dots give n + 1 parts, empty ones included, so "" yields one empty part and "rc..1" yields
// three; the callers reject empty parts. The parts are views into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Digit texts as numbers: leading zeros (possible in build metadata) do not
// count; equal values fall back to the text so that the order stays total.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view("0") : s.substr(first);
  };
  auto x = strip(a);
  auto y = strip(b);
  // Without leading zeros the longer digit text is the larger number ("10" over "9"); at equal
  // length, text order is number order.
  if (x.size() != y.size()) return x.size() <=> y.size();
  if (auto c = x.compare(y); c != 0) return c <=> 0;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) return compare_numeric(a, b);
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

bool read_identifiers(std::string_view text, bool pre_release, std::vector<std::string>& out) {
  for (auto id : split_dots(text)) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    // "01" is refused in a pre-release but accepted in build metadata.
    if (pre_release && all_digits(id) && !is_number(id)) return false;
    out.emplace_back(id);
  }
  return true;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  Version v;
  // The build metadata goes first because it may hold dashes: in "1.0.0+a-b" the dash search below
  // would otherwise cut inside it.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!read_identifiers(text.substr(plus + 1), false, v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Only the first dash separates; in "1.0.0-x-y" the identifier is "x-y".
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!read_identifiers(text.substr(dash + 1), true, v.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  for (auto part : core) {
    if (!is_number(part)) return std::nullopt;
  }
  v.major = core[0];
  v.minor = core[1];
  v.patch = core[2];
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = compare_numeric(a.major, b.major); c != 0) return c;
  if (auto c = compare_numeric(a.minor, b.minor); c != 0) return c;
  if (auto c = compare_numeric(a.patch, b.patch); c != 0) return c;
  const bool pa = !a.pre_release.empty();
  const bool pb = !b.pre_release.empty();
  // This has to come before the list comparison, which ranks an empty list lowest, while a missing
  // pre-release ranks highest.
  if (pa != pb) return pa ? std::strong_ordering::less : std::strong_ordering::greater;
  if (auto c = compare_lists(a.pre_release, b.pre_release); c != 0) return c;
  const bool ba = !a.build.empty();
  const bool bb = !b.build.empty();
  if (ba != bb) return ba ? std::strong_ordering::greater : std::strong_ordering::less;
  return compare_lists(a.build, b.build);
}

bool is_newer(std::string_view a, std::string_view b) {
  auto x = Version::parse(a);
  auto y = Version::parse(b);
  // Unreadable text on either side gives false, so false does not mean that `b` is at least as
  // new.
  if (!x || !y) return false;
  return compare(*x, *y) == std::strong_ordering::greater;
}

}  // namespace platform::semver
