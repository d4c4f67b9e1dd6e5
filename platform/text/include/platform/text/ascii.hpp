#pragma once
// ASCII case for keywords, names and switches: bytes outside A-Z / a-z are
// left alone, whatever the locale.

#include <string>
#include <string_view>

namespace platform {

[[nodiscard]] constexpr char ascii_to_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr char ascii_to_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] std::string ascii_upper(std::string_view text);

/// Equal when compared without regard to ASCII case.
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

/// The full upper-case mapping of a character outside ASCII when that mapping
/// is made of ASCII letters only ("SS" for U+00DF, "FFI" for U+FB03), empty
/// for every other character. Every other letter outside ASCII upper-cases to
/// text holding a non-ASCII character, so only these can spell an ASCII word
/// (a keyword, a type name) once upper-cased.
[[nodiscard]] std::string_view ascii_upper_mapping(char32_t cp) noexcept;

}  // namespace platform
