// Many rows of a `query` answer written on several threads at once: the
// rows are cut into consecutive runs, each run written into its own text by
// its own thread, and the runs copied into the answer in order, so that the
// text is the same bytes as rows written one after the other.
#pragma once

#include <cstddef>
#include <string>

#include "engine/escaped_rows.hpp"
#include "orvandb/result_set.hpp"

namespace rurezor::engine {

/// Fewest rows a thread is given: below twice this a chunk is written on
/// the calling thread alone.
inline constexpr std::size_t kEscapedRowsPerThread = 1024;
/// Most threads one chunk is written on, the calling one included.
inline constexpr std::size_t kEscapedChunkThreads = 8;

/// Appends rows [0, `take`) of `chunk` to `out` as `writer.append` would one
/// after the other, updating `count` the same way. A failure (no memory)
/// is thrown on the calling thread once every thread has ended; `out` then
/// holds part of the rows.
void append_escaped_chunk(EscapedRowWriter& writer, const orvandb::Chunk& chunk, std::size_t take,
                          std::string& out, EscapedRowsCount& count);

}  // namespace rurezor::engine
