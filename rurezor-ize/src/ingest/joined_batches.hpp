// Small record batches joined before they are sent: a file written in
// batches of a few thousand rows goes to the bulk COPY in batches of one
// engine row group, which the engine converts and stores on all its threads
// as they come, instead of joining them itself on the one thread that reads
// the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ingest/load_plan.hpp"
#include "platform/arrow/schema.hpp"

namespace rurezor::ingest {

/// The rows of one of the engine's row groups.
inline constexpr std::int64_t kJoinedRows = 122'880;
/// Beyond this many bytes of buffers the batches held so far are joined
/// whatever their rows: what a load holds stays bounded for wide rows.
inline constexpr std::size_t kJoinedBytes = std::size_t{64} << 20;

/// The batches of `next`, in order, consecutive ones joined while their
/// rows stay within `kJoinedRows` and their bytes within `kJoinedBytes`;
/// a batch that is larger alone, or one of a schema `platform::arrow::joinable`
/// refuses, goes as it came. A failure of `next` is handed on at once,
/// with the batches held before it dropped.
[[nodiscard]] NextBatch joined_batches(std::shared_ptr<const platform::arrow::Schema> schema,
                                       NextBatch next);

}  // namespace rurezor::ingest
