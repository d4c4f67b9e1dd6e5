// Handing our arrays and schemas over through the Arrow C data interface:
// each exported struct owns what it points into until its release runs.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/c_data.hpp"

namespace platform::arrow {
namespace {

// Gives consumers a non-null, 64-byte aligned address where a buffer is absent or empty. Read as
// offsets, it supplies the one zero entry that a zero-length variable-size array needs.
alignas(64) const std::int64_t kZeroBuffer[8] = {};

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
      // Picks the same position in both letter tables: 32 bits gives k = 2, hence "i" or "I".
      // Widths not named here count as 64.
      const int k = t.bit_width == 8 ? 0 : t.bit_width == 16 ? 1 : t.bit_width == 32 ? 2 : 3;
      return t.is_signed ? s[k] : u[k];
    }
    case TypeId::FloatingPoint:
      return t.float_precision == FloatPrecision::Half     ? "e"
             : t.float_precision == FloatPrecision::Single ? "f"
                                                           : "g";
    case TypeId::Decimal:
      // Only widths other than 128 are spelled out, because 128 is the default of the format:
      // "d:38,4" against "d:38,4,256".
      if (t.bit_width == 128) return fmt::format("d:{},{}", t.precision, t.scale);
      return fmt::format("d:{},{},{}", t.precision, t.scale, t.bit_width);
    case TypeId::Date:
      return t.date_unit == DateUnit::Day ? "tdD" : "tdm";
    case TypeId::Time:
      return fmt::format("tt{}", unit(t.time_unit));
    case TypeId::Timestamp:
      // The colon belongs to the format even when no timezone follows, as in "tsn:".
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
    case TypeId::Union: {
      std::string s = t.union_mode == UnionMode::Dense ? "+ud:" : "+us:";
      // Ids are joined with commas in child order, so ids 0 and 3 of a dense union give "+ud:0,3".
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

// Backs one ArrowSchema. The exported pointers refer to these members directly, so they stay
// untouched from the end of fill_schema to release.
struct SchemaPrivate {
  std::string format;
  std::string name;
  std::vector<ArrowSchema> child_structs;
  std::vector<ArrowSchema*> child_pointers;
  std::unique_ptr<ArrowSchema> dictionary;
};

// Releases children and dictionary before the storage that contains them. Entries whose release is
// already null were released or moved away by the consumer and are passed over.
void release_schema(ArrowSchema* s) {
  if (s == nullptr || s->release == nullptr) return;
  auto* p = static_cast<SchemaPrivate*>(s->private_data);
  for (auto& c : p->child_structs) {
    if (c.release) c.release(&c);
  }
  if (p->dictionary && p->dictionary->release) p->dictionary->release(p->dictionary.get());
  delete p;
  s->release = nullptr;
}

// Needed before fill_field, since the two recurse into each other.
void fill_schema(ArrowSchema* out, const std::string& format, const std::string& name,
                 std::int64_t flags, const std::vector<Field>& children,
                 const Field* dictionary_values);

// Chooses what the node itself describes. With a dictionary, the node shows the index type and
// keeps the field's name and flags, while the value type moves into the attached dictionary
// schema.
void fill_field(ArrowSchema* out, const Field& field) {
  std::int64_t flags = field.nullable ? ARROW_FLAG_NULLABLE : 0;
  if (field.type.id == TypeId::Map && field.type.keys_sorted) flags |= ARROW_FLAG_MAP_KEYS_SORTED;
  if (field.dictionary) {
    if (field.dictionary->ordered) flags |= ARROW_FLAG_DICTIONARY_ORDERED;
    Field values = field;
    // Without this reset, fill_field would find a dictionary in the copy again and recurse without
    // end.
    values.dictionary.reset();
    values.name.clear();
    fill_schema(out, format_of(field.dictionary->index_type), field.name, flags, {}, &values);
    return;
  }
  fill_schema(out, format_of(field.type), field.name, flags, field.children, nullptr);
}

// Fills the subtree from the inside out: children and dictionary are complete before out receives
// its pointers. A previous content of out is not released.
void fill_schema(ArrowSchema* out, const std::string& format, const std::string& name,
                 std::int64_t flags, const std::vector<Field>& children,
                 const Field* dictionary_values) {
  auto* p = new SchemaPrivate;
  p->format = format;
  p->name = name;
  // The full size is set up front so that the addresses stored in child_pointers do not move.
  p->child_structs.resize(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    fill_field(&p->child_structs[i], children[i]);
    p->child_pointers.push_back(&p->child_structs[i]);
  }
  if (dictionary_values) {
    p->dictionary = std::make_unique<ArrowSchema>();
    fill_field(p->dictionary.get(), *dictionary_values);
  }
  out->format = p->format.c_str();
  out->name = p->name.c_str();
  out->metadata = nullptr;
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(children.size());
  out->children = p->child_pointers.empty() ? nullptr : p->child_pointers.data();
  out->dictionary = p->dictionary.get();
  out->release = release_schema;
  // From here on p belongs to out, and release_schema is what deletes it.
  out->private_data = p;
}

// Backs one ArrowArray. Through keep, each node holds its own reference to the source data, so a
// column that the consumer moves out of a batch stays valid on its own.
struct ArrayPrivate {
  std::shared_ptr<const ArrayData> keep;
  std::vector<const void*> buffers;
  std::vector<std::int64_t> view_sizes;
  std::vector<ArrowArray> child_structs;
  std::vector<ArrowArray*> child_pointers;
  std::unique_ptr<ArrowArray> dictionary;
};

// Deleting p gives up the reference to the source data, whose memory is freed only if nobody else
// holds it.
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

// Publishes one array node over existing memory. The window in offset and length covers this node
// only; nested children go out with their own, and field must have a child for each child of data.
void fill_array(ArrowArray* out, const Field& field, const std::shared_ptr<const ArrayData>& data,
                std::int64_t offset, std::int64_t length, std::int64_t null_count) {
  auto* p = new ArrayPrivate;
  p->keep = data;
  const bool view = !field.dictionary &&
                    (field.type.id == TypeId::BinaryView || field.type.id == TypeId::Utf8View);
  for (std::size_t i = 0; i < data->buffers.size(); ++i) {
    const Buffer& b = data->buffers[i];
    // Only the first slot may stay null; other missing or empty buffers are replaced by the zero
    // block.
    if (i == 0 && !b.present()) {
      p->buffers.push_back(nullptr);  // no validity bitmap: no nulls
    } else {
      p->buffers.push_back(b.present() && b.size > 0 ? b.data
                                                     : reinterpret_cast<const void*>(kZeroBuffer));
    }
  }
  // Data buffers start at index 2, after validity and views, and their sizes go into one more
  // buffer at the end. Two data buffers thus give 2 + 2 + 1 = 5 buffers in all.
  if (view) {
    for (std::size_t i = 2; i < data->buffers.size(); ++i)
      p->view_sizes.push_back(static_cast<std::int64_t>(data->buffers[i].size));
    // Taken after view_sizes is complete, since adding to it could move its storage.
    p->buffers.push_back(p->view_sizes.empty() ? kZeroBuffer : p->view_sizes.data());
  }
  const bool has_children = !field.dictionary;
  if (has_children) {
    p->child_structs.resize(data->children.size());
    for (std::size_t i = 0; i < data->children.size(); ++i) {
      const auto& c = data->children[i];
      fill_array(&p->child_structs[i], field.children[i], c, c->offset, c->length, c->null_count);
      p->child_pointers.push_back(&p->child_structs[i]);
    }
  } else if (data->dictionary) {
    // The values are exported whole under their own type, even for a slice, because the indices
    // may refer to any entry.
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

}  // namespace

// Wraps the fields in an unnamed struct with no flags set. The consumer frees the whole tree
// through the root's release.
ArrowResult<void> export_schema(const Schema& schema, ArrowSchema* out) {
  fill_schema(out, "+s", "", 0, schema.fields, nullptr);
  return {};
}

// Exports a row range as a struct array over the same memory. The range must lie within the batch:
// with 10 rows, start 8 and count 2 pass, count 3 does not. An empty range is allowed.
ArrowResult<void> export_batch_slice(const RecordBatch& batch, std::int64_t start,
                                     std::int64_t count, ArrowArray* out) {
  if (!batch.schema || start < 0 || count < 0 || start + count > batch.length) {
    return arrow_fail("slice outside the batch");
  }
  auto* p = new ArrayPrivate;
  // The struct level has a single buffer, validity, and null there means that no row is null.
  p->buffers.push_back(nullptr);
  p->child_structs.resize(batch.columns.size());
  for (std::size_t i = 0; i < batch.columns.size(); ++i) {
    const auto& c = batch.columns[i];
    // The stored null count describes all of the column's rows. For a part of them -1 is passed,
    // the interface's value for a count not computed, which saves scanning the bitmap here.
    const bool whole = start == 0 && count == c->length;
    // The slice start is added to the column's existing offset: offset 4 and start 6 give 10. The
    // struct's own offset stays 0 so that the shift is not applied twice.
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

}  // namespace platform::arrow
