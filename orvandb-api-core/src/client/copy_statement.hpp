#pragma once
// The texts of COPY from the client, shared by the blocking and the
// asynchronous connections.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvandb/core/protocol/message/backend.hpp"

namespace orvandb::core::detail {

/// "COPY {table}{ ("a", "b")} FROM STDIN WITH (FORMAT {format})": table and
/// format unchanged, each column a quoted identifier.
std::string copy_in_statement(std::string_view table, std::span<const std::string> columns,
                              std::string_view format);

/// The row count of a "COPY n" command tag; nothing for any other tag.
std::optional<std::uint64_t> copy_row_count(const protocol::backend::CommandComplete& complete);

}  // namespace orvandb::core::detail
