#include "platform/arrow/ipc_reader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "arrow_builders.hpp"

namespace {

using namespace platform::arrow;

std::string fixture(const char* name) {
  const char* dir = std::getenv("ARROW_FIXTURES");
  return std::string(dir ? dir : "fixtures") + "/" + name;
}

Buffer mapped(const char* name) {
  auto b = map_file(fixture(name));
  EXPECT_TRUE(b) << (b ? "" : b.error().message);
  return b ? *b : Buffer{};
}

std::vector<RecordBatch> read_file_form(const char* name) {
  auto reader = IpcFileReader::open(mapped(name));
  EXPECT_TRUE(reader) << reader.error().message;
  std::vector<RecordBatch> out;
  for (std::size_t i = 0; reader && i < reader->batch_count(); ++i) {
    auto b = reader->read_batch(i);
    EXPECT_TRUE(b) << b.error().message;
    if (b) out.push_back(*b);
  }
  return out;
}

std::vector<RecordBatch> read_stream_form(const char* name) {
  auto reader = IpcStreamReader::open(mapped(name));
  EXPECT_TRUE(reader) << reader.error().message;
  std::vector<RecordBatch> out;
  while (reader) {
    auto b = reader->next();
    EXPECT_TRUE(b) << b.error().message;
    if (!b || !*b) break;
    out.push_back(**b);
  }
  return out;
}

class Collect final : public StreamListener {
 public:
  ArrowResult<void> on_schema(const std::shared_ptr<const Schema>& s) override {
    schema = s;
    return {};
  }
  ArrowResult<void> on_batch(RecordBatch b) override {
    batches.push_back(std::move(b));
    return {};
  }
  std::shared_ptr<const Schema> schema;
  std::vector<RecordBatch> batches;
};

std::string str_at(const ArrayData& a, std::int64_t i) {
  std::int32_t lo, hi;
  std::memcpy(&lo, a.buffers[1].data + 4 * i, 4);
  std::memcpy(&hi, a.buffers[1].data + 4 * (i + 1), 4);
  return std::string(reinterpret_cast<const char*>(a.buffers[2].data) + lo,
                     static_cast<std::size_t>(hi - lo));
}

template <class T>
T value_at(const ArrayData& a, std::int64_t i) {
  T v;
  std::memcpy(&v, a.buffers[1].data + sizeof(T) * i, sizeof(T));
  return v;
}

bool is_null(const ArrayData& a, std::int64_t i) {
  return a.null_count > 0 &&
         !((std::to_integer<unsigned>(a.buffers[0].data[i / 8]) >> (i % 8)) & 1u);
}

void expect_same(const ArrayData& x, const ArrayData& y) {
  ASSERT_EQ(x.length, y.length);
  ASSERT_EQ(x.null_count, y.null_count);
  ASSERT_EQ(x.buffers.size(), y.buffers.size());
  for (std::size_t i = 0; i < x.buffers.size(); ++i) {
    ASSERT_EQ(x.buffers[i].present() && x.buffers[i].size > 0,
              y.buffers[i].present() && y.buffers[i].size > 0);
    if (x.buffers[i].size > 0 && y.buffers[i].size > 0) {
      // Bytes past the values may differ (padding); compare the common part.
      const auto n = std::min(x.buffers[i].size, y.buffers[i].size);
      EXPECT_EQ(0, std::memcmp(x.buffers[i].data, y.buffers[i].data, n)) << "buffer " << i;
    }
  }
  ASSERT_EQ(x.children.size(), y.children.size());
  for (std::size_t i = 0; i < x.children.size(); ++i) expect_same(*x.children[i], *y.children[i]);
  ASSERT_EQ(x.dictionary != nullptr, y.dictionary != nullptr);
  if (x.dictionary) expect_same(*x.dictionary, *y.dictionary);
}

TEST(IpcFixtures, FileAndStreamFormsGiveTheSameTypesAndValues) {
  auto file = read_file_form("types.arrow");
  auto stream = read_stream_form("types.arrows");
  ASSERT_EQ(file.size(), 2u);
  ASSERT_EQ(stream.size(), 2u);
  const Schema& schema = *file[0].schema;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"b", "bool"},           {"i8", "int8"},
      {"i16", "int16"},        {"i32", "int32"},
      {"i64", "int64"},        {"u8", "uint8"},
      {"u16", "uint16"},       {"u32", "uint32"},
      {"u64", "uint64"},       {"f32", "float32"},
      {"f64", "float64"},      {"s", "utf8"},
      {"bin", "binary"},       {"d32", "date32"},
      {"ts", "timestamp[us]"}, {"tstz", "timestamp[ms, tz=UTC]"},
      {"t64", "time64[us]"},   {"dict", "dictionary<values=utf8, indices=int32>"},
      {"lst", "list"},         {"st", "struct"},
  };
  ASSERT_EQ(schema.fields.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(schema.fields[i].name, expected[i].first);
    EXPECT_EQ(field_type_display(schema.fields[i]), expected[i].second);
  }
  for (std::size_t b = 0; b < 2; ++b) {
    ASSERT_EQ(file[b].length, stream[b].length);
    for (std::size_t c = 0; c < schema.fields.size(); ++c) {
      SCOPED_TRACE(schema.fields[c].name);
      expect_same(*file[b].columns[c], *stream[b].columns[c]);
    }
  }
  EXPECT_EQ(file[0].length + file[1].length, 5);
  const auto& i64 = *file[1].columns[4];
  EXPECT_EQ(value_at<std::int64_t>(i64, 1), INT64_MAX);
  const auto& s = *file[0].columns[11];
  EXPECT_EQ(str_at(s, 1), "héllo");
  EXPECT_TRUE(is_null(s, 2));
  const auto& dict = *file[1].columns[17];
  ASSERT_TRUE(dict.dictionary);
  EXPECT_EQ(str_at(*dict.dictionary, value_at<std::int32_t>(dict, 1)), "blue");
}

TEST(IpcFixtures, SchemaWithoutBatches) {
  EXPECT_TRUE(read_file_form("empty.arrow").empty());
  EXPECT_TRUE(read_stream_form("empty.arrows").empty());
  auto reader = IpcFileReader::open(mapped("empty.arrow"));
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->schema()->fields.size(), 1u);
  EXPECT_FALSE(reader->schema()->fields[0].nullable);
}

TEST(StreamDecoder, AnyChunkingGivesTheSameBatches) {
  const Buffer all = mapped("types.arrows");
  const auto expected = read_stream_form("types.arrows");
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, all.size}) {
    SCOPED_TRACE(chunk);
    StreamDecoder decoder;
    Collect sink;
    for (std::size_t at = 0; at < all.size; at += chunk) {
      auto ok = decoder.feed(all.bytes().subspan(at, std::min(chunk, all.size - at)), sink);
      ASSERT_TRUE(ok) << ok.error().message;
    }
    ASSERT_TRUE(decoder.finish());
    EXPECT_TRUE(decoder.ended());
    ASSERT_EQ(sink.batches.size(), expected.size());
    for (std::size_t b = 0; b < expected.size(); ++b) {
      for (std::size_t c = 0; c < expected[b].columns.size(); ++c) {
        expect_same(*sink.batches[b].columns[c], *expected[b].columns[c]);
      }
    }
  }
}

TEST(StreamDecoder, EveryTruncationIsAnErrorOrACleanShorterStream) {
  const Buffer all = mapped("types.arrows");
  for (std::size_t cut = 0; cut < all.size; ++cut) {
    StreamDecoder decoder;
    Collect sink;
    auto fed = decoder.feed(all.bytes().first(cut), sink);
    if (fed) {
      // A cut at a message boundary is a shorter, well-formed stream.
      if (auto done = decoder.finish()) {
        EXPECT_LE(sink.batches.size(), 2u);
      }
    }
    auto reader = IpcStreamReader::open(Buffer{all.owner, all.data, cut});
    if (reader) {
      while (true) {
        auto b = reader->next();
        if (!b || !*b) break;
      }
    }
  }
}

TEST(IpcFileReader, EveryTruncationIsRefused) {
  const Buffer all = mapped("types.arrow");
  for (std::size_t cut = 0; cut < all.size; ++cut) {
    auto reader = IpcFileReader::open(Buffer{all.owner, all.data, cut});
    EXPECT_FALSE(reader) << cut;
  }
}

TEST(IpcFileReader, EveryFlippedByteIsAnErrorOrDecodes) {
  const Buffer all = mapped("types.arrow");
  std::vector<std::byte> copy(all.data, all.data + all.size);
  for (std::size_t i = 0; i < copy.size(); i += 3) {
    const std::byte saved = copy[i];
    copy[i] = saved ^ std::byte{0x5A};
    auto reader = IpcFileReader::open(Buffer{nullptr, copy.data(), copy.size()});
    if (reader) {
      for (std::size_t b = 0; b < reader->batch_count(); ++b) (void)reader->read_batch(b);
    }
    copy[i] = saved;
  }
}

struct BadStream {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* message_part;
};

TEST(StreamDecoder, RefusesMalformedStreams) {
  const std::vector<BadStream> cases = {
      {"end of stream without schema", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, "no schema"},
      {"legacy end without schema", {0, 0, 0, 0}, "no schema"},
      {"negative metadata length", {0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF}, "metadata"},
      {"metadata past the cap", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x7F}, "cap"},
      {"garbage metadata",
       {0xFF, 0xFF, 0xFF, 0xFF, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
       "not a valid message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDecoder decoder;
    Collect sink;
    auto fed = decoder.feed(std::as_bytes(std::span(c.bytes)), sink);
    auto result = fed ? decoder.finish() : fed;
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find(c.message_part), std::string::npos)
        << result.error().message;
  }
}

TEST(IpcFileReader, RefusesWrongMagicAndLyingFooterLength) {
  auto all = mapped("types.arrow");
  std::vector<std::byte> copy(all.data, all.data + all.size);
  copy[0] = std::byte{'X'};
  auto bad_magic = IpcFileReader::open(Buffer{nullptr, copy.data(), copy.size()});
  ASSERT_FALSE(bad_magic);
  EXPECT_NE(bad_magic.error().message.find("magic"), std::string::npos);
  copy[0] = std::byte{'A'};
  const std::int32_t huge = 1 << 30;
  std::memcpy(copy.data() + copy.size() - 10, &huge, 4);
  auto bad_length = IpcFileReader::open(Buffer{nullptr, copy.data(), copy.size()});
  ASSERT_FALSE(bad_length);
  EXPECT_NE(bad_length.error().message.find("footer length"), std::string::npos);
}

}  // namespace
