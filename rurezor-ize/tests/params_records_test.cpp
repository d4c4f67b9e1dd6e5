/*
 * Turns JSON text into parameter records and checks what their fields hold afterwards. Valid
 * literals go through read_ok, which parses the text, calls read<R> and hands back the record; the
 * null-input and MergeKey cases call the reader directly, so that they can look at the result or
 * its error text. A recurring question is whether an optional field tells absence from a value
 * that merely looks empty, such as "", 0, false, [] or {}. The last two groups follow a merge key
 * from its two JSON shapes to the list that columns() gives.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/params/params.hpp"

namespace {

using nlohmann::ordered_json;
using namespace rurezor::server::params;

// Reports a failed read with EXPECT and returns a default record, because gtest's ASSERT macros
// return without a value and cannot stand in a function that returns R. The calling test therefore
// runs on, with the input and the reader's message already logged.
template <class R>
R read_ok(const char* text) {
  auto record = read<R>(ordered_json::parse(text));
  EXPECT_TRUE(record) << text << ": " << (record ? "" : record.error());
  return record ? *record : R{};
}

TEST(ReadRecord, OptionalFieldsAreNoneWhenAbsentOrNull) {
  const auto q = read_ok<QueryParams>(R"({"sql":"SELECT 1","database":null})");
  EXPECT_EQ(q.sql, "SELECT 1");
  EXPECT_FALSE(q.database);

  const auto f = read_ok<LoadFileParams>(R"({"table":"t","path":"/p"})");
  EXPECT_EQ(f.table, "t");
  EXPECT_EQ(f.path, "/p");
  EXPECT_FALSE(f.mode || f.schema || f.json_extract_path || f.merge_key || f.database || f.persist);

  // A default ordered_json is null, not an empty object; the reader must accept it and leave both
  // fields unset.
  auto d = read<DescribeParams>(ordered_json());
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->table || d->database);
}

TEST(ReadRecord, ProseFieldsKeepNoneEmptyAndTextApart) {
  const auto m = read_ok<SetTableMetadataParams>(
      R"({"table":"t","notes":"","purpose":"why","license":null,"row_count":9})");
  EXPECT_EQ(m.notes, std::optional<std::string>(""));
  EXPECT_EQ(m.purpose, std::optional<std::string>("why"));
  EXPECT_FALSE(m.license);
  EXPECT_FALSE(m.source_url || m.source_description || m.data_url || m.database);
}

TEST(ReadRecord, JsonValueIsCopiedWithKeyOrderAndNumberForm) {
  const auto d = read_ok<LoadDataParams>(
      R"({"table":"t","data":"[]","schema":{"z":1,"a":2.0,"m":[1,{"b":2}]}})");
  ASSERT_TRUE(d.schema);
  // dump() writes keys in stored order, so a sorted map would give a, m, z and fail. A number
  // passed through an integer would show as 2 instead of 2.0.
  EXPECT_EQ(d.schema->dump(), R"({"z":1,"a":2.0,"m":[1,{"b":2}]})");
  EXPECT_TRUE((*d.schema)["z"].is_number_integer());
  EXPECT_TRUE((*d.schema)["a"].is_number_float());

  const auto s = read_ok<QueryDataParams>(R"({"data":"a","sql":"s","schema":"{\"a\":\"INT\"}"})");
  ASSERT_TRUE(s.schema);
  // ordered_json built from a C string is a JSON string, not parsed text, so this equality shows
  // that a schema sent as a string stays a string and is not turned into an object.
  EXPECT_EQ(*s.schema, ordered_json("{\"a\":\"INT\"}"));

  const auto e = read_ok<ExportParams>(R"({"path":"/o","format":"csv","format_options":[1]})");
  ASSERT_TRUE(e.format_options);
  EXPECT_TRUE(e.format_options->is_array());
}

TEST(ReadRecord, NumbersKeepTheirValues) {
  const auto s = read_ok<SampleParams>(R"({"table":"t","n":18446744073709551615})");
  // This is 2^64 - 1: too large for a signed 64-bit integer, and a detour through double would
  // round it up to 2^64.
  EXPECT_EQ(s.n, std::optional<std::uint64_t>(18446744073709551615ull));
  const auto i = read_ok<LoadIcebergParams>(
      R"({"table":"t","path":"/i","version_as_of":-9223372036854775808})");
  EXPECT_EQ(i.version_as_of, std::optional<std::int64_t>(INT64_MIN));
  const auto w = read_ok<WatchDirectoryParams>(R"({"path":"/d","table":"t","max_concurrent":0})");
  EXPECT_EQ(w.max_concurrent, std::optional<std::uint32_t>(0));
}

TEST(ReadRecord, ChartPairsAndColourMap) {
  const auto c = read_ok<ChartParams>(
      R"({"sql":"s","chart_type":"bar","x_range":[150,0],"y_range":[0.5,1e3],
          "color_map":{"India":"#e41a1c","China":"#ff7f0e"},"inline":false,"title":"T"})");
  // The order given is kept, so [150,0] stays descending. Integers and exponents both become
  // doubles: 150 reads as 150.0 and 1e3 as 1000.0.
  EXPECT_EQ(c.x_range, std::optional<NumberPair>(NumberPair{150.0, 0.0}));
  EXPECT_EQ(c.y_range, std::optional<NumberPair>(NumberPair{0.5, 1000.0}));
  ASSERT_TRUE(c.color_map);
  EXPECT_EQ(c.color_map->size(), 2u);
  EXPECT_EQ(c.color_map->at("China"), "#ff7f0e");
  EXPECT_EQ(c.inline_result, std::optional<bool>(false));
  EXPECT_EQ(c.title, std::optional<std::string>("T"));

  const auto empty = read_ok<ChartParams>(R"({"sql":"s","chart_type":"bar","color_map":{}})");
  ASSERT_TRUE(empty.color_map);
  EXPECT_TRUE(empty.color_map->empty());
}

TEST(ReadRecord, ListElementsReadByNameOrByPosition) {
  const auto by_name = read_ok<LoadFilesParams>(
      R"({"files":[{"table":"t","path":"/a","merge_key":["k1","k2"],"database":"x"}],"concurrency":3})");
  // Positions follow the field order: index 0 is table, 1 is path, 2 to 4 are null and so unset, 5
  // is merge_key. Reordering the fields would change what such input means.
  const auto by_position = read_ok<LoadFilesParams>(
      R"({"files":[["t","/a",null,null,null,["k1","k2"]]],"concurrency":3})");
  ASSERT_EQ(by_name.files.size(), 1u);
  // The named element alone has a database key, yet the records must be equal, so that key must
  // leave no trace in what is compared.
  EXPECT_EQ(by_name, by_position);
  EXPECT_EQ(by_name.files[0].merge_key,
            std::optional<MergeKey>(MergeKey{MergeKey::Multi{{"k1", "k2"}}}));
  EXPECT_EQ(by_name.concurrency, std::optional<std::uint32_t>(3));

  const auto copy = read_ok<CopyQueryParams>(
      R"({"sql":"SELECT 1","target_table":"t","mode":"create",
          "temp_attach":[{"alias":"src","kind":"local_file","path":"/a.orvan"},
                         ["src2","local_file","/b.orvan",true,"create"]]})");
  ASSERT_TRUE(copy.temp_attach);
  ASSERT_EQ(copy.temp_attach->size(), 2u);
  EXPECT_EQ((*copy.temp_attach)[0].path, std::optional<std::string>("/a.orvan"));
  EXPECT_FALSE((*copy.temp_attach)[0].writable);
  EXPECT_EQ((*copy.temp_attach)[1].alias, "src2");
  EXPECT_EQ((*copy.temp_attach)[1].writable, std::optional<bool>(true));
  EXPECT_EQ((*copy.temp_attach)[1].on_missing, std::optional<std::string>("create"));

  const auto none = read_ok<CopyQueryParams>(
      R"({"sql":"SELECT 1","target_table":"t","mode":"create","temp_attach":[]})");
  ASSERT_TRUE(none.temp_attach);
  EXPECT_TRUE(none.temp_attach->empty());
}

TEST(MergeKeyRead, StringOrListOfStrings) {
  auto single = MergeKey::deserialize(ordered_json("job_id"));
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, MergeKey{MergeKey::Single{"job_id"}});
  auto multi = MergeKey::deserialize(ordered_json::parse(R"(["cell","job_id"])"));
  ASSERT_TRUE(multi);
  // The extra parentheses keep the comma between the names from splitting the macro's arguments;
  // braces do not protect it from the preprocessor.
  EXPECT_EQ(*multi, (MergeKey{MergeKey::Multi{{"cell", "job_id"}}}));
  auto bad = MergeKey::deserialize(ordered_json::parse(R"(["a",5])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "merge_key array element [1] must be a string (column name); got 5");
  auto number = MergeKey::deserialize(ordered_json(42));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(),
            "merge_key must be a column name (string) or list of column names (array of "
            "strings); got 42");
}

// One empty name spoils the whole list: {"a", ""} gives none, not a shortened {"a"}. Order is
// kept, so b stays before a.
TEST(MergeKeyColumns, NonEmptyListOfNonEmptyNamesOrNone) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(MergeKey{MergeKey::Single{"id"}}.columns(), std::optional<Names>(Names{"id"}));
  EXPECT_EQ((MergeKey{MergeKey::Multi{{"b", "a"}}}.columns()),
            std::optional<Names>(Names{"b", "a"}));
  EXPECT_EQ(MergeKey{MergeKey::Single{""}}.columns(), std::nullopt);
  EXPECT_EQ(MergeKey{MergeKey::Multi{}}.columns(), std::nullopt);
  EXPECT_EQ((MergeKey{MergeKey::Multi{{"a", ""}}}.columns()), std::nullopt);
  // Only the empty string counts as empty; a blank is a name.
  EXPECT_EQ((MergeKey{MergeKey::Multi{{"a", " "}}}.columns()),
            std::optional<Names>(Names{"a", " "}));
}

}  // namespace
