// The cell-by-cell way of writing rows: every plan and every format, a row
// at a time, one cell writer per kind of value.

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "encode/cell_bytes.hpp"
#include "encode/pg_values.hpp"
#include "encode/row_encoder.hpp"
#include "orvandb/core/protocol/codes.hpp"

namespace orvand::encode {
namespace {

using cells::put_len;
using cells::string_of;
using cells::valid;

namespace state = orvandb::core::protocol::sqlstate;
constexpr std::int16_t kText = orvandb::core::protocol::format::kText;
constexpr std::int16_t kPgBinary = orvandb::core::protocol::format::kBinary;

// How a cell goes out: as text (0), in PostgreSQL's binary format (1), only
// for the columns a Bind may ask it of (pg_binary_supported), or in the
// engine's (2).
enum class Form : std::uint8_t { Text, PgBinary, Engine };

inline Form form_of(std::int16_t format) {
  if (format == kText) return Form::Text;
  return format == kPgBinary ? Form::PgBinary : Form::Engine;
}

constexpr std::size_t kMaxCell = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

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

inline void cell_text_word(wire::OutBuffer& out, std::string_view word) {
  cell_text_fixed(out, [&](char* p) {
    std::memcpy(p, word.data(), word.size());
    return word.size();
  });
}

// A cell of any length, its room reserved here.
inline void cell_bytes(wire::OutBuffer& out, std::string_view bytes, std::size_t room) {
  out.reserve_more(4 + bytes.size() + room);
  char* p = out.append_unchecked(4 + bytes.size());
  put_len(p, static_cast<std::int32_t>(bytes.size()));
  std::memcpy(p + 4, bytes.data(), bytes.size());
}

inline void put_bool(wire::OutBuffer& out, bool b, Form form) {
  if (form == Form::Text) {
    cell_text_word(out, b ? "t" : "f");
  } else {
    cell_le<std::uint8_t>(out, b ? 1 : 0);
  }
}

// An integer of the engine's type Src sent as Wire in the binary formats.
template <class Src, class Wire>
inline void put_integer(wire::OutBuffer& out, Src v, Form form) {
  if (form == Form::Text) {
    cell_text_fixed(out, [&](char* p) {
      return static_cast<std::size_t>(std::to_chars(p, p + 32, v).ptr - p);
    });
  } else if (form == Form::PgBinary) {
    cell_be<Wire>(out, static_cast<Wire>(v));
  } else {
    cell_le<Wire>(out, static_cast<Wire>(v));
  }
}

// UBIGINT has no 64-bit wire type: 16 bytes in the engine's format.
inline void put_uint64(wire::OutBuffer& out, std::uint64_t v, Form form) {
  if (form == Form::Text) {
    cell_text_fixed(out, [&](char* p) {
      return static_cast<std::size_t>(std::to_chars(p, p + 32, v).ptr - p);
    });
  } else {
    cell_i128(out, v, 0);
  }
}

// HUGEINT (scale 0) and DECIMAL of 128 bits.
inline void put_int128(wire::OutBuffer& out, duckdb_hugeint h, std::uint8_t scale, Form form) {
  if (form == Form::Text) {
    cell_text_fixed(out, [&](char* p) { return format_decimal(p, h.lower, h.upper, scale); });
  } else {
    cell_i128(out, h.lower, h.upper);
  }
}

template <class T>
inline void put_real(wire::OutBuffer& out, T v, Form form) {
  if (form == Form::Text) {
    cell_text_fixed(out, [&](char* p) {
      if constexpr (std::is_same_v<T, float>) {
        return format_float(p, v);
      } else {
        return format_double(p, v);
      }
    });
  } else if (form == Form::PgBinary) {
    cell_be<T>(out, v);
  } else {
    cell_le<T>(out, v);
  }
}

// DECIMAL of 16, 32 or 64 bits: 8 bytes in the engine's format.
inline void put_decimal(wire::OutBuffer& out, std::int64_t v, std::uint8_t scale, Form form) {
  if (form == Form::Text) {
    cell_text_fixed(out, [&](char* p) {
      return format_decimal(p, static_cast<std::uint64_t>(v), v < 0 ? -1 : 0, scale);
    });
  } else {
    cell_le<std::int64_t>(out, v);
  }
}

// A date with no wire form in the binary format is a NULL cell.
inline void put_date(wire::OutBuffer& out, std::int32_t days, Form form) {
  if (form == Form::Text) {
    if (days == std::numeric_limits<std::int32_t>::max() ||
        days == -std::numeric_limits<std::int32_t>::max()) {
      cell_text_word(out, days > 0 ? "infinity" : "-infinity");
    } else {
      cell_text_fixed(out, [&](char* p) { return format_date(p, days); });
    }
    return;
  }
  auto j = julian_day(days);
  if (!j) {
    cell_null(out);
  } else {
    cell_le<std::int32_t>(out, *j);
  }
}

inline TimeUnit unit_of(CellKind kind) {
  return kind == CellKind::TimestampS    ? TimeUnit::Seconds
         : kind == CellKind::TimestampMs ? TimeUnit::Millis
         : kind == CellKind::TimestampNs ? TimeUnit::Nanos
                                         : TimeUnit::Micros;
}

// A timestamp with no wire form in the binary format is a NULL cell.
inline void put_timestamp(wire::OutBuffer& out, std::int64_t raw, CellKind kind, Form form) {
  auto us = unix_micros(raw, unit_of(kind));
  if (form == Form::Text) {
    if (!us) {
      cell_text_word(out, raw > 0 ? "infinity" : "-infinity");
    } else {
      const bool tz = kind == CellKind::TimestampTz;
      cell_text_fixed(out, [&](char* p) {
        std::size_t n = format_timestamp(p, *us);
        if (tz) {
          std::memcpy(p + n, "+00", 3);
          n += 3;
        }
        return n;
      });
    }
    return;
  }
  auto j = us ? julian_micros(*us) : std::nullopt;
  if (!j) {
    cell_null(out);
  } else {
    cell_le<std::int64_t>(out, *j);
  }
}

inline void put_interval(wire::OutBuffer& out, const duckdb_interval& v, Form form,
                         std::size_t room) {
  char buf[kMaxIntervalText];
  const std::size_t n = form == Form::Text
                            ? format_interval(buf, v.months, v.days, v.micros)
                            : format_engine_interval(buf, v.months, v.days, v.micros);
  cell_bytes(out, std::string_view(buf, n), room);
}

// False when the value is too large to send.
inline bool put_varchar(wire::OutBuffer& out, std::string_view s, std::size_t room) {
  if (s.size() > kMaxCell) return false;
  cell_bytes(out, s, room);
  return true;
}

// The bytes themselves in PostgreSQL's binary format, else their text
// form. False when the value is too large to send.
inline bool put_blob(wire::OutBuffer& out, std::string_view s, Form form, std::size_t room) {
  if (form == Form::PgBinary) return put_varchar(out, s, room);
  std::uint64_t len = 2 + 2ULL * s.size();
  if (len > kMaxCell) return false;
  out.reserve_more(4 + len + room);
  char* p = out.append_unchecked(4 + len);
  put_len(p, static_cast<std::int32_t>(len));
  cells::put_hex(p + 4, s);
  return true;
}

// One non-NULL cell of the plan's kind; false when the value is too large
// to send. `room` is what a row of fixed-size cells may still need after a
// value of any length.
inline bool put_cell(const ColumnPlan& plan, const void* data, idx_t row, Form form,
                     std::size_t room, wire::OutBuffer& out) {
  switch (plan.kind) {
    case CellKind::Null:
      break;
    case CellKind::Bool:
      put_bool(out, static_cast<const bool*>(data)[row], form);
      break;
    case CellKind::Int8:
      put_integer<std::int8_t, std::int16_t>(out, static_cast<const std::int8_t*>(data)[row], form);
      break;
    case CellKind::UInt8:
      put_integer<std::uint8_t, std::int16_t>(out, static_cast<const std::uint8_t*>(data)[row],
                                              form);
      break;
    case CellKind::Int16:
      put_integer<std::int16_t, std::int16_t>(out, static_cast<const std::int16_t*>(data)[row],
                                              form);
      break;
    case CellKind::UInt16:
      put_integer<std::uint16_t, std::int32_t>(out, static_cast<const std::uint16_t*>(data)[row],
                                               form);
      break;
    case CellKind::Int32:
      put_integer<std::int32_t, std::int32_t>(out, static_cast<const std::int32_t*>(data)[row],
                                              form);
      break;
    case CellKind::UInt32:
      put_integer<std::uint32_t, std::int64_t>(out, static_cast<const std::uint32_t*>(data)[row],
                                               form);
      break;
    case CellKind::Int64:
      put_integer<std::int64_t, std::int64_t>(out, static_cast<const std::int64_t*>(data)[row],
                                              form);
      break;
    case CellKind::UInt64:
      put_uint64(out, static_cast<const std::uint64_t*>(data)[row], form);
      break;
    case CellKind::Int128:
      put_int128(out, static_cast<const duckdb_hugeint*>(data)[row], 0, form);
      break;
    case CellKind::Float:
      put_real<float>(out, static_cast<const float*>(data)[row], form);
      break;
    case CellKind::Double:
      put_real<double>(out, static_cast<const double*>(data)[row], form);
      break;
    case CellKind::Decimal16:
      put_decimal(out, static_cast<const std::int16_t*>(data)[row], plan.scale, form);
      break;
    case CellKind::Decimal32:
      put_decimal(out, static_cast<const std::int32_t*>(data)[row], plan.scale, form);
      break;
    case CellKind::Decimal64:
      put_decimal(out, static_cast<const std::int64_t*>(data)[row], plan.scale, form);
      break;
    case CellKind::Decimal128:
      put_int128(out, static_cast<const duckdb_hugeint*>(data)[row], plan.scale, form);
      break;
    case CellKind::Date:
      put_date(out, static_cast<const std::int32_t*>(data)[row], form);
      break;
    case CellKind::TimestampS:
    case CellKind::TimestampMs:
    case CellKind::TimestampUs:
    case CellKind::TimestampNs:
    case CellKind::TimestampTz:
      put_timestamp(out, static_cast<const std::int64_t*>(data)[row], plan.kind, form);
      break;
    case CellKind::Time: {
      const std::int64_t us = static_cast<const std::int64_t*>(data)[row];
      cell_text_fixed(out, [&](char* p) { return format_time(p, us, form == Form::Text); });
      break;
    }
    case CellKind::Interval:
      put_interval(out, static_cast<const duckdb_interval*>(data)[row], form, room);
      break;
    case CellKind::Varchar:
      return put_varchar(out, string_of(static_cast<const duckdb_string_t*>(data)[row]), room);
    case CellKind::Blob:
      return put_blob(out, string_of(static_cast<const duckdb_string_t*>(data)[row]), form, room);
  }
  return true;
}

// A DataRow's tag and column count; its length is patched when it ends.
inline void begin_data_row(wire::OutBuffer& out, std::size_t ncols) {
  char* head = out.append_unchecked(7);
  head[0] = orvandb::core::protocol::tag::kDataRow;
  head[5] = static_cast<char>((ncols >> 8) & 0xFF);
  head[6] = static_cast<char>(ncols & 0xFF);
}

}  // namespace

std::expected<void, EncodeError> RowEncoder::encode_rows(duckdb_data_chunk chunk, idx_t from,
                                                         idx_t to, wire::OutBuffer& out) {
  const std::size_t ncols = plans_.size();
  bind_columns(chunk);
  for (idx_t row = from; row < to; ++row) {
    out.reserve_more(fixed_row_bytes_);
    const std::size_t msg = out.size();
    begin_data_row(out, ncols);
    for (std::size_t c = 0; c < ncols; ++c) {
      const ColumnPlan& plan = plans_[c];
      const Column& col = columns_[c];
      if (plan.kind == CellKind::Null || !valid(col.validity, row)) {
        cell_null(out);
        continue;
      }
      if (!put_cell(plan, col.data, row, form_of(formats_[c]), fixed_row_bytes_, out)) {
        out.truncate(msg);
        return std::unexpected(
            EncodeError{std::string(state::kProgramLimitExceeded), "value too large to send"});
      }
    }
    out.end(msg);
  }
  return {};
}

}  // namespace orvand::encode
