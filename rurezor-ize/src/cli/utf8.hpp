#pragma once

#include <string>
#include <string_view>

namespace rurezor::cli {

/// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes) noexcept;

/// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace rurezor::cli
