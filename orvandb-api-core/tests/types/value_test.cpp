// Decoding the engine's binary result format from byte fixtures laid out as
// the engine sends them: big-endian field lengths, little-endian payloads.

#include <cmath>
#include <cstring>
#include <initializer_list>

#include <gtest/gtest.h>

#include "orvandb/core/protocol/codes.hpp"
#include "orvandb/core/types/value.hpp"

namespace orvandb::core::types {
namespace {

namespace oid = protocol::oid;
using Bytes = std::vector<std::byte>;

// Takes ints because std::byte has no implicit conversion from a literal; this way 0xc3 and 't'
// can share one list.
Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

// The payload width is that of T, so callers spell T out: le<std::int16_t>(300) gives 2 bytes
// where a plain le(300) would give the size of an int.
template <class T>
Bytes le(T value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);  // the test host is little-endian
  return out;
}

Bytes text(std::string_view s) {
  Bytes out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// A DataRow body after its count: each field a big-endian length and payload.
struct RowBuilder {
  Bytes cells;
  std::uint16_t count = 0;
  // The length is big-endian although the payload is not: an 8-byte integer is preceded by 00 00
  // 00 08.
  RowBuilder& field(const Bytes& payload) {
    auto n = static_cast<std::uint32_t>(payload.size());
    for (int shift : {24, 16, 8, 0}) cells.push_back(static_cast<std::byte>(n >> shift));
    cells.insert(cells.end(), payload.begin(), payload.end());
    ++count;
    return *this;
  }
  // Four 0xff bytes are the length -1, which marks a null. No payload follows, but the field still
  // counts, unlike an empty payload, whose length is 0.
  RowBuilder& null() {
    for (int i = 0; i < 4; ++i) cells.push_back(std::byte{0xff});
    ++count;
    return *this;
  }
};

// The cell is a span over payload, not a copy, and a text Value holds a string_view. Use the
// result while payload is alive; a temporary will do when only a number is kept.
Value decode(const SqlType& type, const Bytes& payload) {
  return decode_value(type, Cell{std::span<const std::byte>(payload)});
}

// The prefix makes the expected string check the variant's alternative as well as its content:
// integer 1 shows as "i:1", text "1" as "s:1", and text "null" as "s:null", distinct from a real
// null.
std::string show(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Types are compared exactly, without conversions. Whatever is not listed falls to the
        // last branch, so a new alternative of Value needs a to_string() or a branch of its own to
        // compile.
        if constexpr (std::is_same_v<T, Null>)
          return "null";
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return "i:" + std::to_string(x);
        else if constexpr (std::is_same_v<T, double>)
          return "d:" + std::to_string(x);
        else if constexpr (std::is_same_v<T, std::string_view>)
          return "s:" + std::string(x);
        else
          return x.to_string();
      },
      v);
}

// expected is the output of show, prefix included. The case owns its payload, which keeps the
// bytes alive while the decoded value is inspected.
struct Case {
  const char* name;
  SqlType type;
  Bytes payload;
  std::string expected;
};

TEST(DecodeValue, EveryTypeFromItsPayloadLayout) {
  // Wire timestamps count microseconds from Julian day 0. The Unix epoch row below is day
  // 2,440,588 times 86,400,000,000, which is 210,866,803,200,000,000.
  const std::int64_t ts_2000 = kJulianEpochOffsetMicros;  // 2000-01-01 00:00:00 on the wire
  // Payloads that don't fit the type are expected to decode to null, not to an error. Narrower
  // integers are widened where a row says so (2 bytes as integer, 4 as bigint), while 8 bytes for
  // an integer are refused even when the value, here 1, would fit.
  const Case cases[] = {
      {"bool 0", SqlType(SqlType::Kind::Bool), bytes({0}), "false"},
      {"bool 1", SqlType(SqlType::Kind::Bool), bytes({1}), "true"},
      {"bool t", SqlType(SqlType::Kind::Bool), bytes({'t'}), "true"},
      {"bool F", SqlType(SqlType::Kind::Bool), bytes({'F'}), "false"},
      {"bool other byte", SqlType(SqlType::Kind::Bool), bytes({2}), "null"},
      {"bool two bytes", SqlType(SqlType::Kind::Bool), bytes({1, 1}), "null"},
      {"smallint", SqlType(SqlType::Kind::SmallInt), le<std::int16_t>(-2), "i:-2"},
      {"smallint wrong width", SqlType(SqlType::Kind::SmallInt), le<std::int32_t>(7), "null"},
      {"integer", SqlType(SqlType::Kind::Int), le<std::int32_t>(-123456), "i:-123456"},
      {"integer from 2 bytes", SqlType(SqlType::Kind::Int), le<std::int16_t>(300), "i:300"},
      {"integer from 8 bytes", SqlType(SqlType::Kind::Int), le<std::int64_t>(1), "null"},
      {"bigint", SqlType(SqlType::Kind::BigInt), le<std::int64_t>(INT64_MIN),
       "i:-9223372036854775808"},
      {"bigint from 4 bytes", SqlType(SqlType::Kind::BigInt), le<std::int32_t>(-5), "i:-5"},
      {"bigint from 3 bytes", SqlType(SqlType::Kind::BigInt), bytes({1, 2, 3}), "null"},
      {"double", SqlType(SqlType::Kind::Double), le<double>(2.5), "d:2.500000"},
      {"real widened", SqlType(SqlType::Kind::Real), le<float>(0.25f), "d:0.250000"},
      {"double from 4 bytes", SqlType(SqlType::Kind::Double), le<float>(1.5f), "d:1.500000"},
      {"numeric 8 bytes", SqlType::numeric_unchecked(10, 2), le<std::int64_t>(12345), "123.45"},
      {"numeric 8 bytes negative", SqlType::numeric_unchecked(10, 3), le<std::int64_t>(-5),
       "-0.005"},
      {"numeric 16 bytes", SqlType::numeric_unchecked(38, 4),
       [] {
         // 2^64 + 1 as low word first.
         Bytes b = le<std::uint64_t>(1);
         // A high word of 1 is worth 2^64, so the whole is 18446744073709551617; scale 4 puts the
         // point before the last four digits.
         Bytes hi = le<std::uint64_t>(1);
         b.insert(b.end(), hi.begin(), hi.end());
         return b;
       }(),
       "1844674407370955.1617"},
      {"numeric 16 bytes negative", SqlType::numeric_unchecked(38, 0),
       [] {
         Bytes b = le<std::int64_t>(-7);
         // The high word of a small negative number is all ones. With a zero there, the same low
         // word would read as 2^64 - 7.
         Bytes hi = le<std::int64_t>(-1);
         b.insert(b.end(), hi.begin(), hi.end());
         return b;
       }(),
       "-7"},
      {"numeric 4 bytes", SqlType::numeric_unchecked(5, 0), le<std::int32_t>(5), "null"},
      {"date epoch", SqlType(SqlType::Kind::Date), le<std::uint32_t>(2'451'545), "2000-01-01"},
      {"date unix epoch", SqlType(SqlType::Kind::Date), le<std::uint32_t>(2'440'588), "1970-01-01"},
      {"date first", SqlType(SqlType::Kind::Date), le<std::uint32_t>(1'721'060), "0000-01-01"},
      {"date last", SqlType(SqlType::Kind::Date), le<std::uint32_t>(5'373'484), "9999-12-31"},
      {"date beyond", SqlType(SqlType::Kind::Date), le<std::uint32_t>(5'373'485), "null"},
      {"date before", SqlType(SqlType::Kind::Date), le<std::uint32_t>(1'721'059), "null"},
      {"date huge", SqlType(SqlType::Kind::Date), le<std::uint32_t>(0xffffffffu), "null"},
      {"date wrong width", SqlType(SqlType::Kind::Date), le<std::uint64_t>(2'451'545), "null"},
      {"timestamp epoch", SqlType(SqlType::Kind::Timestamp), le<std::int64_t>(ts_2000),
       "2000-01-01 00:00:00"},
      {"timestamp before epoch", SqlType(SqlType::Kind::Timestamp), le<std::int64_t>(ts_2000 - 1),
       "1999-12-31 23:59:59.999999"},
      {"timestamp unix epoch", SqlType(SqlType::Kind::Timestamp),
       le<std::int64_t>(210'866'803'200'000'000), "1970-01-01 00:00:00"},
      {"timestamp wrong width", SqlType(SqlType::Kind::Timestamp), le<std::int32_t>(1), "null"},
      {"timestamptz", SqlType(SqlType::Kind::TimestampTz),
       le<std::int64_t>(ts_2000 + 3'600'000'000 + 1), "2000-01-01 01:00:00.000001+00:00"},
      {"text", SqlType(SqlType::Kind::Text), text("héllo"), "s:héllo"},
      {"text not utf-8", SqlType(SqlType::Kind::Text), bytes({0xc3, 0x28}), "null"},
      {"varchar", SqlType::varchar(10), text("v"), "s:v"},
      {"char", SqlType::character(1), text("c"), "s:c"},
      {"json as text", SqlType(SqlType::Kind::Json), text("{\"a\":1}"), "s:{\"a\":1}"},
      {"time as text", SqlType(SqlType::Kind::Time), text("12:00:00"), "s:12:00:00"},
      {"interval as text", SqlType(SqlType::Kind::Interval), text("1 day"), "s:1 day"},
      {"bytea as text", SqlType(SqlType::Kind::Bytea), text("\\x00ff"), "s:\\x00ff"},
      {"oid as text", SqlType(SqlType::Kind::Oid), text("26"), "s:26"},
      {"geography as text", SqlType(SqlType::Kind::Geography), text("POINT(1 2)"), "s:POINT(1 2)"},
      {"unsupported as text", SqlType(SqlType::Kind::Unsupported), text("[1, 2]"), "s:[1, 2]"},
      {"empty text", SqlType(SqlType::Kind::Text), Bytes{}, "s:"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as all rows share one EXPECT line, and a failed row does
    // not stop the later ones.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(decode(c.type, c.payload)), c.expected);
  }
}

TEST(DecodeValue, NullOfEveryType) {
  // Walks the kinds by number, so it relies on the enumerators running from 0 without gaps and on
  // Unsupported being the last. A kind placed after it would not be visited.
  for (int k = 0; k <= static_cast<int>(SqlType::Kind::Unsupported); ++k) {
    SqlType type(static_cast<SqlType::Kind>(k));
    EXPECT_TRUE(std::holds_alternative<Null>(decode_value(type, Cell{}))) << type.to_string();
  }
}

TEST(DecodeValue, NotANumberStaysADouble) {
  auto v = decode(SqlType(SqlType::Kind::Double), le<double>(std::nan("")));
  // Fatal on failure, because std::get on another alternative would throw. The next check uses
  // isnan since NaN compares unequal even to itself.
  ASSERT_TRUE(std::holds_alternative<double>(v));
  EXPECT_TRUE(std::isnan(std::get<double>(v)));
}

TEST(CellAt, LocatesFieldsAndRejectsTruncatedRows) {
  RowBuilder row;
  // The row takes 23 bytes: the integer fills 0 to 11, the null's length 12 to 15, and "abc" with
  // its length 16 to 22.
  row.field(le<std::int64_t>(42)).null().field(text("abc"));
  // Taken only after the row is complete: adding another field could reallocate the vector and
  // leave the span dangling.
  auto cells = std::span<const std::byte>(row.cells);
  auto first = cell_at(cells, row.count, 0);
  ASSERT_TRUE(first && first->payload);
  EXPECT_EQ(read_integer(*first->payload), 42);
  // A null field is found, with no payload. That differs from the empty result for a field that
  // can't be located.
  auto second = cell_at(cells, row.count, 1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_null());
  auto third = cell_at(cells, row.count, 2);
  ASSERT_TRUE(third && third->payload);
  EXPECT_EQ(read_text(*third->payload), std::optional<std::string_view>("abc"));
  // Index 3 equals the count, one past the last field.
  EXPECT_FALSE(cell_at(cells, row.count, 3));
  // A payload that runs past the end of the row, and a length cut short.
  EXPECT_FALSE(cell_at(cells.first(cells.size() - 1), row.count, 2));
  // Fourteen bytes end two bytes into the null's length, so the walk to field 2 fails at field 1.
  EXPECT_FALSE(cell_at(cells.first(14), row.count, 2));
  // The count says more fields than the bytes hold.
  EXPECT_FALSE(cell_at(cells, 5, 3));
}

TEST(SqlTypeFromOid, ModifiersAndBounds) {
  struct OidCase {
    std::uint32_t oid;
    std::int32_t typmod;
    const char* text;
  };
  // A numeric modifier is precision * 65536 + scale + 4, so 655366 is (10, 2). Precision 39, or a
  // scale above the precision, yields (0, 0), just as a missing modifier (-1) does. Character
  // lengths carry the same 4: 259 means 255. Without a modifier VARCHAR has no length, while the
  // CHAR types get 1.
  const OidCase cases[] = {
      {oid::kNumeric, -1, "NUMERIC(0, 0)"},
      {oid::kNumeric, 10 * 65536 + 2 + 4, "NUMERIC(10, 2)"},
      {oid::kNumeric, 39 * 65536 + 4, "NUMERIC(0, 0)"},
      {oid::kNumeric, 3 * 65536 + 5 + 4, "NUMERIC(0, 0)"},
      {oid::kNumeric, 38 * 65536 + 38 + 4, "NUMERIC(38, 38)"},
      {oid::kVarchar, -1, "VARCHAR"},
      {oid::kVarchar, 259, "VARCHAR(255)"},
      {oid::kBpchar, -1, "CHAR(1)"},
      {oid::kBpchar, 14, "CHAR(10)"},
      {oid::kChar, -1, "CHAR(1)"},
      {3802, -1, "UNSUPPORTED"},
      {oid::kGeography, -1, "GEOGRAPHY"},
      {oid::kTimestampTz, -1, "TIMESTAMPTZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SqlType::from_oid(c.oid, c.typmod).to_string(), c.text);
  }
  // Unlike from_oid, which answers (0, 0) for a bad precision or scale, this factory reports an
  // error.
  EXPECT_EQ(SqlType::numeric(0, 0).error(), "NUMERIC precision must be between 1 and 38");
  EXPECT_EQ(SqlType::numeric(39, 0).error(), "NUMERIC precision must be between 1 and 38");
  EXPECT_EQ(SqlType::numeric(3, 5).error(), "NUMERIC scale (5) cannot exceed precision (3)");
  EXPECT_EQ(SqlType::numeric(18, 2)->to_string(), "NUMERIC(18, 2)");
}

TEST(SpecialValues, TextForms) {
  // Dates count days from 2000-01-01, and negative counts go back before it.
  EXPECT_EQ(Date{-1}.to_string(), "1999-12-31");
  // 2030 starts at day 10,958 (30 * 365 plus 8 leap days); 31 + 27 more days reach February 28. As
  // 2030 is no leap year, the next day is March 1.
  EXPECT_EQ(Date{11'016}.to_string(), "2030-02-28");
  EXPECT_EQ(Date{11'017}.to_string(), "2030-03-01");
  // The bounds are those of the first and last date rows in the decoding table, where a day
  // outside them becomes null.
  EXPECT_EQ(Date::from_julian_day(5'373'485).error(),
            "Julian day 5373485 is out of supported range (1721060 to 5373484, years 1-9999)");
  EXPECT_EQ(Time{0}.to_string(), "00:00:00");
  // 3,723 seconds are 1 h, 2 min and 3 s; the fraction is printed only when it is not zero.
  EXPECT_EQ(Time{3'723'000'001}.to_string(), "01:02:03.000001");
  // Hours are not wrapped at 24 and may grow to three digits.
  EXPECT_EQ(Time{25 * 3'600'000'000ull}.to_string(), "25:00:00");
  EXPECT_EQ(Time{100 * 3'600'000'000ull + 5}.to_string(), "100:00:00.000005");
  EXPECT_EQ(Date{-730'119}.to_string(), "0001-01-01");
  // This is Julian day 0, far below what from_julian_day accepts. A Date built directly from a day
  // count is still printed, with a signed year.
  EXPECT_EQ(Date{-2'451'545}.to_string(), "-4713-11-24");
  // The split into day and time has to round down: -1 is day -1 plus 86,399,999,999 microseconds.
  // Rounding toward zero would give day 0 and a negative time.
  EXPECT_EQ((Timestamp{-1}).to_string(), "1999-12-31 23:59:59.999999");
  // The second member is the offset in minutes, and the printed clock time is shifted by it:
  // midnight plus 840 minutes is 14:00.
  EXPECT_EQ((TimestampTz{0, 14 * 60}).to_string(), "2000-01-01 14:00:00+14:00");
  std::string appended = "d=";
  Date{0}.append_to(appended);
  EXPECT_EQ(appended, "d=2000-01-01");
  EXPECT_EQ((TimestampTz{0, -330}).to_string(), "1999-12-31 18:30:00-05:30");
  // The offset's hour part is zero here, so its sign can't come from the hours alone.
  EXPECT_EQ((TimestampTz{0, -30}).to_string(), "1999-12-31 23:30:00-00:30");
  EXPECT_EQ((Numeric{7, 0}).to_string(), "7");
  EXPECT_EQ((Numeric{-12345, 2}).to_string(), "-123.45");
  EXPECT_EQ((Numeric{5, 3}).to_string(), "0.005");
  // Likewise the integer part of -0.5 is zero, and the minus sign has to be written separately.
  EXPECT_EQ((Numeric{-5, 1}).to_string(), "-0.5");
  EXPECT_EQ((Numeric{0, 2}).to_string(), "0.00");
  EXPECT_EQ((Numeric{120, 1}).to_string(), "12.0");
  // Shifting 1 by 127 would not give a positive Int128, so the maximum is summed from two halves.
  // The parentheses matter: 2^126 added twice before subtracting 1 would overflow.
  const Int128 largest = (Int128(1) << 126) + ((Int128(1) << 126) - 1);  // 2^127 - 1
  EXPECT_EQ((Numeric{largest, 38}).to_string(), "1.70141183460469231731687303715884105727");
  // This is -2^127, whose magnitude does not fit in Int128, so printing it by plain negation would
  // overflow.
  EXPECT_EQ((Numeric{-largest - 1, 0}).to_string(), "-170141183460469231731687303715884105728");
  // A scale larger than the digit count is padded: 39 zeros follow the point before the 7.
  EXPECT_EQ((Numeric{7, 40}).to_string(), "0.0000000000000000000000000000000000000007");
}

}  // namespace
}  // namespace orvandb::core::types
