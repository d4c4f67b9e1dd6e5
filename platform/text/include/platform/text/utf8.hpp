#pragma once
// UTF-8 for texts that arrive as raw bytes: checks, repairs, Unicode white
// space (the White_Space property). Well-formed means the Unicode definition:
// no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::utf8 {

/// True when the bytes are well-formed UTF-8 (ASCII runs are checked eight
/// bytes at a time).
[[nodiscard]] bool is_valid(std::string_view bytes) noexcept;
[[nodiscard]] bool is_valid(std::span<const std::byte> bytes) noexcept;

/// Where the first ill-formed sequence starts and how long its maximal
/// ill-formed prefix is, or nothing when the whole text is well-formed.
struct InvalidSequence {
  std::size_t index;
  std::size_t length;  ///< 0: the text ends inside the sequence
};
[[nodiscard]] std::optional<InvalidSequence> find_invalid(std::string_view bytes) noexcept;

/// Number of code points, counting each byte that is not a continuation byte
/// (meant for well-formed text).
[[nodiscard]] std::size_t count_scalar_values(std::string_view text) noexcept;

/// The bytes with each maximal ill-formed prefix replaced by one U+FFFD (a
/// sequence cut off by the end of the text becomes one U+FFFD).
[[nodiscard]] std::string lossy(std::string_view bytes);

/// The bytes with every byte of an ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_per_byte(std::string_view bytes);

/// The text without Unicode white space at both ends; ill-formed bytes are
/// never white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

/// The words of the text, split at runs of Unicode white space.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace platform::utf8
