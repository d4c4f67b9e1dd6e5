#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/array.hpp"
#include "platform/arrow/error.hpp"
#include "platform/arrow/limits.hpp"

namespace platform::arrow {

class DecoderState;

/// The whole content of a file mapped read-only (an empty file gives an empty
/// buffer). The mapping lives as long as any buffer that points into it.
ArrowResult<Buffer> map_file(const std::string& path);

/// True when `bytes` begin with the IPC file magic "ARROW1".
bool has_file_magic(std::span<const std::byte> bytes) noexcept;

/// The IPC file form: magic, messages, footer with the schema and the blocks
/// of the dictionaries and record batches, footer length, magic. Opening
/// reads the footer and every dictionary; batches are decoded on request,
/// without copying their buffers out of `file`.
class IpcFileReader {
 public:
  static ArrowResult<IpcFileReader> open(Buffer file, ReadLimits limits = {});

  IpcFileReader(IpcFileReader&&) noexcept;
  IpcFileReader& operator=(IpcFileReader&&) noexcept;
  ~IpcFileReader();

  [[nodiscard]] const std::shared_ptr<const Schema>& schema() const noexcept;
  [[nodiscard]] std::size_t batch_count() const noexcept { return blocks_.size(); }
  /// Decodes the i-th record batch of the footer; a bad batch is an error.
  ArrowResult<RecordBatch> read_batch(std::size_t i);

 private:
  struct Block {
    std::int64_t offset;
    std::int32_t metadata_length;
    std::int64_t body_length;
  };
  IpcFileReader() = default;
  Buffer file_;
  std::unique_ptr<DecoderState> state_;
  std::vector<Block> blocks_;
};

/// The IPC stream form read from bytes held in memory (a mapped file): a
/// schema message first, then dictionary and record batches, up to the
/// end-of-stream marker or the end of the bytes. Buffers are not copied.
class IpcStreamReader {
 public:
  static ArrowResult<IpcStreamReader> open(Buffer stream, ReadLimits limits = {});

  IpcStreamReader(IpcStreamReader&&) noexcept;
  IpcStreamReader& operator=(IpcStreamReader&&) noexcept;
  ~IpcStreamReader();

  [[nodiscard]] const std::shared_ptr<const Schema>& schema() const noexcept;
  /// The next record batch, or nullopt at the end of the stream.
  ArrowResult<std::optional<RecordBatch>> next();

 private:
  IpcStreamReader() = default;
  Buffer stream_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  std::unique_ptr<DecoderState> state_;
};

/// Header types of IPC messages, as their metadata names them.
enum class MessageHeaderType : std::uint8_t {
  None = 0,
  Schema = 1,
  DictionaryBatch = 2,
  RecordBatch = 3,
  Tensor = 4,
  SparseTensor = 5,
};

/// The header type of one message's metadata (the flatbuffer after the
/// length prefix), after verifying it; an error when it does not verify.
ArrowResult<std::uint8_t> message_header_type(std::span<const std::byte> metadata,
                                              const ReadLimits& limits = {});

/// Receives what a StreamDecoder decodes, in stream order.
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  virtual ArrowResult<void> on_schema(const std::shared_ptr<const Schema>& schema) = 0;
  virtual ArrowResult<void> on_batch(RecordBatch batch) = 0;
};

/// A push decoder of the IPC stream form over bytes that arrive in pieces of
/// any size. Only the message being assembled is held; each decoded batch is
/// handed to the listener before the next message is read.
class StreamDecoder {
 public:
  explicit StreamDecoder(ReadLimits limits = {});
  StreamDecoder(StreamDecoder&&) noexcept;
  StreamDecoder& operator=(StreamDecoder&&) noexcept;
  ~StreamDecoder();

  /// Where the bodies of the messages `feed` assembles are made: a block
  /// of at least the given bytes (by default a fresh allocation each).
  using BodyBlocks = std::function<std::shared_ptr<std::byte[]>(std::size_t)>;
  void set_body_blocks(BodyBlocks blocks) { body_blocks_ = std::move(blocks); }

  /// Consumes all of `bytes`. After an error the decoder stays failed.
  ArrowResult<void> feed(std::span<const std::byte> bytes, StreamListener& listener);
  /// The pull form: decodes from the front of `input`, advancing it, until
  /// one record batch is complete (given back) or `input` is used up
  /// (nothing; a message cut at its end is held until the next call). A
  /// message lying whole in `input` is decoded over `input`'s memory, its
  /// body not copied. Bytes after an end-of-stream marker the decoder took
  /// in are an error whose text begins "Unexpected EOS"; a second schema
  /// message one that begins "Not expecting a schema when messages are read".
  ArrowResult<std::optional<RecordBatch>> next(Buffer& input);
  /// The input has ended: an error when it ended inside a message or before
  /// a schema. The end-of-stream marker is optional.
  ArrowResult<void> finish();

  [[nodiscard]] bool ended() const noexcept { return phase_ == Phase::Ended; }
  [[nodiscard]] const std::shared_ptr<const Schema>& schema() const noexcept;
  /// Record-batch body bytes decoded so far.
  [[nodiscard]] std::uint64_t body_bytes() const noexcept { return body_bytes_; }

 private:
  enum class Phase : std::uint8_t { Prefix, Metadata, Body, Ended, Failed };
  ArrowResult<void> on_prefix_complete();
  ArrowResult<void> on_message_complete(StreamListener& listener);
  // One step of the byte-wise state machine over the front of `bytes`.
  ArrowResult<void> step(std::span<const std::byte>& bytes, StreamListener& listener);
  // A whole message (or end-of-stream marker) at the front of `input`,
  // decoded in place; false when it is not all there.
  ArrowResult<bool> decode_in_place(Buffer& input, StreamListener& listener);

  ReadLimits limits_;
  std::unique_ptr<DecoderState> state_;
  Phase phase_ = Phase::Prefix;
  std::byte prefix_[8]{};
  std::size_t prefix_have_ = 0;
  std::size_t prefix_need_ = 4;
  std::vector<std::byte> metadata_;
  std::size_t metadata_have_ = 0;
  BodyBlocks body_blocks_;
  std::shared_ptr<std::byte[]> body_;
  std::uint64_t body_size_ = 0;
  std::uint64_t body_have_ = 0;
  std::uint64_t body_bytes_ = 0;
};

}  // namespace platform::arrow
