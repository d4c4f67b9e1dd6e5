#pragma once
// How one result column goes over the wire: its type OID, size and
// modifier, and which cell encoder writes its values.

#include <duckdb.h>

#include <cstdint>
#include <string>

namespace orvand::encode {

enum class CellKind : std::uint8_t {
  Null,  // the type has no values (a bare NULL literal)
  Bool,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Int128,
  Float,
  Double,
  Decimal16,
  Decimal32,
  Decimal64,
  Decimal128,
  Date,
  TimestampS,
  TimestampMs,
  TimestampUs,
  TimestampNs,
  TimestampTz,
  Time,
  Interval,
  Varchar,
  Blob,
};

struct ColumnPlan {
  std::string name;
  std::uint32_t oid = 25;
  std::int16_t size = -1;
  std::int32_t typmod = -1;
  CellKind kind = CellKind::Varchar;
  std::uint8_t width = 0;  // DECIMAL precision
  std::uint8_t scale = 0;
  /// The engine cannot hand the value over as is: the statement is
  /// prepared again with this column cast to text.
  bool cast_to_text = false;
};

/// The plan for a column of this engine type.
ColumnPlan plan_column(duckdb_logical_type type, std::string name);

/// Whether the column's values can go out in PostgreSQL's binary format (1)
/// as PostgreSQL itself writes them: booleans, integers, floating-point
/// numbers, text and bytea. Other types are given as text or in format 2.
bool pg_binary_supported(const ColumnPlan& plan);

/// The PostgreSQL name of a type OID ("int4", "interval" …), for messages;
/// "oid <n>" for one this server does not name.
std::string pg_type_name(std::uint32_t oid);

}  // namespace orvand::encode
