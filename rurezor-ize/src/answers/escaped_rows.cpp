#include "answers/escaped_rows.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/mcp/json_rpc.hpp"
#include "platform/mcp/json_string.hpp"

namespace rurezor::engine {

namespace {

namespace types = orvandb::core::types;

// A line break and indent of the pretty layout, as written inside a string.
constexpr std::string_view kRowOpen = "\\n    {";
constexpr std::string_view kRowClose = "\\n    }";
constexpr std::string_view kMemberBreak = "\\n      ";

// Room for one member's value, beside 7 bytes a byte of its field for text
// (the most a byte takes escaped twice): a number, a word, a quoted date or
// timestamp; a decimal written as its text has up to 255 digits after the
// point.
constexpr std::size_t kCellRoom = types::kTemporalTextRoom + 8;
constexpr std::size_t kNumericRoom = types::kNumericTextRoom + 8;
// The comma, the braces and their line breaks around a row.
constexpr std::size_t kRowRoom = 24;
// A row whose room would pass this is written a member at a time, and a
// text as long as this through the sliced writer: the text never asks for
// much more room than it takes.
constexpr std::size_t kLargeRoom = 64 * 1024;

char* write_word(char* to, std::string_view word, std::uint64_t& compact) {
  std::memcpy(to, word.data(), word.size());
  compact += word.size();
  return to + word.size();
}

// Powers of ten a double holds exactly.
constexpr double kExactTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A double that reads back from m / 10^k, k at most 2, |m| below 2^50, in
// the JSON writer's layout; null for any other. Below 2^50 no other decimal
// of k places or fewer is within half a unit of the double, so m's digits
// are its shortest form; and with k at most 2 that form lies at least
// 1/200 of a unit inside the double's rounding interval, where the
// writer's own search (which narrows the interval by far less) finds it
// too: the same digits.
char* write_short_decimal(char* to, double value) {
  double a = std::fabs(value);
  if (!(a >= 0.01 && a < 1e15)) return nullptr;
  for (int k = 0; k <= 2; ++k) {
    const double scaled = a * kExactTens[k];
    if (scaled >= 0x1p50) return nullptr;
    const auto m = static_cast<std::uint64_t>(scaled);
    if (static_cast<double>(m) != scaled || static_cast<double>(m) / kExactTens[k] != a) continue;
    if (k > 0 && m % 10 == 0) return nullptr;  // not found at k - 1: leave it to the writer
    if (std::signbit(value)) *to++ = '-';
    char digits[24];
    const auto size =
        static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
    if (k == 0) {  // a whole number: "m.0"
      std::memcpy(to, digits, static_cast<std::size_t>(size));
      to += size;
      *to++ = '.';
      *to++ = '0';
      return to;
    }
    const int whole = size - k;  // digits before the point
    if (whole > 0) {
      std::memcpy(to, digits, static_cast<std::size_t>(whole));
      to += whole;
      *to++ = '.';
      std::memcpy(to, digits + whole, static_cast<std::size_t>(k));
      return to + k;
    }
    *to++ = '0';
    *to++ = '.';
    for (int i = whole; i < 0; ++i) *to++ = '0';
    std::memcpy(to, digits, static_cast<std::size_t>(size));
    return to + size;
  }
  return nullptr;
}

// A finite double as the JSON writer spells it (shortest round-trip form).
char* write_double(char* to, double value, std::uint64_t& compact) {
  char* end = write_short_decimal(to, value);
  if (end == nullptr) end = nlohmann::detail::to_chars(to, to + 64, value);
  compact += static_cast<std::size_t>(end - to);
  return end;
}

char* write_integer(char* to, std::int64_t value, std::uint64_t& compact) {
  char* end = std::to_chars(to, to + 24, value).ptr;
  compact += static_cast<std::size_t>(end - to);
  return end;
}

// A date or time text: digits and separators, never escaped.
template <class T>
char* write_temporal(char* to, const T& value, std::uint64_t& compact) {
  to[0] = '\\';
  to[1] = '"';
  char* end = value.write_to(to + 2);
  compact += static_cast<std::size_t>(end - (to + 2)) + 2;
  end[0] = '\\';
  end[1] = '"';
  return end + 2;
}

char* write_text(char* to, std::string_view text, std::uint64_t& compact) {
  std::size_t size = 0;
  char* end = platform::mcp::write_nested_literal(to, text, size);
  compact += size;
  return end;
}

// A numeric as a number when a double holds it exactly enough to print
// finitely, else as its text (the same rule as the row objects).
char* write_numeric(char* to, const types::Numeric& n, std::uint64_t& compact) {
  // An unscaled value and a power of ten that doubles hold exactly: their
  // quotient, rounded once, is the double nearest the decimal, the one its
  // text would be read as.
  constexpr types::Int128 kExactInteger = types::Int128(1) << 53;
  if (n.value > -kExactInteger && n.value < kExactInteger && n.scale < std::size(kExactTens)) {
    return write_double(to, static_cast<double>(n.value) / kExactTens[n.scale], compact);
  }
  // Made on the stack: nothing that writes into the row's room may throw.
  char digits[types::kNumericTextRoom];
  const std::string_view text(digits, static_cast<std::size_t>(n.write_to(digits) - digits));
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc{} && end == text.data() + text.size() && std::isfinite(value)) {
    return write_double(to, value, compact);
  }
  return write_text(to, text, compact);
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string joined_pieces(const std::vector<std::string>& pieces) {
  std::size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const auto& piece : pieces) out += piece;
  return out;
}

EscapedRowWriter::EscapedRowWriter(std::vector<RowColumn> columns)
    : columns_(std::move(columns)), slots_(column_slots(columns_)) {
  key_texts_.reserve(slots_.keys.size());
  key_sizes_.reserve(slots_.keys.size());
  row_room_ = kRowRoom;
  for (const auto& key : slots_.keys) {
    // A name that is not UTF-8 is written as the JSON writer would write it.
    const std::string literal = platform::mcp::dump_compact(platform::mcp::Json(key));
    std::string text(kMemberBreak);
    platform::mcp::append_escaped(text, literal);
    text += ": ";
    row_room_ += 1 + text.size();
    key_texts_.push_back(std::move(text));
    key_sizes_.push_back(literal.size() + 1);
  }
  for (const auto& column : columns_) {
    row_room_ += column.type.kind() == types::SqlType::Kind::Numeric ? kNumericRoom : kCellRoom;
  }
  slot_cells_.resize(slots_.keys.size());
}

void EscapedRowWriter::append(std::span<const std::byte> cells, std::uint16_t field_count,
                              std::string& out, EscapedRowsCount& count) {
  std::uint64_t compact = 2;  // the braces
  if (count.written > 0) compact += 1;
  if (slot_cells_.empty()) {
    if (count.written > 0) out.push_back(',');
    out += "\\n    {}";
    count.compact_size += compact;
    count.written += 1;
    return;
  }
  const std::size_t room = row_room_ + 7 * cells.size();
  const bool large = room > kLargeRoom;
  // Writes `n` bytes at most at the end of `out`.
  const auto write = [&out](std::size_t n, const auto& f) {
    const std::size_t from = out.size();
    out.resize_and_overwrite(from + n, [&](char* data, std::size_t) {
      return static_cast<std::size_t>(f(data + from) - data);
    });
  };
  const auto row_open = [&](char* p) {
    if (count.written > 0) *p++ = ',';
    std::memcpy(p, kRowOpen.data(), kRowOpen.size());
    return p + kRowOpen.size();
  };
  const auto row_close = [&](char* p) {
    std::memcpy(p, kRowClose.data(), kRowClose.size());
    return p + kRowClose.size();
  };
  // The comma before a member and its key.
  const auto key = [&](char* p, std::size_t k) {
    if (k > 0) {
      *p++ = ',';
      compact += 1;
    }
    const std::string& text = key_texts_[k];
    std::memcpy(p, text.data(), text.size());
    compact += key_sizes_[k];
    return p + text.size();
  };
  const auto member = [&](char* p, std::size_t k, const std::optional<types::Cell>& cell,
                          std::size_t column) {
    return write_cell(key(p, k), columns_[column].type, cell, compact);
  };
  // Each member on its own, a long text through the sliced writer.
  const auto member_apart = [&](std::size_t k, const std::optional<types::Cell>& cell,
                                std::size_t column) {
    const std::size_t payload = cell && cell->payload ? cell->payload->size() : 0;
    const std::size_t n = 1 + key_texts_[k].size() + kNumericRoom + 7 * payload;
    if (n <= kLargeRoom) return write(n, [&](char* p) { return member(p, k, cell, column); });
    write(1 + key_texts_[k].size(), [&](char* p) { return key(p, k); });
    const types::Value value = types::decode_value(columns_[column].type, *cell);
    if (const auto* text = std::get_if<std::string_view>(&value)) {
      compact += platform::mcp::append_nested_literal(out, *text);
    } else {
      write(kNumericRoom,
            [&](char* p) { return write_cell(p, columns_[column].type, cell, compact); });
    }
  };
  const auto members = [&](const auto& each) {
    if (slots_.sequential) {
      // Each column is its own key, in order: the cells are written as they
      // are read, none kept.
      types::CellCursor cursor(cells, field_count);
      bool ended = false;
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        std::optional<types::Cell> cell;
        if (!ended) {
          cell = cursor.next();
          ended = !cell;  // the rest of the row is missing: those cells are null
        }
        each(i, cell, i);
      }
    } else {
      for (auto& slot : slot_cells_) slot.cell.reset();
      for (std::size_t i = 0; i < columns_.size(); ++i)
        slot_cells_[slots_.slot_of[i]] = {types::cell_at(cells, field_count, columns_[i].position),
                                          i};
      for (std::size_t k = 0; k < slot_cells_.size(); ++k)
        each(k, slot_cells_[k].cell, slot_cells_[k].column);
    }
  };
  if (!large) {
    write(room, [&](char* p) {
      p = row_open(p);
      members([&](std::size_t k, const std::optional<types::Cell>& cell, std::size_t column) {
        p = member(p, k, cell, column);
      });
      return row_close(p);
    });
  } else {
    write(kRowRoom, row_open);
    members(member_apart);
    write(kRowRoom, row_close);
  }
  count.compact_size += compact;
  count.written += 1;
}

char* EscapedRowWriter::write_cell(char* to, const types::SqlType& type,
                                   const std::optional<types::Cell>& cell, std::uint64_t& compact) {
  if (!cell || cell->is_null()) return write_word(to, "null", compact);
  return std::visit(Overloaded{
                        [&](const types::Null&) { return write_word(to, "null", compact); },
                        [&](bool b) { return write_word(to, b ? "true" : "false", compact); },
                        [&](std::int64_t i) { return write_integer(to, i, compact); },
                        [&](double d) {
                          return std::isfinite(d) ? write_double(to, d, compact)
                                                  : write_word(to, "null", compact);
                        },
                        [&](const types::Numeric& n) { return write_numeric(to, n, compact); },
                        [&](const types::Date& d) { return write_temporal(to, d, compact); },
                        [&](const types::Timestamp& t) { return write_temporal(to, t, compact); },
                        [&](const types::TimestampTz& t) { return write_temporal(to, t, compact); },
                        [&](std::string_view text) { return write_text(to, text, compact); },
                    },
                    types::decode_value(type, *cell));
}

}  // namespace rurezor::engine
