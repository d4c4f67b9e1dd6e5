#include "platform/arrow/parquet_footer.hpp"

#include <gtest/gtest.h>

#include "platform/arrow/ipc_reader.hpp"
#include "test_support/temp_dir.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace platform::arrow;

// Writes the Thrift compact protocol, enough for FileMetaData.
class Compact {
 public:
  void field(int type, std::int16_t id) {
    const int delta = id - last_.back();
    if (delta > 0 && delta <= 15) {
      out.push_back(static_cast<std::uint8_t>((delta << 4) | type));
    } else {
      out.push_back(static_cast<std::uint8_t>(type));
      varint(zigzag(id));
    }
    last_.back() = id;
  }
  void i32(std::int16_t id, std::int32_t v) {
    field(5, id);
    varint(zigzag(v));
  }
  void i64(std::int16_t id, std::int64_t v) {
    field(6, id);
    varint(zigzag(v));
  }
  void str(std::int16_t id, const std::string& s) {
    field(8, id);
    raw_str(s);
  }
  void boolean(std::int16_t id, bool v) { field(v ? 1 : 2, id); }
  void begin_struct(std::int16_t id) {
    field(12, id);
    last_.push_back(0);
  }
  void begin_list_element() { last_.push_back(0); }
  void end_struct() {
    out.push_back(0);
    last_.pop_back();
  }
  void list(std::int16_t id, int elem_type, std::uint32_t n) {
    field(9, id);
    if (n < 15) {
      out.push_back(static_cast<std::uint8_t>((n << 4) | elem_type));
    } else {
      out.push_back(static_cast<std::uint8_t>(0xF0 | elem_type));
      varint(n);
    }
  }
  void raw_str(const std::string& s) {
    varint(s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  std::vector<std::uint8_t> out;

 private:
  static std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  std::vector<std::int16_t> last_{0};
};

std::vector<std::uint8_t> sample_metadata() {
  Compact c;
  c.i32(1, 2);
  c.list(2, 12, 6);
  c.begin_list_element();  // root
  c.str(4, "schema");
  c.i32(5, 5);
  c.end_struct();
  c.begin_list_element();
  c.i32(1, 2);  // INT64
  c.i32(3, 0);  // REQUIRED
  c.str(4, "id");
  c.end_struct();
  c.begin_list_element();
  c.i32(1, 6);  // BYTE_ARRAY
  c.i32(3, 1);
  c.str(4, "s");
  c.i32(6, 0);  // UTF8
  c.end_struct();
  c.begin_list_element();
  c.i32(1, 1);  // INT32
  c.i32(3, 1);
  c.str(4, "d");
  c.begin_struct(10);
  c.begin_struct(5);
  c.i32(1, 2);
  c.i32(2, 9);
  c.end_struct();
  c.end_struct();
  c.end_struct();
  c.begin_list_element();
  c.i32(1, 2);  // INT64
  c.i32(3, 1);
  c.str(4, "ts");
  c.begin_struct(10);
  c.begin_struct(8);
  c.boolean(1, true);
  c.begin_struct(2);
  c.begin_struct(2);  // MICROS
  c.end_struct();
  c.end_struct();
  c.end_struct();
  c.end_struct();
  c.end_struct();
  c.begin_list_element();
  c.i32(1, 1);  // INT32
  c.i32(3, 1);
  c.str(4, "u8");
  c.i32(6, 11);  // UINT_8
  c.end_struct();
  c.i64(3, 42);
  c.list(4, 12, 0);
  c.list(5, 12, 1);
  c.begin_list_element();
  c.str(1, "ARROW:schema");
  c.str(2, "abc");
  c.end_struct();
  c.str(6, "test writer");
  c.out.push_back(0);
  return c.out;
}

std::vector<std::byte> file_with(const std::vector<std::uint8_t>& meta, const char* tail = "PAR1") {
  std::vector<std::byte> f;
  for (char ch : std::string("PAR1")) f.push_back(std::byte(ch));
  for (auto b : meta) f.push_back(std::byte(b));
  const auto n = static_cast<std::uint32_t>(meta.size());
  f.resize(f.size() + 4);
  std::memcpy(f.data() + f.size() - 4, &n, 4);
  for (int i = 0; i < 4; ++i) f.push_back(std::byte(tail[i]));
  return f;
}

TEST(ParquetFooter, ReadsSchemaRowCountAndKeyValues) {
  auto footer = read_parquet_footer(file_with(sample_metadata()));
  ASSERT_TRUE(footer) << footer.error().message;
  EXPECT_EQ(footer->num_rows, 42);
  ASSERT_EQ(footer->key_value.size(), 1u);
  EXPECT_EQ(footer->key_value[0].first, "ARROW:schema");
  const auto& f = footer->arrow_schema.fields;
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(type_display(f[0].type), "int64");
  EXPECT_FALSE(f[0].nullable);
  EXPECT_EQ(type_display(f[1].type), "utf8");
  EXPECT_TRUE(f[1].nullable);
  EXPECT_EQ(type_display(f[2].type), "decimal128(9, 2)");
  EXPECT_EQ(type_display(f[3].type), "timestamp[us, tz=UTC]");
  EXPECT_EQ(type_display(f[4].type), "uint8");
}

TEST(ParquetFooter, RefusesEncryptedTruncatedAndCorruptFooters) {
  auto meta = sample_metadata();
  auto encrypted = read_parquet_footer(file_with(meta, "PARE"));
  ASSERT_FALSE(encrypted);
  EXPECT_NE(encrypted.error().message.find("encrypted"), std::string::npos);
  EXPECT_FALSE(read_parquet_footer(file_with(meta, "PAR2")));
  for (std::size_t cut = 0; cut < meta.size(); ++cut) {
    std::vector<std::uint8_t> part(meta.begin(), meta.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(read_parquet_footer(file_with(part))) << cut;
  }
  auto f = file_with(meta);
  const std::uint32_t huge = 1u << 30;
  std::memcpy(f.data() + f.size() - 8, &huge, 4);
  EXPECT_FALSE(read_parquet_footer(f));
}

TEST(ParquetFooter, CapsNesting) {
  // A struct nested ten thousand deep inside an unknown field.
  std::vector<std::uint8_t> meta;
  for (int i = 0; i < 10000; ++i) meta.push_back(0x1C);  // field +1, struct
  auto result = read_parquet_footer(file_with(meta));
  ASSERT_FALSE(result);
}

}  // namespace

namespace {

std::string fixture(const char* name) {
  const char* dir = std::getenv("ARROW_FIXTURES");
  return std::string(dir ? dir : "fixtures") + "/" + name;
}

// The codecs of the column chunks, each once with the first column using
// it, from files an independent writer made.
TEST(ParquetFooter, CodecsOfTheColumnChunks) {
  const struct {
    const char* file;
    std::int32_t codec;
    const char* name;
  } cases[] = {{"types_snappy.parquet", 1, "SNAPPY"},
               {"types_zstd_v2.parquet", 6, "ZSTD"},
               {"rows_gzip.parquet", 2, "GZIP"},
               {"nested_lz4.parquet", 5, "LZ4"}};
  for (const auto& c : cases) {
    auto footer = read_parquet_footer_file(fixture(c.file));
    ASSERT_TRUE(footer) << c.file << ": " << footer.error().message;
    ASSERT_EQ(footer->codecs.size(), 1u) << c.file;
    EXPECT_EQ(footer->codecs[0].codec, c.codec) << c.file;
    EXPECT_EQ(footer->codecs[0].column, "id") << c.file;
    EXPECT_EQ(parquet_codec_name(c.codec), c.name);
  }
  EXPECT_EQ(parquet_codec_name(99), "99");
}

// A file that cannot be opened is told from one that is not Parquet by the
// kind, whatever the path's words ("cannot open" in a folder's name).
TEST(ReadParquetFooterFile, KindTellsAMissingFileFromABadOne) {
  test_support::TempDir dir;
  const std::string missing = (dir.path() / "cannot open" / "absent.parquet").string();
  const std::string short_file = dir.write("cannot open.parquet", "PAR1").string();
  const struct {
    const char* name;
    std::string path;
    ArrowErrorKind kind;
  } cases[] = {
      {"missing", missing, ArrowErrorKind::CannotOpen},
      {"too short", short_file, ArrowErrorKind::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto footer = read_parquet_footer_file(c.path);
    ASSERT_FALSE(footer);
    EXPECT_EQ(footer.error().kind, c.kind) << footer.error().message;
    auto mapped = map_file(c.path);
    if (c.kind == ArrowErrorKind::CannotOpen) {
      ASSERT_FALSE(mapped);
      EXPECT_EQ(mapped.error().kind, ArrowErrorKind::CannotOpen);
    }
  }
}

}  // namespace
