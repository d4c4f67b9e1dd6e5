// Reading the answer of "SELECT COUNT(*) FROM …", as each connection kind
// hands it back.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/engine.hpp"
#include "orvandb/result_set.hpp"

namespace rurezor::ingest {

/// The first row's integer field "count" of a row-count query, if any.
[[nodiscard]] std::optional<std::uint64_t> count_field(const engine::Rows& rows);

/// The first cell of a row-count query's row: non-NULL, 8, 4 or 2 bytes, a
/// negative value read as 0; none when it is not that.
[[nodiscard]] std::optional<std::uint64_t> row_count_cell(const orvandb::Row& row);

}  // namespace rurezor::ingest
