#include "platform/arrow/parquet_footer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "thrift_compact.hpp"

namespace platform::arrow {
namespace {

using thrift::CompactReader;
using thrift::WireType;
using Kind = ParquetLogicalType::Kind;

constexpr std::uint32_t kMaxFooterBytes = 256u << 20;
constexpr std::uint32_t kMaxElements = 1'000'000;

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

#define TRY_ASSIGN(lhs, expr)                               \
  do {                                                      \
    auto _v = (expr);                                       \
    if (!_v) return std::unexpected(std::move(_v).error()); \
    lhs = *_v;                                              \
  } while (0)

#define TRY(expr)                                           \
  do {                                                      \
    auto _v = (expr);                                       \
    if (!_v) return std::unexpected(std::move(_v).error()); \
  } while (0)

// Reads the fields of a struct, handing each to `on_field`, which returns
// false for fields it does not know (they are skipped).
template <class F>
ArrowResult<void> read_struct(CompactReader& r, F&& on_field) {
  std::int16_t last = 0;
  while (true) {
    auto h = r.field(last);
    if (!h) return std::unexpected(h.error());
    if (h->type == WireType::Stop) return {};
    last = h->id;
    auto handled = on_field(*h);
    if (!handled) return std::unexpected(handled.error());
    if (!*handled && h->type != WireType::True && h->type != WireType::False) TRY(r.skip(h->type));
  }
}

ArrowResult<TimeUnit> read_time_unit(CompactReader& r) {
  TimeUnit unit = TimeUnit::Milli;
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
      default:
        break;
    }
    return true;
  }));
  return e;
}

DataType arrow_type_of_leaf(const ParquetSchemaElement& e) {
  const auto& lt = e.logical;
  const int conv = e.converted_type.value_or(-1);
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
    default:
      return DataType::of(TypeId::Null);
  }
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
        if (l->first != WireType::Binary) {
          TRY(r.skip(l->first));
          continue;
        }
        std::string part;
        TRY_ASSIGN(part, r.binary());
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
        for (const auto& u : codecs) known = known || u.codec == use->codec;
        if (!known) codecs.push_back(std::move(*use));
        return true;
      }));
    }
    return true;
  });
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
  for (std::int32_t k = 0; k < e.num_children; ++k) {
    auto c = field_of(elements, i, depth + 1);
    if (!c) return c;
    f.children.push_back(std::move(*c));
  }
  return f;
}

}  // namespace

std::string parquet_codec_name(std::int32_t codec) {
  static constexpr const char* kNames[] = {"UNCOMPRESSED", "SNAPPY", "GZIP", "LZO",
                                           "BROTLI",       "LZ4",    "ZSTD", "LZ4_RAW"};
  if (codec >= 0 && codec < 8) return kNames[codec];
  return fmt::format("{}", codec);
}

ArrowResult<ParquetFooter> decode_parquet_metadata(std::span<const std::byte> metadata) {
  CompactReader r{metadata};
  ParquetFooter out;
  bool have_schema = false;
  auto ok = read_struct(r, [&](thrift::FieldHeader h) -> ArrowResult<bool> {
    if (h.id == 2 && h.type == WireType::List) {
      auto l = r.list();
      if (!l) return std::unexpected(l.error());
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
  if (!have_schema || out.elements.empty()) return arrow_fail("Parquet footer has no schema");
  const ParquetSchemaElement& root = out.elements[0];
  std::size_t i = 1;
  for (std::int32_t k = 0; k < root.num_children; ++k) {
    auto f = field_of(out.elements, i, 1);
    if (!f) return std::unexpected(f.error());
    out.arrow_schema.fields.push_back(std::move(*f));
  }
  if (i != out.elements.size()) return arrow_fail("Parquet schema has elements outside its root");
  return out;
}

ArrowResult<ParquetFooter> read_parquet_footer(std::span<const std::byte> file) {
  if (file.size() < 12) return arrow_fail("file is too short to be Parquet");
  if (std::memcmp(file.data() + file.size() - 4, "PARE", 4) == 0) {
    return arrow_fail("encrypted Parquet footers are not supported");
  }
  if (std::memcmp(file.data(), "PAR1", 4) != 0 ||
      std::memcmp(file.data() + file.size() - 4, "PAR1", 4) != 0) {
    return arrow_fail("no Parquet magic at both ends");
  }
  std::uint32_t length;
  std::memcpy(&length, file.data() + file.size() - 8, 4);
  if (length > file.size() - 12 || length > kMaxFooterBytes) {
    return arrow_fail(
        fmt::format("footer length {} does not fit a file of {} bytes", length, file.size()));
  }
  return decode_parquet_metadata(file.subspan(file.size() - 8 - length, length));
}

ArrowResult<ParquetFooter> read_parquet_footer_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto err = [](int e) { return std::error_code(e, std::generic_category()).message(); };
  if (fd < 0) return arrow_cannot_open(fmt::format("cannot open {}: {}", path, err(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return arrow_fail(fmt::format("cannot read {}: {}", path, err(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 12) return arrow_fail("file is too short to be Parquet");
  auto read_at = [&](std::uint64_t at, std::size_t n, std::byte* dst) -> bool {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd, dst + done, n - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  };
  std::byte head[4], tail[8];
  if (!read_at(0, 4, head) || !read_at(size - 8, 8, tail))
    return arrow_fail(fmt::format("cannot read {}", path));
  if (std::memcmp(tail + 4, "PARE", 4) == 0)
    return arrow_fail("encrypted Parquet footers are not supported");
  if (std::memcmp(head, "PAR1", 4) != 0 || std::memcmp(tail + 4, "PAR1", 4) != 0) {
    return arrow_fail("no Parquet magic at both ends");
  }
  std::uint32_t length;
  std::memcpy(&length, tail, 4);
  if (length > size - 12 || length > kMaxFooterBytes) {
    return arrow_fail(
        fmt::format("footer length {} does not fit a file of {} bytes", length, size));
  }
  std::vector<std::byte> footer(length);
  if (!read_at(size - 8 - length, length, footer.data()))
    return arrow_fail(fmt::format("cannot read {}", path));
  return decode_parquet_metadata(footer);
}

}  // namespace platform::arrow
