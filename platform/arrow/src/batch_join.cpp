/*
 * Joins batches column by column: the row counts are summed, then each column gets one output
 * array sized for that total and filled part by part. The schema check has to pass before a join,
 * because the join treats a type it does not name as fixed width and looks at no children or
 * dictionary. Slice offsets of the parts are resolved while copying, so the output starts at row 0
 * in buffers of its own. One column whose string bytes overflow abandons the whole batch.
 */
#include "platform/arrow/batch_join.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/arrow/data_type.hpp"

namespace platform::arrow {
namespace {

// A buffer of `size` bytes left unset: every byte is written by the join.
struct Fresh {
  std::shared_ptr<std::byte[]> owner;
  std::byte* data = nullptr;
  std::size_t size = 0;

  // Members are initialised in declaration order, so `owner` must stay declared before `data`.
  // Zero bytes allocate nothing and leave `data` null.
  explicit Fresh(std::size_t n)
      : owner(n > 0 ? std::shared_ptr<std::byte[]>(new std::byte[n]) : nullptr),
        data(owner.get()),
        size(n) {}
  // Callable on an rvalue only, as it gives the block's ownership to the returned buffer.
  Buffer buffer() && {
    if (size == 0) return Buffer::copy_of({});
    std::byte* at = data;
    return Buffer{std::shared_ptr<const void>(std::move(owner)), at, size};
  }
};

// Bits count from the least significant end of each byte: i = 10 reads bit 2 of byte 1.
bool bit(const std::byte* bits, std::int64_t i) {
  return (std::to_integer<unsigned>(bits[i >> 3]) >> (i & 7)) & 1u;
}

// `count` bits of `src` from bit `from` into the zeroed `dst` from bit `at`:
// whole bytes where both start on a byte, bit by bit otherwise.
void copy_bits(const std::byte* src, std::int64_t from, std::byte* dst, std::int64_t at,
               std::int64_t count) {
  // With from = 8, at = 16 and count = 20, two whole bytes are copied and the loop below does the
  // last 4 bits. That loop only ORs ones in, so clear bits rely on `dst` being zeroed.
  if ((from & 7) == 0 && (at & 7) == 0) {
    const std::int64_t whole = count >> 3;
    std::memcpy(dst + (at >> 3), src + (from >> 3), static_cast<std::size_t>(whole));
    from += whole << 3;
    at += whole << 3;
    count -= whole << 3;
  }
  for (std::int64_t j = 0; j < count; ++j) {
    if (bit(src, from + j)) {
      dst[(at + j) >> 3] |= std::byte{static_cast<unsigned char>(1u << ((at + j) & 7))};
    }
  }
}

// Sets `count` bits of the zeroed `dst` from bit `at`.
void set_bits(std::byte* dst, std::int64_t at, std::int64_t count) {
  // For at = 5 and count = 14: three single bits reach the byte boundary, one whole byte is
  // filled, and three single bits remain.
  auto one = [&] {
    dst[at >> 3] |= std::byte{static_cast<unsigned char>(1u << (at & 7))};
    ++at;
    --count;
  };
  while (count > 0 && (at & 7) != 0) one();
  const std::int64_t whole = count >> 3;
  std::memset(dst + (at >> 3), 0xFF, static_cast<std::size_t>(whole));
  at += whole << 3;
  count -= whole << 3;
  while (count > 0) one();
}

// Offset `i` counted from the array's own first row; i = length is valid, since there is one more
// offset than rows.
std::int32_t offset_at(const ArrayData& a, std::int64_t i) {
  std::int32_t v;
  std::memcpy(&v, a.buffers[1].data + (a.offset + i) * 4, 4);
  return v;
}

std::optional<std::shared_ptr<const ArrayData>> join_column(const Field& field,
                                                            std::span<const RecordBatch> parts,
                                                            std::size_t column,
                                                            std::int64_t total) {
  auto out = std::make_shared<ArrayData>();
  out->length = total;
  std::int64_t nulls = 0;
  for (const auto& b : parts) nulls += b.columns[column]->null_count;
  out->null_count = nulls;
  const auto bit_bytes = static_cast<std::size_t>((total + 7) / 8);
  Buffer validity;
  // Without nulls the validity buffer stays default-constructed and no bitmap is built.
  if (nulls > 0) {
    Fresh bits(bit_bytes);
    std::memset(bits.data, 0, bits.size);
    std::int64_t at = 0;
    for (const auto& b : parts) {
      const ArrayData& a = *b.columns[column];
      // A part without nulls may carry no bitmap, yet its rows must be marked valid, because a
      // zero bit means null.
      if (a.null_count == 0 || !a.buffers[0].present()) {
        set_bits(bits.data, at, a.length);
      } else {
        copy_bits(a.buffers[0].data, a.offset, bits.data, at, a.length);
      }
      at += a.length;
    }
    validity = std::move(bits).buffer();
  }
  const auto id = field.type.id;
  if (id == TypeId::Boolean) {
    Fresh bits(bit_bytes);
    std::memset(bits.data, 0, bits.size);
    std::int64_t at = 0;
    for (const auto& b : parts) {
      const ArrayData& a = *b.columns[column];
      copy_bits(a.buffers[1].data, a.offset, bits.data, at, a.length);
      at += a.length;
    }
    out->buffers = {validity, std::move(bits).buffer()};
  } else if (id == TypeId::Utf8 || id == TypeId::Binary) {
    std::int64_t bytes = 0;
    for (const auto& b : parts) {
      const ArrayData& a = *b.columns[column];
      // Summed in 64 bits so that a total past the 32-bit range is seen before an offset is
      // narrowed. Offsets of an empty part are not read.
      if (a.length > 0) bytes += offset_at(a, a.length) - offset_at(a, 0);
    }
    if (bytes > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    Fresh offsets(static_cast<std::size_t>(total + 1) * 4);
    Fresh data(static_cast<std::size_t>(bytes));
    auto* to = reinterpret_cast<std::int32_t*>(offsets.data);
    // The leading 0 is written even for zero rows; the loop below writes only the end offset of
    // each row.
    to[0] = 0;
    std::int64_t at = 0;
    std::int32_t base = 0;
    for (const auto& b : parts) {
      const ArrayData& a = *b.columns[column];
      if (a.length == 0) continue;
      const std::int32_t first = offset_at(a, 0);
      const std::int32_t last = offset_at(a, a.length);
      if (last > first) {
        std::memcpy(data.data + base, a.buffers[2].data + first,
                    static_cast<std::size_t>(last - first));
      }
      // Rebases a part's offsets onto the joined data. With base = 10 and part offsets 4, 7, 9,
      // the shift is 6, so 13 and 15 are written and base becomes 15. The part's first offset is
      // skipped: its slot already holds base.
      const std::int32_t shift = base - first;
      for (std::int64_t j = 1; j <= a.length; ++j) to[at + j] = offset_at(a, j) + shift;
      at += a.length;
      base += last - first;
    }
    out->buffers = {validity, std::move(offsets).buffer(), std::move(data).buffer()};
  } else {
    // Values are copied as raw bytes, those in null slots included; the bitmap alone tells them
    // apart.
    const auto width = static_cast<std::int64_t>(fixed_byte_width(field.type));
    Fresh values(static_cast<std::size_t>(total * width));
    std::int64_t at = 0;
    for (const auto& b : parts) {
      const ArrayData& a = *b.columns[column];
      if (a.length > 0) {
        std::memcpy(values.data + at * width, a.buffers[1].data + a.offset * width,
                    static_cast<std::size_t>(a.length * width));
      }
      at += a.length;
    }
    out->buffers = {validity, std::move(values).buffer()};
  }
  return std::shared_ptr<const ArrayData>(std::move(out));
}

}  // namespace

bool joinable(const Schema& schema) {
  for (const auto& f : schema.fields) {
    if (f.dictionary) return false;
    const auto id = f.type.id;
    if (id == TypeId::Boolean || id == TypeId::Utf8 || id == TypeId::Binary) continue;
    // A width of 0 would make the join allocate and copy nothing for the column, so such a type is
    // refused along with those not listed.
    if ((id == TypeId::Int || id == TypeId::FloatingPoint || id == TypeId::Date ||
         id == TypeId::Time || id == TypeId::Timestamp || id == TypeId::Decimal) &&
        fixed_byte_width(f.type) > 0) {
      continue;
    }
    return false;
  }
  return true;
}

std::optional<RecordBatch> join_batches(const std::shared_ptr<const Schema>& schema,
                                        std::span<const RecordBatch> parts) {
  RecordBatch joined;
  joined.schema = schema;
  for (const auto& b : parts) joined.length += b.length;
  joined.columns.reserve(schema->fields.size());
  for (std::size_t i = 0; i < schema->fields.size(); ++i) {
    // Columns are matched by position, not by name, so each part must hold them in the schema's
    // order.
    auto column = join_column(schema->fields[i], parts, i, joined.length);
    if (!column) return std::nullopt;
    joined.columns.push_back(std::move(*column));
  }
  return joined;
}

// Adds up whole buffer sizes, so a slice counts the full buffers behind it and a buffer referenced
// twice counts twice.
std::size_t buffer_bytes(const ArrayData& array) {
  std::size_t n = 0;
  for (const auto& b : array.buffers) n += b.size;
  for (const auto& c : array.children) n += c ? buffer_bytes(*c) : 0;
  if (array.dictionary) n += buffer_bytes(*array.dictionary);
  return n;
}

}  // namespace platform::arrow
