/*
 * Finds a type wide enough for the cells of integer columns by reading the CSV text. Each
 * `NumericWidening` keeps a smallest and largest value and two flags per numeric column.
 * `widen_numeric_columns` fills one such tally per piece of the text and merges them, or else
 * makes a single pass from the start, and `apply` then rewrites the type names. Smallest, largest
 * and flags do not depend on the order of the records, so both ways lead to the same types.
 */
#include "schema/widening.hpp"

#include <limits>
#include <vector>

#include "platform/text/utf8.hpp"
#include "schema/csv_pieces.hpp"
#include "schema/csv_reader.hpp"

namespace rurezor::schema {
namespace {

using I128 = __int128;

// The shift is done unsigned, because 2^127 does not fit the signed type; only after subtracting 1
// does it.
constexpr I128 kI128Max = static_cast<I128>((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr I128 kI128Min = -kI128Max - 1;

// A signed decimal integer of at most 128 bits; none for anything else.
std::optional<I128> parse_i128(std::string_view t) noexcept {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // The largest 18-digit number, 10^18 - 1, is below the 64-bit limit of about 9.22 * 10^18.
  if (t.size() <= 18) {
    // Up to 18 digits fit in 64 bits without any overflow check.
    std::int64_t small = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      small = small * 10 + (c - '0');
    }
    return negative ? -static_cast<I128>(small) : static_cast<I128>(small);
  }
  // Accumulate negatively so that the minimum is reachable.
  I128 value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Shown with 8 bits and a
    // minimum of -128: at value -12, digit 8 gives a bound of -120 / 10 = -12 and passes to -128,
    // while digit 9 gives -119 / 10 = -11 and is refused.
    if (value < (kI128Min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so +2^127 is refused before the negation could
    // overflow.
    if (value == kI128Min) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

void observe_numeric_cell(std::string_view cell, NumericColumnStats& stats) noexcept {
  // Plain ASCII digits are by far the most common cell: skip the trimming then.
  std::string_view t = cell;
  if (!t.empty() && (static_cast<unsigned char>(t.front()) <= 0x20 ||
                     static_cast<unsigned char>(t.back()) <= 0x20 ||
                     static_cast<unsigned char>(t.front()) >= 0x80 ||
                     static_cast<unsigned char>(t.back()) >= 0x80))
    t = platform::utf8::trim_white_space(t);
  // A null cell says nothing about the type. It is tested before the scan below, which would count
  // a word with an e in it as a fraction.
  if (is_null_word(t)) return;
  bool fraction = false;
  // One of these characters is enough, and the rest of the cell is not checked: 1.0 and 1e3 both
  // count as fractions.
  for (char c : t) fraction = fraction || c == '.' || c == 'e' || c == 'E';
  if (fraction) {
    stats.saw_fraction = true;
    return;
  }
  if (t == "+" || t == "-") {
    stats.saw_non_integer = true;
    return;
  }
  const auto value = parse_i128(t);
  // Covers text that is no integer as well as integers past 128 bits; neither can enter the range.
  if (!value) {
    stats.saw_non_integer = true;
    return;
  }
  if (!stats.min || *value < *stats.min) stats.min = *value;
  if (!stats.max || *value > *stats.max) stats.max = *value;
}

bool is_numeric_type_name(std::string_view type_name) noexcept {
  return type_name == "INT" || type_name == "INTEGER" || type_name == "BIGINT" ||
         type_name == "DOUBLE PRECISION";
}

std::map<std::size_t, NumericColumnStats> collect_numeric_column_stats(
    std::span<const std::size_t> positions) {
  std::map<std::size_t, NumericColumnStats> table;
  for (auto p : positions) table.emplace(p, NumericColumnStats{});
  return table;
}

std::string_view widened_type_name(std::string_view type_name,
                                   const NumericColumnStats& s) noexcept {
  constexpr I128 kI64Min = std::numeric_limits<std::int64_t>::min();
  constexpr I128 kI64Max = std::numeric_limits<std::int64_t>::max();
  constexpr I128 kI32Min = std::numeric_limits<std::int32_t>::min();
  constexpr I128 kI32Max = std::numeric_limits<std::int32_t>::max();
  const bool is_int = type_name == "INT" || type_name == "INTEGER";
  // Only integer types widen, and nothing is narrowed: a BIGINT column of small values stays
  // BIGINT.
  if (!is_int && type_name != "BIGINT") return type_name;
  // The widest need is tested first. A fraction wins over size; without one, 10^19 is past 64 bits
  // and gives NUMERIC(38,0), and 3000000000 is past 32 bits and turns INT into BIGINT. A column
  // with no value seen keeps its type.
  if (s.saw_fraction) return "DOUBLE PRECISION";
  if (s.saw_non_integer || (s.min && *s.min < kI64Min) || (s.max && *s.max > kI64Max))
    return "NUMERIC(38,0)";
  if (is_int && ((s.min && *s.min < kI32Min) || (s.max && *s.max > kI32Max))) return "BIGINT";
  return type_name;
}

namespace {

void merge_stats(NumericColumnStats& into, const NumericColumnStats& from) noexcept {
  // An empty `from` changes nothing, so a piece without values for a column can be merged like the
  // others.
  if (from.min && (!into.min || *from.min < *into.min)) into.min = from.min;
  if (from.max && (!into.max || *from.max > *into.max)) into.max = from.max;
  into.saw_fraction = into.saw_fraction || from.saw_fraction;
  into.saw_non_integer = into.saw_non_integer || from.saw_non_integer;
}

}  // namespace

NumericWidening::NumericWidening(const Columns& columns) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (is_numeric_type_name(columns[i].type_name)) positions_.push_back(i);
  // `stats_` runs parallel to `positions_`, and `observed_` pairs a field's position with its
  // index in `stats_`. For the columns TEXT, DOUBLE PRECISION, INT, `positions_` is {1, 2} and
  // `observed_` is {(2, 1)}.
  stats_.resize(positions_.size());
  // A DOUBLE PRECISION column keeps its type whatever it holds: its cells need
  // no look, though its presence still makes the pass check every record.
  for (std::size_t k = 0; k < positions_.size(); ++k)
    if (columns[positions_[k]].type_name != "DOUBLE PRECISION")
      observed_.emplace_back(positions_[k], k);
}

void NumericWidening::observe(const std::vector<std::string_view>& fields) noexcept {
  // There is no bounds check: a record must have a field at every observed position.
  for (const auto& [field, index] : observed_) observe_numeric_cell(fields[field], stats_[index]);
}

void NumericWidening::merge(const NumericWidening& other) noexcept {
  // Entries are matched by index alone, so both sides must have been built from the same columns.
  for (std::size_t k = 0; k < stats_.size() && k < other.stats_.size(); ++k)
    merge_stats(stats_[k], other.stats_[k]);
}

void NumericWidening::clear() noexcept {
  stats_.assign(stats_.size(), NumericColumnStats{});
}

void NumericWidening::apply(Columns& columns) const {
  // The map is for the record; the pass itself walks a flat array in column order.
  auto table = collect_numeric_column_stats(positions_);
  for (std::size_t k = 0; k < positions_.size(); ++k) {
    table[positions_[k]] = stats_[k];
    auto& column = columns[positions_[k]];
    // The result may be a view of `column.type_name` itself, so it is copied into a new string
    // before the assignment.
    column.type_name = std::string(widened_type_name(column.type_name, stats_[k]));
  }
}

Expected<void> NumericWidening::observe_from_start(std::string_view text, char delimiter) {
  CsvReader reader(text, delimiter);
  // The first record is stepped over, not observed: a header name such as `price` would count as a
  // fraction because of its e.
  if (reader.next() != CsvReader::Step::Record) return {};
  for (;;) {
    const auto step = reader.next();
    if (step == CsvReader::Step::End) return {};
    if (step == CsvReader::Step::Fault)
      return std::unexpected(csv_parse_error(reader.fault().record, reader.fault().message()));
    observe(reader.fields());
  }
}

Expected<void> widen_numeric_columns(std::string_view text, Columns& columns, char delimiter,
                                     std::size_t pieces) {
  NumericWidening widening(columns);
  // With no numeric column the text is not read at all, so a fault in it goes unreported here.
  if (widening.empty()) return {};
  if (pieces == 0) pieces = csv_piece_count(text.size());
  // Each piece writes only to its own tally, so pieces share no state until the merge.
  std::vector<NumericWidening> seen(pieces, widening);
  const CsvPieceVisitor visitor{
      [&](std::size_t piece) { seen[piece].clear(); },
      [&](std::size_t piece, const std::vector<std::string_view>& fields) {
        seen[piece].observe(fields);
      }};
  // Merging waits until all pieces have been read. If that fails, `widening` is still blank, and
  // the single pass fills it from the start and names the fault.
  if (pieces > 1 && read_csv_pieces(text, delimiter, pieces, visitor)) {
    for (const auto& piece : seen) widening.merge(piece);
  } else if (auto read = widening.observe_from_start(text, delimiter); !read) {
    return std::unexpected(std::move(read).error());
  }
  // Reached only after a full read, so on an error the columns keep their types.
  widening.apply(columns);
  return {};
}

}  // namespace rurezor::schema
