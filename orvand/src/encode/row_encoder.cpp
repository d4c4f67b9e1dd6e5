#include "encode/row_encoder.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "encode/pg_values.hpp"
#include "orvandb/core/protocol/codes.hpp"

namespace orvand::encode {
namespace {

static_assert(std::endian::native == std::endian::little,
              "cell payloads are written in host order");

namespace state = orvandb::core::protocol::sqlstate;
constexpr std::int16_t kText = orvandb::core::protocol::format::kText;
constexpr std::int16_t kPgBinary = orvandb::core::protocol::format::kBinary;
constexpr std::int16_t kOrvanBinary = orvandb::core::protocol::format::kOrvanBinary;

// Bytes a fixed-size cell can take at most, length word included (text
// forms of numbers, dates and timestamps stay below 64 bytes).
constexpr std::size_t kMaxFixedCell = 4 + 64;

inline void put_len(char* p, std::int32_t v) {
  wire::OutBuffer::put_be32(p, static_cast<std::uint32_t>(v));
}

template <class T>
inline void cell_le(wire::OutBuffer& out, T v) {
  char* p = out.append_unchecked(4 + sizeof(T));
  put_len(p, sizeof(T));
  std::memcpy(p + 4, &v, sizeof(T));
}

// A cell of PostgreSQL's binary format: the value in network order.
template <class T>
inline void cell_be(wire::OutBuffer& out, T v) {
  char* p = out.append_unchecked(4 + sizeof(T));
  put_len(p, sizeof(T));
  auto bits = std::bit_cast<
      std::conditional_t<sizeof(T) == 2, std::uint16_t,
                         std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>(v);
  bits = std::byteswap(bits);
  std::memcpy(p + 4, &bits, sizeof(T));
}

inline void cell_null(wire::OutBuffer& out) {
  put_len(out.append_unchecked(4), -1);
}

inline void cell_i128(wire::OutBuffer& out, std::uint64_t low, std::int64_t high) {
  char* p = out.append_unchecked(4 + 16);
  put_len(p, 16);
  std::memcpy(p + 4, &low, 8);
  std::memcpy(p + 12, &high, 8);
}

// A text cell whose text fits kMaxFixedCell: written in place, then the
// length patched.
template <class F>
inline void cell_text_fixed(wire::OutBuffer& out, F&& write) {
  char* p = out.append_unchecked(4);
  char* body = out.append_unchecked(0);
  std::size_t n = write(body);
  out.append_unchecked(n);
  put_len(p, static_cast<std::int32_t>(n));
}

inline std::string_view string_of(const duckdb_string_t& s) {
  std::uint32_t len = s.value.inlined.length;
  if (len <= 12) return {s.value.inlined.inlined, len};
  return {s.value.pointer.ptr, len};
}

inline bool valid(const std::uint64_t* validity, idx_t row) {
  return validity == nullptr || ((validity[row >> 6] >> (row & 63)) & 1) != 0;
}

}  // namespace

RowEncoder::RowEncoder(std::vector<ColumnPlan> plans, std::vector<std::int16_t> formats)
    : plans_(std::move(plans)), formats_(std::move(formats)) {
  formats_.resize(plans_.size(), orvandb::core::protocol::format::kOrvanBinary);
  columns_.resize(plans_.size());
  fixed_row_bytes_ = 7 + plans_.size() * kMaxFixedCell;
  columnar_ = !plans_.empty();
  for (std::size_t c = 0; c < plans_.size(); ++c) {
    columnar_ = columnar_ && formats_[c] == kOrvanBinary && plans_[c].kind != CellKind::Time &&
                plans_[c].kind != CellKind::Interval;
  }
  converted_.resize(plans_.size());
  is_null_.resize(plans_.size());
}

void RowEncoder::bind_columns(duckdb_data_chunk chunk) {
  for (std::size_t c = 0; c < plans_.size(); ++c) {
    duckdb_vector v = duckdb_data_chunk_get_vector(chunk, c);
    columns_[c] = Column{duckdb_vector_get_data(v), duckdb_vector_get_validity(v)};
  }
}

std::expected<void, EncodeError> RowEncoder::encode(duckdb_data_chunk chunk, idx_t from, idx_t to,
                                                    wire::OutBuffer& out) {
  if (columnar_ && from < to) {
    bind_columns(chunk);
    if (encode_columns(from, to, out)) return {};
  }
  return encode_rows(chunk, from, to, out);
}

std::expected<void, EncodeError> RowEncoder::encode_rows(duckdb_data_chunk chunk, idx_t from,
                                                         idx_t to, wire::OutBuffer& out) {
  const std::size_t ncols = plans_.size();
  bind_columns(chunk);
  for (idx_t row = from; row < to; ++row) {
    out.reserve_more(fixed_row_bytes_);
    std::size_t msg = out.size();
    char* head = out.append_unchecked(7);
    head[0] = orvandb::core::protocol::tag::kDataRow;
    head[5] = static_cast<char>((ncols >> 8) & 0xFF);
    head[6] = static_cast<char>(ncols & 0xFF);
    for (std::size_t c = 0; c < ncols; ++c) {
      const ColumnPlan& plan = plans_[c];
      const Column& col = columns_[c];
      if (plan.kind == CellKind::Null || !valid(col.validity, row)) {
        cell_null(out);
        continue;
      }
      const bool text = formats_[c] == kText;
      // PostgreSQL's binary format: only for the columns a Bind may ask it
      // of (pg_binary_supported); the others never get here in it.
      const bool pg_binary = formats_[c] == kPgBinary;
      switch (plan.kind) {
        case CellKind::Null:
          break;
        case CellKind::Bool: {
          bool b = static_cast<const bool*>(col.data)[row];
          if (text) {
            cell_text_fixed(out, [&](char* p) {
              *p = b ? 't' : 'f';
              return std::size_t{1};
            });
          } else {
            cell_le<std::uint8_t>(out, b ? 1 : 0);
          }
          break;
        }
#define ORVAND_INT_CELL(KIND, SRC, WIRE)                                      \
  case CellKind::KIND: {                                                      \
    SRC v = static_cast<const SRC*>(col.data)[row];                           \
    if (text) {                                                               \
      cell_text_fixed(out, [&](char* p) {                                     \
        return static_cast<std::size_t>(std::to_chars(p, p + 32, v).ptr - p); \
      });                                                                     \
    } else if (pg_binary) {                                                   \
      cell_be<WIRE>(out, static_cast<WIRE>(v));                               \
    } else {                                                                  \
      cell_le<WIRE>(out, static_cast<WIRE>(v));                               \
    }                                                                         \
    break;                                                                    \
  }
          ORVAND_INT_CELL(Int8, std::int8_t, std::int16_t)
          ORVAND_INT_CELL(UInt8, std::uint8_t, std::int16_t)
          ORVAND_INT_CELL(Int16, std::int16_t, std::int16_t)
          ORVAND_INT_CELL(UInt16, std::uint16_t, std::int32_t)
          ORVAND_INT_CELL(Int32, std::int32_t, std::int32_t)
          ORVAND_INT_CELL(UInt32, std::uint32_t, std::int64_t)
          ORVAND_INT_CELL(Int64, std::int64_t, std::int64_t)
#undef ORVAND_INT_CELL
        case CellKind::UInt64: {
          std::uint64_t v = static_cast<const std::uint64_t*>(col.data)[row];
          if (text) {
            cell_text_fixed(out, [&](char* p) {
              return static_cast<std::size_t>(std::to_chars(p, p + 32, v).ptr - p);
            });
          } else {
            cell_i128(out, v, 0);
          }
          break;
        }
        case CellKind::Int128: {
          duckdb_hugeint h = static_cast<const duckdb_hugeint*>(col.data)[row];
          if (text) {
            cell_text_fixed(out, [&](char* p) { return format_decimal(p, h.lower, h.upper, 0); });
          } else {
            cell_i128(out, h.lower, h.upper);
          }
          break;
        }
        case CellKind::Float: {
          float v = static_cast<const float*>(col.data)[row];
          if (text) {
            cell_text_fixed(out, [&](char* p) { return format_float(p, v); });
          } else if (pg_binary) {
            cell_be<float>(out, v);
          } else {
            cell_le<float>(out, v);
          }
          break;
        }
        case CellKind::Double: {
          double v = static_cast<const double*>(col.data)[row];
          if (text) {
            cell_text_fixed(out, [&](char* p) { return format_double(p, v); });
          } else if (pg_binary) {
            cell_be<double>(out, v);
          } else {
            cell_le<double>(out, v);
          }
          break;
        }
        case CellKind::Decimal16:
        case CellKind::Decimal32:
        case CellKind::Decimal64: {
          std::int64_t v =
              plan.kind == CellKind::Decimal16   ? static_cast<const std::int16_t*>(col.data)[row]
              : plan.kind == CellKind::Decimal32 ? static_cast<const std::int32_t*>(col.data)[row]
                                                 : static_cast<const std::int64_t*>(col.data)[row];
          if (text) {
            cell_text_fixed(out, [&](char* p) {
              return format_decimal(p, static_cast<std::uint64_t>(v), v < 0 ? -1 : 0, plan.scale);
            });
          } else {
            cell_le<std::int64_t>(out, v);
          }
          break;
        }
        case CellKind::Decimal128: {
          duckdb_hugeint h = static_cast<const duckdb_hugeint*>(col.data)[row];
          if (text) {
            cell_text_fixed(
                out, [&](char* p) { return format_decimal(p, h.lower, h.upper, plan.scale); });
          } else {
            cell_i128(out, h.lower, h.upper);
          }
          break;
        }
        case CellKind::Date: {
          std::int32_t days = static_cast<const std::int32_t*>(col.data)[row];
          if (text) {
            if (days == std::numeric_limits<std::int32_t>::max() ||
                days == -std::numeric_limits<std::int32_t>::max()) {
              std::string_view inf = days > 0 ? "infinity" : "-infinity";
              cell_text_fixed(out, [&](char* p) {
                std::memcpy(p, inf.data(), inf.size());
                return inf.size();
              });
            } else {
              cell_text_fixed(out, [&](char* p) { return format_date(p, days); });
            }
            break;
          }
          auto j = julian_day(days);
          if (!j) {
            cell_null(out);
          } else {
            cell_le<std::int32_t>(out, *j);
          }
          break;
        }
        case CellKind::TimestampS:
        case CellKind::TimestampMs:
        case CellKind::TimestampUs:
        case CellKind::TimestampNs:
        case CellKind::TimestampTz: {
          std::int64_t raw = static_cast<const std::int64_t*>(col.data)[row];
          TimeUnit unit = plan.kind == CellKind::TimestampS    ? TimeUnit::Seconds
                          : plan.kind == CellKind::TimestampMs ? TimeUnit::Millis
                          : plan.kind == CellKind::TimestampNs ? TimeUnit::Nanos
                                                               : TimeUnit::Micros;
          auto us = unix_micros(raw, unit);
          if (text) {
            if (!us) {
              std::string_view inf = raw > 0 ? "infinity" : "-infinity";
              cell_text_fixed(out, [&](char* p) {
                std::memcpy(p, inf.data(), inf.size());
                return inf.size();
              });
            } else {
              bool tz = plan.kind == CellKind::TimestampTz;
              cell_text_fixed(out, [&](char* p) {
                std::size_t n = format_timestamp(p, *us);
                if (tz) {
                  std::memcpy(p + n, "+00", 3);
                  n += 3;
                }
                return n;
              });
            }
            break;
          }
          auto j = us ? julian_micros(*us) : std::nullopt;
          if (!j) {
            cell_null(out);
          } else {
            cell_le<std::int64_t>(out, *j);
          }
          break;
        }
        case CellKind::Time: {
          std::int64_t us = static_cast<const std::int64_t*>(col.data)[row];
          cell_text_fixed(out, [&](char* p) { return format_time(p, us, text); });
          break;
        }
        case CellKind::Interval: {
          const auto& v = static_cast<const duckdb_interval*>(col.data)[row];
          char buf[kMaxIntervalText];
          const std::size_t n = text ? format_interval(buf, v.months, v.days, v.micros)
                                     : format_engine_interval(buf, v.months, v.days, v.micros);
          out.reserve_more(4 + n + fixed_row_bytes_);
          char* p = out.append_unchecked(4 + n);
          put_len(p, static_cast<std::int32_t>(n));
          std::memcpy(p + 4, buf, n);
          break;
        }
        case CellKind::Varchar: {
          std::string_view s = string_of(static_cast<const duckdb_string_t*>(col.data)[row]);
          if (s.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            out.truncate(msg);
            return std::unexpected(
                EncodeError{std::string(state::kProgramLimitExceeded), "value too large to send"});
          }
          out.reserve_more(4 + s.size() + fixed_row_bytes_);
          char* p = out.append_unchecked(4 + s.size());
          put_len(p, static_cast<std::int32_t>(s.size()));
          std::memcpy(p + 4, s.data(), s.size());
          break;
        }
        case CellKind::Blob: {
          std::string_view s = string_of(static_cast<const duckdb_string_t*>(col.data)[row]);
          if (pg_binary) {  // the bytes themselves
            if (s.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
              out.truncate(msg);
              return std::unexpected(EncodeError{std::string(state::kProgramLimitExceeded),
                                                 "value too large to send"});
            }
            out.reserve_more(4 + s.size() + fixed_row_bytes_);
            char* p = out.append_unchecked(4 + s.size());
            put_len(p, static_cast<std::int32_t>(s.size()));
            std::memcpy(p + 4, s.data(), s.size());
            break;
          }
          std::uint64_t len = 2 + 2ULL * s.size();
          if (len > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            out.truncate(msg);
            return std::unexpected(
                EncodeError{std::string(state::kProgramLimitExceeded), "value too large to send"});
          }
          out.reserve_more(4 + len + fixed_row_bytes_);
          char* p = out.append_unchecked(4 + len);
          put_len(p, static_cast<std::int32_t>(len));
          p[4] = '\\';
          p[5] = 'x';
          static constexpr char kHex[] = "0123456789abcdef";
          for (std::size_t i = 0; i < s.size(); ++i) {
            auto b = static_cast<unsigned char>(s[i]);
            p[6 + 2 * i] = kHex[b >> 4];
            p[7 + 2 * i] = kHex[b & 15];
          }
          break;
        }
      }
    }
    out.end(msg);
  }
  return {};
}

}  // namespace orvand::encode

namespace orvand::encode {
namespace {

// Payload bytes of a binary cell of this kind; 0 for the kinds whose size
// comes from the value (strings) or that have no value.
constexpr std::uint32_t payload_width(CellKind k) {
  switch (k) {
    case CellKind::Bool:
      return 1;
    case CellKind::Int8:
    case CellKind::UInt8:
    case CellKind::Int16:
      return 2;
    case CellKind::UInt16:
    case CellKind::Int32:
    case CellKind::Float:
    case CellKind::Date:
      return 4;
    case CellKind::UInt32:
    case CellKind::Int64:
    case CellKind::Double:
    case CellKind::Decimal16:
    case CellKind::Decimal32:
    case CellKind::Decimal64:
    case CellKind::TimestampS:
    case CellKind::TimestampMs:
    case CellKind::TimestampUs:
    case CellKind::TimestampNs:
    case CellKind::TimestampTz:
      return 8;
    case CellKind::UInt64:
    case CellKind::Int128:
    case CellKind::Decimal128:
      return 16;
    default:
      return 0;
  }
}

bool is_converted(CellKind k) {
  switch (k) {
    case CellKind::Date:
    case CellKind::TimestampS:
    case CellKind::TimestampMs:
    case CellKind::TimestampUs:
    case CellKind::TimestampNs:
    case CellKind::TimestampTz:
      return true;
    default:
      return false;
  }
}

inline void null_at(char*& p) {
  put_len(p, -1);
  p += 4;
}

// One column of fixed-size cells: the engine's value of type Src sent as
// Wire, in host order.
template <class Src, class Wire>
void write_fixed(char** at, idx_t from, idx_t n, const void* data, const std::uint64_t* validity) {
  const Src* values = static_cast<const Src*>(data);
  for (idx_t i = 0; i < n; ++i) {
    char*& p = at[i];
    const idx_t row = from + i;
    if (!valid(validity, row)) {
      null_at(p);
      continue;
    }
    const Wire w = static_cast<Wire>(values[row]);
    put_len(p, sizeof(Wire));
    std::memcpy(p + 4, &w, sizeof(Wire));
    p += 4 + sizeof(Wire);
  }
}

// A 16-byte cell from two 64-bit halves.
template <class Halves>
void write_wide(char** at, idx_t from, idx_t n, const std::uint64_t* validity, Halves&& halves) {
  for (idx_t i = 0; i < n; ++i) {
    char*& p = at[i];
    const idx_t row = from + i;
    if (!valid(validity, row)) {
      null_at(p);
      continue;
    }
    auto [low, high] = halves(row);
    put_len(p, 16);
    std::memcpy(p + 4, &low, 8);
    std::memcpy(p + 12, &high, 8);
    p += 20;
  }
}

}  // namespace

bool RowEncoder::encode_columns(idx_t from, idx_t to, wire::OutBuffer& out) {
  const std::size_t ncols = plans_.size();
  const idx_t n = to - from;
  constexpr std::uint64_t kMaxCell =
      static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  row_bytes_.assign(n, 7);
  // Sizes first, a column at a time.
  for (std::size_t c = 0; c < ncols; ++c) {
    const CellKind kind = plans_[c].kind;
    const Column& col = columns_[c];
    if (kind == CellKind::Null) {
      for (idx_t i = 0; i < n; ++i) row_bytes_[i] += 4;
      continue;
    }
    if (is_converted(kind)) {
      auto& conv = converted_[c];
      auto& nulls = is_null_[c];
      conv.resize(n);
      nulls.resize(n);
      const std::uint32_t w = payload_width(kind);
      for (idx_t i = 0; i < n; ++i) {
        const idx_t row = from + i;
        std::optional<std::int64_t> v;
        if (valid(col.validity, row)) {
          if (kind == CellKind::Date) {
            v = julian_day(static_cast<const std::int32_t*>(col.data)[row]);
          } else {
            const TimeUnit unit = kind == CellKind::TimestampS    ? TimeUnit::Seconds
                                  : kind == CellKind::TimestampMs ? TimeUnit::Millis
                                  : kind == CellKind::TimestampNs ? TimeUnit::Nanos
                                                                  : TimeUnit::Micros;
            auto us = unix_micros(static_cast<const std::int64_t*>(col.data)[row], unit);
            if (us) v = julian_micros(*us);
          }
        }
        nulls[i] = v ? 0 : 1;
        conv[i] = v.value_or(0);
        row_bytes_[i] += v ? 4 + w : 4;
      }
      continue;
    }
    if (kind == CellKind::Varchar || kind == CellKind::Blob) {
      const auto* s = static_cast<const duckdb_string_t*>(col.data);
      for (idx_t i = 0; i < n; ++i) {
        const idx_t row = from + i;
        if (!valid(col.validity, row)) {
          row_bytes_[i] += 4;
          continue;
        }
        const std::uint64_t len = s[row].value.inlined.length;
        const std::uint64_t payload = kind == CellKind::Varchar ? len : 2 + 2 * len;
        // Too large to send: the cell-by-cell way reports it where it lies.
        if (payload > kMaxCell || payload > kMaxCell - row_bytes_[i]) return false;
        row_bytes_[i] += static_cast<std::uint32_t>(4 + payload);
      }
      continue;
    }
    const std::uint32_t w = payload_width(kind);
    if (col.validity == nullptr) {
      for (idx_t i = 0; i < n; ++i) row_bytes_[i] += 4 + w;
    } else {
      for (idx_t i = 0; i < n; ++i) row_bytes_[i] += valid(col.validity, from + i) ? 4 + w : 4;
    }
  }
  std::size_t total = 0;
  for (idx_t i = 0; i < n; ++i) total += row_bytes_[i];
  out.reserve_more(total);
  char* p = out.append_unchecked(total);
  at_.resize(n);
  // Local pointers: the byte stores below could alias the vectors' own, and
  // the compiler would load those again for every row.
  const std::uint32_t* sizes = row_bytes_.data();
  char** at = at_.data();
  const char count_high = static_cast<char>((ncols >> 8) & 0xFF);
  const char count_low = static_cast<char>(ncols & 0xFF);
  for (idx_t i = 0; i < n; ++i) {
    const std::uint32_t size = sizes[i];
    p[0] = orvandb::core::protocol::tag::kDataRow;
    put_len(p + 1, static_cast<std::int32_t>(size - 1));
    p[5] = count_high;
    p[6] = count_low;
    at[i] = p + 7;
    p += size;
  }
  // Then the cells, one tight loop per column.
  for (std::size_t c = 0; c < ncols; ++c) {
    const CellKind kind = plans_[c].kind;
    const Column& col = columns_[c];
    const void* d = col.data;
    const std::uint64_t* v = col.validity;
    switch (kind) {
      case CellKind::Null:
        for (idx_t i = 0; i < n; ++i) null_at(at[i]);
        break;
      case CellKind::Bool:
        write_fixed<bool, std::uint8_t>(at, from, n, d, v);
        break;
      case CellKind::Int8:
        write_fixed<std::int8_t, std::int16_t>(at, from, n, d, v);
        break;
      case CellKind::UInt8:
        write_fixed<std::uint8_t, std::int16_t>(at, from, n, d, v);
        break;
      case CellKind::Int16:
        write_fixed<std::int16_t, std::int16_t>(at, from, n, d, v);
        break;
      case CellKind::UInt16:
        write_fixed<std::uint16_t, std::int32_t>(at, from, n, d, v);
        break;
      case CellKind::Int32:
        write_fixed<std::int32_t, std::int32_t>(at, from, n, d, v);
        break;
      case CellKind::UInt32:
        write_fixed<std::uint32_t, std::int64_t>(at, from, n, d, v);
        break;
      case CellKind::Int64:
        write_fixed<std::int64_t, std::int64_t>(at, from, n, d, v);
        break;
      case CellKind::Float:
        write_fixed<float, float>(at, from, n, d, v);
        break;
      case CellKind::Double:
        write_fixed<double, double>(at, from, n, d, v);
        break;
      case CellKind::Decimal16:
        write_fixed<std::int16_t, std::int64_t>(at, from, n, d, v);
        break;
      case CellKind::Decimal32:
        write_fixed<std::int32_t, std::int64_t>(at, from, n, d, v);
        break;
      case CellKind::Decimal64:
        write_fixed<std::int64_t, std::int64_t>(at, from, n, d, v);
        break;
      case CellKind::UInt64: {
        const auto* u = static_cast<const std::uint64_t*>(d);
        write_wide(at, from, n, v, [u](idx_t row) {
          return std::pair<std::uint64_t, std::int64_t>{u[row], 0};
        });
        break;
      }
      case CellKind::Int128:
      case CellKind::Decimal128: {
        const auto* h = static_cast<const duckdb_hugeint*>(d);
        write_wide(at, from, n, v, [h](idx_t row) {
          return std::pair<std::uint64_t, std::int64_t>{h[row].lower, h[row].upper};
        });
        break;
      }
      case CellKind::Date:
      case CellKind::TimestampS:
      case CellKind::TimestampMs:
      case CellKind::TimestampUs:
      case CellKind::TimestampNs:
      case CellKind::TimestampTz: {
        const auto& conv = converted_[c];
        const auto& nulls = is_null_[c];
        const bool date = kind == CellKind::Date;
        for (idx_t i = 0; i < n; ++i) {
          char*& q = at[i];
          if (nulls[i]) {
            null_at(q);
          } else if (date) {
            const auto j = static_cast<std::int32_t>(conv[i]);
            put_len(q, 4);
            std::memcpy(q + 4, &j, 4);
            q += 8;
          } else {
            put_len(q, 8);
            std::memcpy(q + 4, &conv[i], 8);
            q += 12;
          }
        }
        break;
      }
      case CellKind::Varchar:
      case CellKind::Blob: {
        const auto* s = static_cast<const duckdb_string_t*>(d);
        static constexpr char kHex[] = "0123456789abcdef";
        for (idx_t i = 0; i < n; ++i) {
          char*& q = at[i];
          const idx_t row = from + i;
          if (!valid(v, row)) {
            null_at(q);
            continue;
          }
          const std::string_view str = string_of(s[row]);
          if (kind == CellKind::Varchar) {
            put_len(q, static_cast<std::int32_t>(str.size()));
            std::memcpy(q + 4, str.data(), str.size());
            q += 4 + str.size();
          } else {
            put_len(q, static_cast<std::int32_t>(2 + 2 * str.size()));
            q[4] = '\\';
            q[5] = 'x';
            for (std::size_t k = 0; k < str.size(); ++k) {
              auto b = static_cast<unsigned char>(str[k]);
              q[6 + 2 * k] = kHex[b >> 4];
              q[7 + 2 * k] = kHex[b & 15];
            }
            q += 6 + 2 * str.size();
          }
        }
        break;
      }
      case CellKind::Time:
      case CellKind::Interval:
        break;  // never columnar
    }
  }
  return true;
}

}  // namespace orvand::encode
