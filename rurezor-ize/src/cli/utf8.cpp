/*
 * Validates, repairs, trims and splits UTF-8 text. Everything rests on one check that gives the
 * length of the well-formed sequence at a position, or 0, and the callers differ in how they treat
 * that 0: fail, replace, stop or count it as part of a word. Trimming and splitting return views
 * into the caller's text, which must outlive them.
 */
#include "cli/utf8.hpp"

#include <cstdint>
#include <utility>

namespace rurezor::cli {
namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t i) noexcept {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The second byte's range is narrowed after E0 to exclude overlong forms, and after ED to
    // exclude the surrogates U+D800 to U+DFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // Likewise F0 would allow overlong forms, and F4 code points above U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below, which would otherwise run past a sequence cut off at the end.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// The code point at `i` (well-formed sequences only) and its length; 0 length when ill-formed.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) noexcept {
  std::size_t n = sequence_length(s, i);
  if (n == 0) return {0, 0};
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  char32_t cp = n == 1 ? b(0) : n == 2 ? (b(0) & 0x1Fu) : n == 3 ? (b(0) & 0x0Fu) : (b(0) & 0x07u);
  // Each further byte adds six bits: E2 80 89 gives 0x2, 0x80, then 0x2009.
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3Fu);
  return {cp, n};
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  // Every white space character is at most U+0020 or beyond ASCII: text that
  // begins and ends with another ASCII byte has nothing to trim.
  const auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x80;
  };
  if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;
  std::size_t start = 0;
  while (start < text.size()) {
    auto [cp, n] = decode(text, start);
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    std::size_t k = end - 1;
    while (k > start && (static_cast<std::uint8_t>(text[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    auto [cp, n] = decode(text, k);
    // The sequence must end exactly at the current end: in a space followed by a stray 0x80, the
    // space is found with length 1, not 2, and trimming stops.
    if (n == 0 || k + n != end || !is_white_space(cp)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    auto [cp, n] = decode(text, i);
    bool space = n != 0 && is_white_space(cp);
    // An ill-formed byte counts as one word character, which also keeps the loop advancing.
    if (n == 0) n = 1;
    if (space && in_word) {
      words.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = i;
      in_word = true;
    }
    i += n;
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = sequence_length(bytes, i);
    // Only one byte is skipped, so a cut-off E2 82 at the end becomes two replacement characters.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace rurezor::cli
