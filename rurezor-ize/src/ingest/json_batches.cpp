/*
 * Turns JSON records into Arrow record batches for a bulk COPY, once a check of the values has
 * shown that the load can take this road. `Landing` first narrows, per key, the set of column
 * kinds its values fit; `plan` then holds the load's columns against the target table and gives a
 * `JsonBatches` or none. After that `next` pulls rows one at a time, appends them to one
 * `ColumnBuilder` per column and moves the finished buffers into a batch. `next` converts without
 * checking again, so its conversions must agree with `lands_exactly`, and the landing must have
 * seen the same rows.
 */
#include "ingest/json_batches.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "platform/text/ascii.hpp"
#include "schema/json_text.hpp"

namespace rurezor::engine {
namespace {

namespace pa = platform::arrow;
using Json = nlohmann::ordered_json;
using SqlKind = orvandb::SqlType::Kind;

// Integers up to this size are doubles exactly, however the engine converts them.
constexpr std::int64_t kExactDoubleInteger = std::int64_t{1} << 53;
// A text past this stays on the INSERT road, so that a batch's offsets,
// 32-bit in the Arrow format, always hold.
constexpr std::size_t kMaxCellBytes = std::size_t{1} << 30;

// The texts the engine stores of these values, as its casts of the
// literals `true`, `false` and an integer write them.
constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";

// Reads both places unchecked, so the caller must first know that `at + 1` lies inside the text.
// `out` is written only when both are digits; a sign or a space, as in "+5", is refused.
bool two_digits(std::string_view s, std::size_t at, int& out) noexcept {
  const char a = s[at];
  const char b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = (a - '0') * 10 + (b - '0');
  return true;
}

bool leap(int y) noexcept {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1 to 12, as it indexes the table. February of 1900 has 28 days (divisible by 100 but
// not by 400), that of 2000 has 29.
int days_in_month(int y, int m) noexcept {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int32_t days_from_civil(int y, int m, int d) noexcept {
  // The year is counted from March, so that a leap day is the last day of its year and the month
  // lengths follow one formula. 1970-01-01 becomes year 1969, month index 10: era 4, yoe 369, doy
  // 306, doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Needs an integer that `integer_within` has accepted: an unsigned one above the signed range
// would not keep its value in the cast.
std::int64_t integer_of(const Json& v) noexcept {
  return v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>())
                                : v.get<std::int64_t>();
}

// An integer value that fits `lo`..`hi` (an unsigned one above the signed
// range never does).
bool integer_within(const Json& v, std::int64_t lo, std::int64_t hi) noexcept {
  if (v.is_number_unsigned()) {
    // `lo` is not looked at for an unsigned value, so it must not be above zero. The test against
    // the signed maximum comes before the cast, which would otherwise turn a huge value negative
    // and let it pass `hi`.
    const auto u = v.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
           static_cast<std::int64_t>(u) <= hi;
  }
  if (!v.is_number_integer()) return false;
  const auto i = v.get<std::int64_t>();
  return i >= lo && i <= hi;
}

// The growing buffers of one column of a batch.
struct ColumnBuilder {
  std::vector<std::uint8_t> validity;
  std::vector<std::byte> values;
  // Holds one entry more than there are cells: cell i is the text from offsets[i] to offsets[i +
  // 1]. The cells "ab", null, "c" give 0, 2, 2, 3.
  std::vector<std::int32_t> offsets{0};
  std::vector<char> text;
  std::int64_t length = 0;
  std::int64_t nulls = 0;

  // Takes `length` as the index of the cell being added, so it must run once per cell, before
  // `length` grows. Bits fill from the lowest: cell 10 is bit 2 of the second byte.
  void set_valid(bool valid) {
    if ((length & 7) == 0) validity.push_back(0);
    if (valid)
      validity.back() |= static_cast<std::uint8_t>(1u << (length & 7));
    else
      ++nulls;
  }
  // A null cell still takes its sizeof(T) bytes, because a reader of the Arrow format finds cell i
  // at i * sizeof(T).
  template <class T>
  void fixed(bool valid, T v) {
    set_valid(valid);
    const auto at = values.size();
    values.resize(at + sizeof(T));
    std::memcpy(values.data() + at, &v, sizeof(T));
    ++length;
  }
  void bit(bool valid, bool v) {
    set_valid(valid);
    if ((length & 7) == 0) values.push_back(std::byte{0});
    if (v) values.back() |= static_cast<std::byte>(1u << (length & 7));
    ++length;
  }
  void string(bool valid, std::string_view s) {
    set_valid(valid);
    text.insert(text.end(), s.begin(), s.end());
    offsets.push_back(static_cast<std::int32_t>(text.size()));
    ++length;
  }
};

// Moves the vector into shared storage that the buffer keeps alive, so the elements are not
// copied. The address is taken from the vector in the holder, which stays in place while the
// buffer is handed on.
template <class T>
pa::Buffer owned(std::vector<T> v) {
  auto holder = std::make_shared<std::vector<T>>(std::move(v));
  pa::Buffer b;
  b.data = reinterpret_cast<const std::byte*>(holder->data());
  b.size = holder->size() * sizeof(T);
  b.owner = std::move(holder);
  // A present buffer of no bytes still needs an address.
  if (b.data == nullptr) b = pa::Buffer::copy_of(std::span<const std::byte>{});
  return b;
}

}  // namespace

// The length is tested first, since the fixed places read afterwards rely on it. "2024-02-29"
// gives 19782, while "2023-02-29", "2024-2-29" and the year 0000 give none.
std::optional<std::int32_t> plain_iso_date(std::string_view s) noexcept {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int c = 0, yy = 0, m = 0, d = 0;
  if (!two_digits(s, 0, c) || !two_digits(s, 2, yy) || !two_digits(s, 5, m) || !two_digits(s, 8, d))
    return std::nullopt;
  const int y = c * 100 + yy;
  // The month is tested before `days_in_month` is called, which would read outside its table for
  // month 0 or 13.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
  return days_from_civil(y, m, d);
}

std::optional<std::int64_t> plain_iso_timestamp(std::string_view s) noexcept {
  if (s.size() < 19 || (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  const auto day = plain_iso_date(s.substr(0, 10));
  int h = 0, mi = 0, sec = 0;
  if (!day || !two_digits(s, 11, h) || !two_digits(s, 14, mi) || !two_digits(s, 17, sec))
    return std::nullopt;
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::int64_t micros = 0;
  if (s.size() > 19) {
    const std::string_view fraction = s.substr(20);
    if (s[19] != '.' || fraction.empty() || fraction.size() > 6) return std::nullopt;
    // Each digit is worth a tenth of the one before, so places left out count as zeros: ".5" gives
    // 500000 and ".000007" gives 7. With at most six digits the scale ends no lower than 1.
    std::int64_t scale = 1000000;
    for (char ch : fraction) {
      if (ch < '0' || ch > '9') return std::nullopt;
      scale /= 10;
      micros += (ch - '0') * scale;
    }
  }
  // The day is widened to 64 bits before it is multiplied, as the seconds of a late year pass 32
  // bits. Before 1970 the day is negative and the time still counts forward: 1969-12-31 23:59:59.5
  // is -86400 + 86399 = -1 second, then -1000000 + 500000 = -500000.
  const std::int64_t seconds = std::int64_t{*day} * 86400 + h * 3600 + mi * 60 + sec;
  return seconds * 1000000 + micros;
}

// None makes `plan` refuse the whole load. A further kind needs a case here, in `lands_exactly`,
// in the constructor and in `next`, and a wider `kinds` mask, whose eight bits are all in use.
std::optional<JsonBatches::Kind> JsonBatches::kind_of(const orvandb::ColumnDefinition& column) {
  const auto* type = std::get_if<orvandb::SqlType>(&column.sql_type);
  if (type == nullptr) return std::nullopt;
  switch (type->kind()) {
    case SqlKind::Bool:
      return Kind::Bool;
    case SqlKind::SmallInt:
      return Kind::SmallInt;
    case SqlKind::Int:
      return Kind::Int;
    case SqlKind::BigInt:
      return Kind::BigInt;
    case SqlKind::Double:
      return Kind::Double;
    case SqlKind::Text:
      return Kind::Text;
    case SqlKind::Varchar:
      // A length limit is the engine's to enforce.
      if (type->length()) return std::nullopt;
      return Kind::Text;
    case SqlKind::Date:
      return Kind::Date;
    case SqlKind::Timestamp:
      return Kind::Timestamp;
    default:
      return std::nullopt;
  }
}

// The double of a number kept as its text: the nearest, as the engine's
// cast of the text reads it.
double number_text_double(const Json& v) noexcept {
  const std::string_view text = schema::number_text(v);
  double d = 0;
  (void)std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

bool JsonBatches::lands_exactly(const Json& v, Kind kind) {
  if (schema::is_number_text(v)) {
    // Its digits are written as they are into a text column; an integer
    // column is the engine's to judge (the INSERT road).
    return kind == Kind::Double || kind == Kind::Text;
  }
  switch (kind) {
    case Kind::Bool:
      return v.is_boolean();
    case Kind::SmallInt:
      return integer_within(v, std::numeric_limits<std::int16_t>::min(),
                            std::numeric_limits<std::int16_t>::max());
    case Kind::Int:
      return integer_within(v, std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max());
    case Kind::BigInt:
      return integer_within(v, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max());
    // 2^53 + 1 = 9007199254740993 has no double of its own and would become 9007199254740992, so
    // integers past the bound are refused.
    case Kind::Double:
      // A fraction or an exponent is read as the nearest double, as the
      // engine's own JSON reader reads it.
      return v.is_number_float() || integer_within(v, -kExactDoubleInteger, kExactDoubleInteger);
    case Kind::Text:
      // A number with a fraction is written back by the engine's own rules;
      // every other value's text is known here.
      if (v.is_string()) return v.get_ref<const std::string&>().size() < kMaxCellBytes;
      return v.is_boolean() || v.is_object() || v.is_array() ||
             integer_within(v, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max());
    case Kind::Date:
      return v.is_string() && plain_iso_date(v.get_ref<const std::string&>()).has_value();
    case Kind::Timestamp:
      return v.is_string() && plain_iso_timestamp(v.get_ref<const std::string&>()).has_value();
  }
  return false;
}

void JsonBatches::Landing::add(const Json& record) {
  ++records_;
  if (!record.is_object()) {
    all_objects_ = false;
    return;
  }
  for (const auto& [key, value] : record.get_ref<const Json::object_t&>()) {
    // A null rules out no kind and is not counted, so a count below the number of records tells
    // `plan` that some record has no value for the key.
    if (value.is_null()) continue;
    Key& k = keys_[key];
    ++k.values;
    // Bits are only ever cleared, so the order of the records does not matter. 40000 leaves Int,
    // BigInt, Double and Text; a later "x" under the same key leaves Text alone.
    for (unsigned bit = 0; bit < 8; ++bit) {
      const auto mask = static_cast<std::uint8_t>(1u << bit);
      if ((k.kinds & mask) != 0 && !lands_exactly(value, static_cast<Kind>(bit)))
        k.kinds = static_cast<std::uint8_t>(k.kinds & ~mask);
    }
  }
}

void JsonBatches::Landing::merge(const Landing& other) {
  records_ += other.records_;
  all_objects_ = all_objects_ && other.all_objects_;
  for (const auto& [key, theirs] : other.keys_) {
    // A key new to this landing starts with all bits set, so the AND takes over the other's kinds
    // unchanged.
    Key& k = keys_[key];
    k.kinds = static_cast<std::uint8_t>(k.kinds & theirs.kinds);
    k.values += theirs.values;
  }
}

std::optional<JsonBatches> JsonBatches::plan(const orvandb::TableDefinition& target,
                                             std::span<const InferredColumn> columns,
                                             std::span<const Json> rows) {
  Landing landing;
  for (const auto& row : rows) landing.add(row);
  return plan(target, columns, landing, records_of(rows));
}

std::optional<JsonBatches> JsonBatches::plan(const orvandb::TableDefinition& target,
                                             std::span<const InferredColumn> columns,
                                             const Landing& landing, NextRecord rows) {
  if (!landing.all_objects_) return std::nullopt;
  orvandb::TableDefinition definition(target.table(), target.schema(), target.database());
  std::vector<Column> plan;
  std::vector<bool> taken(target.columns().size(), false);
  // The engine matches a quoted name to a column whatever its case.
  std::unordered_map<std::string, std::size_t> by_name;
  by_name.reserve(target.columns().size() * 2);
  for (std::size_t i = 0; i < target.columns().size(); ++i)
    by_name.try_emplace(platform::ascii_lower(target.columns()[i].name), i);
  for (const auto& c : columns) {
    const auto at = by_name.find(platform::ascii_lower(c.name));
    // Load columns that differ only in case, such as "Id" and "id", reach the same target column,
    // and the second one ends the plan.
    if (at == by_name.end() || taken[at->second]) return std::nullopt;
    const std::size_t found = at->second;
    taken[found] = true;
    const auto& column = target.columns()[found];
    const auto kind = kind_of(column);
    if (!kind) return std::nullopt;
    // Looked up in the load's own spelling, since JSON keys keep their case; the definition takes
    // the target's spelling.
    const auto key = landing.keys_.find(c.name);
    const std::uint64_t values = key == landing.keys_.end() ? 0 : key->second.values;
    // `values` is above zero only if the key was found, so the end iterator is not read. A column
    // with no value at all passes with any supported kind.
    if (values > 0 && (key->second.kinds & (1u << static_cast<unsigned>(*kind))) == 0)
      return std::nullopt;
    // A missing key counts like a null: 9 values in 10 records refuse a NOT NULL column.
    if (!column.nullable && values < landing.records_) return std::nullopt;
    // `definition` and `plan` grow together, so index k means the same column in both; the
    // constructor relies on this.
    definition.add_column(column.name, std::get<orvandb::SqlType>(column.sql_type),
                          column.nullable);
    plan.push_back({c.name, *kind});
  }
  if (plan.empty()) return std::nullopt;
  return JsonBatches(std::move(definition), std::move(plan), std::move(rows));
}

JsonBatches::JsonBatches(orvandb::TableDefinition definition, std::vector<Column> columns,
                         NextRecord rows)
    : definition_(std::move(definition)),
      columns_(std::move(columns)),
      rows_(std::move(rows)),
      lookup_([this] {
        // `columns_` is already set here, because members are initialised in the order of their
        // declaration. The keys keep the column order, so that values_[k] belongs to columns_[k].
        std::vector<std::string> keys;
        keys.reserve(columns_.size());
        for (const auto& c : columns_) keys.push_back(c.key);
        return keys;
      }()) {
  auto schema = std::make_shared<pa::Schema>();
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    pa::Field field;
    field.name = definition_.columns()[k].name;
    field.nullable = true;
    switch (columns_[k].kind) {
      case Kind::Bool:
        field.type = pa::DataType::of(pa::TypeId::Boolean);
        break;
      case Kind::SmallInt:
        field.type = pa::DataType::integer(16, true);
        break;
      case Kind::Int:
        field.type = pa::DataType::integer(32, true);
        break;
      case Kind::BigInt:
        field.type = pa::DataType::integer(64, true);
        break;
      case Kind::Double:
        field.type = pa::DataType::floating(pa::FloatPrecision::Double);
        break;
      case Kind::Text:
        field.type = pa::DataType::of(pa::TypeId::Utf8);
        break;
      case Kind::Date:
        field.type = pa::DataType::date(pa::DateUnit::Day);
        break;
      case Kind::Timestamp:
        field.type = pa::DataType::timestamp(pa::TimeUnit::Micro);
        break;
    }
    schema->fields.push_back(std::move(field));
  }
  schema_ = std::move(schema);
}

std::optional<pa::RecordBatch> JsonBatches::next() {
  if (ended_) return std::nullopt;
  std::vector<ColumnBuilder> built(columns_.size());
  std::size_t text_bytes = 0;
  std::size_t count = 0;
  // The first row is taken whatever its size, so each call moves on. The budget is tested between
  // rows and one row may pass it: under 32 MiB of earlier text plus a string under 1 GiB stays
  // below 2^31, the reach of the offsets.
  while (count < kMaxRows && (count == 0 || text_bytes < kMaxTextBytes)) {
    auto next_row = rows_();
    if (!next_row) {
      // The rows already built for this batch are dropped, and `ended_` keeps later calls from
      // asking for more.
      fault_ = std::move(next_row).error();
      ended_ = true;
      return std::nullopt;
    }
    if (*next_row == nullptr) {
      // The rows gathered so far still go out as a shorter last batch. If the rows end just as a
      // batch fills, the following call finds the end and gives none.
      ended_ = true;
      break;
    }
    lookup_.values(**next_row, values_);
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      const Json* v = values_[k];
      const bool valid = v != nullptr;
      ColumnBuilder& b = built[k];
      switch (columns_[k].kind) {
        case Kind::Bool:
          b.bit(valid, valid && v->get<bool>());
          break;
        case Kind::SmallInt:
          b.fixed<std::int16_t>(valid, valid ? static_cast<std::int16_t>(integer_of(*v)) : 0);
          break;
        case Kind::Int:
          b.fixed<std::int32_t>(valid, valid ? static_cast<std::int32_t>(integer_of(*v)) : 0);
          break;
        case Kind::BigInt:
          b.fixed<std::int64_t>(valid, valid ? integer_of(*v) : 0);
          break;
        case Kind::Double:
          // The float test comes first and the integer cast last, as `integer_of` is only for
          // values held as integers.
          b.fixed<double>(valid, !valid                 ? 0.0
                                 : v->is_number_float() ? v->get<double>()
                                 : schema::is_number_text(*v)
                                     ? number_text_double(*v)
                                     : static_cast<double>(integer_of(*v)));
          break;
        case Kind::Text: {
          const std::size_t before = b.text.size();
          if (!valid) {
            b.string(false, {});
          } else if (v->is_string()) {
            b.string(true, v->get_ref<const std::string&>());
          } else if (schema::is_number_text(*v)) {
            b.string(true, schema::number_text(*v));
          } else if (v->is_boolean()) {
            b.string(true, v->get<bool>() ? kTrue : kFalse);
          } else if (v->is_number()) {
            b.string(true, std::to_string(integer_of(*v)));
          } else {
            // With `replace`, bytes that are not valid UTF-8 become U+FFFD; the default handler
            // would throw in the middle of a batch.
            b.string(true, v->dump(-1, ' ', false, Json::error_handler_t::replace));
          }
          // Summed over all text columns, so the budget holds for the batch and not for each
          // column.
          text_bytes += b.text.size() - before;
          break;
        }
        case Kind::Date:
          b.fixed<std::int32_t>(valid,
                                valid ? *plain_iso_date(v->get_ref<const std::string&>()) : 0);
          break;
        case Kind::Timestamp:
          b.fixed<std::int64_t>(valid,
                                valid ? *plain_iso_timestamp(v->get_ref<const std::string&>()) : 0);
          break;
      }
    }
    ++count;
  }
  if (count == 0) return std::nullopt;
  pa::RecordBatch batch;
  batch.schema = schema_;
  batch.length = static_cast<std::int64_t>(count);
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    ColumnBuilder& b = built[k];
    auto array = std::make_shared<pa::ArrayData>();
    array->length = b.length;
    array->null_count = b.nulls;
    // The Arrow format lets a column without nulls leave out its validity bits, but their place
    // stays first: validity, then offsets and text, or validity and values.
    array->buffers.push_back(b.nulls == 0 ? pa::Buffer{} : owned(std::move(b.validity)));
    if (columns_[k].kind == Kind::Text) {
      array->buffers.push_back(owned(std::move(b.offsets)));
      array->buffers.push_back(owned(std::move(b.text)));
    } else {
      array->buffers.push_back(owned(std::move(b.values)));
    }
    batch.columns.push_back(std::move(array));
  }
  return batch;
}

}  // namespace rurezor::engine
