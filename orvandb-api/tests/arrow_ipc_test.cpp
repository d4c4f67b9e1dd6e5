// Decoding gRPC result bytes into Arrow batches: blocks decoded whole, parts
// pulled one by one, streams cut anywhere, repeated or restarted, and the
// cell readers of the rows built from them.

#include "orvandb/arrow_ipc.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "arrow_batches.hpp"
#include "orvandb/result_set.hpp"

namespace orvandb {
namespace {

namespace pa = platform::arrow;
using core::grpc::SharedBytes;
using testing::batch_of;

// Serialises the batches as one IPC stream under the schema of the first, so the list must hold at
// least one batch: `at(0)` throws on an empty one. With `end` false the closing marker is left
// out, and the bytes stop right behind the last batch.
std::vector<std::byte> stream_of(std::vector<pa::RecordBatch> batches, bool end = true) {
  std::vector<std::byte> out;
  pa::VectorSink sink(out);
  // Opening the writer is enough to put the schema into the sink; the tests that need a schema
  // with no batch behind it open a writer and do nothing more.
  auto w = pa::StreamWriter::open(sink, batches.at(0).schema);
  EXPECT_TRUE(w);
  for (const auto& b : batches) EXPECT_TRUE(w->write_batch(b));
  if (end) {
    EXPECT_TRUE(w->finish());
  }
  return out;
}

SharedBytes shared(std::span<const std::byte> bytes) {
  return SharedBytes::copy_of(bytes);
}

std::vector<std::byte> join(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The eight-byte form of the end marker: four 0xFF bytes, then a length of zero. The older form,
// used further down, is the four zero bytes alone.
const std::vector<std::byte> kEnd = {std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF},
                                     std::byte{0xFF}, std::byte{0},    std::byte{0},
                                     std::byte{0},    std::byte{0}};

// The first value of each batch, in order, and the rows in all.
std::vector<std::int64_t> firsts(arrow_ipc::ArrowBatchStream& stream,
                                 std::int64_t* rows = nullptr) {
  // Pulls until the stream reports its end or an error. An error is recorded as a test failure and
  // also ends the loop, so a broken stream cannot make it spin.
  std::vector<std::int64_t> out;
  std::int64_t total = 0;
  while (true) {
    auto b = arrow_ipc::decode_parts(stream);
    EXPECT_TRUE(b) << (b ? "" : b.error().display());
    if (!b || !*b) break;
    total += (**b)->length;
    std::int64_t first = 0;
    // Buffer 0 of a column is its validity bitmap and buffer 1 its values. Eight bytes are copied
    // without looking at the length, so this helper is for batches with at least one row and a
    // 64-bit first column. `memcpy` works whatever the alignment of the buffer.
    std::memcpy(&first, (**b)->columns.at(0)->buffers.at(1).data, 8);
    out.push_back(first);
  }
  if (rows) *rows = total;
  return out;
}

// Plays back a fixed list of parts, one for each call. The order of the list is the order of
// arrival, and a part may be empty.
class ScriptedChunks final : public arrow_ipc::ChunkSource {
 public:
  explicit ScriptedChunks(std::vector<std::vector<std::byte>> chunks) {
    for (auto& c : chunks) chunks_.push_back(shared(c));
  }
  Result<std::optional<SharedBytes>> next() override {
    // An empty optional means the source is at its end, and later calls give the same answer. An
    // empty part is something else: an optional that holds zero bytes, after which more parts can
    // follow.
    if (chunks_.empty()) return std::optional<SharedBytes>{};
    auto c = std::move(chunks_.front());
    chunks_.pop_front();
    return std::optional<SharedBytes>{std::move(c)};
  }

 private:
  std::deque<SharedBytes> chunks_;
};

// Opens a stream over scripted parts. The source is handed over to the stream, so a test sees the
// parts only through what gets decoded.
arrow_ipc::ArrowBatchStream streaming(std::vector<std::vector<std::byte>> chunks) {
  auto s = arrow_ipc::decode_result_stream(std::make_unique<ScriptedChunks>(std::move(chunks)));
  EXPECT_TRUE(s) << (s ? "" : s.error().display());
  return std::move(*s);
}

// Splits the bytes into runs of `piece`, the last one shorter if need be: 10 bytes with a piece of
// 3 give 3, 3, 3 and 1. `piece` must not be zero, or the loop would never advance. No bytes give
// no parts.
std::vector<std::vector<std::byte>> cut(const std::vector<std::byte>& bytes, std::size_t piece) {
  std::vector<std::vector<std::byte>> out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    out.emplace_back(
        bytes.begin() + static_cast<std::ptrdiff_t>(at),
        bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + piece)));
  }
  return out;
}

// An empty block is a valid result, not an error. The end is asked for twice because a drained
// stream has to keep answering with an empty optional.
TEST(ArrowIpcDecodePart, EmptyBlockHasNoBatchesAndTheEmptySchema) {
  auto s = arrow_ipc::decode_part(SharedBytes{});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->form(), arrow_ipc::ArrowBatchStream::Form::Buffered);
  EXPECT_TRUE(s->schema()->fields.empty());
  auto b = arrow_ipc::decode_parts(*s);
  ASSERT_TRUE(b);
  EXPECT_FALSE(*b);
  EXPECT_FALSE(*arrow_ipc::decode_parts(*s));
}

TEST(ArrowIpcDecodePart, BlockOfOnlyAnEndMarker) {
  auto s = arrow_ipc::decode_part(shared(kEnd));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_TRUE(s->schema()->fields.empty());
  EXPECT_TRUE(firsts(*s).empty());
}

TEST(ArrowIpcDecodePart, TwoStreamsGiveEveryBatchAndTheSecondSchema) {
  auto first = batch_of(0, 3);
  auto second = batch_of(10, 2);
  // The schema is reached through a shared pointer, so it is copied before the rename; other
  // holders of the old schema keep the old field name.
  auto schema2 = std::make_shared<pa::Schema>(*second.schema);
  schema2->fields[1].name = "other";
  second.schema = schema2;
  // Two complete streams lie back to back in one block. The first brings batches starting at 0 and
  // 3, the second one starting at 10, hence 0, 3, 10 below.
  auto block = join({stream_of({first, batch_of(3, 1)}), stream_of({second})});
  auto s = arrow_ipc::decode_part(shared(block));
  ASSERT_TRUE(s) << s.error().display();
  // A block decoded whole reports the schema of its last stream. The streaming form keeps the
  // first one instead, as EveryPartACompleteStreamKeepsTheFirstSchema checks.
  EXPECT_EQ(s->schema()->fields.at(1).name, "other");
  EXPECT_EQ(firsts(*s), (std::vector<std::int64_t>{0, 3, 10}));
}

TEST(ArrowIpcDecodePart, MissingEndMarkerAndCutMessage) {
  // Written without the end marker, so the last bytes of `whole` belong to the second batch. With
  // a marker, taking five bytes off the end would only damage the marker and both batches would
  // survive.
  auto whole = stream_of({batch_of(0, 2), batch_of(2, 2)}, false);
  auto s = arrow_ipc::decode_part(shared(whole));
  ASSERT_TRUE(s);
  EXPECT_EQ(firsts(*s), (std::vector<std::int64_t>{0, 2}));
  // Cut inside the second batch: the first one, no error.
  whole.resize(whole.size() - 5);
  auto cut_short = arrow_ipc::decode_part(shared(whole));
  ASSERT_TRUE(cut_short) << cut_short.error().display();
  EXPECT_EQ(firsts(*cut_short), (std::vector<std::int64_t>{0}));
}

TEST(ArrowIpcDecodePart, MalformedMessageIsAConversionError) {
  // A length prefix and that many bytes that are no message.
  std::vector<std::byte> bad = {std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF},
                                std::byte{8},    std::byte{0},    std::byte{0},    std::byte{0}};
  // These eight bytes match the announced length of 8, so the message counts as complete and gets
  // parsed, and the parse is what fails. With fewer bytes it would pass as merely cut short.
  for (int i = 0; i < 8; ++i) bad.push_back(std::byte{0x5A});
  auto s = arrow_ipc::decode_part(shared(bad));
  ASSERT_FALSE(s);
  const auto* e = s.error().get_if<Error::Conversion>();
  ASSERT_NE(e, nullptr) << s.error().display();
  EXPECT_TRUE(e->text.starts_with("Failed to parse Arrow IPC data: ")) << e->text;
  // A prefix announcing more than ever arrives: nothing, no error.
  std::vector<std::byte> promise(bad.begin(), bad.begin() + 8);
  // Only the prefix is kept and its low length byte becomes 0x40, so 64 bytes are announced and
  // none follow. An incomplete message at the end of a block is dropped without an error, just
  // like the cut batch in the test above.
  promise[4] = std::byte{0x40};
  auto p = arrow_ipc::decode_part(shared(promise));
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_TRUE(firsts(*p).empty());
}

TEST(ArrowIpcDecodePart, EndMarkerTakenInByTheDecoderStartsANewStream) {
  // A schema, then an end marker the decoder has to take in itself (the
  // older four-byte form), then a new stream: read from behind the marker,
  // not fed again from the schema (which would meet the marker forever).
  auto one = stream_of({batch_of(0, 1)}, false);
  std::vector<std::byte> schema_only;
  {
    pa::VectorSink sink(schema_only);
    // The writer is a temporary that is never finished, which leaves just the schema message in
    // `schema_only`.
    ASSERT_TRUE(pa::StreamWriter::open(sink, batch_of(0, 1).schema));
  }
  // The block is a schema, four zero bytes, and then a stream with its own schema and one batch.
  // The single batch starting at 0 must come out exactly once.
  auto block = join({schema_only, {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}}, one});
  auto s = arrow_ipc::decode_part(shared(block));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(firsts(*s), (std::vector<std::int64_t>{0}));
}

TEST(ArrowIpcStreaming, PartsThatCutOneStreamAnywhere) {
  const auto whole = stream_of({batch_of(0, 5), batch_of(5, 5), batch_of(10, 1)});
  // With a piece of 1 each length prefix, header and body is spread over many parts, so the
  // decoder has to carry its leftovers from one part to the next. The larger sizes move the cuts
  // to other places in the messages.
  for (std::size_t piece : {1u, 3u, 7u, 64u, 1000u}) {
    auto s = streaming(cut(whole, piece));
    EXPECT_EQ(s.form(), arrow_ipc::ArrowBatchStream::Form::Streaming);
    // Checked before any batch is pulled: opening the stream already reads as many parts as the
    // schema needs, even at one byte per part.
    ASSERT_EQ(s.schema()->fields.size(), 2u) << piece;
    EXPECT_EQ(firsts(s), (std::vector<std::int64_t>{0, 5, 10})) << piece;
  }
}

TEST(ArrowIpcStreaming, EveryPartACompleteStreamKeepsTheFirstSchema) {
  auto second = batch_of(7, 1);
  auto renamed = std::make_shared<pa::Schema>(*second.schema);
  renamed->fields[1].name = "later";
  second.schema = renamed;
  // Each part is a complete stream with its own end marker, so the decoder starts afresh twice.
  // The middle part renames a field, yet the schema reported to the caller stays that of the first
  // part.
  auto s =
      streaming({stream_of({batch_of(0, 2)}), stream_of({second}), stream_of({batch_of(9, 1)})});
  EXPECT_EQ(s.schema()->fields.at(1).name, "Name");
  EXPECT_EQ(firsts(s), (std::vector<std::int64_t>{0, 7, 9}));
}

TEST(ArrowIpcStreaming, EndMarkerCutBetweenPartsStartsTheNextStream) {
  auto a = stream_of({batch_of(0, 2)});
  auto b = stream_of({batch_of(2, 2)});
  // The marker of the first stream split 4 + 4 across two parts.
  std::vector<std::byte> head(a.begin(), a.end() - 4);
  // The second part begins with the last four bytes of the first stream's marker and goes straight
  // on into the next stream. The decoder has to complete the marker from both parts before it can
  // look for a new schema.
  std::vector<std::byte> tail(a.end() - 4, a.end());
  tail.insert(tail.end(), b.begin(), b.end());
  auto s = streaming({head, tail});
  std::int64_t rows = 0;
  EXPECT_EQ(firsts(s, &rows), (std::vector<std::int64_t>{0, 2}));
  // Two batches of two rows each; the total shows that nothing around the cut marker was lost or
  // read twice.
  EXPECT_EQ(rows, 4);
}

TEST(ArrowIpcStreaming, SchemaCutBetweenPartsAndSchemaAsAPartOfItsOwn) {
  const auto whole = stream_of({batch_of(0, 3)});
  // Ten bytes are the eight-byte prefix and two bytes of the schema message, so the length is
  // known while most of the message is still to come.
  auto s = streaming({{whole.begin(), whole.begin() + 10}, {whole.begin() + 10, whole.end()}});
  EXPECT_EQ(s.schema()->fields.size(), 2u);
  EXPECT_EQ(firsts(s), (std::vector<std::int64_t>{0}));

  std::vector<std::byte> schema_only;
  {
    pa::VectorSink sink(schema_only);
    ASSERT_TRUE(pa::StreamWriter::open(sink, batch_of(0, 1).schema));
  }
  // The last part opens with a schema again although no end marker came before it, and an empty
  // part lies between them. Neither may end the stream or lose the batch starting at 4.
  auto alone = streaming({schema_only, {}, stream_of({batch_of(4, 1)})});
  EXPECT_EQ(firsts(alone), (std::vector<std::int64_t>{4}));
}

TEST(ArrowIpcStreaming, NoPartsAtAllAndEmptyParts) {
  auto none = streaming({});
  EXPECT_TRUE(none.schema()->fields.empty());
  EXPECT_TRUE(firsts(none).empty());
  // Empty parts are skipped until the source reports its end; the result then looks like that of a
  // source with no parts at all.
  auto empties = streaming({{}, {}});
  EXPECT_TRUE(firsts(empties).empty());
}

TEST(ArrowIpcStreaming, SourceErrorsReachTheCaller) {
  // The first call delivers a schema and one batch without an end marker, and the next call fails.
  // Opening therefore succeeds, the first pull gives the batch, and only the second pull has to go
  // back to the source and meets the error.
  class Failing final : public arrow_ipc::ChunkSource {
   public:
    Result<std::optional<SharedBytes>> next() override {
      if (calls_++ == 0) return std::optional<SharedBytes>{SharedBytes::copy_of(first_)};
      return std::unexpected(Error::internal("call failed"));
    }
    std::vector<std::byte> first_ = stream_of({batch_of(0, 1)}, false);
    int calls_ = 0;
  };
  auto s = arrow_ipc::decode_result_stream(std::make_unique<Failing>());
  ASSERT_TRUE(s);
  auto b = arrow_ipc::decode_parts(*s);
  ASSERT_TRUE(b && *b);
  auto failed = arrow_ipc::decode_parts(*s);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("call failed"), std::string::npos);
}

TEST(ArrowIpcBytesCollect, OnePartIsItselfAndMoreAreJoinedInOrder) {
  core::grpc::ResultBatch one;
  one.parts.push_back({SharedBytes::copy_of(std::string_view("abc")), 0});
  // A second handle on the part's storage, taken before the move, so that the result can be
  // compared with it: a single part must come back without its bytes being copied.
  const SharedBytes kept = one.parts.front().data;
  auto block = arrow_ipc::bytes_collect(std::move(one));
  EXPECT_TRUE(block.shares_storage_with(kept));
  EXPECT_EQ(block.view(), "abc");

  core::grpc::ResultBatch three;
  // The empty part in the middle must add nothing and must not end the joining: "ab", "" and "cde"
  // give "abcde".
  for (std::string_view p : {"ab", "", "cde"}) three.parts.push_back({SharedBytes::copy_of(p), 0});
  EXPECT_EQ(arrow_ipc::bytes_collect(std::move(three)).view(), "abcde");
  EXPECT_TRUE(arrow_ipc::bytes_collect(core::grpc::ResultBatch{}).empty());
}

// ---- rows and cells of Arrow results ----

pa::Field field(std::string name, pa::DataType type) {
  pa::Field f;
  f.name = std::move(name);
  f.type = std::move(type);
  return f;
}

TEST(ArrowResultSet, ColumnTypesFromTheArrowSchema) {
  pa::Schema schema;
  // The order matters: entry i here is checked against entry i of `kinds` below, so a field added
  // to one list needs its partner in the other.
  schema.fields = {field("s", pa::DataType::of(pa::TypeId::Utf8)),
                   field("t", pa::DataType::timestamp(pa::TimeUnit::Micro, "UTC")),
                   field("d", pa::DataType::decimal(10, -2)),
                   field("b", pa::DataType::of(pa::TypeId::Boolean)),
                   field("u8", pa::DataType::integer(8, false)),
                   field("u32", pa::DataType::integer(32, false)),
                   field("u64", pa::DataType::integer(64, false)),
                   field("h", pa::DataType::floating(pa::FloatPrecision::Half)),
                   field("dt", pa::DataType::date(pa::DateUnit::Milli)),
                   field("ts", pa::DataType::timestamp(pa::TimeUnit::Nano)),
                   field("bin", pa::DataType::of(pa::TypeId::LargeBinary)),
                   field("d256", pa::DataType::decimal(40, 3, 256)),
                   field("d64", pa::DataType::decimal(10, 3, 64)),
                   field("dur", pa::DataType::duration(pa::TimeUnit::Micro))};
  const auto columns = result::schema_from_arrow(schema);
  using K = core::types::SqlType::Kind;
  // The less obvious pairs: an unsigned 8-bit integer becomes SmallInt, a half float becomes Real,
  // and a 256-bit decimal is still Numeric, while the 64-bit decimal and the duration are given as
  // Text.
  const std::vector<K> kinds = {K::Text,  K::TimestampTz, K::Numeric, K::Bool, K::SmallInt,
                                K::Int,   K::BigInt,      K::Real,    K::Date, K::Timestamp,
                                K::Bytea, K::Numeric,     K::Text,    K::Text};
  // Fatal on purpose, since the loop below indexes `columns` by the length of `kinds`.
  ASSERT_EQ(columns.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(columns[i].sql_type.kind(), kinds[i]) << columns[i].name;
    EXPECT_EQ(columns[i].position, i);
    EXPECT_EQ(columns[i].name, schema.fields[i].name);
  }
  EXPECT_EQ(columns[2].sql_type.precision(), 10u);
  // The field was declared with a scale of -2; a negative scale is reported as 0, while the
  // precision of 10 stays as it was.
  EXPECT_EQ(columns[2].sql_type.scale(), 0u);
}

// One-column batch of `type` over the given value bytes and validity.
Row row_of(pa::DataType type, std::vector<pa::Buffer> buffers, std::int64_t length,
           std::size_t row = 0, std::int64_t nulls = 0) {
  auto schema = std::make_shared<pa::Schema>();
  schema->fields = {field("c", std::move(type))};
  auto b = std::make_shared<pa::RecordBatch>();
  b->schema = schema;
  b->length = length;
  auto a = std::make_shared<pa::ArrayData>();
  a->length = length;
  a->null_count = nulls;
  // Buffers come in Arrow's order: validity first, then offsets and data for strings, or just the
  // values for fixed widths. An empty validity buffer together with a null count of 0 stands for a
  // column without NULLs.
  a->buffers = std::move(buffers);
  b->columns = {a};
  auto columns = std::make_shared<const Schema>(result::schema_from_arrow(*schema));
  return Row(Row::Arrow{b, row}, columns);
}

TEST(ArrowResultSet, StringAtReadsUtf8AndLargeUtf8Only) {
  // Three 64-bit offsets, 24 bytes, describe two cells: row 0 covers bytes 0 to 5, "hello", and
  // row 1 covers 5 to 5. Row 1 must read as an empty string, which is not the same as absent.
  std::vector<std::int64_t> large = {0, 5, 5};
  const std::string text = "hello";
  auto r = row_of(
      pa::DataType::of(pa::TypeId::LargeUtf8),
      {pa::Buffer{}, testing::bytes_of(large.data(), 24), testing::bytes_of(text.data(), 5)}, 2);
  EXPECT_EQ(result::string_at(r, 0), "hello");
  EXPECT_EQ(std::get<std::string_view>(r.value(0)), "hello");
  auto empty = row_of(
      pa::DataType::of(pa::TypeId::LargeUtf8),
      {pa::Buffer{}, testing::bytes_of(large.data(), 24), testing::bytes_of(text.data(), 5)}, 2, 1);
  EXPECT_EQ(result::string_at(empty, 0), "");
  std::int64_t v = 42;
  auto ints = row_of(pa::DataType::integer(64, true), {pa::Buffer{}, testing::bytes_of(&v, 8)}, 1);
  EXPECT_EQ(result::string_at(ints, 0), std::nullopt);
  EXPECT_EQ(std::get<std::int64_t>(ints.value(0)), 42);
  // The row has one column, so index 1 is out of range and reads as absent, not as an error.
  EXPECT_EQ(result::string_at(ints, 1), std::nullopt);
  // A NULL cell (validity bit 0 clear).
  const std::uint8_t validity = 0b10;
  std::vector<std::int32_t> offsets = {0, 0, 5};
  auto null = row_of(pa::DataType::of(pa::TypeId::Utf8),
                     {testing::bytes_of(&validity, 1), testing::bytes_of(offsets.data(), 12),
                      testing::bytes_of(text.data(), 5)},
                     2, 0, 1);
  EXPECT_EQ(result::string_at(null, 0), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<core::types::Null>(null.value(0)));
  // Offsets that point past the data: absent, not a read outside it.
  std::vector<std::int32_t> wild = {0, 900};
  auto bad = row_of(
      pa::DataType::of(pa::TypeId::Utf8),
      {pa::Buffer{}, testing::bytes_of(wild.data(), 8), testing::bytes_of(text.data(), 5)}, 1);
  EXPECT_EQ(result::string_at(bad, 0), std::nullopt);
}

TEST(ArrowResultSet, NumericAtOnDecimals) {
  using core::types::Int128;
  // 2^100 + 7 needs both 64-bit halves of the value, so a reader that dropped the upper half would
  // return 7.
  Int128 big = (Int128{1} << 100) + 7;
  auto d128 = row_of(pa::DataType::decimal(38, 4), {pa::Buffer{}, testing::bytes_of(&big, 16)}, 1);
  auto n = result::numeric_at(d128, 0);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->value == big);
  EXPECT_EQ(n->scale, 4);
  // Decimal256: fits in 128 bits, and one that does not.
  Int128 words[2] = {-5, -1};
  auto fits =
      row_of(pa::DataType::decimal(40, 2, 256), {pa::Buffer{}, testing::bytes_of(words, 32)}, 1);
  ASSERT_TRUE(result::numeric_at(fits, 0));
  EXPECT_TRUE(result::numeric_at(fits, 0)->value == Int128{-5});
  // Here the upper word is 1, so the value is 2^128 + 5. It has no 128-bit form, and the reader
  // gives nothing instead of a truncated 5.
  Int128 wide[2] = {5, 1};
  auto too_wide =
      row_of(pa::DataType::decimal(70, 2, 256), {pa::Buffer{}, testing::bytes_of(wide, 32)}, 1);
  EXPECT_FALSE(result::numeric_at(too_wide, 0));
  std::int64_t v = 1;
  auto ints = row_of(pa::DataType::integer(64, true), {pa::Buffer{}, testing::bytes_of(&v, 8)}, 1);
  EXPECT_FALSE(result::numeric_at(ints, 0));
  EXPECT_FALSE(result::numeric_at(d128, 3));
}

TEST(ArrowResultSet, FirstRowOfAResultWhoseFirstBatchIsEmpty) {
  auto block = join({stream_of({batch_of(0, 0), batch_of(1, 4)})});
  auto s = arrow_ipc::decode_part(shared(block));
  ASSERT_TRUE(s);
  auto row = ResultSet(std::move(*s)).first_row();
  // Only the first batch is looked at: it has no rows, so the answer is the no-rows error although
  // the second batch holds four.
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().display(), "conversion error: Query returned no rows");
}

TEST(ArrowResultSet, FirstIntegerAndChunksOfAnArrowResult) {
  auto s = arrow_ipc::decode_part(shared(stream_of({batch_of(41, 3), batch_of(44, 2)})));
  ASSERT_TRUE(s);
  ResultSet results(std::move(*s));
  EXPECT_FALSE(results.schema()->empty());
  auto chunk = results.next_chunk();
  ASSERT_TRUE(chunk && *chunk);
  ASSERT_EQ((*chunk)->size(), 3u);
  // One chunk is one batch. The first batch holds 41, 42 and 43, so index 2 is 43 and its name is
  // "n43".
  EXPECT_EQ(std::get<std::int64_t>((**chunk)[2].value(0)), 43);
  EXPECT_EQ(std::get<std::string_view>((**chunk)[2].value(1)), "n43");
  EXPECT_EQ((**chunk)[0].columns()->at(1).name, "Name");
  // `first_integer` takes over a whole result set, so it gets a freshly decoded stream and not the
  // partly read one above.
  auto again = arrow_ipc::decode_part(shared(stream_of({batch_of(41, 3)})));
  ASSERT_TRUE(again);
  auto first = result::first_integer(ResultSet(std::move(*again)));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 41);
}

}  // namespace
}  // namespace orvandb
