// Taking arrays and schemas in through the Arrow C data interface: the
// producer's format strings parsed into fields, its buffers checked against
// the layout each type needs and kept alive while a column refers to them.

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "layout_check.hpp"
#include "platform/arrow/c_data.hpp"

namespace platform::arrow {
namespace {

// The unit letter stands third in a time, duration or timestamp format, so 'u' in "ttu" gives
// Micro. Other characters give nothing, including the '\0' that parameterized_type passes for a
// format too short to have a third letter.
std::optional<TimeUnit> time_unit_of(char c) {
  switch (c) {
    case 's':
      return TimeUnit::Second;
    case 'm':
      return TimeUnit::Milli;
    case 'u':
      return TimeUnit::Micro;
    case 'n':
      return TimeUnit::Nano;
    default:
      return std::nullopt;
  }
}

// The formats of one letter: nulls, booleans, numbers, binaries and texts.
std::optional<DataType> letter_type(char c) {
  // The case of the letter matters. For integers the small letter is signed and the capital
  // unsigned ('s' is 16 bits signed, 'S' unsigned), while for 'z' and 'u' the capital picks the
  // large variant, whose offsets take 8 bytes instead of 4.
  switch (c) {
    case 'n':
      return DataType::of(TypeId::Null);
    case 'b':
      return DataType::of(TypeId::Boolean);
    case 'c':
      return DataType::integer(8, true);
    case 'C':
      return DataType::integer(8, false);
    case 's':
      return DataType::integer(16, true);
    case 'S':
      return DataType::integer(16, false);
    case 'i':
      return DataType::integer(32, true);
    case 'I':
      return DataType::integer(32, false);
    case 'l':
      return DataType::integer(64, true);
    case 'L':
      return DataType::integer(64, false);
    case 'e':
      return DataType::floating(FloatPrecision::Half);
    case 'f':
      return DataType::floating(FloatPrecision::Single);
    case 'g':
      return DataType::floating(FloatPrecision::Double);
    case 'z':
      return DataType::of(TypeId::Binary);
    case 'Z':
      return DataType::of(TypeId::LargeBinary);
    case 'u':
      return DataType::of(TypeId::Utf8);
    case 'U':
      return DataType::of(TypeId::LargeUtf8);
    default:
      return std::nullopt;
  }
}

// The formats of a fixed word: views, dates, intervals and the nested types
// without parameters.
std::optional<DataType> word_type(std::string_view f) {
  // The whole string is compared, so a format with parameters such as "+w:4" matches nothing here
  // and goes on to parameterized_type.
  if (f == "vz") return DataType::of(TypeId::BinaryView);
  if (f == "vu") return DataType::of(TypeId::Utf8View);
  if (f == "tdD") return DataType::date(DateUnit::Day);
  if (f == "tdm") return DataType::date(DateUnit::Milli);
  if (f == "tiM") return DataType::interval(IntervalUnit::YearMonth);
  if (f == "tiD") return DataType::interval(IntervalUnit::DayTime);
  if (f == "tin") return DataType::interval(IntervalUnit::MonthDayNano);
  if (f == "+l") return DataType::of(TypeId::List);
  if (f == "+L") return DataType::of(TypeId::LargeList);
  if (f == "+vl") return DataType::of(TypeId::ListView);
  if (f == "+vL") return DataType::of(TypeId::LargeListView);
  if (f == "+s") return DataType::of(TypeId::Struct);
  if (f == "+m") return DataType::of(TypeId::Map);
  if (f == "+r") return DataType::of(TypeId::RunEndEncoded);
  return std::nullopt;
}

// A format's comma-separated numbers ("10,2").
std::optional<std::vector<int>> format_numbers(std::string_view s) {
  std::vector<int> out;
  // A number must be followed by the end or by a comma. "10,2" gives 10, leaves ",2", drops the
  // comma, gives 2 and returns both. An empty string, or the rest after the comma in "10,", holds
  // no number, so the whole list is refused.
  while (true) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // This also refuses a number too large for int. A leading minus is accepted, which is why the
    // callers that read sizes and type ids test for negative values themselves.
    if (ec != std::errc{}) return std::nullopt;
    out.push_back(v);
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    if (s.empty()) return out;
    if (s[0] != ',') return std::nullopt;
    s.remove_prefix(1);
  }
}

// The formats that carry parameters: times, durations and timestamps with
// their unit, decimals, fixed sizes and unions with their type ids.
ArrowResult<DataType> parameterized_type(std::string_view f) {
  // The unit is read before the prefix is known, so for other formats it may come from an
  // unrelated letter. It counts only together with "tt", "tD" or "ts" below. The size test keeps
  // the index inside the string.
  auto unit = time_unit_of(f.size() >= 3 ? f[2] : '\0');
  if (f.size() == 3 && f.substr(0, 2) == "tt" && unit) return DataType::time(*unit);
  if (f.size() == 3 && f.substr(0, 2) == "tD" && unit) return DataType::duration(*unit);
  // The colon is required even without a time zone: "tsn:" is a nanosecond timestamp whose zone
  // stays unset, and "tsu:UTC" a microsecond one in "UTC". A bare "tsn" matches no branch and ends
  // in the error at the bottom.
  if (f.size() >= 4 && f.substr(0, 2) == "ts" && unit && f[3] == ':') {
    std::optional<std::string> tz;
    if (f.size() > 4) tz = std::string(f.substr(4));
    return DataType::timestamp(*unit, std::move(tz));
  }
  if (f.starts_with("d:")) {
    auto n = format_numbers(f.substr(2));
    // Precision and scale come first, and the bit width is 128 unless a third number gives it:
    // "d:10,2" is 128 bits wide, "d:10,2,256" is 256. Another count of numbers falls through to
    // the final error.
    if (n && (n->size() == 2 || n->size() == 3)) {
      return DataType::decimal((*n)[0], (*n)[1], n->size() == 3 ? (*n)[2] : 128);
    }
  }
  if (f.starts_with("w:")) {
    auto n = format_numbers(f.substr(2));
    if (n && n->size() == 1 && (*n)[0] >= 0) return DataType::fixed_size_binary((*n)[0]);
  }
  if (f.starts_with("+w:")) {
    auto n = format_numbers(f.substr(3));
    if (n && n->size() == 1 && (*n)[0] >= 0) return DataType::fixed_size_list((*n)[0]);
  }
  if (f.starts_with("+ud:") || f.starts_with("+us:")) {
    DataType t = DataType::of(TypeId::Union);
    t.union_mode = f[2] == 'd' ? UnionMode::Dense : UnionMode::Sparse;
    // A bare "+us:" is a union without type ids and must skip the number parser, which refuses an
    // empty string. "+ud:0,5" gives a dense union whose children answer to ids 0 and 5, in that
    // order.
    if (f.size() > 4) {
      auto n = format_numbers(f.substr(4));
      if (!n) return arrow_fail(fmt::format("imported format \"{}\"", f));
      for (int v : *n) {
        // A union value stores its type id in one signed byte, so 127 is the highest id that can
        // occur in the data.
        if (v < 0 || v > 127) return arrow_fail(fmt::format("imported format \"{}\"", f));
        t.union_type_ids.push_back(v);
      }
    }
    return t;
  }
  return arrow_fail(fmt::format("imported format \"{}\" is not supported", f));
}

// A producer's schema as our fields: the format strings parsed, dictionary
// ids numbered in the order met.
class FormatParser {
 public:
  static ArrowResult<Field> field(const ArrowSchema& s, std::uint32_t depth) {
    // Children and dictionaries recurse through this method with depth + 1. The bound ends a very
    // deep or self-referring schema before it uses up the stack; import_schema starts its columns
    // at 1.
    if (depth > 64) return arrow_fail("imported schema nests too deep");
    if (s.format == nullptr) return arrow_fail("imported schema without a format");
    Field out;
    out.name = s.name ? s.name : "";
    out.nullable = (s.flags & ARROW_FLAG_NULLABLE) != 0;
    auto type = parse(s.format);
    if (!type) return std::unexpected(type.error());
    if (s.n_children < 0 || (s.n_children > 0 && s.children == nullptr))
      return arrow_fail("imported schema children");
    // In the C interface a dictionary-encoded field's own format describes the indices, and the
    // values hang off s.dictionary. Here this is turned round: the parsed type becomes
    // enc.index_type, and the values' type and children become the field's own. The import
    // functions below rely on field.type being the value type.
    if (s.dictionary) {
      if (type->id != TypeId::Int) return arrow_fail("dictionary indices that are not integers");
      auto values = field(*s.dictionary, depth + 1);
      if (!values) return values;
      DictionaryEncoding enc;
      enc.index_type = *type;
      enc.ordered = (s.flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0;
      // This number is provisional. Dictionaries nested in the values were parsed first and have
      // lower numbers, and the counter carries on from earlier schemas; import_schema numbers the
      // finished fields again.
      enc.id = next_id_++;
      out.type = values->type;
      out.children = std::move(values->children);
      out.dictionary = enc;
      return out;
    }
    out.type = std::move(*type);
    // Whether map keys are sorted is not part of the format string, so it is taken from the flags
    // after the parse.
    if (out.type.id == TypeId::Map)
      out.type.keys_sorted = (s.flags & ARROW_FLAG_MAP_KEYS_SORTED) != 0;
    for (std::int64_t i = 0; i < s.n_children; ++i) {
      if (s.children[i] == nullptr) return arrow_fail("imported schema child is missing");
      auto c = field(*s.children[i], depth + 1);
      if (!c) return c;
      out.children.push_back(std::move(*c));
    }
    return out;
  }

 private:
  // The parsers run from the simplest to the most general. A single letter that letter_type does
  // not know still passes through the other two and comes out as the unsupported-format error of
  // parameterized_type.
  static ArrowResult<DataType> parse(std::string_view f) {
    if (f.size() == 1) {
      if (auto t = letter_type(f[0])) return *t;
    }
    if (auto t = word_type(f)) return *t;
    return parameterized_type(f);
  }

  // Being thread-local, the counter can be advanced by imports on several threads without a race.
  inline static thread_local std::int64_t next_id_ = 0;
};

// Owns an array moved out of the producer's struct and releases it on destruction. import_batch
// keeps it behind one shared pointer that the imported buffers share, so the release waits for the
// last of them. It must not be copied, as both copies would release the same memory.
struct ImportedArray {
  ArrowArray array{};
  ~ImportedArray() {
    // By the convention of the C interface a null release callback marks an array that is already
    // released, so there is nothing to call.
    if (array.release) array.release(&array);
  }
};

// Reads element i, not byte i, and widens it to 64 bits. A width other than 4 is read as 8 bytes.
// The copy through memcpy avoids assuming that the producer's pointer is aligned.
std::int64_t load_offset(const void* base, int width, std::int64_t i) {
  if (width == 4) {
    std::int32_t v;
    std::memcpy(&v, static_cast<const std::byte*>(base) + i * 4, 4);
    return v;
  }
  std::int64_t v;
  std::memcpy(&v, static_cast<const std::byte*>(base) + i * 8, 8);
  return v;
}

// Declared ahead because take_nested and import_array call each other.
ArrowResult<std::shared_ptr<const ArrayData>> import_array(const Field& field, const ArrowArray& a,
                                                           const std::shared_ptr<const void>& owner,
                                                           std::uint32_t depth);

// The imported array's buffer i as `size` bytes, kept alive by `owner`; not
// present where the producer left it null.
struct BufferTaker {
  // Both members are references, so the taker must not outlive the array and the owner it was made
  // from. import_array makes one on its stack for a single array.
  const ArrowArray& a;
  const std::shared_ptr<const void>& owner;

  // The C interface passes bare pointers without lengths, so the caller works out the size from
  // the type's layout. The index is not checked here: it must be below n_buffers, which
  // import_array compares with the layout before it makes any call.
  Buffer operator()(std::int64_t i, std::size_t size) const {
    Buffer b;
    const void* p = a.buffers ? a.buffers[i] : nullptr;
    if (p == nullptr) return b;
    b.owner = owner;
    b.data = static_cast<const std::byte*>(p);
    b.size = size;
    return b;
  }
};

// View arrays have a varying number of buffers and need their own count check. A
// dictionary-encoded field is not one even if its values are views, since its own buffers hold
// indices.
bool is_view(const Field& field) {
  return !field.dictionary &&
         (field.type.id == TypeId::BinaryView || field.type.id == TypeId::Utf8View);
}

// The validity bitmap of the types that have one, and the null count where
// the producer left it to be counted (-1).
void take_validity(const Field& field, const ArrowArray& a, const BufferTaker& buffer,
                   ArrayData& out) {
  const bool validity =
      field.dictionary || (field.type.id != TypeId::Null && field.type.id != TypeId::Union &&
                           field.type.id != TypeId::RunEndEncoded);
  // These types get no slot for a bitmap at all, so a union's type ids become buffers[0].
  if (!validity) return;
  const std::int64_t n = a.length;
  if (a.null_count != 0 && a.buffers && a.buffers[0]) {
    out.buffers.push_back(buffer(0, static_cast<std::size_t>((n + 7) / 8)));
    // A count the producer did give is kept and not compared with the bitmap. Otherwise the clear
    // bits are counted, lowest bit of a byte first: for length 3 and a first byte of 0b101, bit 1
    // is clear and there is one null.
    if (a.null_count < 0) {
      std::int64_t nulls = 0;
      for (std::int64_t i = 0; i < n; ++i)
        nulls += !((std::to_integer<unsigned>(out.buffers[0].data[i >> 3]) >> (i & 7)) & 1u);
      out.null_count = nulls;
    }
  } else {
    // An empty buffer holds the place of the bitmap, so that the values still start at buffers[1].
    // This also covers a producer that reports nulls but passes no bitmap.
    out.buffers.emplace_back();
    out.null_count = 0;
  }
}

// The buffers after the validity bitmap, each as long as the type's layout
// says for the array's length.
ArrowResult<void> take_value_buffers(const Field& field, const ArrowArray& a,
                                     const BufferTaker& buffer, ArrayData& out) {
  const std::int64_t n = a.length;
  // A dictionary-encoded field is treated as plain integers of the index width, whatever its
  // values are: ten 16-bit indices take 20 bytes.
  const TypeId id = field.dictionary ? TypeId::Int : field.type.id;
  const int width =
      field.dictionary ? field.dictionary->index_type.bit_width / 8 : fixed_byte_width(field.type);
  switch (id) {
    case TypeId::Boolean:
      out.buffers.push_back(buffer(1, static_cast<std::size_t>((n + 7) / 8)));
      break;
    case TypeId::Int:
    case TypeId::FloatingPoint:
    case TypeId::Decimal:
    case TypeId::Date:
    case TypeId::Time:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::Interval:
    case TypeId::FixedSizeBinary:
      out.buffers.push_back(buffer(1, static_cast<std::size_t>(n * width)));
      break;
    case TypeId::Binary:
    case TypeId::Utf8:
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: {
      const int w = (id == TypeId::Binary || id == TypeId::Utf8) ? 4 : 8;
      Buffer offs = buffer(1, static_cast<std::size_t>((n + 1) * w));
      // There is one offset more than there are values, and the last one is the length of the
      // data. With three values and offsets 0, 2, 2, 5 the offsets take 16 bytes and the data 5.
      // If the offsets are absent, the data is taken as empty.
      const std::int64_t last = offs.present() ? load_offset(offs.data, w, n) : 0;
      if (last < 0) return arrow_fail("imported offsets are negative");
      out.buffers.push_back(offs);
      out.buffers.push_back(buffer(2, static_cast<std::size_t>(last)));
      break;
    }
    case TypeId::BinaryView:
    case TypeId::Utf8View: {
      out.buffers.push_back(buffer(1, static_cast<std::size_t>(n * 16)));
      // The producer's buffers are the bitmap, the 16-byte views, k data buffers and, last, an
      // array with the k data lengths. With n_buffers of 5, k is 2, the data lies at 2 and 3 and
      // the lengths at 4. The lengths are used up here and not stored in the result.
      const std::int64_t k = a.n_buffers - 3;
      const auto* sizes = static_cast<const std::int64_t*>(a.buffers[a.n_buffers - 1]);
      for (std::int64_t i = 0; i < k; ++i) {
        if (sizes == nullptr || sizes[i] < 0) return arrow_fail("imported view buffer sizes");
        out.buffers.push_back(buffer(2 + i, static_cast<std::size_t>(sizes[i])));
      }
      break;
    }
    // The offsets are not followed to find a size, because the child array carries its own length.
    case TypeId::List:
    case TypeId::Map:
      out.buffers.push_back(buffer(1, static_cast<std::size_t>((n + 1) * 4)));
      break;
    case TypeId::LargeList:
      out.buffers.push_back(buffer(1, static_cast<std::size_t>((n + 1) * 8)));
      break;
    // A list view stores an offset and a size for each value, so there is no closing offset and
    // both buffers have n entries.
    case TypeId::ListView:
      out.buffers.push_back(buffer(1, static_cast<std::size_t>(n * 4)));
      out.buffers.push_back(buffer(2, static_cast<std::size_t>(n * 4)));
      break;
    case TypeId::LargeListView:
      out.buffers.push_back(buffer(1, static_cast<std::size_t>(n * 8)));
      out.buffers.push_back(buffer(2, static_cast<std::size_t>(n * 8)));
      break;
    // Without a bitmap the type ids are the producer's buffer 0, one byte per value. A dense union
    // adds a 4-byte offset per value; a sparse one needs none.
    case TypeId::Union:
      out.buffers.push_back(buffer(0, static_cast<std::size_t>(n)));
      if (field.type.union_mode == UnionMode::Dense)
        out.buffers.push_back(buffer(1, static_cast<std::size_t>(n * 4)));
      break;
    // Null, struct, fixed-size list and run-end encoded arrays have no further buffers; what
    // values they have are in their children.
    default:
      break;
  }
  return {};
}

// A dictionary-encoded field's dictionary, else the field's children.
ArrowResult<void> take_nested(const Field& field, const ArrowArray& a,
                              const std::shared_ptr<const void>& owner, std::uint32_t depth,
                              ArrayData& out) {
  if (field.dictionary) {
    if (a.dictionary == nullptr)
      return arrow_fail(fmt::format("imported field \"{}\" has no dictionary", field.name));
    // With the encoding removed the copy describes the values, since field.type is already the
    // value type. The field's children belong to those values too, so they are imported inside
    // this call and not for the index array.
    Field values = field;
    values.dictionary.reset();
    auto d = import_array(values, *a.dictionary, owner, depth + 1);
    if (!d) return std::unexpected(d.error());
    out.dictionary = std::move(*d);
    return {};
  }
  // The count must match before the loop below, which runs over the field's children and indexes
  // the producer's array with the same i.
  if (static_cast<std::size_t>(a.n_children) != field.children.size() ||
      (a.n_children > 0 && !a.children)) {
    return arrow_fail(
        fmt::format("imported field \"{}\" has {} children", field.name, a.n_children));
  }
  for (std::size_t i = 0; i < field.children.size(); ++i) {
    if (a.children[i] == nullptr) return arrow_fail("imported child array is missing");
    auto c = import_array(field.children[i], *a.children[i], owner, depth + 1);
    if (!c) return std::unexpected(c.error());
    out.children.push_back(std::move(*c));
  }
  return {};
}

ArrowResult<std::shared_ptr<const ArrayData>> import_array(const Field& field, const ArrowArray& a,
                                                           const std::shared_ptr<const void>& owner,
                                                           std::uint32_t depth) {
  if (depth > 64) return arrow_fail("imported array nests too deep");
  // The buffer sizes are worked out from the length alone, as if element 0 came first. With an
  // offset they would end too early.
  if (a.offset != 0)
    return arrow_fail(fmt::format("imported field \"{}\" has an offset", field.name));
  // Sizes are cast to unsigned later, where a negative count would turn into a huge one.
  if (a.length < 0 || a.n_buffers < 0 || a.n_children < 0)
    return arrow_fail("imported array with negative counts");
  auto out = std::make_shared<ArrayData>();
  out->length = a.length;
  out->null_count = a.null_count;
  const std::int64_t expected = layout_buffer_count(field);
  // A view array needs at least the bitmap, the views and the array of lengths; the others must
  // match the layout exactly. This has to come before the buffers are taken by index.
  if (is_view(field) ? a.n_buffers < 3 : a.n_buffers != expected) {
    return arrow_fail(fmt::format("imported field \"{}\" has {} buffers", field.name, a.n_buffers));
  }
  const BufferTaker buffer{a, owner};
  take_validity(field, a, buffer, *out);
  if (auto ok = take_value_buffers(field, a, buffer, *out); !ok) return std::unexpected(ok.error());
  if (auto ok = take_nested(field, a, owner, depth, *out); !ok) return std::unexpected(ok.error());
  // The check comes last because it is given the complete array, with its buffers, children and
  // dictionary in place.
  if (auto ok = check_layout(field, *out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace

// A batch's schema arrives as one struct whose children are the columns. The struct itself is
// dropped and its children become the fields.
ArrowResult<Schema> import_schema(const ArrowSchema& schema) {
  if (schema.format == nullptr || std::string_view(schema.format) != "+s") {
    return arrow_fail("imported schema is not a struct of fields");
  }
  Schema out;
  std::int64_t next_id = 0;
  for (std::int64_t i = 0; i < schema.n_children; ++i) {
    if (schema.children == nullptr || schema.children[i] == nullptr)
      return arrow_fail("imported schema child is missing");
    auto field = FormatParser::field(*schema.children[i], 1);
    if (!field) return std::unexpected(field.error());
    out.fields.push_back(std::move(*field));
  }
  // Dictionary ids number the dictionary-encoded fields in pre-order.
  std::function<void(Field&)> number = [&](Field& f) {
    // The parent takes its id before its children. If the first column is dictionary-encoded and
    // so is a child of its values, they get 0 and 1, and the next encoded column gets 2.
    if (f.dictionary) f.dictionary->id = next_id++;
    for (Field& c : f.children) number(c);
  };
  for (Field& f : out.fields) number(f);
  return out;
}

// Takes the producer's array over, on failure as well as on success. The struct is moved into a
// shared holder, the columns are imported with that holder as owner, and an early return drops the
// holder, which releases the array.
ArrowResult<RecordBatch> import_batch(std::shared_ptr<const Schema> schema, ArrowArray* array) {
  auto holder = std::make_shared<ImportedArray>();
  holder->array = *array;
  // Clearing the caller's callback marks the struct as moved, so that the caller does not release
  // it a second time. It happens before the first check so that a failed import has taken
  // ownership too.
  array->release = nullptr;
  const ArrowArray& a = holder->array;
  if (!schema) return arrow_fail("no schema");
  if (a.release == nullptr) return arrow_fail("imported array was already released");
  if (a.offset != 0 || a.length < 0) return arrow_fail("imported batch has an offset");
  if (static_cast<std::size_t>(a.n_children) != schema->fields.size() ||
      (a.n_children > 0 && !a.children)) {
    return arrow_fail("imported batch has the wrong number of columns");
  }
  RecordBatch batch;
  batch.schema = schema;
  batch.length = a.length;
  // Children are not released one by one: the top array's callback covers them, so the columns'
  // buffers share this single owner and can outlive the batch.
  std::shared_ptr<const void> owner = holder;
  for (std::size_t i = 0; i < schema->fields.size(); ++i) {
    if (a.children[i] == nullptr) return arrow_fail("imported column is missing");
    auto column = import_array(schema->fields[i], *a.children[i], owner, 1);
    if (!column) return std::unexpected(column.error());
    // A column may be longer than the batch, whose own length then decides how many rows count.
    if ((*column)->length < batch.length)
      return arrow_fail("imported column is shorter than its batch");
    batch.columns.push_back(std::move(*column));
  }
  return batch;
}

}  // namespace platform::arrow
