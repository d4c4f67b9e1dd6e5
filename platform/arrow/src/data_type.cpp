/*
 * Answers questions about a type that the import and decoding code asks: how many bytes one value
 * takes, and how the type is written in messages. The width and display functions are plain
 * switches over the type id that read just the parameters belonging to that id. Buffer::copy_of is
 * separate from them and makes a buffer that owns its bytes, for data that cannot stay where it
 * lies. Nothing here keeps state between calls.
 */
#include "platform/arrow/data_type.hpp"

#include <fmt/format.h>

#include <cstring>

#include "platform/arrow/array.hpp"
#include "platform/arrow/schema.hpp"

namespace platform::arrow {
namespace {

const char* unit_text(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second:
      return "s";
    case TimeUnit::Milli:
      return "ms";
    case TimeUnit::Micro:
      return "us";
    case TimeUnit::Nano:
      return "ns";
  }
  // Reached only if the value is none of the enumerators, as after a cast from a raw number.
  return "?";
}

}  // namespace

// Zero means that there is no fixed width in whole bytes. That holds for booleans, which are
// packed as bits, and for the types with offsets, views or children. Callers such as concatenate
// test for a width above zero before they multiply by it.
int fixed_byte_width(const DataType& type) {
  switch (type.id) {
    case TypeId::Int:
      return type.bit_width / 8;
    case TypeId::FloatingPoint:
      return type.float_precision == FloatPrecision::Half     ? 2
             : type.float_precision == FloatPrecision::Single ? 4
                                                              : 8;
    case TypeId::Decimal:
      return type.bit_width / 8;
    case TypeId::Date:
      return type.date_unit == DateUnit::Day ? 4 : 8;
    case TypeId::Time:
      return type.bit_width / 8;
    case TypeId::Timestamp:
    case TypeId::Duration:
      return 8;
    case TypeId::Interval:
      // The widest kind holds 32-bit months, 32-bit days and 64-bit nanoseconds, which makes 16
      // bytes.
      return type.interval_unit == IntervalUnit::YearMonth ? 4
             : type.interval_unit == IntervalUnit::DayTime ? 8
                                                           : 16;
    case TypeId::FixedSizeBinary:
      return type.fixed_width;
    default:
      return 0;
  }
}

// Children are not described, so a list of integers is just "list". Parameters are included where
// the type has them: a 16-bit unsigned integer gives "uint16", a 64-bit time in microseconds
// "time64[us]".
std::string type_display(const DataType& type) {
  switch (type.id) {
    case TypeId::Null:
      return "null";
    case TypeId::Boolean:
      return "bool";
    case TypeId::Int:
      return fmt::format("{}int{}", type.is_signed ? "" : "u", type.bit_width);
    case TypeId::FloatingPoint:
      return type.float_precision == FloatPrecision::Half     ? "float16"
             : type.float_precision == FloatPrecision::Single ? "float32"
                                                              : "float64";
    case TypeId::Decimal:
      return fmt::format("decimal{}({}, {})", type.bit_width, type.precision, type.scale);
    case TypeId::Date:
      return type.date_unit == DateUnit::Day ? "date32" : "date64";
    case TypeId::Time:
      return fmt::format("time{}[{}]", type.bit_width, unit_text(type.time_unit));
    case TypeId::Timestamp:
      if (type.timezone)
        return fmt::format("timestamp[{}, tz={}]", unit_text(type.time_unit), *type.timezone);
      return fmt::format("timestamp[{}]", unit_text(type.time_unit));
    case TypeId::Duration:
      return fmt::format("duration[{}]", unit_text(type.time_unit));
    case TypeId::Interval:
      return type.interval_unit == IntervalUnit::YearMonth ? "interval[year_month]"
             : type.interval_unit == IntervalUnit::DayTime ? "interval[day_time]"
                                                           : "interval[month_day_nano]";
    case TypeId::Binary:
      return "binary";
    case TypeId::LargeBinary:
      return "large_binary";
    case TypeId::Utf8:
      return "utf8";
    case TypeId::LargeUtf8:
      return "large_utf8";
    case TypeId::BinaryView:
      return "binary_view";
    case TypeId::Utf8View:
      return "utf8_view";
    case TypeId::FixedSizeBinary:
      return fmt::format("fixed_size_binary[{}]", type.fixed_width);
    case TypeId::List:
      return "list";
    case TypeId::LargeList:
      return "large_list";
    case TypeId::ListView:
      return "list_view";
    case TypeId::LargeListView:
      return "large_list_view";
    case TypeId::FixedSizeList:
      return fmt::format("fixed_size_list[{}]", type.fixed_width);
    case TypeId::Struct:
      return "struct";
    case TypeId::Union:
      return type.union_mode == UnionMode::Sparse ? "sparse_union" : "dense_union";
    case TypeId::Map:
      return "map";
    case TypeId::RunEndEncoded:
      return "run_end_encoded";
  }
  return "unknown";
}

// For a dictionary-encoded field the type is that of the values, and the index type is found in
// the encoding, so both are shown.
std::string field_type_display(const Field& field) {
  if (!field.dictionary) return type_display(field.type);
  return fmt::format("dictionary<values={}, indices={}>", type_display(field.type),
                     type_display(field.dictionary->index_type));
}

// The result does not depend on the lifetime of the given bytes. Its memory comes from new, which
// aligns it for word-sized loads; the decoder uses this to move misaligned buffers.
Buffer Buffer::copy_of(std::span<const std::byte> bytes) {
  Buffer out;
  if (bytes.empty()) {
    // An empty buffer still gets a non-null pointer, which keeps it apart from a buffer that is
    // absent. The static words are aligned and live as long as the program, so no owner is needed.
    static const std::uint64_t kEmpty[2] = {0, 0};
    out.data = reinterpret_cast<const std::byte*>(kEmpty);
    return out;
  }
  std::shared_ptr<std::byte[]> storage(new std::byte[bytes.size()]);
  std::memcpy(storage.get(), bytes.data(), bytes.size());
  out.data = storage.get();
  out.size = bytes.size();
  // The pointer was stored before this move, which leaves storage empty.
  out.owner = std::move(storage);
  return out;
}

}  // namespace platform::arrow
