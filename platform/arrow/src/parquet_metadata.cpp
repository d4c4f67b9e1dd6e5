// A Parquet file's metadata (its FileMetaData, Thrift's compact protocol)
// read for what the loaders ask of it: the schema elements, the row count,
// the codecs of the column chunks and the key-value metadata.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "parquet_arrow_schema.hpp"
#include "platform/arrow/parquet_footer.hpp"
#include "thrift_compact.hpp"

namespace platform::arrow {
namespace {

using thrift::CompactReader;
using thrift::WireType;
using Kind = ParquetLogicalType::Kind;

// Bounds the number of schema elements a file may announce; exactly 1,000,000 still passes.
constexpr std::uint32_t kMaxElements = 1'000'000;

// Evaluates `expr` once and either stores its value or returns its error from the enclosing
// function. Inside a lambda that leaves only the lambda; read_struct then passes the error on. The
// do-while makes it a single statement, which the unbraced if/else chains below depend on.
#define TRY_ASSIGN(lhs, expr)                               \
  do {                                                      \
    auto _v = (expr);                                       \
    if (!_v) return std::unexpected(std::move(_v).error()); \
    lhs = *_v;                                              \
  } while (0)

// The same for calls whose value is not needed. A lambda's commas are accepted in the argument
// because they stand inside the parentheses of the read_struct call.
#define TRY(expr)                                           \
  do {                                                      \
    auto _v = (expr);                                       \
    if (!_v) return std::unexpected(std::move(_v).error()); \
  } while (0)

// Reads the fields of a struct, handing each to `on_field`, which returns
// false for fields it does not know (they are skipped).
template <class F>
ArrowResult<void> read_struct(CompactReader& r, F&& on_field) {
  // The compact protocol can write a field id as the difference from the previous id in the same
  // struct, so each struct starts again from 0. A nested struct gets its own `last` through its
  // own read_struct call.
  std::int16_t last = 0;
  while (true) {
    auto h = r.field(last);
    if (!h) return std::unexpected(h.error());
    if (h->type == WireType::Stop) return {};
    last = h->id;
    // The callback must have consumed the whole value when it returns true and none of it when it
    // returns false; otherwise the next header would be read from the wrong position.
    auto handled = on_field(*h);
    if (!handled) return std::unexpected(handled.error());
    // A boolean field has its value in the header's type, with no bytes after it, so there is
    // nothing to skip.
    if (!*handled && h->type != WireType::True && h->type != WireType::False) TRY(r.skip(h->type));
  }
}

ArrowResult<TimeUnit> read_time_unit(CompactReader& r) {
  TimeUnit unit = TimeUnit::Milli;
  // The unit is told by which member is present, not by a value: id 2 gives Micro, and the
  // member's own struct is then skipped. Without a known member the result stays Milli.
  TRY(read_struct(r, [&](thrift::FieldHeader h) -> ArrowResult<bool> {
    if (h.type != WireType::Struct) return false;
    if (h.id == 1)
      unit = TimeUnit::Milli;
    else if (h.id == 2)
      unit = TimeUnit::Micro;
    else if (h.id == 3)
      unit = TimeUnit::Nano;
    else
      return false;
    TRY(r.skip(WireType::Struct));
    return true;
  }));
  return unit;
}

// The field id selects the kind. Kinds with parameters (Decimal, Time, Timestamp, Integer) read
// their own struct and return at once; the others break out of the switch so that the shared skip
// at the end consumes their struct. Mixing the two up would consume a struct twice or not at all.
ArrowResult<ParquetLogicalType> read_logical(CompactReader& r) {
  ParquetLogicalType out;
  TRY(read_struct(r, [&](thrift::FieldHeader h) -> ArrowResult<bool> {
    if (h.type != WireType::Struct) return false;
    switch (h.id) {
      case 1:
        out.kind = Kind::String;
        break;
      case 2:
        out.kind = Kind::Map;
        break;
      case 3:
        out.kind = Kind::List;
        break;
      case 4:
        out.kind = Kind::Enum;
        break;
      case 5:
        out.kind = Kind::Decimal;
        TRY(read_struct(r, [&](thrift::FieldHeader d) -> ArrowResult<bool> {
          if (d.type != WireType::I32) return false;
          if (d.id == 1)
            TRY_ASSIGN(out.scale, r.i32());
          else if (d.id == 2)
            TRY_ASSIGN(out.precision, r.i32());
          else
            return false;
          return true;
        }));
        return true;
      case 6:
        out.kind = Kind::Date;
        break;
      // Time and Timestamp have the same two members, a UTC flag and a unit, so one reader serves
      // both.
      case 7:
      case 8:
        out.kind = h.id == 7 ? Kind::Time : Kind::Timestamp;
        TRY(read_struct(r, [&](thrift::FieldHeader d) -> ArrowResult<bool> {
          if (d.id == 1 && (d.type == WireType::True || d.type == WireType::False)) {
            out.adjusted_to_utc = d.type == WireType::True;
            return true;
          }
          if (d.id == 2 && d.type == WireType::Struct) {
            TRY_ASSIGN(out.unit, read_time_unit(r));
            return true;
          }
          return false;
        }));
        return true;
      case 10:
        out.kind = Kind::Integer;
        // A width of 16 with a False flag, for example, makes arrow_type_of_leaf type an INT32
        // column as an unsigned 16-bit integer.
        TRY(read_struct(r, [&](thrift::FieldHeader d) -> ArrowResult<bool> {
          if (d.id == 1 && d.type == WireType::Byte) {
            TRY_ASSIGN(out.bit_width, r.byte());
            return true;
          }
          if (d.id == 2 && (d.type == WireType::True || d.type == WireType::False)) {
            out.is_signed = d.type == WireType::True;
            return true;
          }
          return false;
        }));
        return true;
      case 11:
        out.kind = Kind::Unknown;
        break;
      case 12:
        out.kind = Kind::Json;
        break;
      case 13:
        out.kind = Kind::Bson;
        break;
      case 14:
        out.kind = Kind::Uuid;
        break;
      case 15:
        out.kind = Kind::Float16;
        break;
      // An id not listed here does not fail the file: arrow_type_of_leaf has no rule for Other, so
      // the converted or physical type decides.
      default:
        out.kind = Kind::Other;
        break;
    }
    TRY(r.skip(WireType::Struct));
    return true;
  }));
  return out;
}

ArrowResult<ParquetSchemaElement> read_element(CompactReader& r) {
  ParquetSchemaElement e;
  TRY(read_struct(r, [&](thrift::FieldHeader h) -> ArrowResult<bool> {
    if (h.id == 4 && h.type == WireType::Binary) {
      TRY_ASSIGN(e.name, r.binary());
      return true;
    }
    if (h.id == 10 && h.type == WireType::Struct) {
      TRY_ASSIGN(e.logical, read_logical(r));
      return true;
    }
    // The name and the logical type are dealt with above; the members still wanted are all I32, so
    // the value is read once before the switch on the id.
    if (h.type != WireType::I32) return false;
    std::int32_t v;
    TRY_ASSIGN(v, r.i32());
    switch (h.id) {
      case 1:
        e.physical_type = v;
        break;
      case 2:
        e.type_length = v;
        break;
      case 3:
        e.repetition = v;
        break;
      case 5:
        e.num_children = v;
        break;
      case 6:
        e.converted_type = v;
        break;
      case 7:
        e.scale = v;
        break;
      case 8:
        e.precision = v;
        break;
      case 9:
        e.field_id = v;
        break;
      // The value has already been read, so an unknown id must still report true; false would make
      // read_struct skip a second value.
      default:
        break;
    }
    return true;
  }));
  return e;
}

// The codec and column path of one ColumnMetaData.
ArrowResult<ParquetCodecUse> read_column_meta(CompactReader& r) {
  ParquetCodecUse out;
  TRY(read_struct(r, [&](thrift::FieldHeader h) -> ArrowResult<bool> {
    if (h.id == 4 && h.type == WireType::I32) {
      TRY_ASSIGN(out.codec, r.i32());
      return true;
    }
    if (h.id == 3 && h.type == WireType::List) {
      auto l = r.list();
      if (!l) return std::unexpected(l.error());
      for (std::uint32_t k = 0; k < l->second; ++k) {
        // Elements of another type are skipped one by one, which keeps the reader in step with
        // what follows the list.
        if (l->first != WireType::Binary) {
          TRY(r.skip(l->first));
          continue;
        }
        std::string part;
        TRY_ASSIGN(part, r.binary());
        // Joins the path with dots: the parts a, list, element become "a.list.element".
        if (!out.column.empty()) out.column += '.';
        out.column += part;
      }
      return true;
    }
    return false;
  }));
  return out;
}

// The codecs of a row group's column chunks, added to `codecs` when new.
ArrowResult<void> read_row_group(CompactReader& r, std::vector<ParquetCodecUse>& codecs) {
  return read_struct(r, [&](thrift::FieldHeader h) -> ArrowResult<bool> {
    if (h.id != 1 || h.type != WireType::List) return false;
    auto l = r.list();
    if (!l) return std::unexpected(l.error());
    for (std::uint32_t k = 0; k < l->second; ++k) {
      if (l->first != WireType::Struct) {
        TRY(r.skip(l->first));
        continue;
      }
      TRY(read_struct(r, [&](thrift::FieldHeader c) -> ArrowResult<bool> {
        if (c.id != 3 || c.type != WireType::Struct) return false;
        auto use = read_column_meta(r);
        if (!use) return std::unexpected(use.error());
        bool known = false;
        // Only the codec is compared, so each entry keeps the first column found with it. Columns
        // a and b with codec 1 and c with codec 6 leave two entries, for a and c.
        for (const auto& u : codecs) known = known || u.codec == use->codec;
        if (!known) codecs.push_back(std::move(*use));
        return true;
      }));
    }
    return true;
  });
}

}  // namespace

std::string parquet_codec_name(std::int32_t codec) {
  static constexpr const char* kNames[] = {"UNCOMPRESSED", "SNAPPY", "GZIP", "LZO",
                                           "BROTLI",       "LZ4",    "ZSTD", "LZ4_RAW"};
  // The bound must match the length of kNames. A number outside it is returned as digits, so 9
  // gives "9".
  if (codec >= 0 && codec < 8) return kNames[codec];
  return fmt::format("{}", codec);
}

// Collects the wanted fields first and builds the Arrow schema only after the whole struct has
// been read, so the result does not depend on the order of the fields. An error at any depth ends
// the decoding, and no partly filled footer is returned.
ArrowResult<ParquetFooter> decode_parquet_metadata(std::span<const std::byte> metadata) {
  CompactReader r{metadata};
  ParquetFooter out;
  bool have_schema = false;
  auto ok = read_struct(r, [&](thrift::FieldHeader h) -> ArrowResult<bool> {
    if (h.id == 2 && h.type == WireType::List) {
      auto l = r.list();
      if (!l) return std::unexpected(l.error());
      // A schema list of another element type refuses the file, as does the key-value list below,
      // whereas row groups of another type are merely skipped.
      if (l->first != WireType::Struct)
        return arrow_fail("Parquet schema is not a list of structs");
      if (l->second > kMaxElements) return arrow_fail("Parquet schema has too many elements");
      for (std::uint32_t k = 0; k < l->second; ++k) {
        auto e = read_element(r);
        if (!e) return std::unexpected(e.error());
        out.elements.push_back(std::move(*e));
      }
      have_schema = true;
      return true;
    }
    if (h.id == 3 && h.type == WireType::I64) {
      TRY_ASSIGN(out.num_rows, r.i64());
      return true;
    }
    if (h.id == 4 && h.type == WireType::List) {
      auto l = r.list();
      if (!l) return std::unexpected(l.error());
      for (std::uint32_t k = 0; k < l->second; ++k) {
        if (l->first != WireType::Struct) {
          TRY(r.skip(l->first));
          continue;
        }
        // Every row group adds to the same `out.codecs`, so a codec is listed once for the whole
        // file.
        TRY(read_row_group(r, out.codecs));
      }
      return true;
    }
    if (h.id == 5 && h.type == WireType::List) {
      auto l = r.list();
      if (!l) return std::unexpected(l.error());
      if (l->first != WireType::Struct)
        return arrow_fail("Parquet key-value metadata is not a list of structs");
      for (std::uint32_t k = 0; k < l->second; ++k) {
        // Fresh strings for each entry, so a missing key or value is left empty instead of keeping
        // the previous one. Repeated keys are all kept, in file order.
        std::string key, value;
        TRY(read_struct(r, [&](thrift::FieldHeader d) -> ArrowResult<bool> {
          if (d.type != WireType::Binary) return false;
          if (d.id == 1)
            TRY_ASSIGN(key, r.binary());
          else if (d.id == 2)
            TRY_ASSIGN(value, r.binary());
          else
            return false;
          return true;
        }));
        out.key_value.emplace_back(std::move(key), std::move(value));
      }
      return true;
    }
    return false;
  });
  if (!ok) return std::unexpected(ok.error());
  // The list can be present yet empty, hence the second test; arrow_schema_of_elements reads the
  // first element without checking.
  if (!have_schema || out.elements.empty()) return arrow_fail("Parquet footer has no schema");
  auto schema = arrow_schema_of_elements(out.elements);
  if (!schema) return std::unexpected(schema.error());
  out.arrow_schema = std::move(*schema);
  return out;
}

}  // namespace platform::arrow
