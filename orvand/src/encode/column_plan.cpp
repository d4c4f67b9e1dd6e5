/*
 * Maps an engine column type to the PostgreSQL type announced for it and to the encoder that will
 * write its cells. plan_column inspects the logical type once and fills a ColumnPlan;
 * pg_binary_supported later judges that plan mainly by its OID, and pg_type_name turns an OID into
 * a word for messages. Nothing is kept between calls. The OID and the cell kind are chosen
 * separately: the first is what the client sees, the second is how the engine's values are read,
 * so both must stay in step with the engine's storage.
 */
#include "encode/column_plan.hpp"

#include <string>
#include <string_view>

#include "orvandb/core/protocol/codes.hpp"

namespace orvand::encode {
namespace oid = orvandb::core::protocol::oid;

namespace {
// Packs precision into the high 16 bits and scale into the low ones, then adds the 4 that
// PostgreSQL puts on such modifiers. DECIMAL(10,2) gives 655360 + 2 + 4 = 655366.
std::int32_t numeric_typmod(unsigned precision, unsigned scale) {
  return static_cast<std::int32_t>(((precision << 16) | scale) + 4);
}
}  // namespace

// Only reads the type handle and does not destroy it, so it stays the caller's to release.
ColumnPlan plan_column(duckdb_logical_type type, std::string name) {
  ColumnPlan p;
  p.name = std::move(name);
  duckdb_type id = duckdb_get_type_id(type);
  // Leaves typmod, width, scale and cast_to_text at their defaults; a case that needs others sets
  // them afterwards. A size of -1 marks a variable-length type.
  auto fixed = [&](std::uint32_t o, std::int16_t size, CellKind kind) {
    p.oid = o;
    p.size = size;
    p.kind = kind;
  };
  switch (id) {
    case DUCKDB_TYPE_BOOLEAN:
      fixed(oid::kBool, 1, CellKind::Bool);
      break;
    case DUCKDB_TYPE_TINYINT:
      // PostgreSQL has no one-byte integer, so both widen to int2, while the kind keeps the
      // source's width and sign. Unsigned types go to the next type that holds their maximum:
      // 65535 needs int4 and 4294967295 needs int8.
      fixed(oid::kInt2, 2, CellKind::Int8);
      break;
    case DUCKDB_TYPE_UTINYINT:
      fixed(oid::kInt2, 2, CellKind::UInt8);
      break;
    case DUCKDB_TYPE_SMALLINT:
      fixed(oid::kInt2, 2, CellKind::Int16);
      break;
    case DUCKDB_TYPE_USMALLINT:
      fixed(oid::kInt4, 4, CellKind::UInt16);
      break;
    case DUCKDB_TYPE_INTEGER:
      fixed(oid::kInt4, 4, CellKind::Int32);
      break;
    case DUCKDB_TYPE_UINTEGER:
      fixed(oid::kInt8, 8, CellKind::UInt32);
      break;
    case DUCKDB_TYPE_BIGINT:
      fixed(oid::kInt8, 8, CellKind::Int64);
      break;
    case DUCKDB_TYPE_UBIGINT:
      // The largest value, 18446744073709551615, does not fit int8 and has 20 digits, hence
      // numeric(20,0).
      fixed(oid::kNumeric, -1, CellKind::UInt64);
      p.typmod = numeric_typmod(20, 0);
      p.width = 20;
      break;
    case DUCKDB_TYPE_HUGEINT:
      fixed(oid::kNumeric, -1, CellKind::Int128);
      p.typmod = numeric_typmod(38, 0);
      p.width = 38;
      break;
    case DUCKDB_TYPE_FLOAT:
      fixed(oid::kFloat4, 4, CellKind::Float);
      break;
    case DUCKDB_TYPE_DOUBLE:
      fixed(oid::kFloat8, 8, CellKind::Double);
      break;
    case DUCKDB_TYPE_DECIMAL: {
      p.oid = oid::kNumeric;
      p.size = -1;
      p.width = duckdb_decimal_width(type);
      p.scale = duckdb_decimal_scale(type);
      p.typmod = numeric_typmod(p.width, p.scale);
      // The engine stores a decimal in an integer sized by its precision, so the kind must follow
      // that storage: DECIMAL(9,2) sits in 32 bits, DECIMAL(18,2) in 64.
      switch (duckdb_decimal_internal_type(type)) {
        case DUCKDB_TYPE_SMALLINT:
          p.kind = CellKind::Decimal16;
          break;
        case DUCKDB_TYPE_INTEGER:
          p.kind = CellKind::Decimal32;
          break;
        case DUCKDB_TYPE_BIGINT:
          p.kind = CellKind::Decimal64;
          break;
        default:
          p.kind = CellKind::Decimal128;
          break;
      }
      break;
    }
    case DUCKDB_TYPE_DATE:
      fixed(oid::kDate, 4, CellKind::Date);
      break;
    case DUCKDB_TYPE_TIMESTAMP:
      // The timestamp variants without a zone share one OID; only the kind records the unit the
      // stored integers count in.
      fixed(oid::kTimestamp, 8, CellKind::TimestampUs);
      break;
    case DUCKDB_TYPE_TIMESTAMP_S:
      fixed(oid::kTimestamp, 8, CellKind::TimestampS);
      break;
    case DUCKDB_TYPE_TIMESTAMP_MS:
      fixed(oid::kTimestamp, 8, CellKind::TimestampMs);
      break;
    case DUCKDB_TYPE_TIMESTAMP_NS:
      fixed(oid::kTimestamp, 8, CellKind::TimestampNs);
      break;
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      fixed(oid::kTimestampTz, 8, CellKind::TimestampTz);
      break;
    case DUCKDB_TYPE_TIME:
      fixed(oid::kTime, 8, CellKind::Time);
      break;
    case DUCKDB_TYPE_VARCHAR: {
      fixed(oid::kText, -1, CellKind::Varchar);
      // JSON is a VARCHAR with an alias, so only the OID changes. The alias may be null, and
      // otherwise has to be freed here.
      char* alias = duckdb_logical_type_get_alias(type);
      if (alias) {
        if (std::string_view(alias) == "JSON") p.oid = oid::kJson;
        duckdb_free(alias);
      }
      break;
    }
    case DUCKDB_TYPE_BLOB:
      fixed(oid::kBytea, -1, CellKind::Blob);
      break;
    case DUCKDB_TYPE_SQLNULL:
      fixed(oid::kText, -1, CellKind::Null);
      break;
    case DUCKDB_TYPE_INTERVAL:
      fixed(oid::kInterval, 16, CellKind::Interval);
      break;
    case DUCKDB_TYPE_TIME_NS:
      // Still announced as time, but the values arrive as strings after the cast, hence the
      // Varchar kind.
      fixed(oid::kTime, 8, CellKind::Varchar);
      p.cast_to_text = true;
      break;
    default:
      // UHUGEINT, UUID, TIMETZ, ENUM, LIST, ARRAY, STRUCT, MAP, UNION, BIT,
      // BIGNUM and whatever comes later: their text.
      fixed(oid::kText, -1, CellKind::Varchar);
      p.cast_to_text = true;
      break;
  }
  return p;
}

// Goes by the announced OID rather than the engine type: a UUID sent as text passes, while JSON
// and TIME_NS do not.
bool pg_binary_supported(const ColumnPlan& plan) {
  switch (plan.oid) {
    case oid::kBool:
    case oid::kInt2:
    case oid::kInt4:
    case oid::kInt8:
    case oid::kFloat4:
    case oid::kFloat8:
    case oid::kText:
    case oid::kBytea:
      // A column the engine could type only as text (a list, a UUID) is
      // described as text, and its text is its binary form.
      return true;
    default:
      // A column without values has no bytes whose format could matter.
      return plan.kind == CellKind::Null;
  }
}

std::string pg_type_name(std::uint32_t o) {
  switch (o) {
    case oid::kBool:
      return "bool";
    case oid::kBytea:
      return "bytea";
    case oid::kChar:
      return "char";
    case oid::kInt8:
      return "int8";
    case oid::kInt2:
      return "int2";
    case oid::kInt4:
      return "int4";
    case oid::kText:
      return "text";
    case oid::kOid:
      return "oid";
    case oid::kJson:
      return "json";
    case oid::kFloat4:
      return "float4";
    case oid::kFloat8:
      return "float8";
    case oid::kBpchar:
      return "bpchar";
    case oid::kVarchar:
      return "varchar";
    case oid::kDate:
      return "date";
    case oid::kTime:
      return "time";
    case oid::kTimestamp:
      return "timestamp";
    case oid::kTimestampTz:
      return "timestamptz";
    case oid::kInterval:
      return "interval";
    case oid::kNumeric:
      return "numeric";
    default:
      return "oid " + std::to_string(o);
  }
}

}  // namespace orvand::encode
