/*
 * Checks that joined_batches gathers small record batches into larger ones without losing,
 * repeating or reordering rows. A scripted source numbers its rows from 0 across batches, and
 * drain pulls the joined stream to its end, noting each batch's length and whether the numbers
 * still run on without a gap. The table of cases covers plain columns; two further tests cover a
 * source that fails and a dictionary-encoded column.
 */
#include "ingest/joined_batches.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "errors/error_code.hpp"

namespace {

using namespace rurezor::ingest;
namespace pa = platform::arrow;
using rurezor::errors::ErrorCode;
using rurezor::errors::McpError;

std::shared_ptr<const pa::Schema> ids_schema(bool coded = false) {
  auto s = std::make_shared<pa::Schema>();
  pa::Field f;
  f.name = "id";
  f.type = pa::DataType::integer(64, true);
  // Only the schema changes here: ids() still fills the column with plain 64-bit values and
  // attaches no dictionary.
  if (coded) f.dictionary = pa::DictionaryEncoding{1, pa::DataType::integer(16, true), false};
  s->fields.push_back(f);
  return s;
}

// A batch of the ids `first`, `first` + 1, … (`rows` of them).
pa::RecordBatch ids(const std::shared_ptr<const pa::Schema>& schema, std::int64_t first,
                    std::int64_t rows) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(rows));
  for (std::int64_t i = 0; i < rows; ++i) v[static_cast<std::size_t>(i)] = first + i;
  auto a = std::make_shared<pa::ArrayData>();
  a->length = rows;
  a->buffers = {pa::Buffer{}, pa::Buffer::copy_of(std::as_bytes(std::span(v)))};
  return pa::RecordBatch{schema, rows, {a}};
}

// The batches of `sizes` rows, numbered on from 0, then the end (or
// `failure` in its place).
NextBatch source(const std::shared_ptr<const pa::Schema>& schema, std::vector<std::int64_t> sizes,
                 bool fail_at_end = false) {
  // The lambda is not mutable, so its captures are const; the queue and the counter sit behind
  // shared pointers so that calls can advance them.
  auto left = std::make_shared<std::deque<std::int64_t>>(sizes.begin(), sizes.end());
  auto next_id = std::make_shared<std::int64_t>(0);
  return [=]() -> Expected<std::optional<pa::RecordBatch>> {
    if (left->empty()) {
      if (fail_at_end) {
        return std::unexpected(McpError::make(ErrorCode::InternalError, "Arrow IPC read error: x"));
      }
      return std::optional<pa::RecordBatch>();
    }
    const std::int64_t rows = left->front();
    left->pop_front();
    auto b = ids(schema, *next_id, rows);
    *next_id += rows;
    return std::optional<pa::RecordBatch>(std::move(b));
  };
}

struct Drained {
  std::vector<std::int64_t> lengths;
  bool in_order = true;
};

Drained drain(NextBatch next) {
  Drained d;
  std::int64_t want = 0;
  while (true) {
    auto b = next();
    EXPECT_TRUE(b.has_value());
    // An empty optional is the end, while a batch of zero rows would be counted and read past. An
    // error also stops the loop, after the failed expectation.
    if (!b || !*b) break;
    d.lengths.push_back((*b)->length);
    const auto& a = *(*b)->columns[0];
    for (std::int64_t i = 0; i < a.length; ++i) {
      std::int64_t v;
      // The offset is added because a column may start partway into its buffer; values are 8 bytes
      // wide.
      std::memcpy(&v, a.buffers[1].data + (a.offset + i) * 8, 8);
      if (v != want++) d.in_order = false;
    }
  }
  return d;
}

struct JoinedCase {
  const char* what;
  std::vector<std::int64_t> sizes;
  std::vector<std::int64_t> lengths;  // of the batches handed on
};

class JoinedBatches : public ::testing::TestWithParam<JoinedCase> {};

TEST_P(JoinedBatches, JoinsUpToARowGroupInOrder) {
  const JoinedCase& c = GetParam();
  auto schema = ids_schema();
  auto d = drain(joined_batches(schema, source(schema, c.sizes)));
  EXPECT_EQ(d.lengths, c.lengths) << c.what;
  EXPECT_TRUE(d.in_order) << c.what;
}

// The first case fixes this at 60 * 2048 = 122880: 61 batches hold 124928 rows, leaving 2048 over.
// In the second, 100000 + 30000 would pass it, so the 30000 wait and join the 5.
constexpr std::int64_t kGroup = kJoinedRows;

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinedBatches,
    ::testing::Values(JoinedCase{"small batches fill whole row groups",
                                 std::vector<std::int64_t>(61, 2048),
                                 {kGroup, 2048}},
                      JoinedCase{"a batch that would pass the group starts the next",
                                 {100'000, 30'000, 5},
                                 {100'000, 30'005}},
                      JoinedCase{"a batch larger than a group goes alone",
                                 {10, kGroup * 2, 10},
                                 {10, kGroup * 2, 10}},
                      JoinedCase{"a single batch", {7}, {7}}, JoinedCase{"no batch", {}, {}}));

TEST(JoinedBatches, FailureOfTheSourceHandedOn) {
  auto schema = ids_schema();
  auto next = joined_batches(schema, source(schema, {10, 10}, true));
  // The 20 rows are far below a group, so the first call reads on into the failure and returns it
  // instead of them.
  auto b = next();
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().code, ErrorCode::InternalError);
  EXPECT_EQ(b.error().message, "Arrow IPC read error: x");
}

TEST(JoinedBatches, EncodedColumnsGoAsTheyCame) {
  auto schema = ids_schema(true);
  auto d = drain(joined_batches(schema, source(schema, {5, 5, 5})));
  // Plain columns would come out as one batch of 15.
  EXPECT_EQ(d.lengths, (std::vector<std::int64_t>{5, 5, 5}));
}

}  // namespace
