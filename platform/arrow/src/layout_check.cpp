/*
 * Checks that an array's buffers and children fit its field's type, so that later reads by offset,
 * index or view stay in range. check_layout makes a Checker for one array, and run() picks the
 * check for the type. The checks go from counts to buffer sizes to the stored values, as each
 * stage relies on the one before, and the first mismatch is returned with the field's name and
 * type. Children are examined here just for presence and length, or for the run ends they hold;
 * their own layout is not descended into.
 */
#include "layout_check.hpp"

#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <cstring>
#include <set>

namespace platform::arrow {
namespace {

// With length and offset both capped at 2^53 their sum is at most 2^54, so 16 bytes per view comes
// to at most 2^58 and fits in 64 bits.
constexpr std::int64_t kMaxLength = std::int64_t{1} << 53;

// The index counts elements, not bytes. memcpy allows for buffers that are not aligned for T; the
// caller must have checked the size.
template <class T>
T load(const std::byte* base, std::int64_t index) {
  T v;
  std::memcpy(&v, base + index * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
  return v;
}

// Widens a stored integer of 1, 2, 4 or 8 bytes to 64 bits.
std::int64_t load_int(const std::byte* base, int bytes, bool is_signed, std::int64_t i) {
  switch (bytes) {
    case 1:
      return is_signed ? load<std::int8_t>(base, i) : load<std::uint8_t>(base, i);
    case 2:
      return is_signed ? load<std::int16_t>(base, i) : load<std::uint16_t>(base, i);
    case 4:
      return is_signed ? load<std::int32_t>(base, i) : load<std::uint32_t>(base, i);
    default: {
      if (is_signed) return load<std::int64_t>(base, i);
      const auto u = load<std::uint64_t>(base, i);
      // An unsigned value that does not fit, such as 2^63, becomes -1, which the callers' test for
      // negative values then rejects.
      return u > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(u);
    }
  }
}

// Bits are numbered from the lowest of each byte: i = 10 is bit 2 of byte 1.
bool bit_set(const std::byte* bits, std::int64_t i) {
  return (std::to_integer<unsigned>(bits[i >> 3]) >> (i & 7)) & 1u;
}

// Holds references to the field and array, so both must outlive it. run() sets end_, which the
// other methods depend on.
class Checker {
 public:
  Checker(const Field& field, const ArrayData& a) : field_(field), a_(a) {}

  ArrowResult<void> run() {
    // Comes first, as the sums and products that follow rely on these ranges.
    if (a_.length < 0 || a_.offset < 0 || a_.length > kMaxLength || a_.offset > kMaxLength) {
      return fail(fmt::format("length {} at offset {}", a_.length, a_.offset));
    }
    if (a_.null_count < 0 || a_.null_count > a_.length) {
      return fail(fmt::format("null count {} for {} values", a_.null_count, a_.length));
    }
    // Buffers are counted from slot 0 and not from the offset, so sizes are measured against this
    // end: offset 3 and length 5 need 8 slots.
    end_ = a_.offset + a_.length;
    // Tested before the type, because such an array stores indices, whatever the type of the
    // values they refer to.
    if (field_.dictionary) return dictionary();
    const DataType& t = field_.type;
    switch (t.id) {
      case TypeId::Null:
        return buffers(0);
      case TypeId::Boolean:
        return fixed_bits();
      case TypeId::Int:
      case TypeId::FloatingPoint:
      case TypeId::Decimal:
      case TypeId::Date:
      case TypeId::Time:
      case TypeId::Timestamp:
      case TypeId::Duration:
      case TypeId::Interval:
      case TypeId::FixedSizeBinary:
        return fixed(fixed_byte_width(t));
      case TypeId::Binary:
        return variable(4, false);
      case TypeId::Utf8:
        return variable(4, true);
      case TypeId::LargeBinary:
        return variable(8, false);
      case TypeId::LargeUtf8:
        return variable(8, true);
      case TypeId::BinaryView:
        return views(false);
      case TypeId::Utf8View:
        return views(true);
      case TypeId::List:
      // A map is laid out like a list with 4-byte offsets, its one child being the entries.
      case TypeId::Map:
        return list(4);
      case TypeId::LargeList:
        return list(8);
      case TypeId::ListView:
        return list_view(4);
      case TypeId::LargeListView:
        return list_view(8);
      case TypeId::FixedSizeList:
        return fixed_list();
      case TypeId::Struct:
        return struct_();
      case TypeId::Union:
        return union_();
      case TypeId::RunEndEncoded:
        return run_ends();
    }
    return fail("unknown type");
  }

 private:
  ArrowResult<void> fail(std::string what) const {
    return arrow_fail(
        fmt::format("field \"{}\" ({}): {}", field_.name, field_type_display(field_), what));
  }

  // An exact count, which lets later code index a_.buffers without a further test.
  ArrowResult<void> buffers(std::size_t n) const {
    if (a_.buffers.size() != n)
      return fail(fmt::format("{} buffers, not {}", a_.buffers.size(), n));
    return {};
  }

  // Compares both the array and the field with n. Struct and union pass the field's own count, so
  // for them only the array can differ.
  ArrowResult<void> children(std::size_t n) const {
    if (a_.children.size() != n || field_.children.size() != n) {
      return fail(fmt::format("{} child arrays, not {}", a_.children.size(), n));
    }
    for (const auto& c : a_.children) {
      if (!c) return fail("missing child array");
    }
    return {};
  }

  // An absent buffer passes only if no bytes are needed. The index i must already be covered by a
  // buffer count check.
  ArrowResult<void> need(std::size_t i, std::uint64_t bytes, const char* what) const {
    if (a_.buffers[i].size < bytes || (bytes > 0 && !a_.buffers[i].present())) {
      return fail(
          fmt::format("{} buffer holds {} bytes, {} needed", what, a_.buffers[i].size, bytes));
    }
    return {};
  }

  // Without nulls the bitmap may be missing or short, since valid() then does not look at it.
  // Otherwise it needs one bit per slot, rounded up: 10 slots take 2 bytes.
  ArrowResult<void> validity() const {
    if (a_.null_count == 0) return {};
    return need(0, static_cast<std::uint64_t>((end_ + 7) / 8), "validity");
  }

  bool valid(std::int64_t i) const {
    return a_.null_count == 0 || !a_.buffers[0].present() || bit_set(a_.buffers[0].data, i);
  }

  ArrowResult<void> fixed_bits() const {
    if (auto ok = buffers(2); !ok) return ok;
    if (auto ok = validity(); !ok) return ok;
    return need(1, static_cast<std::uint64_t>((end_ + 7) / 8), "value");
  }

  ArrowResult<void> fixed(int width) const {
    if (auto ok = buffers(2); !ok) return ok;
    if (auto ok = validity(); !ok) return ok;
    return need(1, static_cast<std::uint64_t>(end_) * static_cast<std::uint64_t>(width), "value");
  }

  // Offsets of `width` bytes: present for offset..end, non-decreasing, all
  // inside [0, limit]. Gives the first and last offset used.
  ArrowResult<std::pair<std::int64_t, std::int64_t>> offsets(std::size_t buffer, int width,
                                                             std::int64_t limit) const {
    // An empty array may come without even its first offset; it then counts as the empty range 0
    // to 0.
    if (a_.length == 0 && a_.buffers[buffer].size < static_cast<std::size_t>(width)) {
      return std::pair<std::int64_t, std::int64_t>{0, 0};
    }
    // n values have n + 1 offsets, the last being the end of the last value. Offset 2 and length 3
    // give end_ = 5, so 4-byte offsets need 24 bytes.
    if (auto ok = need(buffer, static_cast<std::uint64_t>(end_ + 1) * width, "offset"); !ok) {
      return std::unexpected(ok.error());
    }
    const std::byte* base = a_.buffers[buffer].data;
    std::int64_t prev = load_int(base, width, true, a_.offset);
    const std::int64_t first = prev;
    // Only the first offset needs a test for negative values, as the later ones may not be smaller
    // than it.
    if (first < 0 || first > limit) {
      return std::unexpected(fail(fmt::format("offset {} outside 0..{}", first, limit)).error());
    }
    for (std::int64_t i = a_.offset + 1; i <= end_; ++i) {
      const std::int64_t v = load_int(base, width, true, i);
      if (v < prev || v > limit) {
        return std::unexpected(
            fail(fmt::format("offset {} at {} after {} (limit {})", v, i, prev, limit)).error());
      }
      prev = v;
    }
    return std::pair<std::int64_t, std::int64_t>{first, prev};
  }

  // The value bytes are in buffer 2, and its size is the limit for the offsets in buffer 1. Text
  // is validated once over the whole used range, which covers the bytes of null slots too.
  ArrowResult<void> variable(int width, bool utf8) const {
    if (auto ok = buffers(3); !ok) return ok;
    if (auto ok = validity(); !ok) return ok;
    const auto data_size = static_cast<std::int64_t>(a_.buffers[2].size);
    auto range = offsets(1, width, data_size);
    if (!range) return std::unexpected(range.error());
    // With an empty range there is no text to look at, and the data buffer may be absent.
    if (!utf8 || range->first == range->second) return {};
    const std::byte* data = a_.buffers[2].data;
    if (!platform::utf8::is_valid(std::span<const std::byte>(
            data + range->first, static_cast<std::size_t>(range->second - range->first)))) {
      return fail("text is not valid UTF-8");
    }
    // The whole range is valid, so each value is valid when none starts
    // inside a multi-byte character.
    const std::byte* base = a_.buffers[1].data;
    // Starts at the second value, as the first begins where the validated range begins. For the
    // bytes C3 A9 with offsets 0, 1, 2 the range is valid, but offset 1 points at A9, and A9 & C0
    // = 80 marks a continuation byte.
    for (std::int64_t i = a_.offset + 1; i < end_; ++i) {
      const std::int64_t o = load_int(base, width, true, i);
      // An offset equal to the end of the range belongs to an empty value and has no byte to test,
      // so it is excluded before data[o] is read.
      if (o < range->second && (std::to_integer<unsigned>(data[o]) & 0xC0u) == 0x80u) {
        return fail("text is not valid UTF-8");
      }
    }
    return {};
  }

  // Asks for at least two buffers, not exactly two, because a variable number of data buffers
  // follows the validity and the views.
  ArrowResult<void> views(bool utf8) const {
    if (a_.buffers.size() < 2) return fail("view arrays need two buffers");
    if (auto ok = validity(); !ok) return ok;
    if (auto ok = need(1, static_cast<std::uint64_t>(end_) * 16, "view"); !ok) return ok;
    const std::byte* v = a_.buffers[1].data;
    const std::size_t data_buffers = a_.buffers.size() - 2;
    for (std::int64_t i = a_.offset; i < end_; ++i) {
      // The view of a null slot is not interpreted and may hold arbitrary bytes.
      if (!valid(i)) continue;
      const std::byte* view = v + i * 16;
      std::int32_t len;
      std::memcpy(&len, view, 4);
      if (len < 0) return fail(fmt::format("view of length {}", len));
      // Up to 12 bytes are stored in the view itself, right after the length, so no data buffer is
      // involved.
      if (len <= 12) {
        if (utf8 && !platform::utf8::is_valid(
                        std::span<const std::byte>(view + 4, static_cast<std::size_t>(len))))
          return fail("text is not valid UTF-8");
        continue;
      }
      std::int32_t index, offset;
      std::memcpy(&index, view + 8, 4);
      std::memcpy(&offset, view + 12, 4);
      // The index is tested before it is used to pick a buffer, and the sum is made in 64 bits,
      // since offset and length can each be close to 2^31.
      if (index < 0 || static_cast<std::size_t>(index) >= data_buffers || offset < 0 ||
          static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(len) >
              a_.buffers[2 + index].size) {
        return fail(fmt::format("view {} points outside its data buffers", i));
      }
      if (utf8 && !platform::utf8::is_valid(std::span<const std::byte>(
                      a_.buffers[2 + index].data + offset, static_cast<std::size_t>(len)))) {
        return fail("text is not valid UTF-8");
      }
    }
    return {};
  }

  ArrowResult<void> list(int width) const {
    if (auto ok = buffers(2); !ok) return ok;
    if (auto ok = children(1); !ok) return ok;
    if (auto ok = validity(); !ok) return ok;
    // Counts the child's slots from 0, including those before its own offset: length 4 at offset 2
    // allows list offsets up to 6.
    const std::int64_t child = a_.children[0]->length + a_.children[0]->offset;
    auto range = offsets(1, width, child);
    if (!range) return std::unexpected(range.error());
    return {};
  }

  // Unlike a plain list, each entry has its own offset and size, so entries may overlap or be out
  // of order and are tested one by one.
  ArrowResult<void> list_view(int width) const {
    if (auto ok = buffers(3); !ok) return ok;
    if (auto ok = children(1); !ok) return ok;
    if (auto ok = validity(); !ok) return ok;
    if (auto ok = need(1, static_cast<std::uint64_t>(end_) * width, "offset"); !ok) return ok;
    if (auto ok = need(2, static_cast<std::uint64_t>(end_) * width, "size"); !ok) return ok;
    const std::int64_t child = a_.children[0]->length + a_.children[0]->offset;
    for (std::int64_t i = a_.offset; i < end_; ++i) {
      if (!valid(i)) continue;
      const std::int64_t o = load_int(a_.buffers[1].data, width, true, i);
      const std::int64_t s = load_int(a_.buffers[2].data, width, true, i);
      // Written as child - o because o + s could overflow with 8-byte values. With 10 items and o
      // = 8, s may be at most 2.
      if (o < 0 || s < 0 || o > child || s > child - o) {
        return fail(fmt::format("list view {} outside its {} items", i, child));
      }
    }
    return {};
  }

  ArrowResult<void> fixed_list() const {
    if (auto ok = buffers(1); !ok) return ok;
    if (auto ok = children(1); !ok) return ok;
    if (auto ok = validity(); !ok) return ok;
    // Null lists take up their items too, so the need depends on slots alone: 5 slots of width 3
    // need 15 items.
    const auto need_items =
        static_cast<std::uint64_t>(end_) * static_cast<std::uint64_t>(field_.type.fixed_width);
    const auto& c = *a_.children[0];
    if (static_cast<std::uint64_t>(c.length + c.offset) < need_items) {
      return fail(fmt::format("{} items, {} needed", c.length, need_items));
    }
    return {};
  }

  ArrowResult<void> struct_() const {
    if (auto ok = buffers(1); !ok) return ok;
    if (auto ok = children(field_.children.size()); !ok) return ok;
    if (auto ok = validity(); !ok) return ok;
    for (const auto& c : a_.children) {
      // Members are addressed by the struct's own slot number, so each must reach end_, even where
      // the struct is null.
      if (c->length + c->offset < end_)
        return fail(fmt::format("member of {} values, {} needed", c->length, end_));
    }
    return {};
  }

  ArrowResult<void> union_() const {
    const bool dense = field_.type.union_mode == UnionMode::Dense;
    // Buffer 0 holds the type ids here, so there is no place for a validity bitmap.
    if (a_.null_count != 0) return fail("unions have no validity");
    if (auto ok = buffers(dense ? 2 : 1); !ok) return ok;
    if (auto ok = children(field_.children.size()); !ok) return ok;
    if (auto ok = need(0, static_cast<std::uint64_t>(end_), "type id"); !ok) return ok;
    if (dense) {
      if (auto ok = need(1, static_cast<std::uint64_t>(end_) * 4, "offset"); !ok) return ok;
    }
    // Maps a type id to its child's position, with -1 for ids not in use; 128 entries cover the
    // non-negative values of the signed id byte. Type ids 5 and 9 give child_of[5] = 0 and
    // child_of[9] = 1.
    std::int16_t child_of[128];
    std::fill(std::begin(child_of), std::end(child_of), std::int16_t{-1});
    const auto& ids = field_.type.union_type_ids;
    for (std::size_t k = 0; k < field_.children.size(); ++k) {
      const int id = ids.empty() ? static_cast<int>(k) : ids[k];
      child_of[id] = static_cast<std::int16_t>(k);
    }
    for (std::int64_t i = a_.offset; i < end_; ++i) {
      const auto id = static_cast<std::int8_t>(a_.buffers[0].data[i]);
      // The sign is tested first, as a negative id would index before the table.
      if (id < 0 || child_of[id] < 0) return fail(fmt::format("type id {} at {}", id, i));
      const auto& c = *a_.children[child_of[id]];
      // A dense union stores the item's position in the child, while a sparse one uses the same
      // slot in each child.
      const std::int64_t item = dense ? load<std::int32_t>(a_.buffers[1].data, i) : i;
      if (item < 0 || item >= c.length + c.offset)
        return fail(fmt::format("member offset {} at {}", item, i));
    }
    return {};
  }

  ArrowResult<void> run_ends() const {
    if (auto ok = buffers(0); !ok) return ok;
    if (auto ok = children(2); !ok) return ok;
    if (a_.null_count != 0) return fail("run-end arrays have no validity");
    const auto& ends = *a_.children[0];
    const auto& values = *a_.children[1];
    if (ends.null_count != 0) return fail("run ends hold nulls");
    if (values.length + values.offset < ends.length) return fail("fewer values than runs");
    if (a_.length == 0) return {};
    const int width = field_.children[0].type.bit_width / 8;
    if (ends.length == 0) return fail("no runs");
    // Starting at 0 makes the first run end at least 1, and the strict comparison below then rules
    // out empty runs.
    std::int64_t prev = 0;
    for (std::int64_t i = ends.offset; i < ends.offset + ends.length; ++i) {
      const std::int64_t v = load_int(ends.buffers[1].data, width, true, i);
      if (v <= prev) return fail(fmt::format("run end {} after {}", v, prev));
      prev = v;
    }
    // The last run has to reach the end of the slice: runs ending at 3 and 7 cover offset 2 with
    // length 5, but not length 6.
    if (prev < end_) return fail(fmt::format("runs end at {}, {} values needed", prev, end_));
    return {};
  }

  ArrowResult<void> dictionary() const {
    if (auto ok = buffers(2); !ok) return ok;
    if (!a_.dictionary) return fail("no dictionary");
    if (auto ok = validity(); !ok) return ok;
    const DataType& index = field_.dictionary->index_type;
    const int width = index.bit_width / 8;
    if (auto ok = need(1, static_cast<std::uint64_t>(end_) * width, "index"); !ok) return ok;
    const std::int64_t size = a_.dictionary->length;
    const std::byte* base = a_.buffers[1].data;
    for (std::int64_t i = a_.offset; i < end_; ++i) {
      // The index in a null slot is skipped, as it may have any value.
      if (!valid(i)) continue;
      const std::int64_t v = load_int(base, width, index.is_signed, i);
      if (v < 0 || v >= size)
        return fail(fmt::format("index {} outside a dictionary of {}", v, size));
    }
    return {};
  }

  const Field& field_;
  const ArrayData& a_;
  std::int64_t end_ = 0;
};

}  // namespace

ArrowResult<void> check_layout(const Field& field, const ArrayData& array) {
  return Checker{field, array}.run();
}

// Groups the types as Checker does. A dictionary field has validity and indices whatever its value
// type, and the view types fall under the default of 2, which leaves out their variable data
// buffers.
int layout_buffer_count(const Field& field) {
  if (field.dictionary) return 2;
  switch (field.type.id) {
    case TypeId::Null:
    case TypeId::RunEndEncoded:
      return 0;
    case TypeId::Struct:
    case TypeId::FixedSizeList:
      return 1;
    case TypeId::Union:
      return field.type.union_mode == UnionMode::Dense ? 2 : 1;
    case TypeId::Binary:
    case TypeId::Utf8:
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
    case TypeId::ListView:
    case TypeId::LargeListView:
      return 3;
    default:
      return 2;
  }
}

}  // namespace platform::arrow
