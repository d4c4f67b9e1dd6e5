// Cell readers over rows built by hand, for the widths and shapes an engine
// does not normally send.

#include <gtest/gtest.h>

#include "orvandb/result_set.hpp"

namespace orvandb {
namespace {

using core::types::Numeric;

// One field: a big-endian length (-1 = NULL) and the payload bytes.
void field(std::vector<std::byte>& out, std::optional<std::vector<std::uint8_t>> payload) {
  const std::int32_t len = payload ? static_cast<std::int32_t>(payload->size()) : -1;
  for (int shift : {24, 16, 8, 0}) {
    out.push_back(static_cast<std::byte>((static_cast<std::uint32_t>(len) >> shift) & 0xFF));
  }
  if (payload) {
    for (auto b : *payload) out.push_back(static_cast<std::byte>(b));
  }
}

Row make_row(const std::vector<std::optional<std::vector<std::uint8_t>>>& fields,
             std::shared_ptr<const Schema> schema) {
  auto storage = std::make_shared<core::RowBatch::Storage>();
  for (const auto& f : fields) field(storage->bytes, f);
  storage->rows.push_back({0, storage->bytes.size(), static_cast<std::uint16_t>(fields.size())});
  return Row(Row::Binary{storage, 0}, std::move(schema));
}

std::shared_ptr<const Schema> schema_of(std::vector<SqlType> types) {
  auto s = std::make_shared<Schema>();
  for (std::size_t i = 0; i < types.size(); ++i) {
    // Appending (rather than "c" + to_string) keeps g++ 12 free of a false
    // -Wrestrict warning on the inlined string concatenation.
    std::string name = "c";
    name += std::to_string(i);
    s->push_back({std::move(name), i, types[i]});
  }
  return s;
}

// v's n lowest bytes, least significant first; bytes past the eighth are zero.
std::vector<std::uint8_t> le(std::uint64_t v, std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : std::uint8_t{0});
  return out;
}

TEST(NumericAt, ReadsEightAndSixteenByteValuesWithTheColumnScale) {
  const auto numeric = SqlType::numeric_unchecked(38, 4);
  const auto text = SqlType(SqlType::Kind::Text);
  auto wide = le(0x0123456789ABCDEFull, 8);
  auto high = le(0xFFFFFFFFFFFFFFFEull, 8);  // negative upper word
  wide.insert(wide.end(), high.begin(), high.end());
  const auto row =
      make_row({std::vector<std::uint8_t>{'x'}, wide, le(static_cast<std::uint64_t>(-5), 8),
                std::nullopt, le(1, 12), std::vector<std::uint8_t>{'1'}},
               schema_of({text, numeric, numeric, numeric, numeric, text}));
  const core::types::Int128 expected =
      (static_cast<core::types::Int128>(-2) << 64) | 0x0123456789ABCDEFull;
  EXPECT_EQ(result::numeric_at(row, 1), (Numeric{expected, 4}));
  EXPECT_EQ(result::numeric_at(row, 2), (Numeric{-5, 4}));
  EXPECT_EQ(result::numeric_at(row, 3), std::nullopt);  // NULL
  EXPECT_EQ(result::numeric_at(row, 4), std::nullopt);  // 12 bytes
  EXPECT_EQ(result::numeric_at(row, 5), std::nullopt);  // TEXT column
  EXPECT_EQ(result::numeric_at(row, 6), std::nullopt);  // beyond the row
}

TEST(NumericAt, NeedsAColumnList) {
  const auto row = make_row({le(1, 8)}, nullptr);
  EXPECT_EQ(result::numeric_at(row, 0), std::nullopt);
}

TEST(RowValue, TruncatedRowsAndUnknownColumnsAreNull) {
  auto storage = std::make_shared<core::RowBatch::Storage>();
  field(storage->bytes, le(7, 8));
  storage->bytes.resize(storage->bytes.size() - 3);  // payload cut short
  storage->rows.push_back({0, storage->bytes.size(), 1});
  const Row cut(Row::Binary{storage, 0}, schema_of({SqlType(SqlType::Kind::BigInt)}));
  EXPECT_EQ(cut.value(0), core::types::Value(core::types::Null{}));
  const auto row = make_row({le(7, 8)}, schema_of({SqlType(SqlType::Kind::BigInt)}));
  EXPECT_EQ(row.value(0), core::types::Value(std::int64_t{7}));
  EXPECT_EQ(row.value(1), core::types::Value(core::types::Null{}));
}

}  // namespace
}  // namespace orvandb
