#include "engine/escaped_rows.hpp"

#include <charconv>
#include <cmath>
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

// A finite double as the JSON writer spells it (shortest round-trip form).
std::size_t append_double(std::string& out, double value) {
  char buffer[64];
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
  const auto size = static_cast<std::size_t>(end - buffer);
  out.append(buffer, size);
  return size;
}

std::size_t append_integer(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  const auto size = static_cast<std::size_t>(end - buffer);
  out.append(buffer, size);
  return size;
}

std::size_t append_word(std::string& out, std::string_view word) {
  out += word;
  return word.size();
}

// A date or time text: digits and separators, never escaped.
template <class T>
std::size_t append_temporal(std::string& out, const T& value) {
  out += "\\\"";
  const std::size_t before = out.size();
  value.append_to(out);
  const std::size_t size = out.size() - before;
  out += "\\\"";
  return size + 2;
}

// Powers of ten a double holds exactly.
constexpr double kExactTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A numeric as a number when a double holds it exactly enough to print
// finitely, else as its text (the same rule as the row objects).
std::size_t append_numeric(std::string& out, const types::Numeric& n) {
  // An unscaled value and a power of ten that doubles hold exactly: their
  // quotient, rounded once, is the double nearest the decimal, the one its
  // text would be read as.
  constexpr types::Int128 kExactInteger = types::Int128(1) << 53;
  if (n.value > -kExactInteger && n.value < kExactInteger && n.scale < std::size(kExactTens)) {
    return append_double(out, static_cast<double>(n.value) / kExactTens[n.scale]);
  }
  const std::string text = n.to_string();
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc{} && end == text.data() + text.size() && std::isfinite(value)) {
    return append_double(out, value);
  }
  return platform::mcp::append_nested_literal(out, text);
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
  for (const auto& key : slots_.keys) {
    // A name that is not UTF-8 is written as the JSON writer would write it.
    const std::string literal = platform::mcp::dump_compact(platform::mcp::Json(key));
    std::string text(kMemberBreak);
    platform::mcp::append_escaped(text, literal);
    text += ": ";
    key_texts_.push_back(std::move(text));
    key_sizes_.push_back(literal.size() + 1);
  }
  slot_cells_.resize(slots_.keys.size());
}

void EscapedRowWriter::append(std::span<const std::byte> cells, std::uint16_t field_count,
                              std::string& out, EscapedRowsCount& count) {
  if (count.written > 0) {
    out.push_back(',');
    count.compact_size += 1;
  }
  std::uint64_t compact = 2;  // the braces
  if (slot_cells_.empty()) {
    out += "\\n    {}";
    count.compact_size += compact;
    count.written += 1;
    return;
  }
  out += kRowOpen;
  const auto member = [&](std::size_t k, const std::optional<types::Cell>& cell,
                          std::size_t column) {
    if (k > 0) {
      out.push_back(',');
      compact += 1;
    }
    out += key_texts_[k];
    compact += key_sizes_[k];
    compact += append_cell(columns_[column].type, cell, out);
  };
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
      member(i, cell, i);
    }
  } else {
    for (auto& slot : slot_cells_) slot.cell.reset();
    for (std::size_t i = 0; i < columns_.size(); ++i)
      slot_cells_[slots_.slot_of[i]] = {types::cell_at(cells, field_count, columns_[i].position),
                                        i};
    for (std::size_t k = 0; k < slot_cells_.size(); ++k)
      member(k, slot_cells_[k].cell, slot_cells_[k].column);
  }
  out += kRowClose;
  count.compact_size += compact;
  count.written += 1;
}

std::size_t EscapedRowWriter::append_cell(const types::SqlType& type,
                                          const std::optional<types::Cell>& cell,
                                          std::string& out) {
  if (!cell || cell->is_null()) return append_word(out, "null");
  return std::visit(
      Overloaded{
          [&](const types::Null&) { return append_word(out, "null"); },
          [&](bool b) { return append_word(out, b ? "true" : "false"); },
          [&](std::int64_t i) { return append_integer(out, i); },
          [&](double d) {
            return std::isfinite(d) ? append_double(out, d) : append_word(out, "null");
          },
          [&](const types::Numeric& n) { return append_numeric(out, n); },
          [&](const types::Date& d) { return append_temporal(out, d); },
          [&](const types::Timestamp& t) { return append_temporal(out, t); },
          [&](const types::TimestampTz& t) { return append_temporal(out, t); },
          [&](std::string_view text) { return platform::mcp::append_nested_literal(out, text); },
      },
      types::decode_value(type, *cell));
}

}  // namespace rurezor::engine
