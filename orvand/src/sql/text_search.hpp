#pragma once
// Searching the words of a message without regard to ASCII case, as the
// engine's error texts and the phrases looked for in them are compared.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvand::sql {

/// Where `needle` first occurs in `hay` at or after `from`; npos when it
/// does not.
[[nodiscard]] std::size_t find_ci(std::string_view hay, std::string_view needle,
                                  std::size_t from = 0);
[[nodiscard]] bool contains_ci(std::string_view hay, std::string_view needle);

/// The first quoted text (double or single quotes) at or after `from`,
/// without its quotes.
[[nodiscard]] std::optional<std::string> quoted_after(std::string_view s, std::size_t from = 0);
/// The word or quoted name that follows `marker` (quotes removed).
[[nodiscard]] std::optional<std::string> name_after(std::string_view s, std::string_view marker);
/// The whole number that follows `marker` (up to 18 digits).
[[nodiscard]] std::optional<long long> number_after(std::string_view s, std::string_view marker);
/// The first line, without the blanks and carriage return that end it.
[[nodiscard]] std::string_view first_line(std::string_view s);

}  // namespace orvand::sql
