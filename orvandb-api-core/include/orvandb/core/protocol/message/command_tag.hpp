#pragma once
// The counts a CommandComplete tag carries ("INSERT 0 5", "SELECT 3",
// "COPY 10"): read in one place, for the blocking and the asynchronous client.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvandb::core::protocol::backend {

/// The row count of a tag: INSERT's third word, the second word of COPY,
/// UPDATE, DELETE, SELECT and MERGE; nothing for any other tag or a word that
/// is not a number.
[[nodiscard]] std::optional<std::uint64_t> tag_row_count(std::string_view tag) noexcept;

/// The last word of a tag when it is a number ("MERGE 2", "FETCH 7"), else
/// nothing.
[[nodiscard]] std::optional<std::uint64_t> tag_last_number(std::string_view tag) noexcept;

}  // namespace orvandb::core::protocol::backend
