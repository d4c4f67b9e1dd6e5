#pragma once
// Small UTF-8 helpers for texts that arrive as raw bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvandb::utf8 {

/// Number of code points, counting each lead byte (the text is assumed UTF-8;
/// stray continuation bytes are not counted).
[[nodiscard]] std::size_t count_scalar_values(std::string_view text) noexcept;

/// Where the first invalid sequence starts and how long it is, or nothing when
/// the whole text is well-formed UTF-8.
struct InvalidSequence {
  std::size_t index;
  std::size_t length;  // 0: the text ends inside the sequence
};
[[nodiscard]] std::optional<InvalidSequence> find_invalid(std::string_view text) noexcept;

[[nodiscard]] bool is_valid(std::string_view text) noexcept;

/// The text with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy(std::string_view text);

/// The text without leading and trailing Unicode white space (valid UTF-8 input).
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace orvandb::utf8
