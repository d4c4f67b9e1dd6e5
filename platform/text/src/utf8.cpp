/*
 * Measures UTF-8 sequences by hand: one classifier gives the length of the sequence at an offset,
 * and validation, error lookup, repair, trimming and splitting step through the text by its
 * answer. Code points are decoded for the white-space test alone, after a nonzero length has shown
 * the bytes to be well-formed. Counting goes its own way and looks at nothing but the top two bits
 * of each byte. No state is kept between calls, and the views returned by trimming and splitting
 * point into the caller's text, which must outlive them.
 */
#include "platform/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace platform::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i` (1..4), or 0 with `bad` set to
// the length of its maximal ill-formed prefix (0 when the text ends inside it).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
  // Through an unsigned type, since a signed char would make bytes from 0x80 up negative and pass
  // the ASCII test below.
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  // Bounds for the second byte alone; later bytes take the full range. After E0 it must be at
  // least A0 and after F0 at least 90, or the form is overlong; after ED at most 9F, which keeps
  // surrogates out; after F4 at most 8F, which ends at U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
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
      // Counts the good bytes before the offending one, which is left for the caller to look at
      // afresh: E2 80 followed by 'x' gives 2.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

std::size_t sequence_at(std::string_view s, std::size_t i) noexcept {
  std::size_t bad = 0;
  return sequence_at(s, i, bad);
}

// Needs a nonzero `len` from `sequence_at`, as nothing is checked here. C3 A9 gives (3 << 6) |
// 0x29 = U+00E9.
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

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The white-space code point's length at `i`, or 0 when none starts there.
std::size_t white_space_at(std::string_view s, std::size_t i) noexcept {
  const std::size_t len = sequence_at(s, i);
  return len != 0 && is_white_space(decode(s, i, len)) ? len : 0;
}

}  // namespace

bool is_valid(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // Tests the top bit of eight bytes at once, in any byte order. A word that fails costs one
      // sequence, then the test is tried again from the new offset, so `i` stays on a sequence
      // boundary.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t len = sequence_at(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_valid(std::span<const std::byte> bytes) noexcept {
  return is_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<InvalidSequence> find_invalid(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(bytes, i, bad);
    if (len == 0) return InvalidSequence{i, bad};
    i += len;
  }
  return std::nullopt;
}

std::size_t count_scalar_values(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text) {
    // Ill-formed text is counted too, without complaint: a stray FF adds one, a stray 80 none.
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(bytes, i, bad);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      // A cut-off tail becomes one replacement and ends the loop; otherwise `bad` is at least 1,
      // so each pass moves forward.
      i += bad == 0 ? bytes.size() - i : bad;
    }
  }
  return out;
}

std::string lossy_per_byte(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = sequence_at(bytes, i);
    if (len == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  // Every white space character is at most U+0020 or beyond ASCII: text that
  // begins and ends with another ASCII byte has nothing to trim.
  const auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x80;
  };
  if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = white_space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence (at most three
    // continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    const std::size_t len = white_space_at(text, start);
    // The sequence must reach exactly to `end`. In a space followed by a stray 80, the step back
    // lands on the space with length 1, and trimming stops rather than drop the stray byte.
    if (len == 0 || start + len != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    std::size_t len = white_space_at(text, i);
    const bool space = len != 0;
    if (!space) {
      len = sequence_at(text, i);
      // An ill-formed byte belongs to a word and is stepped over singly, so that the scan moves
      // on.
      if (len == 0) len = 1;
    }
    if (space && in_word) {
      words.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = i;
      in_word = true;
    }
    i += len;
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

}  // namespace platform::utf8
