#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::arrow {

enum class TypeId : std::uint8_t {
  Null,
  Boolean,
  Int,
  FloatingPoint,
  Decimal,
  Date,
  Time,
  Timestamp,
  Interval,
  Duration,
  Binary,
  LargeBinary,
  Utf8,
  LargeUtf8,
  BinaryView,
  Utf8View,
  FixedSizeBinary,
  List,
  LargeList,
  ListView,
  LargeListView,
  FixedSizeList,
  Struct,
  Union,
  Map,
  RunEndEncoded,
};

enum class TimeUnit : std::uint8_t { Second, Milli, Micro, Nano };
enum class DateUnit : std::uint8_t { Day, Milli };
enum class IntervalUnit : std::uint8_t { YearMonth, DayTime, MonthDayNano };
enum class FloatPrecision : std::uint8_t { Half, Single, Double };
enum class UnionMode : std::uint8_t { Sparse, Dense };

/// One Arrow data type with its parameters. Children (list items, struct
/// members, union members, run ends and values) live on the Field.
struct DataType {
  TypeId id = TypeId::Null;
  int bit_width = 0;  // Int: 8/16/32/64; Decimal: 32/64/128/256; Time: 32/64
  bool is_signed = true;
  FloatPrecision float_precision = FloatPrecision::Double;
  int precision = 0;  // Decimal
  int scale = 0;      // Decimal, may be negative
  TimeUnit time_unit = TimeUnit::Milli;
  DateUnit date_unit = DateUnit::Day;
  IntervalUnit interval_unit = IntervalUnit::YearMonth;
  std::optional<std::string> timezone;  // Timestamp
  std::int32_t fixed_width = 0;         // FixedSizeBinary bytes, FixedSizeList items
  UnionMode union_mode = UnionMode::Sparse;
  std::vector<std::int32_t> union_type_ids;  // empty: the member positions
  bool keys_sorted = false;                  // Map

  static DataType of(TypeId id) {
    DataType t;
    t.id = id;
    return t;
  }
  static DataType integer(int bits, bool is_signed) {
    DataType t = of(TypeId::Int);
    t.bit_width = bits;
    t.is_signed = is_signed;
    return t;
  }
  static DataType floating(FloatPrecision p) {
    DataType t = of(TypeId::FloatingPoint);
    t.float_precision = p;
    return t;
  }
  static DataType decimal(int precision, int scale, int bits = 128) {
    DataType t = of(TypeId::Decimal);
    t.precision = precision;
    t.scale = scale;
    t.bit_width = bits;
    return t;
  }
  static DataType date(DateUnit unit) {
    DataType t = of(TypeId::Date);
    t.date_unit = unit;
    return t;
  }
  static DataType time(TimeUnit unit) {
    DataType t = of(TypeId::Time);
    t.time_unit = unit;
    t.bit_width = (unit == TimeUnit::Second || unit == TimeUnit::Milli) ? 32 : 64;
    return t;
  }
  static DataType timestamp(TimeUnit unit, std::optional<std::string> tz = std::nullopt) {
    DataType t = of(TypeId::Timestamp);
    t.time_unit = unit;
    t.timezone = std::move(tz);
    return t;
  }
  static DataType duration(TimeUnit unit) {
    DataType t = of(TypeId::Duration);
    t.time_unit = unit;
    return t;
  }
  static DataType interval(IntervalUnit unit) {
    DataType t = of(TypeId::Interval);
    t.interval_unit = unit;
    return t;
  }
  static DataType fixed_size_binary(std::int32_t width) {
    DataType t = of(TypeId::FixedSizeBinary);
    t.fixed_width = width;
    return t;
  }
  static DataType fixed_size_list(std::int32_t size) {
    DataType t = of(TypeId::FixedSizeList);
    t.fixed_width = size;
    return t;
  }

  friend bool operator==(const DataType&, const DataType&) = default;
};

/// Byte width of one value of a fixed-width type (Boolean and variable-width
/// types give 0).
int fixed_byte_width(const DataType& type);

/// A short readable name: "int64", "utf8", "timestamp[us, tz=UTC]",
/// "decimal128(12, 3)", "list", "struct".
std::string type_display(const DataType& type);

}  // namespace platform::arrow
