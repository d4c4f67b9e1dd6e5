#pragma once
// The decoding rules for gRPC result bytes: Arrow IPC streams that the
// engine may cut anywhere, repeat per part (each with its own schema and
// end-of-stream marker) or restart within one result. Failures are the full
// text of the caller's Conversion error. Depends on the Arrow layer alone, so
// the fuzz build can feed it directly.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/array.hpp"
#include "platform/arrow/ipc_reader.hpp"

namespace orvandb::arrow_ipc {

using Batch = std::shared_ptr<const platform::arrow::RecordBatch>;
using BatchQueue = std::deque<Batch>;
using DecodeResult = std::expected<void, std::string>;

/// Limits for one result's messages: metadata and bodies as large as one
/// gRPC message may be.
[[nodiscard]] platform::arrow::ReadLimits result_limits() noexcept;

/// The schema without fields, shared.
[[nodiscard]] const std::shared_ptr<const platform::arrow::Schema>& empty_schema();

/// Feeds all of `buffer` through `decoder`, appending every complete batch
/// to `queue`. An end-of-stream marker with bytes behind it, or the decoder
/// meeting a second schema or bytes after a marker it took in itself, starts
/// a fresh decoder; a schema message repeated under a known schema is
/// skipped. On success the buffer is used up. A restart that meets the same
/// text at the same place again fails instead of looping.
[[nodiscard]] DecodeResult decode_buffer(platform::arrow::StreamDecoder& decoder,
                                         platform::arrow::Buffer& buffer, BatchQueue& queue);

struct DecodedStream {
  std::shared_ptr<const platform::arrow::Schema> schema;
  std::vector<Batch> batches;
};

/// Decodes one block holding whole streams: the schema of the decoder last
/// used (the empty schema when none was read) and every batch in order. A
/// message cut off at the end is dropped without an error.
[[nodiscard]] std::expected<DecodedStream, std::string> decode_stream(
    platform::arrow::Buffer buffer);

}  // namespace orvandb::arrow_ipc
