/*
 * Decides whether an Arrow field may land in a table column, finds nulls, and converts values to
 * the type the column needs. For a schema, the copy asks `accepts` about each field and then
 * builds its own schema with `widened_field`; for a batch it uses `has_nulls` for NOT NULL columns
 * and then `widen`. The last two must agree case by case, since a buffer written as one type and
 * described as another would be misread. The functions share no state and report errors as
 * `CopyFailure` values.
 */
#include "server/arrow_column_checks.hpp"

#include <fmt/format.h>

#include <orvandb/core/protocol/codes.hpp>

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace orvand::server {
namespace copy_in {

namespace state = orvandb::core::protocol::sqlstate;
namespace pa = platform::arrow;

// Carries an SQLSTATE and no engine error type; failures that come from DuckDB are built the other
// way round.
CopyFailure failure(std::string_view sqlstate, std::string message) {
  return CopyFailure{std::string(sqlstate), std::move(message), std::nullopt};
}

// The column types the system's own Arrow mapping produces, as DuckDB
// stores them: anything else is refused rather than cast silently.
bool accepts(const pa::Field& field, duckdb_type column, std::uint8_t width, std::uint8_t scale) {
  using pa::TypeId;
  // Tested before the type: a dictionary field goes to a text column only.
  if (field.dictionary) return column == DUCKDB_TYPE_VARCHAR;
  const pa::DataType& t = field.type;
  switch (t.id) {
    case TypeId::Boolean:
      return column == DUCKDB_TYPE_BOOLEAN;
    case TypeId::Int:
      if (t.is_signed) {
        // 8 bits count as smallint because `widen` makes them 16.
        if (t.bit_width <= 16) return column == DUCKDB_TYPE_SMALLINT;
        if (t.bit_width == 32) return column == DUCKDB_TYPE_INTEGER;
        return column == DUCKDB_TYPE_BIGINT;
      }
      if (t.bit_width == 8) return column == DUCKDB_TYPE_VARCHAR;
      if (t.bit_width == 16) return column == DUCKDB_TYPE_INTEGER;
      // Both 32 and 64 unsigned bits land in bigint. The type alone cannot tell whether a 64-bit
      // value fits, so `widen` checks each one.
      return column == DUCKDB_TYPE_BIGINT;
    case TypeId::FloatingPoint:
      return column == DUCKDB_TYPE_DOUBLE;
    case TypeId::Decimal:
      // Decimals of up to 64 bits go to text. Wider ones need the exact precision and scale:
      // numeric(10,2) refuses a decimal of precision 10 and scale 3.
      if (t.bit_width <= 64) return column == DUCKDB_TYPE_VARCHAR;
      return column == DUCKDB_TYPE_DECIMAL && width == t.precision && scale == t.scale;
    case TypeId::Date:
      return column == DUCKDB_TYPE_DATE;
    case TypeId::Time:
      return column == DUCKDB_TYPE_TIME;
    case TypeId::Timestamp:
      return column == (t.timezone ? DUCKDB_TYPE_TIMESTAMP_TZ : DUCKDB_TYPE_TIMESTAMP);
    case TypeId::Binary:
    case TypeId::LargeBinary:
      return column == DUCKDB_TYPE_BLOB;
    // Types not named above, such as strings, intervals and nested values, need a text column.
    default:
      return column == DUCKDB_TYPE_VARCHAR;
  }
}

// True when some row of `array` is NULL, looking through dictionaries and
// run-end encoding.
bool has_nulls(const pa::Field& field, const pa::ArrayData& array, std::int64_t rows) {
  if (array.null_count > 0) return true;
  // A row can have an index and still be NULL, when the index points at a null dictionary entry.
  // The walk over the rows tells this from a null entry that no row uses.
  if (field.dictionary && array.dictionary && array.dictionary->null_count > 0) {
    const auto& dict = *array.dictionary;
    const int w = field.dictionary->index_type.bit_width / 8;
    for (std::int64_t i = 0; i < rows; ++i) {
      std::int64_t idx = 0;
      std::memcpy(&idx, array.buffers[1].data + (array.offset + i) * w,
                  static_cast<std::size_t>(w));
      const std::int64_t at = dict.offset + idx;
      // Nulls are counted but there is no bitmap to place them, so the row is taken as NULL.
      if (!dict.buffers[0].present() ||
          !((std::to_integer<unsigned>(dict.buffers[0].data[at >> 3]) >> (at & 7)) & 1u)) {
        return true;
      }
    }
  }
  // A run-end encoded array has no validity bitmap of its own: its nulls are in the second child,
  // the run values.
  if (field.type.id == pa::TypeId::RunEndEncoded && array.children.size() == 2) {
    return array.children[1]->null_count > 0;
  }
  return false;
}

// A column whose values DuckDB's import would give another type than the
// target column's is converted here: the appender does not cast every
// pair, and an unsigned value past BIGINT must fail, not wrap.
std::expected<std::shared_ptr<const pa::ArrayData>, CopyFailure> widen(
    const pa::Field& field, const std::shared_ptr<const pa::ArrayData>& in,
    const std::string& column) {
  const pa::DataType& t = field.type;
  // The values buffer holds indexes here, which have a type of their own and must keep their
  // width.
  if (field.dictionary) return in;
  auto rebuilt = [&](std::vector<std::byte> values) {
    auto out = std::make_shared<pa::ArrayData>(*in);
    out->offset = 0;
    out->buffers[1] = pa::Buffer::copy_of(values);
    return std::shared_ptr<const pa::ArrayData>(std::move(out));
  };
  const std::int64_t n = in->length;
  const std::byte* src = in->buffers.size() > 1 ? in->buffers[1].data : nullptr;
  // Takes a position that already includes the array's offset. With offset 3, row 7 is position
  // 10: byte 1, bit 2 of the bitmap.
  auto valid = [&](std::int64_t i) {
    return in->null_count == 0 || !in->buffers[0].present() ||
           ((std::to_integer<unsigned>(in->buffers[0].data[i >> 3]) >> (i & 7)) & 1u);
  };
  auto convert = [&]<class From, class To>(std::type_identity<From>, std::type_identity<To>)
      -> std::expected<std::shared_ptr<const pa::ArrayData>, CopyFailure> {
    std::vector<std::byte> values(static_cast<std::size_t>(n) * sizeof(To));
    for (std::int64_t i = 0; i < n; ++i) {
      From v;
      // Copied bytewise, as the buffer need not be aligned for `From`.
      std::memcpy(&v, src + (in->offset + i) * static_cast<std::int64_t>(sizeof(From)),
                  sizeof(From));
      if constexpr (std::is_same_v<From, std::uint64_t>) {
        // Only this source type can exceed its target: 65535 fits 32 bits and 4294967295 fits 64,
        // but 9223372036854775808 is one past bigint. A slot under a NULL may hold leftover bytes,
        // so it must not fail the copy.
        if (v > static_cast<std::uint64_t>(INT64_MAX) && valid(in->offset + i)) {
          return std::unexpected(
              failure(state::kNumericValueOutOfRange,
                      fmt::format("bigint out of range in column \"{}\"", column)));
        }
      }
      const To w = static_cast<To>(v);
      std::memcpy(values.data() + i * static_cast<std::int64_t>(sizeof(To)), &w, sizeof(To));
    }
    return rebuilt(std::move(values));
  };
  if (t.id == pa::TypeId::Int) {
    if (t.is_signed && t.bit_width == 8)
      return convert(std::type_identity<std::int8_t>{}, std::type_identity<std::int16_t>{});
    if (!t.is_signed && t.bit_width == 16)
      return convert(std::type_identity<std::uint16_t>{}, std::type_identity<std::int32_t>{});
    if (!t.is_signed && t.bit_width == 32)
      return convert(std::type_identity<std::uint32_t>{}, std::type_identity<std::int64_t>{});
    if (!t.is_signed && t.bit_width == 64)
      return convert(std::type_identity<std::uint64_t>{}, std::type_identity<std::int64_t>{});
  }
  if (t.id == pa::TypeId::FloatingPoint && t.float_precision == pa::FloatPrecision::Single) {
    return convert(std::type_identity<float>{}, std::type_identity<double>{});
  }
  if (t.id == pa::TypeId::Interval && t.interval_unit == pa::IntervalUnit::DayTime) {
    // Days and milliseconds, which the engine's import misreads as one
    // count of microseconds, become months, days and nanoseconds.
    std::vector<std::byte> values(static_cast<std::size_t>(n) * 16);
    for (std::int64_t i = 0; i < n; ++i) {
      std::int32_t day_ms[2];
      std::memcpy(day_ms, src + (in->offset + i) * 8, 8);
      const std::int32_t months = 0;
      // Widened before the multiplication, since 3000 ms are 3,000,000,000 ns, past 32 bits. Two
      // days and 1500 ms become 0 months, 2 days and 1,500,000,000 ns, at bytes 0, 4 and 8 of a
      // 16-byte value.
      const std::int64_t nanos = static_cast<std::int64_t>(day_ms[1]) * 1'000'000;
      std::memcpy(values.data() + i * 16, &months, 4);
      std::memcpy(values.data() + i * 16 + 4, &day_ms[0], 4);
      std::memcpy(values.data() + i * 16 + 8, &nanos, 8);
    }
    return rebuilt(std::move(values));
  }
  if (t.id == pa::TypeId::FloatingPoint && t.float_precision == pa::FloatPrecision::Half) {
    std::vector<std::byte> values(static_cast<std::size_t>(n) * 8);
    for (std::int64_t i = 0; i < n; ++i) {
      std::uint16_t h;
      std::memcpy(&h, src + (in->offset + i) * 2, 2);
      const int exp = (h >> 10) & 0x1F;
      const int mant = h & 0x3FF;
      // Exponent 0 means zero or a subnormal, 31 an infinity or NaN; otherwise the hidden bit adds
      // 1024 to the mantissa. For 0xC100, exp is 16 and mant 256, so 1280 / 512 gives 2.5, and the
      // sign bit makes it -2.5.
      double v = exp == 0    ? std::ldexp(mant, -24)
                 : exp == 31 ? (mant ? NAN : INFINITY)
                             : std::ldexp(mant + 1024, exp - 25);
      // Negating last keeps the sign of zero and of infinity too.
      if (h & 0x8000) v = -v;
      std::memcpy(values.data() + i * 8, &v, 8);
    }
    return rebuilt(std::move(values));
  }
  // Everything else is passed on as the same shared array, without a copy.
  return in;
}

// The field as the converted array is typed.
pa::Field widened_field(const pa::Field& field) {
  pa::Field out = field;
  const pa::DataType& t = field.type;
  if (field.dictionary) return out;
  if (t.id == pa::TypeId::Int) {
    if (t.is_signed && t.bit_width == 8) out.type = pa::DataType::integer(16, true);
    if (!t.is_signed && t.bit_width == 16) out.type = pa::DataType::integer(32, true);
    // Covers 32 and 64 bits, both converted to signed 64. Unsigned 8 bits stay as they are, as in
    // `widen`.
    if (!t.is_signed && t.bit_width >= 32) out.type = pa::DataType::integer(64, true);
  }
  if (t.id == pa::TypeId::FloatingPoint)
    out.type = pa::DataType::floating(pa::FloatPrecision::Double);
  if (t.id == pa::TypeId::Interval && t.interval_unit == pa::IntervalUnit::DayTime)
    out.type = pa::DataType::interval(pa::IntervalUnit::MonthDayNano);
  return out;
}

// A field whose values are lists, structs, maps or unions: a text column
// takes their JSON text.
bool nested(const pa::Field& field) {
  // False even for a dictionary of nested values. The answer decides whether the copy must take
  // the scan and wrap the column as JSON.
  if (field.dictionary) return false;
  switch (field.type.id) {
    case pa::TypeId::List:
    case pa::TypeId::LargeList:
    case pa::TypeId::ListView:
    case pa::TypeId::LargeListView:
    case pa::TypeId::FixedSizeList:
    case pa::TypeId::Struct:
    case pa::TypeId::Union:
    case pa::TypeId::Map:
      return true;
    default:
      return false;
  }
}

}  // namespace copy_in

// Names for error messages. Width and scale count for a decimal only: 10 and 2 give
// "numeric(10,2)".
std::string column_type_name(duckdb_type type, std::uint8_t width, std::uint8_t scale) {
  switch (type) {
    case DUCKDB_TYPE_BOOLEAN:
      return "boolean";
    case DUCKDB_TYPE_TINYINT:
      return "tinyint";
    case DUCKDB_TYPE_SMALLINT:
      return "smallint";
    case DUCKDB_TYPE_INTEGER:
      return "integer";
    case DUCKDB_TYPE_BIGINT:
      return "bigint";
    case DUCKDB_TYPE_HUGEINT:
      return "hugeint";
    case DUCKDB_TYPE_UTINYINT:
      return "utinyint";
    case DUCKDB_TYPE_USMALLINT:
      return "usmallint";
    case DUCKDB_TYPE_UINTEGER:
      return "uinteger";
    case DUCKDB_TYPE_UBIGINT:
      return "ubigint";
    case DUCKDB_TYPE_FLOAT:
      return "real";
    case DUCKDB_TYPE_DOUBLE:
      return "double precision";
    case DUCKDB_TYPE_DECIMAL:
      return fmt::format("numeric({},{})", width, scale);
    case DUCKDB_TYPE_DATE:
      return "date";
    case DUCKDB_TYPE_TIME:
      return "time";
    case DUCKDB_TYPE_TIMESTAMP:
      return "timestamp";
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      return "timestamptz";
    case DUCKDB_TYPE_INTERVAL:
      return "interval";
    case DUCKDB_TYPE_VARCHAR:
      return "text";
    case DUCKDB_TYPE_BLOB:
      return "bytea";
    case DUCKDB_TYPE_UUID:
      return "uuid";
    default:
      return "unsupported type";
  }
}

}  // namespace orvand::server
