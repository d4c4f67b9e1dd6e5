#include "encode/row_encoder.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "encode/pg_values.hpp"
#include "orvandb/core/protocol/codes.hpp"

namespace orvand::encode {
namespace {

static_assert(std::endian::native == std::endian::little,
              "cell payloads are written in host order");

namespace state = orvandb::core::protocol::sqlstate;
constexpr std::int16_t kText = orvandb::core::protocol::format::kText;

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
}

std::expected<void, EncodeError> RowEncoder::encode(duckdb_data_chunk chunk, idx_t from, idx_t to,
                                                    wire::OutBuffer& out) {
  const std::size_t ncols = plans_.size();
  for (std::size_t c = 0; c < ncols; ++c) {
    duckdb_vector v = duckdb_data_chunk_get_vector(chunk, c);
    columns_[c] = Column{duckdb_vector_get_data(v), duckdb_vector_get_validity(v)};
  }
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
          } else {
            cell_le<float>(out, v);
          }
          break;
        }
        case CellKind::Double: {
          double v = static_cast<const double*>(col.data)[row];
          if (text) {
            cell_text_fixed(out, [&](char* p) { return format_double(p, v); });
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
