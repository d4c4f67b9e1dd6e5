// The Avro container reader: files written by an independent implementation
// (the Avro C library, null and deflate codecs, every kind of type), files
// of our own writer, and damaged files, which must give an error text.

#include <avro.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "iceberg/avro_encoding.hpp"
#include "iceberg/avro_reader.hpp"
#include "iceberg/avro_writer.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using orvand::iceberg::AvroEncoder;
using orvand::iceberg::AvroHeader;
using orvand::iceberg::AvroSchema;

// One record schema with each primitive and complex type. The last field refers to "t.inner" by
// its full name: the nested record has no namespace of its own, so it takes "t" from the enclosing
// record, and a reader must resolve that name to the definition one field earlier.
constexpr const char* kSchema = R"({"type":"record","name":"entry","namespace":"t","fields":[
 {"name":"flag","type":"boolean"},
 {"name":"i","type":"int"},
 {"name":"l","type":"long"},
 {"name":"f","type":"float"},
 {"name":"d","type":"double"},
 {"name":"s","type":"string"},
 {"name":"b","type":"bytes"},
 {"name":"opt","type":["null","long"]},
 {"name":"list","type":{"type":"array","items":"long"}},
 {"name":"props","type":{"type":"map","values":"string"}},
 {"name":"color","type":{"type":"enum","name":"color","symbols":["red","green"]}},
 {"name":"id","type":{"type":"fixed","name":"id16","size":4}},
 {"name":"inner","type":{"type":"record","name":"inner","fields":[{"name":"x","type":"long"}]}},
 {"name":"again","type":["null","t.inner"]}]})";

// Opened as binary so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string, which the reader then reports as not being a container.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes `n` records with the C library; record k has k in most fields.
std::string write_with_library(const char* codec, int n) {
  // The process id and the codec are part of the name, so test processes running side by side and
  // the two codecs of one test never share a file.
  const fs::path path =
      fs::temp_directory_path() / ("orvand-avro-" + std::to_string(::getpid()) + codec + ".avro");
  avro_schema_t schema;
  EXPECT_EQ(avro_schema_from_json_length(kSchema, std::strlen(kSchema), &schema), 0)
      << avro_strerror();
  avro_file_writer_t writer;
  // A file left behind by an earlier process with the same id must not get in the way of the new
  // one.
  fs::remove(path);
  // The last argument is the block size in bytes. Records gather in a block until it is full, so a
  // large `n` spreads them over several blocks, each with its own count, size and sync marker.
  EXPECT_EQ(avro_file_writer_create_with_codec(path.c_str(), schema, &writer, codec, 4096), 0)
      << avro_strerror();
  avro_value_iface_t* iface = avro_generic_class_from_schema(schema);
  for (int k = 0; k < n; ++k) {
    avro_value_t rec, f, branch, item;
    avro_generic_value_new(iface, &rec);
    avro_value_get_by_name(&rec, "flag", &f, nullptr);
    avro_value_set_boolean(&f, k % 2);
    avro_value_get_by_name(&rec, "i", &f, nullptr);
    // Negative values exercise the zigzag step: -1 is stored as 1 and -2 as 3.
    avro_value_set_int(&f, -k);
    avro_value_get_by_name(&rec, "l", &f, nullptr);
    // The shift pushes the value past 32 bits from k = 1 on, so a reader that narrows longs to int
    // would fail.
    avro_value_set_long(&f, static_cast<std::int64_t>(k) << 40);
    avro_value_get_by_name(&rec, "f", &f, nullptr);
    // Halves and quarters of small integers are exact in binary, so the test can compare for
    // equality: k = 5 gives 2.5f here and 1.25 below.
    avro_value_set_float(&f, 0.5f * static_cast<float>(k));
    avro_value_get_by_name(&rec, "d", &f, nullptr);
    avro_value_set_double(&f, 0.25 * k);
    avro_value_get_by_name(&rec, "s", &f, nullptr);
    const std::string s = "row " + std::to_string(k);
    avro_value_set_string(&f, s.c_str());
    avro_value_get_by_name(&rec, "b", &f, nullptr);
    // The leading zero byte would cut the value short wherever it is handled as a C string, and
    // 0xff is not valid UTF-8. The length is therefore passed explicitly.
    char bytes[3] = {'\0', static_cast<char>(k & 0x7F), '\xff'};
    avro_value_set_bytes(&f, bytes, sizeof bytes);
    avro_value_get_by_name(&rec, "opt", &f, nullptr);
    // The branch must be chosen before a value is set, because this call hands back the value to
    // fill in `branch`. k = 0 and 3 give null, k = 1 and 2 give the long.
    avro_value_set_branch(&f, k % 3 == 0 ? 0 : 1, &branch);
    if (k % 3 == 0)
      avro_value_set_null(&branch);
    else
      avro_value_set_long(&branch, k);
    avro_value_get_by_name(&rec, "list", &f, nullptr);
    // Lists run from zero to three items: k = 4 leaves the array empty and k = 7 writes 0, 1, 2.
    for (int j = 0; j < k % 4; ++j) {
      avro_value_append(&f, &item, nullptr);
      avro_value_set_long(&item, j);
    }
    avro_value_get_by_name(&rec, "props", &f, nullptr);
    // The call adds the key and points `item` at its new value, which is then set on its own.
    avro_value_add(&f, "k", &item, nullptr, nullptr);
    avro_value_set_string(&item, s.c_str());
    avro_value_get_by_name(&rec, "color", &f, nullptr);
    avro_value_set_enum(&f, k % 2);
    avro_value_get_by_name(&rec, "id", &f, nullptr);
    char id[4] = {'a', 'b', 'c', static_cast<char>('0' + k % 10)};
    avro_value_set_fixed(&f, id, sizeof id);
    avro_value_get_by_name(&rec, "inner", &f, nullptr);
    avro_value_get_by_name(&f, "x", &item, nullptr);
    avro_value_set_long(&item, 7);
    avro_value_get_by_name(&rec, "again", &f, nullptr);
    // Branch 1 is the record known only by name, so each row decodes through the named reference.
    avro_value_set_branch(&f, 1, &branch);
    avro_value_get_by_name(&branch, "x", &item, nullptr);
    avro_value_set_long(&item, k);
    EXPECT_EQ(avro_file_writer_append_value(writer, &rec), 0) << avro_strerror();
    avro_value_decref(&rec);
  }
  // Closing writes out the last, partly filled block, so it has to come before the file is read
  // back.
  avro_file_writer_close(writer);
  avro_value_iface_decref(iface);
  avro_schema_decref(schema);
  std::string out = slurp(path);
  fs::remove(path);
  return out;
}

// What one run of the reader delivered. `error` stays empty on success; after a failure `records`
// still holds those passed on before it.
struct Read {
  AvroHeader header;
  std::vector<Json> records;
  std::string error;
};

// Collects everything the reader reports through its two callbacks. Both copy their argument and
// return success, so any error comes from the reader itself and not from the callbacks.
Read read_all(std::string_view bytes) {
  Read out;
  auto r = orvand::iceberg::read_avro_container(
      bytes,
      [&](const AvroHeader& h) -> std::expected<void, std::string> {
        out.header = h;
        return {};
      },
      [&](const Json& rec) -> std::expected<void, std::string> {
        out.records.push_back(rec);
        return {};
      });
  if (!r) out.error = r.error();
  return out;
}

TEST(AvroReader, ReadsEveryTypeTheLibraryWrites) {
  for (const char* codec : {"null", "deflate"}) {
    SCOPED_TRACE(codec);
    const int n = 2000;  // several blocks of 4 KiB
    const Read got = read_all(write_with_library(codec, n));
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.records.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(got.header.metadata.at("avro.codec"), codec);
    // The samples cover the varying fields: k = 0 has a null `opt` and an empty list, the others
    // have a long, and the list lengths are 0, 1, 2, 1 and 3. The last record shows that reading
    // went on through the final block.
    for (int k : {0, 1, 2, 5, n - 1}) {
      SCOPED_TRACE(k);
      const Json& r = got.records[static_cast<std::size_t>(k)];
      EXPECT_EQ(r["flag"], k % 2 == 1);
      EXPECT_EQ(r["i"], -k);
      EXPECT_EQ(r["l"], static_cast<std::int64_t>(k) << 40);
      EXPECT_EQ(r["f"].get<double>(), 0.5 * k);
      EXPECT_EQ(r["d"].get<double>(), 0.25 * k);
      EXPECT_EQ(r["s"], "row " + std::to_string(k));
      // The initializer list keeps all three bytes; built from a C string literal the expected
      // value would end at the leading zero.
      EXPECT_EQ(r["b"], std::string({'\0', static_cast<char>(k & 0x7F), '\xff'}));
      if (k % 3 == 0)
        EXPECT_TRUE(r["opt"].is_null());
      else
        EXPECT_EQ(r["opt"], k);
      EXPECT_EQ(r["list"].size(), static_cast<std::size_t>(k % 4));
      EXPECT_EQ(r["props"]["k"], "row " + std::to_string(k));
      // An enum arrives as its symbol and not as its index, and a fixed value as a string of its
      // raw bytes.
      EXPECT_EQ(r["color"], k % 2 ? "green" : "red");
      EXPECT_EQ(r["id"], std::string("abc") + static_cast<char>('0' + k % 10));
      EXPECT_EQ(r["inner"]["x"], 7);
      EXPECT_EQ(r["again"]["x"], k);
    }
  }
}

// Builds a container with the project's writer. The record bytes are encoded by hand and carry no
// field names, so the order of the two writes must match the fields of the schema passed below:
// the long, then the string.
std::string own_file(const std::vector<std::int64_t>& values,
                     const std::vector<std::pair<std::string, std::string>>& meta = {}) {
  AvroEncoder enc;
  for (auto v : values) {
    enc.write_long(v);
    enc.write_string(std::string("v").append(std::to_string(v)));
  }
  std::array<std::uint8_t, 16> sync{};
  // Sixteen different bytes, 1, 8, 15 up to 106. The last one is not zero, so the damage test can
  // break the marker by writing a zero there.
  for (std::size_t i = 0; i < sync.size(); ++i) sync[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return orvand::iceberg::avro_container(
      R"({"type":"record","name":"r","fields":[{"name":"n","type":"long"},{"name":"s","type":"string"}]})",
      meta, values.size(), enc.bytes(), sync);
}

TEST(AvroReader, ReadsOwnWriterAndItsMetadata) {
  // The values sit on the edges of the variable-length encoding: 63 and -64 become 126 and 127 and
  // fit in one byte, 64 becomes 128 and needs two, and the two extremes take ten.
  const std::vector<std::int64_t> values = {0, -1, 1, 63, -64, 64, INT64_MAX, INT64_MIN};
  const Read got = read_all(own_file(values, {{"format-version", "2"}}));
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.header.metadata.at("format-version"), "2");
  ASSERT_EQ(got.records.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(got.records[i]["n"], values[i]);
    EXPECT_EQ(got.records[i]["s"], std::string("v").append(std::to_string(values[i])));
  }
  EXPECT_EQ(read_all(own_file({})).records.size(), 0u);
}

TEST(AvroReader, DamagedFilesAreErrors) {
  const std::string good = own_file({1, 2, 3});
  // Each call changes one byte of a fresh copy, so the cases do not affect each other.
  auto with_byte = [&](std::size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  std::string long_block = good.substr(0, good.size() - 16 - 9 - 2);
  long_block.back() = '\x7e';  // block size 63, far past the end
  // The cuts are counted from the file's layout. The three records take 12 bytes, four each,
  // followed by the 16-byte marker; "block cut" drops 20 bytes, so only 8 of the promised 12
  // remain.
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty", "", "not an Avro container file"},
      {"bad magic", "Obj\x02" + good.substr(4), "not an Avro container file"},
      {"header cut", good.substr(0, 20), "the Avro header ends early"},
      {"sync wrong", with_byte(good.size() - 1, '\0'),
       "an Avro block is not followed by the file's sync marker"},
      {"block cut", good.substr(0, good.size() - 20), "an Avro block ends early"},
      {"block size past end", long_block, "an Avro block ends early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.bytes).error, c.error);
  }
}

// Assembles a container byte by byte without checking the schema, codec or count, so a case can
// state things the project's own writer would not be asked to write.
std::string container(std::string_view schema, std::string_view codec, std::string_view block,
                      std::int64_t count) {
  std::string out(orvand::iceberg::avro::kMagic);
  AvroEncoder h;
  // The header metadata is an Avro map: a block of two key and value pairs, closed by the zero
  // count written after them.
  h.write_long(2);
  h.write_string("avro.schema");
  h.write_string(schema);
  h.write_string("avro.codec");
  h.write_string(codec);
  h.write_long(0);
  out += h.bytes();
  const std::string sync(16, 'S');
  out += sync;
  AvroEncoder b;
  // The record count is whatever the caller claims, while the size is the true length of `block`.
  // A case can therefore lie about the count and still have a marker in the right place.
  b.write_long(count);
  b.write_long(static_cast<std::int64_t>(block.size()));
  out += b.bytes();
  out += block;
  out += sync;
  return out;
}

TEST(AvroReader, HostileSchemasAndBlocksAreBounded) {
  std::string deep = R"("long")";
  // Each round wraps the schema in one more array, so the long ends up 200 levels down.
  for (int i = 0; i < 200; ++i) deep = R"({"type":"array","items":)" + deep + "}";
  AvroEncoder huge_array;
  huge_array.write_long(INT64_MAX / 2);  // items of null cost no bytes
  // Blocks are raw encodings. "\x04" is zigzag for 2, one past the last of two branches; "\x10"
  // announces 8 bytes where 2 follow; "\x02\x02" is two longs where one is counted. The five bytes
  // of "int range" decode to -17179869184, below the 32-bit minimum, and 0xff opens a deflate
  // stream with the reserved block type.
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"deep schema", container(deep, "null", "", 0), "the Avro schema is nested too deeply"},
      {"schema not json", container("{", "null", "", 0), "the Avro schema is not valid JSON"},
      {"unknown name", container(R"("nope")", "null", "", 0),
       "the Avro schema names an unknown type \"nope\""},
      {"codec", container(R"("long")", "snappy", "", 0),
       "the Avro codec \"snappy\" is not supported"},
      {"many nulls", container(R"({"type":"array","items":"null"})", "null", huge_array.bytes(), 1),
       "an Avro block holds more values than its size allows"},
      {"many records", container(R"("null")", "null", "", INT64_MAX),
       "an Avro block holds more values than its size allows"},
      {"union index", container(R"(["null","long"])", "null", "\x04", 1),
       "an Avro union branch index is out of range"},
      {"string past end",
       container(R"("string")", "null",
                 "\x10"
                 "ab",
                 1),
       "an Avro value runs past the end of its block"},
      {"trailing bytes", container(R"("long")", "null", "\x02\x02", 1),
       "an Avro block holds bytes after its last record"},
      {"bad deflate", container(R"("long")", "deflate", "\xff\xff\xff", 1),
       "an Avro block is not valid deflate data"},
      {"int range", container(R"("int")", "null", "\xff\xff\xff\xff\x7f", 1),
       "an Avro int is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.bytes).error, c.error);
  }
}

TEST(AvroReader, RecursiveRecordsByName) {
  // The name "node" is used inside its own definition, so the parser must register a record's name
  // before it parses the fields.
  auto schema = AvroSchema::parse(
      R"({"type":"record","name":"node","fields":[{"name":"next","type":["null","node"]}]})");
  ASSERT_TRUE(schema) << schema.error();
  // Three links, then null.
  const Read got = read_all(container(
      R"({"type":"record","name":"node","fields":[{"name":"next","type":["null","node"]}]})",
      "null", std::string("\x02\x02\x02\x00", 4), 1));
  ASSERT_EQ(got.error, "");
  // Each 0x02 picks branch 1, another node, and 0x00 picks null. The outer record has a `next` of
  // its own, so three links put the null at the fourth `next`.
  EXPECT_TRUE(got.records.at(0)["next"]["next"]["next"]["next"].is_null());
  // Deeper than the value limit: an error, not a stack overflow.
  const std::string chain(200, '\x02');
  EXPECT_EQ(
      read_all(
          container(
              R"({"type":"record","name":"node","fields":[{"name":"next","type":["null","node"]}]})",
              "null", chain + '\0', 1))
          .error,
      "an Avro value is nested too deeply");
}

}  // namespace
