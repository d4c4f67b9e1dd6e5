// Batches made on a thread of their own while the ones before them are
// sent: the reading, checking and joining of a file's batches overlap the
// encoding and sending of the COPY, which otherwise take turns on the one
// thread that carries the load out.
#pragma once

#include <cstddef>

#include "ingest/load_plan.hpp"

namespace rurezor::ingest {

/// When the reading thread starts: with the first call, or at once, so
/// that the first batches are made while the caller prepares the load.
enum class ReadStart { FirstCall, Now };

/// The batches of `next`, in order, each failure where it came, asked for
/// on a thread that starts as `start` says and keeps at most `depth` of
/// them ready. `next` is called from that thread alone. Dropping the
/// source stops the thread after the batch it is making.
[[nodiscard]] NextBatch read_ahead(NextBatch next, std::size_t depth = 2,
                                   ReadStart start = ReadStart::FirstCall);

}  // namespace rurezor::ingest
