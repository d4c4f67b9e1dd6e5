/*
 * Translates the type OID and modifier of a column into a SqlType, and spells a SqlType as SQL
 * text. from_oid has no error result: an OID without a case becomes Unsupported, and an unusable
 * NUMERIC modifier becomes (0, 0). numeric() instead checks its arguments and returns a message on
 * failure, so both end in numeric_unchecked but only one reports bad input.
 */
#include "orvandb/core/types/sql_type.hpp"

#include <fmt/format.h>

#include "orvandb/core/protocol/codes.hpp"

namespace orvandb::core::types {

namespace oid = protocol::oid;

SqlType SqlType::from_oid(std::uint32_t type_oid, std::int32_t t) {
  switch (type_oid) {
    case oid::kBool:
      return SqlType(Kind::Bool);
    case oid::kBytea:
      return SqlType(Kind::Bytea);
    case oid::kChar:
      return character(1);
    case oid::kInt8:
      return SqlType(Kind::BigInt);
    case oid::kInt2:
      return SqlType(Kind::SmallInt);
    case oid::kInt4:
      return SqlType(Kind::Int);
    case oid::kText:
      return SqlType(Kind::Text);
    case oid::kOid:
      return SqlType(Kind::Oid);
    case oid::kJson:
      return SqlType(Kind::Json);
    case oid::kFloat4:
      return SqlType(Kind::Real);
    case oid::kFloat8:
      return SqlType(Kind::Double);
    case oid::kBpchar:
      // The modifier is the declared length plus four, so 14 means CHAR(10). Anything below 4,
      // such as the -1 sent when there is no modifier, gives length 1.
      return character(t > 3 ? static_cast<std::uint32_t>(t - 4) : 1);
    case oid::kVarchar:
      // Here a missing modifier leaves the length empty rather than 1, which to_string prints as
      // plain VARCHAR.
      return varchar(t > 3 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(t - 4))
                           : std::nullopt);
    case oid::kDate:
      return SqlType(Kind::Date);
    case oid::kTime:
      return SqlType(Kind::Time);
    case oid::kTimestamp:
      return SqlType(Kind::Timestamp);
    case oid::kTimestampTz:
      return SqlType(Kind::TimestampTz);
    case oid::kInterval:
      return SqlType(Kind::Interval);
    case oid::kNumeric: {
      // Returning early keeps the subtraction below from going negative and wrapping when made
      // unsigned.
      if (t < 4) return numeric_unchecked(0, 0);
      // Precision sits in the high 16 bits and scale in the low 16: 655366 less 4 is 655362, which
      // splits into 10 and 2, NUMERIC(10, 2).
      auto b = static_cast<std::uint32_t>(t - 4);
      std::uint32_t precision = b >> 16;
      std::uint32_t scale = b & 0xffffu;
      if (precision > kMaxNumericPrecision || scale > precision) return numeric_unchecked(0, 0);
      return numeric_unchecked(precision, scale);
    }
    case oid::kGeography:
      return SqlType(Kind::Geography);
    default:
      return SqlType(Kind::Unsupported);
  }
}

std::expected<SqlType, std::string> SqlType::numeric(std::uint32_t precision, std::uint32_t scale) {
  if (precision < 1 || precision > kMaxNumericPrecision) {
    return std::unexpected(
        fmt::format("NUMERIC precision must be between 1 and {}", kMaxNumericPrecision));
  }
  // Equal values pass, so NUMERIC(4, 4) is accepted.
  if (scale > precision) {
    return std::unexpected(
        fmt::format("NUMERIC scale ({}) cannot exceed precision ({})", scale, precision));
  }
  return numeric_unchecked(precision, scale);
}

std::string SqlType::to_string() const {
  switch (kind_) {
    case Kind::Bool:
      return "BOOLEAN";
    case Kind::BigInt:
      return "BIGINT";
    case Kind::SmallInt:
      return "SMALLINT";
    case Kind::Int:
      return "INTEGER";
    case Kind::Numeric:
      return fmt::format("NUMERIC({}, {})", precision_, scale_);
    case Kind::Double:
      return "DOUBLE PRECISION";
    case Kind::Real:
      return "REAL";
    case Kind::Oid:
      return "OID";
    case Kind::Bytea:
      return "BYTEA";
    case Kind::Text:
      return "TEXT";
    case Kind::Varchar:
      return length_ ? fmt::format("VARCHAR({})", *length_) : "VARCHAR";
    case Kind::Char:
      return fmt::format("CHAR({})", length_.value_or(1));
    case Kind::Json:
      return "JSON";
    case Kind::Date:
      return "DATE";
    case Kind::Interval:
      return "INTERVAL";
    case Kind::Time:
      return "TIME";
    case Kind::Timestamp:
      return "TIMESTAMP";
    case Kind::TimestampTz:
      return "TIMESTAMPTZ";
    case Kind::Geography:
      return "GEOGRAPHY";
    case Kind::Unsupported:
      return "UNSUPPORTED";
  }
  // Reached only when kind_ holds a value that none of the cases names.
  return "UNSUPPORTED";
}

}  // namespace orvandb::core::types
