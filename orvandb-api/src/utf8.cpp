/*
 * Checks, repairs and trims UTF-8 held in plain byte strings. Checking, repairing and trimming all
 * step through the text with `sequence_at`, which judges one sequence at a time and reports either
 * its length or how many bytes are bad. Counting alone skips that check and looks only at the top
 * two bits of each byte.
 */
#include "utf8.hpp"

#include <cstdint>

namespace orvandb::utf8 {

namespace {

// Length of the well-formed sequence at `i` (1..4), or 0 with `bad` set to the
// length of the maximal invalid prefix (0 when the text ends mid-sequence).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only encode ASCII in two bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The second byte's range is narrowed to refuse overlong forms after E0 and F0, surrogates
    // after ED, and values above U+10FFFF after F4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = 0;
      return 0;
    }
    const std::uint8_t n = b(i + k);
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    if (n < min || n > max) {
      // The byte that broke the sequence is not counted, as it may start a new one: E2 82 41 gives
      // 2, and the 41 is read again as "A".
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Needs a length that `sequence_at` has approved, since nothing is checked here. E2 82 AC gives
// 0x2000 | 0x80 | 0x2C, which is U+20AC.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
             (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::size_t count_scalar_values(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::optional<InvalidSequence> find_invalid(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(text, i, bad);
    if (len == 0) return InvalidSequence{i, bad};
    i += len;
  }
  return std::nullopt;
}

bool is_valid(std::string_view text) noexcept {
  return !find_invalid(text).has_value();
}

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(text, i, bad);
    if (len > 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // A length of 0 means the text was cut off, so the rest is replaced as one sequence; adding
      // 0 would loop forever.
      i += bad == 0 ? text.size() - i : bad;
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(text, begin, bad);
    if (len == 0 || !is_white_space(decode(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t bad = 0;
    const std::size_t len = sequence_at(text, start, bad);
    // The sequence must end exactly at `end`. In 41 20 80 the step back lands on the space, whose
    // length of 1 leaves the stray 80 over, so trimming stops instead of dropping that byte too.
    if (len == 0 || start + len != end || !is_white_space(decode(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace orvandb::utf8
