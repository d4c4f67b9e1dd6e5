#pragma once
// Record batches of one schema joined end to end into one, by plain copies
// of their buffers: the bulk copy's small batches made into one engine row
// group's worth before they are handed on.

#include <optional>
#include <span>

#include "platform/arrow/array.hpp"
#include "platform/arrow/schema.hpp"

namespace platform::arrow {

/// Whether batches of `schema` can be joined: every column flat (fixed
/// width, bits, or strings and binaries with 32-bit offsets), none
/// dictionary-encoded.
[[nodiscard]] bool joinable(const Schema& schema);

/// `parts`, each laid out as `schema` (which `joinable` accepts), as one
/// batch of `schema` with the rows in order; nullopt where a column's bytes
/// would pass 32-bit offsets.
[[nodiscard]] std::optional<RecordBatch> join_batches(const std::shared_ptr<const Schema>& schema,
                                                      std::span<const RecordBatch> parts);

/// The bytes of an array's buffers, its children's and its dictionary's.
[[nodiscard]] std::size_t buffer_bytes(const ArrayData& array);

}  // namespace platform::arrow
