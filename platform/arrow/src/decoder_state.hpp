#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/array.hpp"
#include "platform/arrow/error.hpp"
#include "platform/arrow/limits.hpp"

namespace platform::arrow::fb {
struct Message;
struct Schema;
}  // namespace platform::arrow::fb

namespace platform::arrow {

/// What a reader knows between messages: the schema, the metadata version
/// and the dictionaries seen so far. Shared by the file, stream and push
/// readers so all three check and decode messages the same way.
class DecoderState {
 public:
  explicit DecoderState(ReadLimits limits) : limits_(limits) {}

  /// Verifies a message flatbuffer (copied to aligned storage first) and
  /// decodes it with its body. A schema message is accepted only while no
  /// schema is known; a record batch gives the batch; a dictionary batch is
  /// kept for the batches that follow and gives nothing.
  ArrowResult<std::optional<RecordBatch>> decode_message(std::span<const std::byte> metadata,
                                                         const Buffer& body);

  /// Takes the schema of a file footer (already verified).
  ArrowResult<void> set_schema(const fb::Schema* schema, std::int16_t version);

  /// The body length the message announces, after verifying the metadata.
  static ArrowResult<std::int64_t> announced_body_length(std::span<const std::byte> metadata,
                                                         const ReadLimits& limits);

  [[nodiscard]] const std::shared_ptr<const Schema>& schema() const noexcept { return schema_; }
  [[nodiscard]] const ReadLimits& limits() const noexcept { return limits_; }

 private:
  ArrowResult<void> add_dictionary(const void* batch, const Buffer& body);
  ArrowResult<void> index_dictionary_fields(const Field& field, std::uint32_t depth);

  ReadLimits limits_;
  std::shared_ptr<const Schema> schema_;
  std::int16_t version_ = 4;  // fb::MetadataVersion::V5
  std::map<std::int64_t, const Field*> dictionary_fields_;
  std::map<std::int64_t, std::shared_ptr<const ArrayData>> dictionaries_;
  std::uint64_t dictionary_bytes_ = 0;
};

/// Copies `metadata` to aligned storage and verifies it as a Message.
ArrowResult<std::vector<std::uint8_t>> verified_message_copy(std::span<const std::byte> metadata,
                                                             const ReadLimits& limits);

}  // namespace platform::arrow
