#include "platform/arrow/batch_join.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "arrow_builders.hpp"

namespace {

using namespace platform::arrow;
using namespace arrow_test;

struct Row {
  std::optional<std::int64_t> id;
  std::optional<bool> flag;
  std::optional<std::string> name;
};

std::shared_ptr<const Schema> rows_schema() {
  auto s = std::make_shared<Schema>();
  s->fields.push_back(field("id", DataType::integer(64, true)));
  s->fields.push_back(field("flag", DataType::of(TypeId::Boolean)));
  s->fields.push_back(field("name", DataType::of(TypeId::Utf8)));
  return s;
}

bool valid_at(const ArrayData& a, std::int64_t i) {
  if (!a.buffers[0].present()) return true;
  const std::int64_t at = a.offset + i;
  return (std::to_integer<unsigned>(a.buffers[0].data[at >> 3]) >> (at & 7)) & 1u;
}

// The rows of `rows` from `skip` on: the arrays are built whole and then
// viewed from an offset, as a slice of a larger batch is.
RecordBatch part(const std::shared_ptr<const Schema>& schema, const std::vector<Row>& rows,
                 std::int64_t skip) {
  std::vector<std::optional<std::int64_t>> ids;
  std::vector<std::optional<bool>> flags;
  std::vector<std::optional<std::string>> names;
  for (const auto& r : rows) {
    ids.push_back(r.id);
    flags.push_back(r.flag);
    names.push_back(r.name);
  }
  RecordBatch b;
  b.schema = schema;
  b.length = static_cast<std::int64_t>(rows.size()) - skip;
  for (auto whole : {fixed(ids), booleans(flags), strings(names)}) {
    auto view = std::make_shared<ArrayData>(*whole);
    view->offset = skip;
    view->length = b.length;
    view->null_count = 0;
    for (std::int64_t i = 0; i < view->length; ++i) view->null_count += valid_at(*view, i) ? 0 : 1;
    b.columns.push_back(std::move(view));
  }
  return b;
}

std::vector<Row> read_rows(const RecordBatch& b) {
  std::vector<Row> out;
  const ArrayData& ids = *b.columns[0];
  const ArrayData& flags = *b.columns[1];
  const ArrayData& names = *b.columns[2];
  for (std::int64_t i = 0; i < b.length; ++i) {
    Row r;
    if (valid_at(ids, i)) {
      std::int64_t v;
      std::memcpy(&v, ids.buffers[1].data + (ids.offset + i) * 8, 8);
      r.id = v;
    }
    if (valid_at(flags, i)) {
      const std::int64_t at = flags.offset + i;
      r.flag = (std::to_integer<unsigned>(flags.buffers[1].data[at >> 3]) >> (at & 7)) & 1u;
    }
    if (valid_at(names, i)) {
      std::int32_t from, to;
      std::memcpy(&from, names.buffers[1].data + (names.offset + i) * 4, 4);
      std::memcpy(&to, names.buffers[1].data + (names.offset + i + 1) * 4, 4);
      r.name = std::string(reinterpret_cast<const char*>(names.buffers[2].data) + from,
                           static_cast<std::size_t>(to - from));
    }
    out.push_back(r);
  }
  return out;
}

std::vector<Row> numbered(int n, int first, bool with_nulls) {
  std::vector<Row> rows;
  for (int i = first; i < first + n; ++i) {
    std::string name(static_cast<std::size_t>(i % 4), 'x');
    name += std::to_string(i);
    Row r{i, i % 3 == 0, name};
    if (with_nulls && i % 5 == 1) r.id.reset();
    if (with_nulls && i % 7 == 2) r.flag.reset();
    if (with_nulls && i % 4 == 3) r.name.reset();
    rows.push_back(r);
  }
  return rows;
}

struct JoinCase {
  const char* what;
  std::vector<int> sizes;  // rows of each part
  std::vector<int> skips;  // rows each part's arrays start after
  bool with_nulls;
};

class JoinBatches : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinBatches, KeepsEveryRowInOrder) {
  const JoinCase& c = GetParam();
  auto schema = rows_schema();
  std::vector<RecordBatch> parts;
  std::vector<Row> expected;
  int first = 0;
  for (std::size_t k = 0; k < c.sizes.size(); ++k) {
    auto rows = numbered(c.sizes[k] + c.skips[k], first, c.with_nulls);
    first += c.sizes[k] + c.skips[k];
    parts.push_back(part(schema, rows, c.skips[k]));
    expected.insert(expected.end(), rows.begin() + c.skips[k], rows.end());
  }
  auto joined = join_batches(schema, parts);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->length, static_cast<std::int64_t>(expected.size()));
  auto got = read_rows(*joined);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, expected[i].id) << c.what << " row " << i;
    EXPECT_EQ(got[i].flag, expected[i].flag) << c.what << " row " << i;
    EXPECT_EQ(got[i].name, expected[i].name) << c.what << " row " << i;
  }
  std::int64_t nulls = 0;
  for (const auto& e : expected) nulls += e.id ? 0 : 1;
  EXPECT_EQ(joined->columns[0]->null_count, nulls) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinBatches,
    ::testing::Values(JoinCase{"whole bytes, no nulls", {16, 8, 24}, {0, 0, 0}, false},
                      JoinCase{"whole bytes, nulls", {16, 8, 24}, {0, 0, 0}, true},
                      JoinCase{"parts of odd sizes", {3, 13, 1, 7}, {0, 0, 0, 0}, true},
                      JoinCase{"arrays viewed from an offset", {9, 10, 4}, {3, 5, 1}, true},
                      JoinCase{"an empty part between", {5, 0, 6}, {0, 2, 0}, true},
                      JoinCase{"nulls in one part only", {8, 8}, {0, 0}, false}));

TEST(JoinBatches, JoinableOnlyForFlatColumns) {
  EXPECT_TRUE(joinable(*rows_schema()));
  Schema listed;
  listed.fields.push_back(field("items", DataType::of(TypeId::List), true,
                                {field("item", DataType::integer(32, true))}));
  EXPECT_FALSE(joinable(listed));
  Schema coded;
  Field color = field("color", DataType::of(TypeId::Utf8));
  color.dictionary = DictionaryEncoding{1, DataType::integer(16, true), false};
  coded.fields.push_back(color);
  EXPECT_FALSE(joinable(coded));
}

}  // namespace
