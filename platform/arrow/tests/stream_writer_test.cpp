/*
 * Exercises the Arrow IPC stream encoder, decoder and C data interface against each other. Most
 * tests build the same three-row batch with sample_schema and sample_batch, encode it, then either
 * decode it again through read_back or walk the raw message framing. Input that the writer would
 * not produce, such as a false uncompressed size or a message lacking its header table, is
 * assembled by hand with flatbuffers after a schema message written by StreamWriter. Tests address
 * columns by position, so the schema and batch helpers must keep the same field order.
 */
#include "platform/arrow/stream_writer.hpp"

#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zstd.h>

#include <cstring>

#include "arrow_builders.hpp"
#include "platform/arrow/c_data.hpp"
#include "platform/arrow/fb/Message_generated.h"
#include "platform/arrow/ipc_reader.hpp"

namespace {

using namespace platform::arrow;
using namespace arrow_test;

// Positions matter: the tests expect flag at 1, name at 2, color at 3 and pt at 5. A new field
// belongs at the end, with a matching column in sample_batch.
std::shared_ptr<const Schema> sample_schema() {
  auto s = std::make_shared<Schema>();
  s->fields.push_back(field("id", DataType::integer(64, true), false));
  s->fields.push_back(field("flag", DataType::of(TypeId::Boolean)));
  s->fields.push_back(field("name", DataType::of(TypeId::Utf8)));
  Field color = field("color", DataType::of(TypeId::Utf8));
  // The field keeps Utf8 as its value type while its column carries signed 16-bit indices. The id
  // 7 is compared again after the round trip.
  color.dictionary = DictionaryEncoding{7, DataType::integer(16, true), false};
  s->fields.push_back(color);
  s->fields.push_back(field("items", DataType::of(TypeId::List), true,
                            {field("item", DataType::integer(32, true))}));
  s->fields.push_back(field("pt", DataType::of(TypeId::Struct), true,
                            {field("x", DataType::floating(FloatPrecision::Double)),
                             field("tag", DataType::of(TypeId::Utf8))}));
  s->metadata.emplace_back("origin", "test");
  return s;
}

RecordBatch sample_batch(const std::shared_ptr<const Schema>& schema,
                         std::shared_ptr<const ArrayData> colors) {
  RecordBatch b;
  b.schema = schema;
  b.length = 3;
  b.columns.push_back(fixed<std::int64_t>({1, 2, 3}));
  b.columns.push_back(booleans({true, std::nullopt, false}));
  b.columns.push_back(strings({"ä", std::nullopt, "xyz"}));
  // The indices 1, 0 and null select "green", "red" and no value when the dictionary is {"red",
  // "green"}. The cast drops const so that the dictionary can be attached after the index array is
  // built.
  auto idx = std::const_pointer_cast<ArrayData>(fixed<std::int16_t>({1, 0, std::nullopt}));
  idx->dictionary = std::move(colors);
  b.columns.push_back(idx);
  // Offsets 0, 2, 2, 3 give the rows [10, 20], [] and [30]. The middle row is an empty list, not a
  // null one.
  b.columns.push_back(list_of({0, 2, 2, 3}, fixed<std::int32_t>({10, 20, 30})));
  b.columns.push_back(
      struct_of(3, {fixed<double>({0.5, 1.5, 2.5}), strings({"a", "b", std::nullopt})}));
  return b;
}

// Decodes until the reader reports an error or the end. The buffer points straight at the caller's
// vector, so callers keep that vector alive while they look at the batches.
std::vector<RecordBatch> read_back(const std::vector<std::byte>& bytes) {
  auto reader = IpcStreamReader::open(Buffer{nullptr, bytes.data(), bytes.size()});
  EXPECT_TRUE(reader) << reader.error().message;
  std::vector<RecordBatch> out;
  while (reader) {
    auto b = reader->next();
    EXPECT_TRUE(b) << b.error().message;
    // An error and a normal end both leave the loop, but they differ: an error fails the
    // expectation above, while the end is a successful result holding no batch.
    if (!b || !*b) break;
    out.push_back(**b);
  }
  return out;
}

// Walks the stream without the reader, so the count does not depend on decoding. It reads metadata
// in place and assumes a well-formed stream.
std::size_t count_dictionary_messages(const std::vector<std::byte>& bytes) {
  std::size_t pos = 0, n = 0;
  while (pos + 8 <= bytes.size()) {
    std::int32_t len;
    // Each message starts with a 4-byte marker, then the 4-byte metadata length. A length of zero
    // is the end marker, which has no metadata to parse.
    std::memcpy(&len, bytes.data() + pos + 4, 4);
    if (len == 0) break;
    const auto* msg = fb::GetMessage(bytes.data() + pos + 8);
    if (msg->header_type() == fb::MessageHeader::DictionaryBatch) ++n;
    // Both lengths include their padding, so the sum lands on the next prefix. With 200 bytes of
    // metadata and a 64-byte body the step is 8 + 200 + 64 = 272.
    pos += 8 + static_cast<std::size_t>(len) + static_cast<std::size_t>(msg->body_length());
  }
  return n;
}

TEST(StreamWriter, RoundTripsTypesDictionariesAndMetadata) {
  const auto schema = sample_schema();
  const auto colors = strings({"red", "green"});
  const RecordBatch batch = sample_batch(schema, colors);
  auto bytes = encode_stream(schema, std::span(&batch, 1));
  ASSERT_TRUE(bytes) << bytes.error().message;
  // The end marker is four 0xFF bytes followed by a zero length, and it must be the last thing in
  // the stream.
  const std::byte eos[8] = {
      std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}, {}, {}, {}, {}};
  ASSERT_GE(bytes->size(), 8u);
  EXPECT_EQ(0, std::memcmp(bytes->data() + bytes->size() - 8, eos, 8));
  auto back = read_back(*bytes);
  // Fatal on purpose, because the lines below index into the result.
  ASSERT_EQ(back.size(), 1u);
  const Schema& s = *back[0].schema;
  ASSERT_EQ(s.fields.size(), schema->fields.size());
  EXPECT_EQ(s.metadata, schema->metadata);
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    EXPECT_EQ(field_type_display(s.fields[i]), field_type_display(schema->fields[i]));
    EXPECT_EQ(s.fields[i].nullable, schema->fields[i].nullable);
  }
  EXPECT_EQ(s.fields[3].dictionary->id, 7);
  const auto& color = *back[0].columns[3];
  EXPECT_EQ(color.null_count, 1);
  ASSERT_TRUE(color.dictionary);
  // The dictionary has its own length: two values, though the batch has three rows.
  EXPECT_EQ(color.dictionary->length, 2);
  EXPECT_EQ(back[0].columns[1]->null_count, 1);
  EXPECT_EQ(back[0].columns[5]->children[1]->null_count, 1);
}

TEST(StreamWriter, WritesADictionaryOnceUntilItChanges) {
  const auto schema = sample_schema();
  const auto colors = strings({"red", "green"});
  // The first two batches share one dictionary array and the third brings another with different
  // values. Two dictionary messages are therefore expected for three batches.
  std::vector<RecordBatch> batches = {sample_batch(schema, colors), sample_batch(schema, colors),
                                      sample_batch(schema, strings({"blue", "cyan"}))};
  auto bytes = encode_stream(schema, batches);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(count_dictionary_messages(*bytes), 2u);
  auto back = read_back(*bytes);
  ASSERT_EQ(back.size(), 3u);
  // These compare pointers, not contents: batches that use the same dictionary must share one
  // decoded array, and the replacement must not overwrite the array held by earlier batches.
  EXPECT_EQ(back[0].columns[3]->dictionary, back[1].columns[3]->dictionary);
  EXPECT_NE(back[1].columns[3]->dictionary, back[2].columns[3]->dictionary);
}

TEST(StreamWriter, SixtyFourByteAlignmentKeepsEveryMessageAligned) {
  const auto schema = sample_schema();
  const RecordBatch batch = sample_batch(schema, strings({"red", "green"}));
  auto bytes = encode_stream(schema, std::span(&batch, 1), WriteOptions{64});
  ASSERT_TRUE(bytes);
  std::size_t pos = 0;
  while (pos + 8 <= bytes->size()) {
    // Runs before the length is tested, so the position of the end marker is checked as well.
    EXPECT_EQ(pos % 64, 0u);
    std::int32_t len;
    std::memcpy(&len, bytes->data() + pos + 4, 4);
    if (len == 0) break;
    const auto* msg = fb::GetMessage(bytes->data() + pos + 8);
    // The accessor gives null for other header types, so for schema and dictionary messages only
    // the starting position is checked.
    if (const auto* rb = msg->header_as_RecordBatch()) {
      // Buffer offsets count from the start of the message body, not from the start of the stream.
      for (const auto* b : *rb->buffers()) EXPECT_EQ(b->offset() % 64, 0);
    }
    pos += 8 + static_cast<std::size_t>(len) + static_cast<std::size_t>(msg->body_length());
  }
  EXPECT_EQ(read_back(*bytes).size(), 1u);
}

TEST(StreamWriter, RefusesABatchOfAnotherSchema) {
  const auto schema = sample_schema();
  std::vector<std::byte> out;
  VectorSink sink{out};
  auto writer = StreamWriter::open(sink, schema);
  ASSERT_TRUE(writer);
  // The batch is consistent in itself, one int32 column with one value, so the refusal has to come
  // from comparing it with the schema the writer was opened with.
  RecordBatch other;
  auto s = std::make_shared<Schema>();
  s->fields.push_back(field("id", DataType::integer(32, true)));
  other.schema = s;
  other.length = 1;
  other.columns.push_back(fixed<std::int32_t>({1}));
  EXPECT_FALSE(writer->write_batch(other));
}

// One int64 column of `values` in a record batch whose body is compressed.
std::vector<std::byte> compressed_stream(fb::CompressionType codec,
                                         const std::vector<std::int64_t>& values,
                                         std::int64_t announced) {
  // The writer supplies only the schema message; the batch message is appended to the same vector
  // by hand. No end marker follows, so read_back also relies on the reader accepting the end of
  // the bytes as the end of the stream.
  auto schema = std::make_shared<Schema>();
  schema->fields.push_back(field("v", DataType::integer(64, true), false));
  std::vector<std::byte> out;
  VectorSink sink{out};
  auto writer = StreamWriter::open(sink, schema);
  const std::size_t raw = values.size() * 8;
  // Room for the 8-byte size prefix plus the larger of the two worst cases, so one allocation
  // serves either codec.
  std::vector<std::byte> packed(
      8 + std::max(ZSTD_compressBound(raw), LZ4F_compressFrameBound(raw, nullptr)));
  // The announced uncompressed size goes in front of the compressed data. It is independent of the
  // real size, which is how callers make it lie.
  std::memcpy(packed.data(), &announced, 8);
  std::size_t n =
      codec == fb::CompressionType::ZSTD
          ? ZSTD_compress(packed.data() + 8, packed.size() - 8, values.data(), raw, 1)
          : LZ4F_compressFrame(packed.data() + 8, packed.size() - 8, values.data(), raw, nullptr);
  // Cuts the scratch space down to what was used, then pads the body to a multiple of 8. The
  // buffer entry below records 8 + n without the padding, while the message's body length includes
  // it.
  packed.resize(8 + n);
  while (packed.size() % 8) packed.push_back(std::byte{0});
  flatbuffers::FlatBufferBuilder b;
  std::vector<fb::FieldNode> nodes{{static_cast<std::int64_t>(values.size()), 0}};
  // The first buffer is the validity bitmap, left empty because the node declares no nulls. The
  // second holds the values.
  std::vector<fb::Buffer> buffers{{0, 0}, {0, static_cast<std::int64_t>(8 + n)}};
  auto rb = fb::CreateRecordBatch(b, static_cast<std::int64_t>(values.size()),
                                  b.CreateVectorOfStructs(nodes), b.CreateVectorOfStructs(buffers),
                                  fb::CreateBodyCompression(b, codec));
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch, rb.Union(),
                             static_cast<std::int64_t>(packed.size())));
  std::vector<std::byte> meta(b.GetSize());
  std::memcpy(meta.data(), b.GetBufferPointer(), meta.size());
  while (meta.size() % 8) meta.push_back(std::byte{0});
  const std::uint32_t cont = 0xFFFFFFFFu;
  // Taken after padding, since the reader finds the body by skipping exactly this many bytes past
  // the prefix.
  const auto len = static_cast<std::int32_t>(meta.size());
  out.resize(out.size() + 8);
  std::memcpy(out.data() + out.size() - 8, &cont, 4);
  std::memcpy(out.data() + out.size() - 4, &len, 4);
  out.insert(out.end(), meta.begin(), meta.end());
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

TEST(CompressedBodies, DecodeAndRefuseLyingSizes) {
  // Twelve values of 8 bytes make 96, the one honest size for this data.
  const std::vector<std::int64_t> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (auto codec : {fb::CompressionType::ZSTD, fb::CompressionType::LZ4_FRAME}) {
    SCOPED_TRACE(static_cast<int>(codec));
    auto good = compressed_stream(codec, values, 96);
    auto back = read_back(good);
    ASSERT_EQ(back.size(), 1u);
    std::int64_t last;
    // Byte 88 is 11 * 8, the start of the twelfth value, so a match shows that decompression
    // reached the end of the buffer.
    std::memcpy(&last, back[0].columns[0]->buffers[1].data + 88, 8);
    EXPECT_EQ(last, 12);
    // One value too few, one too many, and a size of 2^40 bytes. The schema message is intact each
    // time, so open succeeds and the refusal comes from next.
    for (std::int64_t lie : {std::int64_t{88}, std::int64_t{104}, std::int64_t{1} << 40}) {
      auto bad = compressed_stream(codec, values, lie);
      auto reader = IpcStreamReader::open(Buffer{nullptr, bad.data(), bad.size()});
      ASSERT_TRUE(reader);
      auto batch = reader->next();
      EXPECT_FALSE(batch) << lie;
    }
    // A size past the cap of one batch is refused before anything is
    // allocated or decompressed, naming the cap.
    const ReadLimits limits;
    // Only the announced size exceeds the cap; the payload still holds 96 bytes. Adding 8 keeps
    // the size a whole number of int64 values.
    auto bomb = compressed_stream(codec, values,
                                  static_cast<std::int64_t>(limits.max_decompressed_bytes) + 8);
    auto reader = IpcStreamReader::open(Buffer{nullptr, bomb.data(), bomb.size()});
    ASSERT_TRUE(reader);
    auto batch = reader->next();
    ASSERT_FALSE(batch);
    // The text spells out the default limit, 256 * 1024 * 1024 = 268435456, so changing that
    // default means changing this string.
    EXPECT_EQ(batch.error().message,
              "a record batch decompresses to more than 268435456 bytes (256 MiB), the most one "
              "batch may take");
  }
}

// A schema followed by one message of `kind` whose header table is left out.
std::vector<std::byte> stream_with_headerless(fb::MessageHeader kind) {
  auto schema = std::make_shared<Schema>();
  schema->fields.push_back(field("v", DataType::integer(64, true), false));
  std::vector<std::byte> out;
  VectorSink sink{out};
  auto writer = StreamWriter::open(sink, schema);
  flatbuffers::FlatBufferBuilder b;
  // A zero offset makes flatbuffers leave the header field out while the header type is still
  // stored, so the message claims a kind but carries no table for it.
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, kind, 0, 0));
  std::vector<std::byte> meta(b.GetSize());
  std::memcpy(meta.data(), b.GetBufferPointer(), meta.size());
  while (meta.size() % 8) meta.push_back(std::byte{0});
  const std::uint32_t cont = 0xFFFFFFFFu;
  const auto len = static_cast<std::int32_t>(meta.size());
  out.resize(out.size() + 8);
  std::memcpy(out.data() + out.size() - 8, &cont, 4);
  std::memcpy(out.data() + out.size() - 4, &len, 4);
  out.insert(out.end(), meta.begin(), meta.end());
  return out;
}

TEST(StreamDecoder, RefusesMessagesWithoutTheirHeader) {
  for (auto kind : {fb::MessageHeader::RecordBatch, fb::MessageHeader::DictionaryBatch,
                    fb::MessageHeader::Schema}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto bytes = stream_with_headerless(kind);
    auto reader = IpcStreamReader::open(Buffer{nullptr, bytes.data(), bytes.size()});
    if (!reader) continue;  // a second, headerless schema may be refused at open
    // Reaching the end would count as success with no batch, so this passes only when next returns
    // an error.
    EXPECT_FALSE(reader->next());
  }
}

TEST(CData, ExportedSlicesImportBack) {
  const auto schema = sample_schema();
  const RecordBatch batch = sample_batch(schema, strings({"red", "green"}));
  ArrowSchema c_schema{};
  ASSERT_TRUE(export_schema(*schema, &c_schema));
  auto imported_schema = import_schema(c_schema);
  ASSERT_TRUE(imported_schema) << imported_schema.error().message;
  ASSERT_EQ(imported_schema->fields.size(), schema->fields.size());
  for (std::size_t i = 0; i < schema->fields.size(); ++i) {
    EXPECT_EQ(field_type_display(imported_schema->fields[i]),
              field_type_display(schema->fields[i]));
  }
  // Import left ownership with the test, so the test releases the struct. The imported schema is
  // used after this point and must not depend on it.
  c_schema.release(&c_schema);
  ArrowArray whole{};
  ASSERT_TRUE(export_batch_slice(batch, 0, 3, &whole));
  auto shared = std::make_shared<const Schema>(*imported_schema);
  auto back = import_batch(shared, &whole);
  ASSERT_TRUE(back) << back.error().message;
  // Import took over the array: a null release callback marks the struct as moved from, so the
  // test must not release it.
  EXPECT_EQ(whole.release, nullptr);
  EXPECT_EQ(back->length, 3);
  EXPECT_EQ(back->columns[2]->null_count, 1);
  // The imported batch is written like a decoded one.
  auto bytes = encode_stream(shared, std::span(&*back, 1));
  ASSERT_TRUE(bytes) << bytes.error().message;
  ArrowArray slice{};
  // Offset 1 and length 2 select the last two rows. The slice shows up as an offset on the child
  // arrays.
  ASSERT_TRUE(export_batch_slice(batch, 1, 2, &slice));
  EXPECT_EQ(slice.length, 2);
  EXPECT_EQ(slice.children[0]->offset, 1);
  // Nothing imported this slice, so the exporter's resources are released here before the struct
  // is used again.
  slice.release(&slice);
  // Rows 2 to 4 would be needed, but the batch has only three, so the range is refused.
  EXPECT_FALSE(export_batch_slice(batch, 2, 2, &slice));
}

}  // namespace
