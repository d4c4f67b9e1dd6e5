#pragma once
// gRPC query results as Arrow record batches. A result is decoded either
// whole from one block of bytes (the buffered form of the asynchronous
// query) or part by part as the blocking result set pulls it (the streaming
// form); one decoder serves the whole result, replaced only when the
// engine's stream restarts.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "orvandb/core/grpc/executor.hpp"
#include "orvandb/core/grpc/shared_bytes.hpp"
#include "orvandb/error.hpp"
#include "platform/arrow/array.hpp"
#include "platform/arrow/ipc_reader.hpp"

namespace orvandb::arrow_ipc {

using Batch = std::shared_ptr<const platform::arrow::RecordBatch>;

/// A pull source of result bytes: the next chunk, nothing at the end, or the
/// call's error.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual Result<std::optional<core::grpc::SharedBytes>> next() = 0;
};

/// The decoded form of one result; it owns everything in it.
class ArrowBatchStream {
 public:
  enum class Form : std::uint8_t { Buffered, Streaming };

  ArrowBatchStream(ArrowBatchStream&&) noexcept;
  ArrowBatchStream& operator=(ArrowBatchStream&&) noexcept;
  ~ArrowBatchStream();

  [[nodiscard]] Form form() const noexcept;
  /// The result's schema; the schema without fields when none was read.
  [[nodiscard]] const std::shared_ptr<const platform::arrow::Schema>& schema() const noexcept;

  /// What the stream holds; defined with the decoding operations.
  struct State;

 private:
  explicit ArrowBatchStream(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;

  friend Result<ArrowBatchStream> decode_part(core::grpc::SharedBytes block);
  friend Result<ArrowBatchStream> decode_result_stream(std::unique_ptr<ChunkSource> source);
  friend Result<std::optional<Batch>> decode_parts(ArrowBatchStream& stream);
};

/// The data of every queued part joined into one block: none gives an empty
/// block, one gives that part's bytes themselves, more are copied once into
/// a block of exactly their total length.
[[nodiscard]] core::grpc::SharedBytes bytes_collect(core::grpc::ResultBatch batch);

/// The buffered form: every batch of the block decoded at once.
[[nodiscard]] Result<ArrowBatchStream> decode_part(core::grpc::SharedBytes block);
/// The streaming form over `source`, read until the schema is known (or the
/// source ended); batches met on the way stay queued.
[[nodiscard]] Result<ArrowBatchStream> decode_result_stream(std::unique_ptr<ChunkSource> source);
/// The next batch (its columns shared), nothing at the end, or an error
/// (the stream stays as it was; stop reading).
[[nodiscard]] Result<std::optional<Batch>> decode_parts(ArrowBatchStream& stream);

/// The Arrow buffer over a chunk's memory, sharing it.
[[nodiscard]] platform::arrow::Buffer to_buffer(const core::grpc::SharedBytes& bytes);

}  // namespace orvandb::arrow_ipc
