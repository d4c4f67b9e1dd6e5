// The column-at-a-time way of writing rows, for answers wholly in the
// engine's binary format: every row's size first, then the row heads laid
// out, then one tight loop per column writing its cells in place.

#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "encode/cell_bytes.hpp"
#include "encode/pg_values.hpp"
#include "encode/row_encoder.hpp"
#include "orvandb/core/protocol/codes.hpp"

namespace orvand::encode {
namespace {

using cells::put_len;
using cells::string_of;
using cells::valid;

constexpr std::uint64_t kMaxCell =
    static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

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

// The kinds whose wire payload is converted from the engine's value first
// (dates and timestamps count from another day).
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

// --- Sizes -----------------------------------------------------------------

// A column of fixed-size cells of `width` payload bytes.
void size_fixed(std::uint32_t* sizes, idx_t from, idx_t n, std::uint32_t width,
                const std::uint64_t* validity) {
  if (validity == nullptr) {
    for (idx_t i = 0; i < n; ++i) sizes[i] += 4 + width;
  } else {
    for (idx_t i = 0; i < n; ++i) sizes[i] += valid(validity, from + i) ? 4 + width : 4;
  }
}

// A column of dates or timestamps: each value converted to its payload (a
// value with no wire form is a NULL cell), kept for the writing loop.
void convert_times(std::uint32_t* sizes, idx_t from, idx_t n, CellKind kind, const void* data,
                   const std::uint64_t* validity, std::vector<std::int64_t>& conv,
                   std::vector<std::uint8_t>& nulls) {
  conv.resize(n);
  nulls.resize(n);
  const std::uint32_t w = payload_width(kind);
  const TimeUnit unit = kind == CellKind::TimestampS    ? TimeUnit::Seconds
                        : kind == CellKind::TimestampMs ? TimeUnit::Millis
                        : kind == CellKind::TimestampNs ? TimeUnit::Nanos
                                                        : TimeUnit::Micros;
  for (idx_t i = 0; i < n; ++i) {
    const idx_t row = from + i;
    std::optional<std::int64_t> v;
    if (valid(validity, row)) {
      if (kind == CellKind::Date) {
        v = julian_day(static_cast<const std::int32_t*>(data)[row]);
      } else {
        auto us = unix_micros(static_cast<const std::int64_t*>(data)[row], unit);
        if (us) v = julian_micros(*us);
      }
    }
    nulls[i] = v ? 0 : 1;
    conv[i] = v.value_or(0);
    sizes[i] += v ? 4 + w : 4;
  }
}

// A column of texts, or of bytea values in their text form (`hex`). False
// when a cell or its row would be too large to send.
bool size_strings(std::uint32_t* sizes, idx_t from, idx_t n, bool hex, const void* data,
                  const std::uint64_t* validity) {
  const auto* s = static_cast<const duckdb_string_t*>(data);
  for (idx_t i = 0; i < n; ++i) {
    const idx_t row = from + i;
    if (!valid(validity, row)) {
      sizes[i] += 4;
      continue;
    }
    const std::uint64_t len = s[row].value.inlined.length;
    const std::uint64_t payload = hex ? 2 + 2 * len : len;
    if (payload > kMaxCell || payload > kMaxCell - sizes[i]) return false;
    sizes[i] += static_cast<std::uint32_t>(4 + payload);
  }
  return true;
}

// --- Cells -----------------------------------------------------------------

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

// The payloads convert_times kept: 4 bytes a date, 8 a timestamp.
void write_converted(char** at, idx_t n, bool date, const std::vector<std::int64_t>& conv,
                     const std::vector<std::uint8_t>& nulls) {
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
}

// Texts as they are, or bytea values in their text form (Hex).
template <bool Hex>
void write_strings(char** at, idx_t from, idx_t n, const void* data,
                   const std::uint64_t* validity) {
  const auto* s = static_cast<const duckdb_string_t*>(data);
  for (idx_t i = 0; i < n; ++i) {
    char*& q = at[i];
    const idx_t row = from + i;
    if (!valid(validity, row)) {
      null_at(q);
      continue;
    }
    const std::string_view str = string_of(s[row]);
    if constexpr (Hex) {
      put_len(q, static_cast<std::int32_t>(2 + 2 * str.size()));
      cells::put_hex(q + 4, str);
      q += 6 + 2 * str.size();
    } else {
      put_len(q, static_cast<std::int32_t>(str.size()));
      std::memcpy(q + 4, str.data(), str.size());
      q += 4 + str.size();
    }
  }
}

}  // namespace

bool RowEncoder::size_rows(idx_t from, idx_t n) {
  row_bytes_.assign(n, 7);
  std::uint32_t* sizes = row_bytes_.data();
  for (std::size_t c = 0; c < plans_.size(); ++c) {
    const CellKind kind = plans_[c].kind;
    const Column& col = columns_[c];
    if (kind == CellKind::Null) {
      for (idx_t i = 0; i < n; ++i) sizes[i] += 4;
    } else if (is_converted(kind)) {
      convert_times(sizes, from, n, kind, col.data, col.validity, converted_[c], is_null_[c]);
    } else if (kind == CellKind::Varchar || kind == CellKind::Blob) {
      if (!size_strings(sizes, from, n, kind == CellKind::Blob, col.data, col.validity)) {
        return false;
      }
    } else {
      size_fixed(sizes, from, n, payload_width(kind), col.validity);
    }
  }
  return true;
}

char** RowEncoder::lay_row_heads(idx_t n, wire::OutBuffer& out) {
  const std::size_t ncols = plans_.size();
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
  return at;
}

void RowEncoder::write_cells(std::size_t c, idx_t from, idx_t n, char** at) {
  const CellKind kind = plans_[c].kind;
  const void* d = columns_[c].data;
  const std::uint64_t* v = columns_[c].validity;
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
    case CellKind::TimestampTz:
      write_converted(at, n, kind == CellKind::Date, converted_[c], is_null_[c]);
      break;
    case CellKind::Varchar:
      write_strings<false>(at, from, n, d, v);
      break;
    case CellKind::Blob:
      write_strings<true>(at, from, n, d, v);
      break;
    case CellKind::Time:
    case CellKind::Interval:
      break;  // never columnar
  }
}

bool RowEncoder::encode_columns(idx_t from, idx_t to, wire::OutBuffer& out) {
  const idx_t n = to - from;
  // Too large to send: the cell-by-cell way reports it where it lies.
  if (!size_rows(from, n)) return false;
  char** at = lay_row_heads(n, out);
  for (std::size_t c = 0; c < plans_.size(); ++c) write_cells(c, from, n, at);
  return true;
}

}  // namespace orvand::encode
