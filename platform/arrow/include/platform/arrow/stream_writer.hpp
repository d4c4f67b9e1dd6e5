#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "platform/arrow/array.hpp"
#include "platform/arrow/error.hpp"

namespace platform::arrow {

/// Where a StreamWriter puts its bytes.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual ArrowResult<void> write(std::span<const std::byte> bytes) = 0;
};

/// Appends to a byte vector owned by the caller.
class VectorSink final : public OutputSink {
 public:
  explicit VectorSink(std::vector<std::byte>& out) : out_(out) {}
  ArrowResult<void> write(std::span<const std::byte> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  std::vector<std::byte>& out_;
};

struct WriteOptions {
  /// Alignment of every buffer inside a body and of every message (8 or 64).
  std::size_t alignment = 8;
};

/// Writes the IPC stream form, metadata version V5, uncompressed: the schema
/// message when opened, then per batch the dictionaries it needs that were
/// not written yet (or changed) and the record batch, and the end-of-stream
/// marker at finish. Every call ends on a message boundary.
class StreamWriter {
 public:
  static ArrowResult<StreamWriter> open(OutputSink& sink, std::shared_ptr<const Schema> schema,
                                        WriteOptions options = {});

  /// The batch's schema must have the writer's fields (names and types).
  ArrowResult<void> write_batch(const RecordBatch& batch);
  /// Writes the end-of-stream marker; nothing may follow.
  ArrowResult<void> finish();

  [[nodiscard]] const std::shared_ptr<const Schema>& schema() const noexcept { return schema_; }

 private:
  StreamWriter(OutputSink& sink, std::shared_ptr<const Schema> schema, WriteOptions options)
      : sink_(&sink), schema_(std::move(schema)), options_(options) {}
  ArrowResult<void> write_dictionaries(const Field& field, const ArrayData& array);
  ArrowResult<void> write_message(std::span<const std::uint8_t> metadata,
                                  const std::vector<Buffer>& body_buffers,
                                  std::int64_t body_length);

  OutputSink* sink_;
  std::shared_ptr<const Schema> schema_;
  WriteOptions options_;
  std::map<std::int64_t, const ArrayData*> written_dictionaries_;
  std::vector<std::shared_ptr<const ArrayData>> kept_dictionaries_;
  bool finished_ = false;
};

/// The stream form of `batches` (all of one schema) in one buffer, ending
/// with the end-of-stream marker.
ArrowResult<std::vector<std::byte>> encode_stream(const std::shared_ptr<const Schema>& schema,
                                                  std::span<const RecordBatch> batches,
                                                  WriteOptions options = {});

}  // namespace platform::arrow
