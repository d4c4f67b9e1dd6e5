#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rurezor::cli {

/// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes) noexcept;

/// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

/// The text without the Unicode white space (White_Space property) at both ends.
/// Ill-formed bytes are never white space.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

/// The words of the text, split at runs of Unicode white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace rurezor::cli
