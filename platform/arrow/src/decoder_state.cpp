/*
 * Decodes Arrow IPC messages one at a time and remembers what later messages depend on.
 * decode_message copies and verifies the metadata, checks version and body length, then acts on
 * the kind of message. The schema has to come first, and a dictionary before the batches that
 * refer to it; both are kept in the state and yield no batch. For dictionaries and record batches
 * alike, BatchBuilder rebuilds the arrays by walking the fields in step with the message's flat
 * lists of nodes and buffers. Uncompressed, aligned buffers stay in the message body and share its
 * owner.
 */
#include "decoder_state.hpp"

#include <fmt/format.h>

#include <cstring>

#include "body_compression.hpp"
#include "layout_check.hpp"
#include "platform/arrow/fb/Message_generated.h"
#include "platform/arrow/ipc_reader.hpp"
#include "schema_decode.hpp"

namespace platform::arrow {
namespace {

namespace f = platform::arrow::fb;

constexpr std::int16_t kV5 = static_cast<std::int16_t>(f::MetadataVersion::V5);
constexpr std::int16_t kV4 = static_cast<std::int16_t>(f::MetadataVersion::V4);

// Walks the field nodes and buffers of one record batch in field pre-order.
class BatchBuilder {
 public:
  BatchBuilder(const f::RecordBatch* batch, const Buffer& body, std::int16_t version,
               const ReadLimits& limits,
               const std::map<std::int64_t, std::shared_ptr<const ArrayData>>& dictionaries)
      : batch_(batch),
        body_(body),
        version_(version),
        limits_(limits),
        dictionaries_(dictionaries) {}

  // Has to run before array: until then the budget is zero and the batch counts as uncompressed.
  ArrowResult<void> init() {
    if (const auto* c = batch_->compression()) {
      if (c->method() != f::BodyCompressionMethod::BUFFER)
        return arrow_fail("unknown body compression method");
      if (c->codec() == f::CompressionType::LZ4_FRAME) {
        codec_ = BodyCodec::Lz4Frame;
      } else if (c->codec() == f::CompressionType::ZSTD) {
        codec_ = BodyCodec::Zstd;
      } else {
        return arrow_fail("unknown body compression codec");
      }
      compressed_ = true;
    }
    // One budget serves the whole batch, so that many small buffers cannot together exceed what a
    // single one may not.
    budget_ = limits_.max_decompressed_bytes;
    if (batch_->length() < 0)
      return arrow_fail(fmt::format("record batch of {} rows", batch_->length()));
    return {};
  }

  // Takes the next node, then the field's buffers, then recurses into the children. An error
  // leaves the cursors in the middle of the batch, so the builder is of no use afterwards and both
  // callers give up.
  ArrowResult<std::shared_ptr<const ArrayData>> array(const Field& field, std::uint32_t depth) {
    if (depth > limits_.max_nesting) return arrow_fail("arrays nest too deep");
    const auto* nodes = batch_->nodes();
    if (nodes == nullptr || node_ >= nodes->size()) {
      return arrow_fail(
          fmt::format("record batch has too few field nodes for field \"{}\"", field.name));
    }
    const auto* node = nodes->Get(node_++);
    auto out = std::make_shared<ArrayData>();
    out->length = node->length();
    out->null_count = node->null_count();
    if (out->length < 0 || out->null_count < 0 || out->null_count > out->length) {
      return arrow_fail(fmt::format("field \"{}\": field node of {} values and {} nulls",
                                    field.name, out->length, out->null_count));
    }
    // Before V5 a union had a validity bitmap in front of its type ids. It is still in the buffer
    // list of an older message, so it must be read and dropped, or the buffers after it would all
    // be off by one.
    const bool old_union = !field.dictionary && field.type.id == TypeId::Union && version_ < kV5;
    if (old_union) {
      auto skipped = buffer(field);
      if (!skipped) return std::unexpected(skipped.error());
    }
    int count = layout_buffer_count(field);
    if (!field.dictionary &&
        (field.type.id == TypeId::BinaryView || field.type.id == TypeId::Utf8View)) {
      const auto* counts = batch_->variadic_buffer_counts();
      if (counts == nullptr || view_ >= counts->size()) {
        return arrow_fail(fmt::format("field \"{}\": no variadic buffer count", field.name));
      }
      // The layout count covers just the fixed buffers of a view. How many data buffers follow is
      // listed once per view field, in field order, which is why this list has its own cursor. The
      // limit also keeps the cast to int in range.
      const std::int64_t extra = counts->Get(view_++);
      if (extra < 0 || extra > 1'000'000)
        return arrow_fail(fmt::format("field \"{}\": {} data buffers", field.name, extra));
      count += static_cast<int>(extra);
    }
    for (int i = 0; i < count; ++i) {
      auto b = buffer(field);
      if (!b) return std::unexpected(b.error());
      out->buffers.push_back(std::move(*b));
    }
    // The slot is emptied and not removed, so the values keep their index.
    if (out->null_count == 0 && !out->buffers.empty() && layout_has_validity(field)) {
      // Without nulls the bitmap says nothing; dropping it keeps every reader
      // of the array in agreement.
      out->buffers[0] = Buffer{};
    }
    // For an encoded field the node and buffers just read are those of the indices. Its children
    // belong to the dictionary's values and have no nodes in this batch, so they must not be
    // walked here.
    if (field.dictionary) {
      const auto it = dictionaries_.find(field.dictionary->id);
      if (it == dictionaries_.end()) {
        return arrow_fail(fmt::format("field \"{}\" uses dictionary {} before it was sent",
                                      field.name, field.dictionary->id));
      }
      // The dictionary is shared as it is now. A later replacement or delta stores a new array
      // under the id and leaves this one as it was.
      out->dictionary = it->second;
    } else {
      for (const Field& child : field.children) {
        auto c = array(child, depth + 1);
        if (!c) return c;
        out->children.push_back(std::move(*c));
      }
    }
    if (auto ok = check_layout(field, *out); !ok) return std::unexpected(ok.error());
    return out;
  }

  // Leftover nodes or buffers mean that message and schema disagree about the layout, in which
  // case the arrays already built may have been matched to the wrong fields.
  ArrowResult<void> finish_check() const {
    const auto* nodes = batch_->nodes();
    const auto* buffers = batch_->buffers();
    if ((nodes ? nodes->size() : 0) != node_ || (buffers ? buffers->size() : 0) != buffer_) {
      return arrow_fail("record batch has more field nodes or buffers than its schema uses");
    }
    return {};
  }

 private:
  // These three types have no bitmap, so their buffers[0], if there is one, holds real data that
  // must not be cleared.
  static bool layout_has_validity(const Field& field) {
    if (field.dictionary) return true;
    switch (field.type.id) {
      case TypeId::Null:
      case TypeId::Union:
      case TypeId::RunEndEncoded:
        return false;
      default:
        return true;
    }
  }

  // The field is needed for the error text alone; which buffer is returned depends on the cursor.
  ArrowResult<Buffer> buffer(const Field& field) {
    const auto* buffers = batch_->buffers();
    if (buffers == nullptr || buffer_ >= buffers->size()) {
      return arrow_fail(
          fmt::format("record batch has too few buffers for field \"{}\"", field.name));
    }
    const auto* range = buffers->Get(buffer_++);
    const std::int64_t offset = range->offset();
    const std::int64_t length = range->length();
    // The length is compared with what is left after the offset, because adding the two could
    // overflow. In a body of 100 bytes, offset 96 leaves 4, so a length of 8 is refused. The
    // offset test has to come first, or the subtraction would wrap.
    if (offset < 0 || length < 0 || static_cast<std::uint64_t>(offset) > body_.size ||
        static_cast<std::uint64_t>(length) > body_.size - static_cast<std::uint64_t>(offset)) {
      return arrow_fail(fmt::format("buffer at {} of {} bytes lies outside a body of {} bytes",
                                    offset, length, body_.size));
    }
    std::span<const std::byte> bytes{body_.data + offset, static_cast<std::size_t>(length)};
    if (compressed_)
      return decompress_buffer(codec_, bytes, budget_, limits_.max_decompressed_bytes);
    // An empty buffer gets a valid pointer of its own and skips the alignment test, since its
    // offset may be anything up to the body's end.
    if (length == 0) return Buffer::copy_of({});
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % 8 != 0) {
      // Readers of the values may load them as aligned words.
      if (static_cast<std::uint64_t>(length) > budget_)
        return arrow_fail("misaligned buffers exceed the copy cap");
      // Copies are charged to the same budget as decompression, as both take new memory at the
      // sender's request.
      budget_ -= static_cast<std::uint64_t>(length);
      return Buffer::copy_of(bytes);
    }
    Buffer out;
    // Sharing the owner keeps the body's memory alive after the message and this builder are gone.
    out.owner = body_.owner;
    out.data = bytes.data();
    out.size = bytes.size();
    return out;
  }

  const f::RecordBatch* batch_;
  const Buffer& body_;
  std::int16_t version_;
  const ReadLimits& limits_;
  const std::map<std::int64_t, std::shared_ptr<const ArrayData>>& dictionaries_;
  bool compressed_ = false;
  BodyCodec codec_ = BodyCodec::Lz4Frame;
  std::uint64_t budget_ = 0;
  flatbuffers::uoffset_t node_ = 0;
  flatbuffers::uoffset_t buffer_ = 0;
  flatbuffers::uoffset_t view_ = 0;
};

// Adds up the sizes of the buffers including those of nested children. For buffers that point into
// a message body this counts their own ranges, not the whole body.
std::uint64_t retained_bytes(const ArrayData& a) {
  std::uint64_t n = 0;
  for (const auto& b : a.buffers) n += b.size;
  for (const auto& c : a.children) n += retained_bytes(*c);
  return n;
}

// Appends the buffers of `extra` after those of `base` for a dictionary delta.
ArrowResult<std::shared_ptr<const ArrayData>> concatenate(const Field& field, const ArrayData& base,
                                                          const ArrayData& extra) {
  const TypeId id = field.type.id;
  const int width = fixed_byte_width(field.type);
  auto out = std::make_shared<ArrayData>();
  out->length = base.length + extra.length;
  out->null_count = base.null_count + extra.null_count;
  const std::int64_t n = out->length;
  // The trailing parentheses zero the memory, so set_bits has to set just the bits of valid
  // values. The spare byte keeps the allocation from being empty when there are no values.
  std::shared_ptr<std::byte[]> bits(new std::byte[static_cast<std::size_t>((n + 7) / 8) + 1]());
  auto set_bits = [&](const ArrayData& a, std::int64_t at) {
    for (std::int64_t i = 0; i < a.length; ++i) {
      // Without nulls or without a bitmap the values all count as valid, which matters when one
      // side has a bitmap and the other has none.
      const bool v = a.null_count == 0 || !a.buffers[0].present() ||
                     ((std::to_integer<unsigned>(a.buffers[0].data[(a.offset + i) >> 3]) >>
                       ((a.offset + i) & 7)) &
                      1u);
      // The target position is shifted by the values already written: with 3 in the base, value 6
      // of the extra part becomes bit 9, which is bit 1 of byte 1.
      if (v) bits[(at + i) >> 3] |= std::byte(1u << ((at + i) & 7));
    }
  };
  set_bits(base, 0);
  set_bits(extra, base.length);
  Buffer validity;
  if (out->null_count > 0)
    validity = Buffer{bits, bits.get(), static_cast<std::size_t>((n + 7) / 8)};
  out->buffers.push_back(validity);
  // Values of a fixed width need no adjusting and are joined as two blocks, each starting at its
  // array's offset. Types with a width of zero go on to the cases below.
  if (width > 0 && id != TypeId::Boolean) {
    std::vector<std::byte> values(static_cast<std::size_t>(n * width));
    std::memcpy(values.data(), base.buffers[1].data + base.offset * width, base.length * width);
    std::memcpy(values.data() + base.length * width, extra.buffers[1].data + extra.offset * width,
                extra.length * width);
    out->buffers.push_back(Buffer::copy_of(values));
    return out;
  }
  if (id == TypeId::Utf8 || id == TypeId::Binary || id == TypeId::LargeUtf8 ||
      id == TypeId::LargeBinary) {
    const bool large = id == TypeId::LargeUtf8 || id == TypeId::LargeBinary;
    std::vector<std::int64_t> offsets;
    std::vector<std::byte> data;
    offsets.push_back(0);
    // Offsets are rebuilt from the length of the joined data and not copied, as those of the extra
    // part start again at its own beginning. Base offsets 0, 2, 5 and extra offsets 0, 4 give 0,
    // 2, 5, 9.
    for (const ArrayData* a : {&base, &extra}) {
      for (std::int64_t i = 0; i < a->length; ++i) {
        std::int64_t lo, hi;
        if (large) {
          std::memcpy(&lo, a->buffers[1].data + (a->offset + i) * 8, 8);
          std::memcpy(&hi, a->buffers[1].data + (a->offset + i + 1) * 8, 8);
        } else {
          std::int32_t l32, h32;
          std::memcpy(&l32, a->buffers[1].data + (a->offset + i) * 4, 4);
          std::memcpy(&h32, a->buffers[1].data + (a->offset + i + 1) * 4, 4);
          lo = l32;
          hi = h32;
        }
        data.insert(data.end(), a->buffers[2].data + lo, a->buffers[2].data + hi);
        offsets.push_back(static_cast<std::int64_t>(data.size()));
      }
    }
    // The small types store offsets in 32 bits, so the joined data must not grow past what the
    // narrowing below can hold.
    if (!large && data.size() > static_cast<std::size_t>(INT32_MAX))
      return arrow_fail("dictionary delta too large");
    std::vector<std::byte> off_bytes;
    if (large) {
      off_bytes.resize(offsets.size() * 8);
      std::memcpy(off_bytes.data(), offsets.data(), off_bytes.size());
    } else {
      off_bytes.resize(offsets.size() * 4);
      for (std::size_t i = 0; i < offsets.size(); ++i) {
        const auto v = static_cast<std::int32_t>(offsets[i]);
        std::memcpy(off_bytes.data() + i * 4, &v, 4);
      }
    }
    out->buffers.push_back(Buffer::copy_of(off_bytes));
    out->buffers.push_back(Buffer::copy_of(data));
    return out;
  }
  // Booleans, views and nested types end here. A dictionary of such values can be sent whole, but
  // not extended.
  return arrow_fail(
      fmt::format("dictionary deltas of {} are not supported", type_display(field.type)));
}

}  // namespace

// The size is checked before memory is taken for the copy. The copy also gives the flatbuffers
// code memory with a known alignment. Whatever GetMessage returns points into this vector, so the
// caller has to keep it while using the message.
ArrowResult<std::vector<std::uint8_t>> verified_message_copy(std::span<const std::byte> metadata,
                                                             const ReadLimits& limits) {
  if (metadata.size() > limits.max_metadata_bytes) {
    return arrow_fail(fmt::format("message metadata of {} bytes exceeds the cap of {}",
                                  metadata.size(), limits.max_metadata_bytes));
  }
  std::vector<std::uint8_t> copy(metadata.size());
  if (!metadata.empty()) std::memcpy(copy.data(), metadata.data(), metadata.size());
  // The last two arguments bound how deep tables may nest and how many there may be. The depth
  // grows with the nesting limit, so that a schema within that limit is not refused here.
  flatbuffers::Verifier verifier(copy.data(), copy.size(), limits.max_nesting * 2 + 16, 4'000'000);
  if (!f::VerifyMessageBuffer(verifier))
    return arrow_fail("message metadata is not a valid message");
  return copy;
}

// Uses no decoder state, so a caller can learn how many bytes to fetch before it has the body. The
// cap is applied here because the length is just a number from the message until then.
ArrowResult<std::int64_t> DecoderState::announced_body_length(std::span<const std::byte> metadata,
                                                              const ReadLimits& limits) {
  auto copy = verified_message_copy(metadata, limits);
  if (!copy) return std::unexpected(copy.error());
  const auto* msg = f::GetMessage(copy->data());
  if (msg->body_length() < 0 ||
      static_cast<std::uint64_t>(msg->body_length()) > limits.max_body_bytes) {
    return arrow_fail(fmt::format("message body of {} bytes exceeds the cap of {}",
                                  msg->body_length(), limits.max_body_bytes));
  }
  return msg->body_length();
}

// Reports the kind from verified metadata without looking at the version or the body length, which
// decode_message checks later.
ArrowResult<std::uint8_t> message_header_type(std::span<const std::byte> metadata,
                                              const ReadLimits& limits) {
  auto copy = verified_message_copy(metadata, limits);
  if (!copy) return std::unexpected(copy.error());
  return static_cast<std::uint8_t>(f::GetMessage(copy->data())->header_type());
}

ArrowResult<void> DecoderState::index_dictionary_fields(const Field& field, std::uint32_t depth) {
  // The pointer refers into the schema that the decoder holds, which is not replaced once set, so
  // it stays valid. If several fields share an id, the last one met describes its values.
  if (field.dictionary) dictionary_fields_[field.dictionary->id] = &field;
  for (const Field& c : field.children) {
    if (auto ok = index_dictionary_fields(c, depth + 1); !ok) return ok;
  }
  return {};
}

// On a decoding error the schema stays unset. The fields are indexed only after the schema has
// moved to its final place, because the index keeps pointers to them.
ArrowResult<void> DecoderState::set_schema(const fb::Schema* schema, std::int16_t version) {
  version_ = version;
  auto decoded = schema_from_flatbuffer(schema, limits_);
  if (!decoded) return std::unexpected(decoded.error());
  schema_ = std::make_shared<const Schema>(std::move(*decoded));
  for (const Field& field : schema_->fields) {
    if (auto ok = index_dictionary_fields(field, 1); !ok) return ok;
  }
  return {};
}

// The batch is decoded as a single column of the field's value type. Nothing in the state changes
// until the checks have passed, so a refused batch leaves the earlier dictionary in use.
ArrowResult<void> DecoderState::add_dictionary(const void* raw, const Buffer& body) {
  const auto* batch = static_cast<const f::DictionaryBatch*>(raw);
  if (batch == nullptr) return arrow_fail("dictionary message without its header");
  const auto it = dictionary_fields_.find(batch->id());
  if (it == dictionary_fields_.end()) {
    return arrow_fail(fmt::format("dictionary batch for unknown id {}", batch->id()));
  }
  if (batch->data() == nullptr) return arrow_fail("dictionary batch without data");
  Field values = *it->second;
  // Without this the builder would expect indices and look up the very dictionary that is being
  // read. Dictionaries nested in the values keep their encoding and must have arrived before.
  values.dictionary.reset();
  BatchBuilder builder{batch->data(), body, version_, limits_, dictionaries_};
  if (auto ok = builder.init(); !ok) return ok;
  auto array = builder.array(values, 1);
  if (!array) return std::unexpected(array.error());
  if (auto ok = builder.finish_check(); !ok) return ok;
  // Stricter than for the columns of a record batch, which may be longer than their batch: a
  // dictionary's length decides which indices exist.
  if ((*array)->length != batch->data()->length()) {
    return arrow_fail(fmt::format("dictionary {} has {} values in a batch of {}", batch->id(),
                                  (*array)->length, batch->data()->length()));
  }
  std::shared_ptr<const ArrayData> next = std::move(*array);
  const auto old = dictionaries_.find(batch->id());
  // A delta for an id that has no dictionary yet is stored as the first one. Without the delta
  // flag the new values replace the old.
  if (batch->is_delta() && old != dictionaries_.end()) {
    auto joined = concatenate(values, *old->second, *next);
    if (!joined) return std::unexpected(joined.error());
    next = std::move(*joined);
  }
  const std::uint64_t added = retained_bytes(*next);
  const std::uint64_t removed = old != dictionaries_.end() ? retained_bytes(*old->second) : 0;
  // For a delta the new array already includes the old values, so the old size comes off in both
  // cases. With 100 bytes held, 30 of them in the old array and 50 in the new one, the total
  // becomes 120.
  if (dictionary_bytes_ - removed + added > limits_.max_dictionary_bytes) {
    return arrow_fail(
        fmt::format("dictionaries exceed the cap of {} bytes", limits_.max_dictionary_bytes));
  }
  dictionary_bytes_ = dictionary_bytes_ - removed + added;
  dictionaries_[batch->id()] = std::move(next);
  return {};
}

// An empty optional means that the message was taken in but carried no rows, which is the normal
// result for a schema or a dictionary.
ArrowResult<std::optional<RecordBatch>> DecoderState::decode_message(
    std::span<const std::byte> metadata, const Buffer& body) {
  auto copy = verified_message_copy(metadata, limits_);
  if (!copy) return std::unexpected(copy.error());
  const auto* msg = f::GetMessage(copy->data());
  const auto version = static_cast<std::int16_t>(msg->version());
  if (version < kV4 || version > kV5) {
    // The stored number starts at 0 for V1, so one is added for the text: a stored 2 is reported
    // as V3.
    return arrow_fail(fmt::format("metadata version V{} is not supported", version + 1));
  }
  if (msg->body_length() < 0 || static_cast<std::uint64_t>(msg->body_length()) > body.size) {
    return arrow_fail(fmt::format("message announces a body of {} bytes, {} present",
                                  msg->body_length(), body.size));
  }
  Buffer own_body = body;
  // The given body may be longer than announced. Cutting the size here makes the builder's range
  // check refuse buffers that reach into the surplus, while the memory and its owner stay shared.
  own_body.size = static_cast<std::size_t>(msg->body_length());
  switch (msg->header_type()) {
    case f::MessageHeader::Schema: {
      // A second schema would leave the stored dictionaries and their field pointers tied to the
      // first one.
      if (schema_)
        return arrow_fail("Not expecting a schema when messages are read: a second schema message");
      if (auto ok = set_schema(msg->header_as_Schema(), version); !ok)
        return std::unexpected(ok.error());
      return std::optional<RecordBatch>{};
    }
    case f::MessageHeader::DictionaryBatch: {
      if (!schema_) return arrow_fail("a dictionary batch before the schema");
      if (auto ok = add_dictionary(msg->header_as_DictionaryBatch(), own_body); !ok)
        return std::unexpected(ok.error());
      return std::optional<RecordBatch>{};
    }
    case f::MessageHeader::RecordBatch: {
      if (!schema_) return arrow_fail("a record batch before the schema");
      const auto* fb_batch = msg->header_as_RecordBatch();
      if (fb_batch == nullptr) return arrow_fail("record batch message without its header");
      BatchBuilder builder{fb_batch, own_body, version, limits_, dictionaries_};
      if (auto ok = builder.init(); !ok) return std::unexpected(ok.error());
      RecordBatch batch;
      batch.schema = schema_;
      batch.length = fb_batch->length();
      for (const Field& field : schema_->fields) {
        auto column = builder.array(field, 1);
        if (!column) return std::unexpected(column.error());
        // Longer columns are accepted and the batch length decides how many rows count. A shorter
        // one would be read past its end.
        if ((*column)->length < batch.length) {
          return arrow_fail(fmt::format("column \"{}\" has {} values in a batch of {} rows",
                                        field.name, (*column)->length, batch.length));
        }
        batch.columns.push_back(std::move(*column));
      }
      if (auto ok = builder.finish_check(); !ok) return std::unexpected(ok.error());
      return std::optional<RecordBatch>{std::move(batch)};
    }
    case f::MessageHeader::Tensor:
    case f::MessageHeader::SparseTensor:
      return arrow_fail("tensor messages are not supported");
    default:
      return arrow_fail("message of an unknown kind");
  }
}

}  // namespace platform::arrow
