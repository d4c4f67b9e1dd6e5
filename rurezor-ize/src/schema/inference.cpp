/*
 * Works out the SQL type of each column of a load from the shape of its values. A classifier gives
 * one value a class, a ClassSet gathers the classes of one column as bits, and resolving the set
 * yields the type whose SQL name goes into the column. For CSV the first record supplies the names
 * and the next kCsvInferenceRecords records at most supply the classes. JSON records are fed to
 * JsonRecordsInference through add or merge before finish builds the columns from the collected
 * statistics. Failures travel back as the error side of Expected.
 */
#include "schema/inference.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>

#include "platform/text/utf8.hpp"
#include "schema/csv_reader.hpp"

namespace rurezor::schema {
namespace {

using errors::ErrorCode;

// Compares against the ASCII digits directly, so the locale plays no part and a negative char is
// simply not a digit.
bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Folds only `a` to lower case, so `b` has to be passed in lower case already: "NaN" against "nan"
// matches, while "nan" against "NaN" would not.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// An optional '+', then ASCII digits only (at least one).
bool is_unsigned_part(std::string_view part) noexcept {
  // At most one '+' is dropped, so "+5" passes while "+" and "++5" fail.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return false;
  for (char c : part)
    if (!is_digit(c)) return false;
  return true;
}

// Accepts an optional sign, then a special word or decimal digits with at most one dot, then an
// optional exponent. Digits may stand on either side of the dot, so "1.", ".5" and "-2e+3" pass,
// while ".", "1e" and "1.2.3" fail.
bool is_float_text(std::string_view t) noexcept {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  if (ascii_iequals(t, "inf") || ascii_iequals(t, "infinity") || ascii_iequals(t, "nan"))
    return true;
  std::size_t i = 0;
  std::size_t digits = 0;
  bool dot = false;
  for (; i < t.size(); ++i) {
    if (is_digit(t[i])) {
      ++digits;
    } else if (t[i] == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  // Digits are counted on both sides of the dot together; without this test a lone "." or "e5"
  // would go on as a number.
  if (digits == 0) return false;
  if (i == t.size()) return true;
  if (t[i] != 'e' && t[i] != 'E') return false;
  ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // An exponent mark needs at least one digit after it and its sign, otherwise "1e" or "1e+" would
  // pass the loop below without a single check.
  if (i == t.size()) return false;
  for (; i < t.size(); ++i)
    if (!is_digit(t[i])) return false;
  return true;
}

// Merges classes as the lattice does, one value at a time.
class ClassSet {
 public:
  // Each class takes the bit of its enum value, so Int sets bit 2 and Double bit 4. Null leaves no
  // bit, which lets a column of nulls and integers still resolve to Int.
  void add(InferredType t) noexcept {
    if (t != InferredType::Null)
      mask_ |= static_cast<std::uint16_t>(1U << static_cast<unsigned>(t));
  }
  void merge(const ClassSet& other) noexcept { mask_ |= other.mask_; }
  [[nodiscard]] InferredType resolve() const noexcept {
    // No bit means that no value was seen or that all were null; Text is the fallback then.
    if (mask_ == 0) return InferredType::Text;
    // A single bit is a column of one class. The loop ends at TimestampTz because it has the
    // highest value in the enum; an enumerator added after it would need this bound raised, and
    // the mask has room for values up to 15.
    for (unsigned t = 1; t <= static_cast<unsigned>(InferredType::TimestampTz); ++t)
      if (mask_ == (1U << t)) return static_cast<InferredType>(t);
    // Bits 2, 3 and 4 are Int, BigInt and Double, so these shifts depend on the order of the enum.
    // Int with BigInt gives mask 0b1100 and widens to BigInt; once Double is present the result is
    // Double. A bit outside the three makes the mix Text.
    constexpr unsigned kNumbers = (1U << 2) | (1U << 3) | (1U << 4);
    if ((mask_ & ~kNumbers) == 0) {
      if (mask_ & (1U << 4)) return InferredType::Double;
      return InferredType::BigInt;  // Int and BigInt both seen
    }
    return InferredType::Text;
  }

 private:
  std::uint16_t mask_ = 0;
};

// The time part of a date-time (past its 'T') names an offset: a trailing
// `Z`, or a sign anywhere in it (`+01:00`, `-0500`, `+01`). A time of day
// has neither, so a sign can only start an offset.
bool has_utc_offset(std::string_view time) noexcept {
  // The caller must cut the date off first, since the dashes of "2024-01-31" would otherwise count
  // as the sign of an offset.
  if (time.ends_with('Z') || time.ends_with('z')) return true;
  return time.find_first_of("+-") != std::string_view::npos;
}

// The bounds are inclusive: 2147483647 is Int and 2147483648 is BigInt.
InferredType integer_class(std::int64_t v) noexcept {
  return (v >= std::numeric_limits<std::int32_t>::min() &&
          v <= std::numeric_limits<std::int32_t>::max())
             ? InferredType::Int
             : InferredType::BigInt;
}

}  // namespace

// Expects text already trimmed; a cell of blanks is null only because the caller strips it to an
// empty view first.
bool is_null_word(std::string_view trimmed) noexcept {
  return trimmed.empty() || ascii_iequals(trimmed, "na") || ascii_iequals(trimmed, "null");
}

// Tests the ten-byte date form first, then a date-time of at least 19 bytes, as in
// "2024-01-31T10:00:00". Only the shape is judged, not the calendar, so "2024-13-45" is also a
// Date. Text that fits neither form is Text.
InferredType classify_text_value(std::string_view text) noexcept {
  if (text.size() == 10) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii && text[4] == '-' && text[7] == '-' && is_unsigned_part(text.substr(0, 4)) &&
        is_unsigned_part(text.substr(5, 2)) && is_unsigned_part(text.substr(8, 2)))
      return InferredType::Date;
  }
  if (text.size() < 19) return InferredType::Text;
  // Positions are counted in characters: walk the code points.
  std::size_t index = 0;
  // A dash anywhere among the first ten characters is enough here; the exact positions are checked
  // only for the ten-byte date form.
  bool dash_in_first_ten = false;
  bool t_at_eleventh = false;
  bool colon_after = false;
  std::size_t time_from = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
    // and everything else counts as 4. A truncated last sequence can carry `i` past the end, which
    // the loop condition handles.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    if (index < 10 && b == '-') dash_in_first_ten = true;
    if (index == 10) {
      t_at_eleventh = b == 'T';
      time_from = i + 1;
      // The separator must be a capital 'T', so "2024-01-31 10:00:00" with a space is Text.
      if (!t_at_eleventh) return InferredType::Text;
    }
    if (index > 10 && b == ':') {
      colon_after = true;
      // One colon after the 'T' settles the shape, so the rest of the text is not walked.
      break;
    }
    i += len;
    ++index;
  }
  if (!(dash_in_first_ten && t_at_eleventh && colon_after)) return InferredType::Text;
  return has_utc_offset(text.substr(time_from)) ? InferredType::TimestampTz
                                                : InferredType::Timestamp;
}

// The order of the tests matters: null words and truth values come first, then integers, then
// floats, and the date shapes last. Integers must precede the float test because is_float_text
// accepts plain digits too, and would turn "42" into Double.
InferredType classify_csv_cell(std::string_view cell) noexcept {
  const std::string_view t = platform::utf8::trim_white_space(cell);
  if (is_null_word(t)) return InferredType::Null;
  if (ascii_iequals(t, "true") || ascii_iequals(t, "false")) return InferredType::Bool;
  {
    std::string_view digits = t;
    // The sign is set aside just for the digit test; a lone "-" leaves nothing and is therefore
    // not an integer.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
      digits.remove_prefix(1);
    bool all_digits = !digits.empty();
    for (char c : digits) all_digits = all_digits && is_digit(c);
    if (all_digits) {
      std::int64_t v = 0;
      // from_chars takes '-' but not '+'.
      const std::string_view parse = t.front() == '+' ? t.substr(1) : t;
      const auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), v);
      if (ec == std::errc{} && end == parse.data() + parse.size()) return integer_class(v);
      // All digits, yet outside 64 bits: "9223372036854775808" fails to parse by one and becomes
      // Double instead of Text.
      return InferredType::Double;
    }
  }
  if (is_float_text(t)) return InferredType::Double;
  return classify_text_value(t);
}

InferredType classify_json_value(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return InferredType::Null;
    case Json::value_t::boolean:
      return InferredType::Bool;
    case Json::value_t::number_integer:
      return integer_class(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // JSON keeps non-negative integers as unsigned, so they can exceed the signed range.
      // Checking before the cast keeps 9223372036854775808 from turning negative and being classed
      // by the wrong value.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return InferredType::Double;
      return integer_class(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float:
      return InferredType::Double;
    case Json::value_t::string:
      // Strings are judged for date shapes alone: the JSON string "42" is Text, although the CSV
      // cell 42 is Int.
      return classify_text_value(value.get_ref<const std::string&>());
    case Json::value_t::binary:
      // A number kept as its source text is still a number.
      return is_number_text(value) ? InferredType::Double : InferredType::Text;
    case Json::value_t::array:
    case Json::value_t::object:
      return InferredType::Text;
  }
  return InferredType::Text;
}

InferredType resolve_column_type(std::span<const InferredType> classes) noexcept {
  ClassSet set;
  for (auto c : classes) set.add(c);
  return set.resolve();
}

std::string_view inferred_type_sql_name(InferredType type) noexcept {
  switch (type) {
    case InferredType::Bool:
      return "BOOL";
    case InferredType::Int:
      return "INT";
    case InferredType::BigInt:
      return "BIGINT";
    case InferredType::Double:
      return "DOUBLE PRECISION";
    case InferredType::Date:
      return "DATE";
    case InferredType::Timestamp:
      return "TIMESTAMP";
    case InferredType::TimestampTz:
      return "TIMESTAMPTZ";
    case InferredType::Null:
    case InferredType::Text:
      return "TEXT";
  }
  return "TEXT";
}

McpError csv_parse_error(std::uint64_t row, std::string_view reader_message) {
  return McpError::make(ErrorCode::SchemaMismatch,
                        fmt::format("CSV parse error at row {}: {}", row, reader_message));
}

McpError invalid_json_array(std::string_view reader_message) {
  return McpError::make(ErrorCode::SchemaMismatch,
                        fmt::format("Invalid JSON array: {}", reader_message));
}

// A header of 10 names ends at position 9 and gives "column0"; one of 11 ends at position 10 and
// gives "column00". The search for a free suffix ends because the list of names is finite.
std::string unnamed_first_column_name(const Columns& columns) {
  // As the engine's own CSV reader names an unnamed column: "column", then
  // the 0-based position padded to the digits of the last one.
  const std::size_t digits = std::to_string(columns.empty() ? 0 : columns.size() - 1).size();
  const std::string base = "column" + std::string(digits - 1, '0') + "0";
  const auto taken = [&](const std::string& name) {
    return std::any_of(columns.begin(), columns.end(),
                       [&](const InferredColumn& c) { return c.name == name; });
  };
  std::string name = base;
  for (std::size_t k = 1; taken(name); ++k) name = fmt::format("{}_{}", base, k);
  return name;
}

namespace {

// Acts only when the first name is the single empty one and at least one other column follows. A
// header that is just one empty name stays as it is.
void name_index_column(Columns& columns) {
  // R's row names and pandas' index are written under an empty first name;
  // an empty name anywhere else is left for the loaders to refuse.
  if (columns.size() < 2 || !columns.front().name.empty()) return;
  if (std::any_of(columns.begin() + 1, columns.end(),
                  [](const InferredColumn& c) { return c.name.empty(); }))
    return;
  columns.front().name = unnamed_first_column_name(columns);
}

}  // namespace

Expected<Columns> infer_csv_schema(std::string_view text, char delimiter) {
  CsvReader reader(text, delimiter);
  // The first record is the header. A fault met here is reported as EmptyData as well, not as a
  // parse error.
  if (reader.next() != CsvReader::Step::Record)
    return std::unexpected(McpError::make(ErrorCode::EmptyData, "CSV has no columns"));
  Columns columns;
  columns.reserve(reader.fields().size());
  // Each column starts as nullable TEXT; the type is replaced once the records are read, while
  // nullable stays true whatever the sample held.
  for (auto name : reader.fields()) columns.push_back({std::string(name), "TEXT", true});
  std::vector<ClassSet> sets(columns.size());
  // Faults are noticed only within this sample, because reading stops once the limit is reached.
  for (std::size_t record = 0; record < kCsvInferenceRecords; ++record) {
    const auto step = reader.next();
    if (step == CsvReader::Step::End) break;
    if (step == CsvReader::Step::Fault)
      return std::unexpected(csv_parse_error(reader.fault().record, reader.fault().message()));
    const auto& fields = reader.fields();
    for (std::size_t c = 0; c < fields.size(); ++c) sets[c].add(classify_csv_cell(fields[c]));
  }
  for (std::size_t c = 0; c < columns.size(); ++c)
    columns[c].type_name = std::string(inferred_type_sql_name(sets[c].resolve()));
  name_index_column(columns);
  return columns;
}

// What is remembered of one key: its classes, the number of records that had it, and whether one
// of them held null. The null needs its own flag because ClassSet drops that class.
struct JsonRecordsInference::KeyStats {
  ClassSet classes;
  std::size_t present = 0;
  bool saw_null = false;
};

// The special members are defaulted here and not in the header, because destroying or moving the
// map needs KeyStats to be a complete type.
JsonRecordsInference::JsonRecordsInference() = default;
JsonRecordsInference::~JsonRecordsInference() = default;
JsonRecordsInference::JsonRecordsInference(JsonRecordsInference&&) noexcept = default;
JsonRecordsInference& JsonRecordsInference::operator=(JsonRecordsInference&&) noexcept = default;

Expected<void> JsonRecordsInference::add(const Json& record) {
  if (!record.is_object()) {
    // records_ has not been raised yet, so it doubles as the zero-based index of the element in
    // the message.
    auto error = invalid_json_array(
        fmt::format("element {} is {}, expected an object", records_, json_kind_name(record)));
    // An array of arrays is a table without its column names.
    if (record.is_array())
      error = std::move(error).with_suggestion(
          "Write each record as a JSON object that names its columns, e.g. pandas "
          "to_json(orient='records') rather than orient='values', or JSON Lines "
          "(orient='records', lines=True)");
    return std::unexpected(std::move(error));
  }
  for (const auto& [key, value] : record.items()) {
    auto& stats = keys_[key];
    ++stats.present;
    const auto cls = classify_json_value(value);
    if (cls == InferredType::Null) stats.saw_null = true;
    stats.classes.add(cls);
  }
  ++records_;
  return {};
}

// Sums and unions give the same columns whichever side is merged first. A key missing from one
// side ends up nullable: 3 records with "a" merged with 2 without it give present 3 against 5
// records.
void JsonRecordsInference::merge(const JsonRecordsInference& other) {
  for (const auto& [key, theirs] : other.keys_) {
    auto& stats = keys_[key];
    stats.present += theirs.present;
    stats.saw_null = stats.saw_null || theirs.saw_null;
    stats.classes.merge(theirs.classes);
  }
  records_ += other.records_;
}

// Needs at least one record, but not one key: records that are all `{}` give an empty column list,
// not an error. Calling it changes nothing, so records may still be added afterwards.
Expected<Columns> JsonRecordsInference::finish() const {
  if (records_ == 0)
    return std::unexpected(McpError::make(ErrorCode::EmptyData, "JSON array is empty"));
  // Ordered by the keys' bytes.
  std::vector<const std::pair<const std::string, KeyStats>*> order;
  order.reserve(keys_.size());
  // Pointers into the map spare copying keys and statistics for the sort; they hold because the
  // map is not changed in this method. Sorting is needed because an unordered_map has no stable
  // order of its own.
  for (const auto& entry : keys_) order.push_back(&entry);
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  Columns columns;
  columns.reserve(order.size());
  for (const auto* entry : order) {
    const auto& stats = entry->second;
    // A column is nullable when some record lacked the key or held null for it.
    columns.push_back({entry->first, std::string(inferred_type_sql_name(stats.classes.resolve())),
                       stats.present < records_ || stats.saw_null});
  }
  return columns;
}

// Stops at the first element that is not an object and returns that error, so a partly valid array
// yields no columns.
Expected<Columns> infer_json_records(const Json& array) {
  if (!array.is_array()) {
    return std::unexpected(invalid_json_array(
        fmt::format("expected an array of objects, found {}", json_kind_name(array))));
  }
  JsonRecordsInference inference;
  for (const auto& record : array) {
    if (auto added = inference.add(record); !added) return std::unexpected(added.error());
  }
  return inference.finish();
}

// Holds the whole parsed document in memory while inferring, unlike feeding JsonRecordsInference
// record by record.
Expected<Columns> infer_json_schema(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(invalid_json_array(parsed.error()));
  return infer_json_records(*parsed);
}

// Takes the error by value so that it can be moved into the one with advice; a kind without advice
// hands it back unchanged.
McpError with_json_fault_advice(McpError error, JsonFaultKind kind) {
  if (auto advice = json_fault_advice(kind))
    return std::move(error).with_suggestion(std::string(*advice));
  return error;
}

McpError invalid_json_array(const JsonFault& fault) {
  return with_json_fault_advice(invalid_json_array(fault.text), fault.kind);
}

}  // namespace rurezor::schema
