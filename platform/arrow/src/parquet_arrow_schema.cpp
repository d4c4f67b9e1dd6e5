/*
 * Turns the flat, depth-first list of Parquet schema elements into a tree of Arrow fields.
 * arrow_schema_of_elements starts after the root and calls field_of for each top-level field;
 * field_of recurses into groups and asks arrow_type_of_leaf for the type of a leaf. The calls
 * share one cursor that only moves forward, so the groups' child counts alone decide where a
 * subtree ends.
 */
#include "parquet_arrow_schema.hpp"

#include <cstdint>
#include <utility>

namespace platform::arrow {
namespace {

using Kind = ParquetLogicalType::Kind;

// The order gives the numbers Parquet stores for physical types, from kBoolean as 0 to
// kFixedLenByteArray as 7; reordering would mistype columns.
enum Physical : std::int32_t {
  kBoolean,
  kInt32,
  kInt64,
  kInt96,
  kFloat,
  kDouble,
  kByteArray,
  kFixedLenByteArray
};
// Numbered as stored in the file, like Physical. Both enums are unscoped and share a namespace,
// hence kInt32C and kInt64C beside kInt32 and kInt64.
enum Converted : std::int32_t {
  kUtf8,
  kMap,
  kMapKeyValue,
  kList,
  kEnum,
  kDecimal,
  kDate,
  kTimeMillis,
  kTimeMicros,
  kTimestampMillis,
  kTimestampMicros,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kInt8,
  kInt16,
  kInt32C,
  kInt64C,
  kJson,
  kBson,
  kInterval
};

DataType arrow_type_of_leaf(const ParquetSchemaElement& e) {
  const auto& lt = e.logical;
  const int conv = e.converted_type.value_or(-1);
  // Decimal is settled before the physical type because integers and byte arrays can both carry
  // it. 128 bits hold 38 digits, so precision 38 gives 128 and 39 gives 256.
  if (lt.kind == Kind::Decimal || conv == kDecimal) {
    const int p = lt.kind == Kind::Decimal ? lt.precision : e.precision.value_or(0);
    const int s = lt.kind == Kind::Decimal ? lt.scale : e.scale.value_or(0);
    return DataType::decimal(p, s, p <= 38 ? 128 : 256);
  }
  switch (e.physical_type.value_or(-1)) {
    case kBoolean:
      return DataType::of(TypeId::Boolean);
    case kInt32:
      if (lt.kind == Kind::Integer && lt.bit_width >= 8 && lt.bit_width <= 32) {
        return DataType::integer(lt.bit_width, lt.is_signed);
      }
      switch (conv) {
        case kInt8:
          return DataType::integer(8, true);
        case kInt16:
          return DataType::integer(16, true);
        case kUint8:
          return DataType::integer(8, false);
        case kUint16:
          return DataType::integer(16, false);
        case kUint32:
          return DataType::integer(32, false);
        default:
          break;
      }
      if (lt.kind == Kind::Date || conv == kDate) return DataType::date(DateUnit::Day);
      if ((lt.kind == Kind::Time && lt.unit == TimeUnit::Milli) || conv == kTimeMillis)
        return DataType::time(TimeUnit::Milli);
      return DataType::integer(32, true);
    case kInt64:
      if ((lt.kind == Kind::Integer && lt.bit_width == 64 && !lt.is_signed) || conv == kUint64) {
        return DataType::integer(64, false);
      }
      // The logical type is asked before the converted one: with both present, a timestamp not
      // adjusted to UTC stays without a zone, where the converted type would give it UTC.
      if (lt.kind == Kind::Timestamp) {
        return DataType::timestamp(
            lt.unit, lt.adjusted_to_utc ? std::optional<std::string>("UTC") : std::nullopt);
      }
      if (conv == kTimestampMillis) return DataType::timestamp(TimeUnit::Milli, "UTC");
      if (conv == kTimestampMicros) return DataType::timestamp(TimeUnit::Micro, "UTC");
      if (lt.kind == Kind::Time)
        return DataType::time(lt.unit == TimeUnit::Milli ? TimeUnit::Micro : lt.unit);
      if (conv == kTimeMicros) return DataType::time(TimeUnit::Micro);
      return DataType::integer(64, true);
    case kInt96:
      return DataType::timestamp(TimeUnit::Nano);
    case kFloat:
      return DataType::floating(FloatPrecision::Single);
    case kDouble:
      return DataType::floating(FloatPrecision::Double);
    case kByteArray:
      if (lt.kind == Kind::String || lt.kind == Kind::Enum || lt.kind == Kind::Json ||
          conv == kUtf8 || conv == kEnum || conv == kJson) {
        return DataType::of(TypeId::Utf8);
      }
      return DataType::of(TypeId::Binary);
    case kFixedLenByteArray:
      if (lt.kind == Kind::Float16) return DataType::floating(FloatPrecision::Half);
      return DataType::fixed_size_binary(e.type_length.value_or(0));
    // field_of calls this only with a physical type present, so what ends here is a number outside
    // Physical.
    default:
      return DataType::of(TypeId::Null);
  }
}

// Builds the field of elements[i] and its subtree; `i` ends past the subtree.
ArrowResult<Field> field_of(const std::vector<ParquetSchemaElement>& elements, std::size_t& i,
                            std::uint32_t depth) {
  if (depth > 64) return arrow_fail("Parquet schema nests too deep");
  if (i >= elements.size())
    return arrow_fail("Parquet schema has fewer elements than its groups announce");
  const ParquetSchemaElement& e = elements[i++];
  Field f;
  f.name = e.name;
  // Repetition 0 means required; a missing one counts as 1, optional, so the field becomes
  // nullable.
  f.nullable = e.repetition.value_or(1) != 0;
  if (e.num_children < 0) return arrow_fail("Parquet group with a negative child count");
  if (e.num_children == 0 && e.physical_type) {
    f.type = arrow_type_of_leaf(e);
    return f;
  }
  const int conv = e.converted_type.value_or(-1);
  if (e.logical.kind == Kind::List || conv == kList) {
    f.type = DataType::of(TypeId::List);
  } else if (e.logical.kind == Kind::Map || conv == kMap || conv == kMapKeyValue) {
    f.type = DataType::of(TypeId::Map);
  } else {
    f.type = DataType::of(TypeId::Struct);
  }
  // With elements root(2), a, b(2), c, d, the call for b starts at index 2, its children take 3
  // and 4, and `i` ends at 5.
  for (std::int32_t k = 0; k < e.num_children; ++k) {
    auto c = field_of(elements, i, depth + 1);
    if (!c) return c;
    f.children.push_back(std::move(*c));
  }
  return f;
}

}  // namespace

ArrowResult<Schema> arrow_schema_of_elements(const std::vector<ParquetSchemaElement>& elements) {
  Schema out;
  // Needs at least the root element; decode_parquet_metadata refuses an empty list before calling.
  const ParquetSchemaElement& root = elements[0];
  std::size_t i = 1;
  for (std::int32_t k = 0; k < root.num_children; ++k) {
    auto f = field_of(elements, i, 1);
    if (!f) return std::unexpected(f.error());
    out.fields.push_back(std::move(*f));
  }
  // Counts that are too large run off the list and fail in field_of; counts that are too small
  // leave elements over and fail here.
  if (i != elements.size()) return arrow_fail("Parquet schema has elements outside its root");
  return out;
}

}  // namespace platform::arrow
