/*
 * Passes schemas and record batches across the Arrow C data interface in both directions, without
 * copying buffer contents. On export, fill_schema and fill_array build a tree of C structs, and
 * each struct's private_data owns what its pointers refer to until its release runs. On import,
 * import_batch needs a Schema, such as one from import_schema, because the C arrays carry no
 * types. It takes the producer's array over, and the resulting buffers share one holder that runs
 * the producer's release when the last reference goes. Most buffer sizes are not handed over
 * either, so import_array derives them from lengths, widths and offsets.
 */
#include "platform/arrow/c_data.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "layout_check.hpp"

namespace platform::arrow {
namespace {

// Stands in for absent or empty buffers, so that a consumer gets a readable, aligned pointer
// instead of null. Its zeros also serve as the single offset 0 that a zero-length string or list
// array still needs, in 32 or 64 bits.
alignas(64) const std::int64_t kZeroBuffer[8] = {};

// ---- export ----

std::string format_of(const DataType& t) {
  auto unit = [](TimeUnit u) {
    return u == TimeUnit::Second  ? 's'
           : u == TimeUnit::Milli ? 'm'
           : u == TimeUnit::Micro ? 'u'
                                  : 'n';
  };
  switch (t.id) {
    case TypeId::Null:
      return "n";
    case TypeId::Boolean:
      return "b";
    case TypeId::Int: {
      const char* s[] = {"c", "s", "i", "l"};
      const char* u[] = {"C", "S", "I", "L"};
      // Signed and unsigned letters sit at the same index, so 16 bits gives k = 1 and "s" or "S".
      // A width other than 8, 16 or 32 is taken as 64.
      const int k = t.bit_width == 8 ? 0 : t.bit_width == 16 ? 1 : t.bit_width == 32 ? 2 : 3;
      return t.is_signed ? s[k] : u[k];
    }
    case TypeId::FloatingPoint:
      return t.float_precision == FloatPrecision::Half     ? "e"
             : t.float_precision == FloatPrecision::Single ? "f"
                                                           : "g";
    case TypeId::Decimal:
      // The format string leaves the width out when it is 128: precision 10 and scale 2 give
      // "d:10,2", while the same at 256 bits gives "d:10,2,256".
      if (t.bit_width == 128) return fmt::format("d:{},{}", t.precision, t.scale);
      return fmt::format("d:{},{},{}", t.precision, t.scale, t.bit_width);
    case TypeId::Date:
      return t.date_unit == DateUnit::Day ? "tdD" : "tdm";
    case TypeId::Time:
      return fmt::format("tt{}", unit(t.time_unit));
    case TypeId::Timestamp:
      // The colon is written even without a timezone, so microseconds give "tsu:" or "tsu:UTC". An
      // empty timezone and a missing one therefore export alike, and parse reads both back as
      // missing.
      return fmt::format("ts{}:{}", unit(t.time_unit), t.timezone.value_or(""));
    case TypeId::Duration:
      return fmt::format("tD{}", unit(t.time_unit));
    case TypeId::Interval:
      return t.interval_unit == IntervalUnit::YearMonth ? "tiM"
             : t.interval_unit == IntervalUnit::DayTime ? "tiD"
                                                        : "tin";
    case TypeId::Binary:
      return "z";
    case TypeId::LargeBinary:
      return "Z";
    case TypeId::Utf8:
      return "u";
    case TypeId::LargeUtf8:
      return "U";
    case TypeId::BinaryView:
      return "vz";
    case TypeId::Utf8View:
      return "vu";
    case TypeId::FixedSizeBinary:
      return fmt::format("w:{}", t.fixed_width);
    case TypeId::List:
      return "+l";
    case TypeId::LargeList:
      return "+L";
    case TypeId::ListView:
      return "+vl";
    case TypeId::LargeListView:
      return "+vL";
    case TypeId::FixedSizeList:
      return fmt::format("+w:{}", t.fixed_width);
    case TypeId::Struct:
      return "+s";
    case TypeId::Map:
      return "+m";
    // Type ids are listed in child order after the mode, for example "+us:0,1,5". A union without
    // ids ends at the colon, which parse accepts.
    case TypeId::Union: {
      std::string s = t.union_mode == UnionMode::Dense ? "+ud:" : "+us:";
      for (std::size_t i = 0; i < t.union_type_ids.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(t.union_type_ids[i]);
      }
      return s;
    }
    case TypeId::RunEndEncoded:
      return "+r";
  }
  return "n";
}

// Heap storage behind one exported ArrowSchema. The C struct points into these strings and
// vectors, so they must not change once fill_schema has taken their addresses.
struct SchemaPrivate {
  std::string format;
  std::string name;
  std::vector<ArrowSchema> child_structs;
  std::vector<ArrowSchema*> child_pointers;
  std::unique_ptr<ArrowSchema> dictionary;
};

// Frees one schema node and what hangs below it. A null release marks a struct as released, which
// makes a second call harmless.
void release_schema(ArrowSchema* s) {
  if (s == nullptr || s->release == nullptr) return;
  auto* p = static_cast<SchemaPrivate*>(s->private_data);
  for (auto& c : p->child_structs) {
    // A consumer may move a child out by copying the struct and clearing the release here, so
    // children already cleared are skipped. This has to happen before p is deleted, because p
    // holds the child structs themselves.
    if (c.release) c.release(&c);
  }
  if (p->dictionary && p->dictionary->release) p->dictionary->release(p->dictionary.get());
  delete p;
  s->release = nullptr;
}

// Declared ahead because fill_field and fill_schema call each other for nested types.
void fill_schema(ArrowSchema* out, const std::string& format, const std::string& name,
                 std::int64_t flags, const std::vector<Field>& children,
                 const Field* dictionary_values);

// Turns a field into a schema node. For a dictionary-encoded field the interface puts the index
// type in the node's own format and the value type in its dictionary, whereas Field keeps the
// value type in type and the index type in dictionary, so the two are swapped over here.
void fill_field(ArrowSchema* out, const Field& field) {
  std::int64_t flags = field.nullable ? ARROW_FLAG_NULLABLE : 0;
  if (field.type.id == TypeId::Map && field.type.keys_sorted) flags |= ARROW_FLAG_MAP_KEYS_SORTED;
  if (field.dictionary) {
    if (field.dictionary->ordered) flags |= ARROW_FLAG_DICTIONARY_ORDERED;
    // The copy describes the values alone. Clearing its dictionary ends the recursion, since
    // fill_field would otherwise take this branch again, and the children go with the values
    // rather than with the index node.
    Field values = field;
    values.dictionary.reset();
    values.name.clear();
    fill_schema(out, format_of(field.dictionary->index_type), field.name, flags, {}, &values);
    return;
  }
  fill_schema(out, format_of(field.type), field.name, flags, field.children, nullptr);
}

// Builds the private storage first, recursing into children and dictionary, and then points out at
// it. The caller's out is overwritten without being released, so it must not hold a live schema.
void fill_schema(ArrowSchema* out, const std::string& format, const std::string& name,
                 std::int64_t flags, const std::vector<Field>& children,
                 const Field* dictionary_values) {
  auto* p = new SchemaPrivate;
  p->format = format;
  p->name = name;
  // Sized once before addresses are taken, because growing the vector later would leave
  // child_pointers dangling.
  p->child_structs.resize(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    fill_field(&p->child_structs[i], children[i]);
    p->child_pointers.push_back(&p->child_structs[i]);
  }
  if (dictionary_values) {
    p->dictionary = std::make_unique<ArrowSchema>();
    fill_field(p->dictionary.get(), *dictionary_values);
  }
  // These pointers stay valid because p lives on the heap until release_schema deletes it, even if
  // the consumer moves the outer struct elsewhere.
  out->format = p->format.c_str();
  out->name = p->name.c_str();
  out->metadata = nullptr;
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(children.size());
  out->children = p->child_pointers.empty() ? nullptr : p->child_pointers.data();
  out->dictionary = p->dictionary.get();
  out->release = release_schema;
  out->private_data = p;
}

// Heap storage behind one exported ArrowArray. The keep reference holds the source data alive, so
// the buffers can be lent out without a copy. Each node has its own, which lets a consumer move a
// child out and keep it after the parent is released.
struct ArrayPrivate {
  std::shared_ptr<const ArrayData> keep;
  std::vector<const void*> buffers;
  std::vector<std::int64_t> view_sizes;
  std::vector<ArrowArray> child_structs;
  std::vector<ArrowArray*> child_pointers;
  std::unique_ptr<ArrowArray> dictionary;
};

// Works like release_schema: children and dictionary that still have a release are freed first,
// then p, which also drops the reference to the source data.
void release_array(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  auto* p = static_cast<ArrayPrivate*>(a->private_data);
  for (auto& c : p->child_structs) {
    if (c.release) c.release(&c);
  }
  if (p->dictionary && p->dictionary->release) p->dictionary->release(p->dictionary.get());
  delete p;
  a->release = nullptr;
}

// Exports data under the type given by field, whose children must match those of data one for one.
// Offset, length and null_count are passed separately so that a caller can expose a slice. They
// apply to this node alone: children keep their own offset and length, and the consumer adds the
// parent's window.
void fill_array(ArrowArray* out, const Field& field, const std::shared_ptr<const ArrayData>& data,
                std::int64_t offset, std::int64_t length, std::int64_t null_count) {
  auto* p = new ArrayPrivate;
  p->keep = data;
  const bool view = !field.dictionary &&
                    (field.type.id == TypeId::BinaryView || field.type.id == TypeId::Utf8View);
  for (std::size_t i = 0; i < data->buffers.size(); ++i) {
    const Buffer& b = data->buffers[i];
    if (i == 0 && !b.present()) {
      p->buffers.push_back(nullptr);  // no validity bitmap: no nulls
    } else {
      p->buffers.push_back(b.present() && b.size > 0 ? b.data
                                                     : reinterpret_cast<const void*>(kZeroBuffer));
    }
  }
  // View arrays have a variable number of data buffers, so the interface wants one extra last
  // buffer with their sizes as 64-bit integers. With validity, views and data buffers of 100 and
  // 40 bytes, view_sizes becomes {100, 40} and the array reports five buffers.
  if (view) {
    for (std::size_t i = 2; i < data->buffers.size(); ++i)
      p->view_sizes.push_back(static_cast<std::int64_t>(data->buffers[i].size));
    // The address is taken only after the loop, since push_back may move the vector's storage.
    p->buffers.push_back(p->view_sizes.empty() ? kZeroBuffer : p->view_sizes.data());
  }
  // A dictionary-encoded array holds only indices. Nested children, if there are some, belong to
  // the values and are exported below the dictionary node.
  const bool has_children = !field.dictionary;
  if (has_children) {
    p->child_structs.resize(data->children.size());
    for (std::size_t i = 0; i < data->children.size(); ++i) {
      const auto& c = data->children[i];
      fill_array(&p->child_structs[i], field.children[i], c, c->offset, c->length, c->null_count);
      p->child_pointers.push_back(&p->child_structs[i]);
    }
  } else if (data->dictionary) {
    // As in fill_field, the copy without its dictionary makes the next call treat the array as
    // plain values.
    Field values = field;
    values.dictionary.reset();
    p->dictionary = std::make_unique<ArrowArray>();
    const auto& d = data->dictionary;
    fill_array(p->dictionary.get(), values, d, d->offset, d->length, d->null_count);
  }
  out->length = length;
  out->null_count = null_count;
  out->offset = offset;
  out->n_buffers = static_cast<std::int64_t>(p->buffers.size());
  out->n_children = static_cast<std::int64_t>(p->child_pointers.size());
  out->buffers = p->buffers.empty() ? nullptr : p->buffers.data();
  out->children = p->child_pointers.empty() ? nullptr : p->child_pointers.data();
  out->dictionary = p->dictionary.get();
  out->release = release_array;
  out->private_data = p;
}

// ---- import ----

class FormatParser {
 public:
  // Reads one schema node and its descendants into a Field, copying names and formats so that
  // nothing refers to the producer's memory afterwards. Limits on depth and checks for null
  // pointers come before each descent.
  static ArrowResult<Field> field(const ArrowSchema& s, std::uint32_t depth) {
    if (depth > 64) return arrow_fail("imported schema nests too deep");
    if (s.format == nullptr) return arrow_fail("imported schema without a format");
    Field out;
    out.name = s.name ? s.name : "";
    out.nullable = (s.flags & ARROW_FLAG_NULLABLE) != 0;
    auto type = parse(s.format);
    if (!type) return std::unexpected(type.error());
    if (s.n_children < 0 || (s.n_children > 0 && s.children == nullptr))
      return arrow_fail("imported schema children");
    // Undoes the swap made in fill_field: this node's format is the index type, and the
    // dictionary's type and children become those of the field. Name and nullability are taken
    // from the outer node.
    if (s.dictionary) {
      if (type->id != TypeId::Int) return arrow_fail("dictionary indices that are not integers");
      auto values = field(*s.dictionary, depth + 1);
      if (!values) return values;
      DictionaryEncoding enc;
      enc.index_type = *type;
      enc.ordered = (s.flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0;
      // A provisional id. The values were parsed first, so a dictionary nested in them already has
      // a lower number; import_schema renumbers them all afterwards.
      enc.id = next_id_++;
      out.type = values->type;
      out.children = std::move(values->children);
      out.dictionary = enc;
      return out;
    }
    out.type = std::move(*type);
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
  // Reads a format string back into a type. A string that has a known prefix but malformed
  // parameters drops through the tests below to the final error.
  static ArrowResult<DataType> parse(std::string_view f) {
    auto unit = [](char c) -> std::optional<TimeUnit> {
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
    };
    if (f.size() == 1) {
      switch (f[0]) {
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
          break;
      }
    }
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
    if (f.size() == 3 && f.substr(0, 2) == "tt" && unit(f[2])) return DataType::time(*unit(f[2]));
    if (f.size() == 3 && f.substr(0, 2) == "tD" && unit(f[2]))
      return DataType::duration(*unit(f[2]));
    // For "tsu:UTC" the unit is at index 2, the colon at 3 and the timezone from 4 on. With
    // nothing after the colon, tz stays unset.
    if (f.size() >= 4 && f.substr(0, 2) == "ts" && unit(f[2]) && f[3] == ':') {
      std::optional<std::string> tz;
      if (f.size() > 4) tz = std::string(f.substr(4));
      return DataType::timestamp(*unit(f[2]), std::move(tz));
    }
    // Splits a comma-separated list of integers, and rejects the whole list on an empty item, a
    // stray character or a value that overflows int. For "10,2" it reads 10, steps over the comma
    // and reads 2; "10," fails because no number follows the comma. Negative numbers pass, so
    // callers check the range they need.
    auto numbers = [](std::string_view s) -> std::optional<std::vector<int>> {
      std::vector<int> out;
      while (true) {
        int v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc{}) return std::nullopt;
        out.push_back(v);
        s.remove_prefix(static_cast<std::size_t>(p - s.data()));
        if (s.empty()) return out;
        if (s[0] != ',') return std::nullopt;
        s.remove_prefix(1);
      }
    };
    if (f.starts_with("d:")) {
      auto n = numbers(f.substr(2));
      if (n && (n->size() == 2 || n->size() == 3)) {
        // Two numbers are precision and scale with the width defaulting to 128, matching the short
        // form that format_of writes.
        return DataType::decimal((*n)[0], (*n)[1], n->size() == 3 ? (*n)[2] : 128);
      }
    }
    if (f.starts_with("w:")) {
      auto n = numbers(f.substr(2));
      if (n && n->size() == 1 && (*n)[0] >= 0) return DataType::fixed_size_binary((*n)[0]);
    }
    if (f.starts_with("+w:")) {
      auto n = numbers(f.substr(3));
      if (n && n->size() == 1 && (*n)[0] >= 0) return DataType::fixed_size_list((*n)[0]);
    }
    if (f.starts_with("+ud:") || f.starts_with("+us:")) {
      DataType t = DataType::of(TypeId::Union);
      // Index 2 is the letter after "+u": d for dense, s for sparse.
      t.union_mode = f[2] == 'd' ? UnionMode::Dense : UnionMode::Sparse;
      if (f.size() > 4) {
        auto n = numbers(f.substr(4));
        if (!n) return arrow_fail(fmt::format("imported format \"{}\"", f));
        for (int v : *n) {
          // Union type ids are stored as signed bytes in the array, so only 0 to 127 can occur.
          if (v < 0 || v > 127) return arrow_fail(fmt::format("imported format \"{}\"", f));
          t.union_type_ids.push_back(v);
        }
      }
      return t;
    }
    return arrow_fail(fmt::format("imported format \"{}\" is not supported", f));
  }

  // Counts per thread and is not reset between schemas, so its values are unique within a thread
  // but are not meant to be kept.
  inline static thread_local std::int64_t next_id_ = 0;
};

// Owns a producer's array and runs its release on destruction. It must be shared by pointer and
// not copied, because a copy would run the same release again.
struct ImportedArray {
  ArrowArray array{};
  ~ImportedArray() {
    if (array.release) array.release(&array);
  }
};

// Reads entry i of an offsets buffer, 32-bit for width 4 and otherwise 64-bit. Using memcpy avoids
// relying on the producer's alignment.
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

// Wraps one C array and its descendants as ArrayData without copying. Each buffer present shares
// owner, so the producer's memory outlives the last user of a single column, even after the batch
// is gone.
ArrowResult<std::shared_ptr<const ArrayData>> import_array(const Field& field, const ArrowArray& a,
                                                           const std::shared_ptr<const void>& owner,
                                                           std::uint32_t depth) {
  if (depth > 64) return arrow_fail("imported array nests too deep");
  // Sizes below are worked out from the length, counting from element 0, so a shifted array is
  // refused.
  if (a.offset != 0)
    return arrow_fail(fmt::format("imported field \"{}\" has an offset", field.name));
  if (a.length < 0 || a.n_buffers < 0 || a.n_children < 0)
    return arrow_fail("imported array with negative counts");
  auto out = std::make_shared<ArrayData>();
  out->length = a.length;
  out->null_count = a.null_count;
  const std::int64_t n = a.length;
  const bool view = !field.dictionary &&
                    (field.type.id == TypeId::BinaryView || field.type.id == TypeId::Utf8View);
  const std::int64_t expected = layout_buffer_count(field);
  // A view array needs at least validity, views and the list of sizes; the number of data buffers
  // between them is free. Other layouts must have exactly the expected count, which also bounds
  // the indices used below.
  if (view ? a.n_buffers < 3 : a.n_buffers != expected) {
    return arrow_fail(fmt::format("imported field \"{}\" has {} buffers", field.name, a.n_buffers));
  }
  // A null pointer becomes an absent buffer with no owner. Otherwise the size is the caller's
  // calculation, not something the producer stated.
  auto buffer = [&](std::int64_t i, std::size_t size) {
    Buffer b;
    const void* p = a.buffers ? a.buffers[i] : nullptr;
    if (p == nullptr) return b;
    b.owner = owner;
    b.data = static_cast<const std::byte*>(p);
    b.size = size;
    return b;
  };
  // Null, union and run-end encoded arrays have no validity buffer of their own. Dictionary
  // indices always do, whatever the value type is.
  const bool validity =
      field.dictionary || (field.type.id != TypeId::Null && field.type.id != TypeId::Union &&
                           field.type.id != TypeId::RunEndEncoded);
  if (validity) {
    if (a.null_count != 0 && a.buffers && a.buffers[0]) {
      out->buffers.push_back(buffer(0, static_cast<std::size_t>((n + 7) / 8)));
      // A negative count means the producer did not compute it, so the cleared bits are counted
      // here. Bits are numbered from the lowest in each byte: element 10 is bit 2 of byte 1.
      // Stopping at n keeps padding bits out of the count.
      if (a.null_count < 0) {
        std::int64_t nulls = 0;
        for (std::int64_t i = 0; i < n; ++i)
          nulls += !((std::to_integer<unsigned>(out->buffers[0].data[i >> 3]) >> (i & 7)) & 1u);
        out->null_count = nulls;
      }
    } else {
      // The empty entry keeps the later buffers at their usual positions.
      out->buffers.emplace_back();
      out->null_count = 0;
    }
  }
  // Dictionary-encoded arrays are stored as plain integers, so both the case and the width come
  // from the index type: 10 values with 32-bit indices need 40 bytes.
  const TypeId id = field.dictionary ? TypeId::Int : field.type.id;
  const int width =
      field.dictionary ? field.dictionary->index_type.bit_width / 8 : fixed_byte_width(field.type);
  switch (id) {
    case TypeId::Boolean:
      out->buffers.push_back(buffer(1, static_cast<std::size_t>((n + 7) / 8)));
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
      out->buffers.push_back(buffer(1, static_cast<std::size_t>(n * width)));
      break;
    case TypeId::Binary:
    case TypeId::Utf8:
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: {
      const int w = (id == TypeId::Binary || id == TypeId::Utf8) ? 4 : 8;
      Buffer offs = buffer(1, static_cast<std::size_t>((n + 1) * w));
      // The last of the n + 1 offsets gives the size of the character data. Strings of 1, 2 and 0
      // bytes have offsets 0, 1, 3, 3, so three 32-bit entries plus one take 16 bytes and the data
      // takes 3. Without an offsets buffer the data size is 0.
      const std::int64_t last = offs.present() ? load_offset(offs.data, w, n) : 0;
      if (last < 0) return arrow_fail("imported offsets are negative");
      out->buffers.push_back(offs);
      out->buffers.push_back(buffer(2, static_cast<std::size_t>(last)));
      break;
    }
    case TypeId::BinaryView:
    case TypeId::Utf8View: {
      out->buffers.push_back(buffer(1, static_cast<std::size_t>(n * 16)));
      // Three buffers are not data: validity, views and the sizes at the end. With five buffers, k
      // is 2 and the data sits at indices 2 and 3. The sizes are read here but not stored, since
      // each Buffer carries its own.
      const std::int64_t k = a.n_buffers - 3;
      const auto* sizes = static_cast<const std::int64_t*>(a.buffers[a.n_buffers - 1]);
      for (std::int64_t i = 0; i < k; ++i) {
        if (sizes == nullptr || sizes[i] < 0) return arrow_fail("imported view buffer sizes");
        out->buffers.push_back(buffer(2 + i, static_cast<std::size_t>(sizes[i])));
      }
      break;
    }
    case TypeId::List:
    case TypeId::Map:
      out->buffers.push_back(buffer(1, static_cast<std::size_t>((n + 1) * 4)));
      break;
    case TypeId::LargeList:
      out->buffers.push_back(buffer(1, static_cast<std::size_t>((n + 1) * 8)));
      break;
    case TypeId::ListView:
      // List views store a separate start and size for each element, so there is no extra closing
      // entry as there is for lists.
      out->buffers.push_back(buffer(1, static_cast<std::size_t>(n * 4)));
      out->buffers.push_back(buffer(2, static_cast<std::size_t>(n * 4)));
      break;
    case TypeId::LargeListView:
      out->buffers.push_back(buffer(1, static_cast<std::size_t>(n * 8)));
      out->buffers.push_back(buffer(2, static_cast<std::size_t>(n * 8)));
      break;
    case TypeId::Union:
      // Without validity the type ids come first, one byte per element; dense unions add a 32-bit
      // offset into the chosen child.
      out->buffers.push_back(buffer(0, static_cast<std::size_t>(n)));
      if (field.type.union_mode == UnionMode::Dense)
        out->buffers.push_back(buffer(1, static_cast<std::size_t>(n * 4)));
      break;
    // Null, struct, fixed-size list and run-end encoded arrays have no further buffers; their
    // content, if present, is in the children.
    default:
      break;
  }
  if (field.dictionary) {
    if (a.dictionary == nullptr)
      return arrow_fail(fmt::format("imported field \"{}\" has no dictionary", field.name));
    Field values = field;
    values.dictionary.reset();
    auto d = import_array(values, *a.dictionary, owner, depth + 1);
    if (!d) return d;
    out->dictionary = std::move(*d);
  } else {
    if (static_cast<std::size_t>(a.n_children) != field.children.size() ||
        (a.n_children > 0 && !a.children)) {
      return arrow_fail(
          fmt::format("imported field \"{}\" has {} children", field.name, a.n_children));
    }
    for (std::size_t i = 0; i < field.children.size(); ++i) {
      if (a.children[i] == nullptr) return arrow_fail("imported child array is missing");
      auto c = import_array(field.children[i], *a.children[i], owner, depth + 1);
      if (!c) return c;
      out->children.push_back(std::move(*c));
    }
  }
  // Runs last because it needs the finished buffers, children and dictionary.
  if (auto ok = check_layout(field, *out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace

// Presents the schema as one non-nullable struct whose children are the fields, the form
// import_schema expects. The caller must run release on out when done.
ArrowResult<void> export_schema(const Schema& schema, ArrowSchema* out) {
  fill_schema(out, "+s", "", 0, schema.fields, nullptr);
  return {};
}

// Lends count rows from start to the consumer without copying. The batch becomes a struct array
// with no nulls, and the slice is expressed through the column offsets, so out itself keeps offset
// 0.
ArrowResult<void> export_batch_slice(const RecordBatch& batch, std::int64_t start,
                                     std::int64_t count, ArrowArray* out) {
  if (!batch.schema || start < 0 || count < 0 || start + count > batch.length) {
    return arrow_fail("slice outside the batch");
  }
  auto* p = new ArrayPrivate;
  p->buffers.push_back(nullptr);
  p->child_structs.resize(batch.columns.size());
  for (std::size_t i = 0; i < batch.columns.size(); ++i) {
    const auto& c = batch.columns[i];
    const bool whole = start == 0 && count == c->length;
    // A column at offset 5 sliced from row 10 for 20 rows gets offset 15 and length 20. Its stored
    // null count holds only for the entire column; otherwise -1 tells the consumer to count.
    fill_array(&p->child_structs[i], batch.schema->fields[i], c, c->offset + start, count,
               whole ? c->null_count : -1);
    p->child_pointers.push_back(&p->child_structs[i]);
  }
  out->length = count;
  out->null_count = 0;
  out->offset = 0;
  out->n_buffers = 1;
  out->n_children = static_cast<std::int64_t>(p->child_pointers.size());
  out->buffers = p->buffers.data();
  out->children = p->child_pointers.empty() ? nullptr : p->child_pointers.data();
  out->dictionary = nullptr;
  out->release = release_array;
  out->private_data = p;
  return {};
}

// Reads the top-level struct into a Schema. The producer's struct is only read, so releasing it
// remains the caller's task.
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
    if (f.dictionary) f.dictionary->id = next_id++;
    for (Field& c : f.children) number(c);
  };
  for (Field& f : out.fields) number(f);
  return out;
}

// Takes ownership of array, also when the import then fails, so the caller must not release it
// afterwards. An error return drops holder, which runs the producer's release.
ArrowResult<RecordBatch> import_batch(std::shared_ptr<const Schema> schema, ArrowArray* array) {
  auto holder = std::make_shared<ImportedArray>();
  holder->array = *array;
  // Copying the struct and clearing the source's release is how the interface moves an array. It
  // is done before the checks so that each exit path releases exactly once.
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
  // Columns share the root's holder because releasing the root also releases its children; they
  // are not released one by one.
  std::shared_ptr<const void> owner = holder;
  for (std::size_t i = 0; i < schema->fields.size(); ++i) {
    if (a.children[i] == nullptr) return arrow_fail("imported column is missing");
    auto column = import_array(schema->fields[i], *a.children[i], owner, 1);
    if (!column) return std::unexpected(column.error());
    // Longer columns are accepted, since the batch length decides how many rows count.
    if ((*column)->length < batch.length)
      return arrow_fail("imported column is shorter than its batch");
    batch.columns.push_back(std::move(*column));
  }
  return batch;
}

}  // namespace platform::arrow
