/*
 * Writes record batches to an OutputSink as an Arrow IPC stream: one schema message, then
 * dictionary and record batch messages, then an end marker. StreamWriter::open checks the options
 * and sends the schema at once; write_batch sends any dictionaries that changed before the batch
 * that uses them; finish closes the stream. For each batch a BodyPlan walks the arrays, recording
 * the lengths and buffer positions that go into the flatbuffer metadata, and write_message then
 * emits that metadata and the same buffers. The plan and write_message must pad by the same rule,
 * or the recorded offsets would not match the bytes written.
 */
#include "platform/arrow/stream_writer.hpp"

#include <fmt/format.h>

#include <cstring>

#include "layout_check.hpp"
#include "platform/arrow/fb/Message_generated.h"

namespace platform::arrow {
namespace {

namespace f = platform::arrow::fb;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Covers the four units by name; the last return is for a value outside the enum.
f::TimeUnit fb_unit(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second:
      return f::TimeUnit::SECOND;
    case TimeUnit::Milli:
      return f::TimeUnit::MILLISECOND;
    case TimeUnit::Micro:
      return f::TimeUnit::MICROSECOND;
    case TimeUnit::Nano:
      return f::TimeUnit::NANOSECOND;
  }
  return f::TimeUnit::MILLISECOND;
}

// Returns the tag together with the table's offset, because a flatbuffer union is stored as those
// two separate fields. Even types without parameters get an empty table, since the schema decoder
// refuses a field whose tag has no table.
std::pair<f::Type, Offset<void>> fb_type(FlatBufferBuilder& b, const DataType& t) {
  switch (t.id) {
    case TypeId::Null:
      return {f::Type::Null, f::CreateNull(b).Union()};
    case TypeId::Boolean:
      return {f::Type::Bool, f::CreateBool(b).Union()};
    case TypeId::Int:
      return {f::Type::Int, f::CreateInt(b, t.bit_width, t.is_signed).Union()};
    case TypeId::FloatingPoint: {
      const auto p = t.float_precision == FloatPrecision::Half     ? f::Precision::HALF
                     : t.float_precision == FloatPrecision::Single ? f::Precision::SINGLE
                                                                   : f::Precision::DOUBLE;
      return {f::Type::FloatingPoint, f::CreateFloatingPoint(b, p).Union()};
    }
    case TypeId::Decimal:
      return {f::Type::Decimal, f::CreateDecimal(b, t.precision, t.scale, t.bit_width).Union()};
    case TypeId::Date:
      return {f::Type::Date,
              f::CreateDate(
                  b, t.date_unit == DateUnit::Day ? f::DateUnit::DAY : f::DateUnit::MILLISECOND)
                  .Union()};
    case TypeId::Time:
      return {f::Type::Time, f::CreateTime(b, fb_unit(t.time_unit), t.bit_width).Union()};
    case TypeId::Timestamp: {
      Offset<flatbuffers::String> tz;
      // FlatBuffers cannot build a string while a table is open, so the string is finished before
      // CreateTimestamp starts. Without a timezone the offset stays null and the field is left
      // out, which reads back as no timezone.
      if (t.timezone) tz = b.CreateString(*t.timezone);
      return {f::Type::Timestamp, f::CreateTimestamp(b, fb_unit(t.time_unit), tz).Union()};
    }
    case TypeId::Duration:
      return {f::Type::Duration, f::CreateDuration(b, fb_unit(t.time_unit)).Union()};
    case TypeId::Interval: {
      const auto u = t.interval_unit == IntervalUnit::YearMonth ? f::IntervalUnit::YEAR_MONTH
                     : t.interval_unit == IntervalUnit::DayTime ? f::IntervalUnit::DAY_TIME
                                                                : f::IntervalUnit::MONTH_DAY_NANO;
      return {f::Type::Interval, f::CreateInterval(b, u).Union()};
    }
    case TypeId::Binary:
      return {f::Type::Binary, f::CreateBinary(b).Union()};
    case TypeId::LargeBinary:
      return {f::Type::LargeBinary, f::CreateLargeBinary(b).Union()};
    case TypeId::Utf8:
      return {f::Type::Utf8, f::CreateUtf8(b).Union()};
    case TypeId::LargeUtf8:
      return {f::Type::LargeUtf8, f::CreateLargeUtf8(b).Union()};
    case TypeId::BinaryView:
      return {f::Type::BinaryView, f::CreateBinaryView(b).Union()};
    case TypeId::Utf8View:
      return {f::Type::Utf8View, f::CreateUtf8View(b).Union()};
    case TypeId::FixedSizeBinary:
      return {f::Type::FixedSizeBinary, f::CreateFixedSizeBinary(b, t.fixed_width).Union()};
    case TypeId::List:
      return {f::Type::List, f::CreateList(b).Union()};
    case TypeId::LargeList:
      return {f::Type::LargeList, f::CreateLargeList(b).Union()};
    case TypeId::ListView:
      return {f::Type::ListView, f::CreateListView(b).Union()};
    case TypeId::LargeListView:
      return {f::Type::LargeListView, f::CreateLargeListView(b).Union()};
    case TypeId::FixedSizeList:
      // fixed_width has two uses: bytes per value for fixed-size binary, and child elements per
      // list here.
      return {f::Type::FixedSizeList, f::CreateFixedSizeList(b, t.fixed_width).Union()};
    case TypeId::Struct:
      return {f::Type::Struct_, f::CreateStruct_(b).Union()};
    case TypeId::Map:
      return {f::Type::Map, f::CreateMap(b, t.keys_sorted).Union()};
    case TypeId::Union: {
      Offset<flatbuffers::Vector<std::int32_t>> ids;
      // An empty list is left out of the table, and the decoder reads an absent one back as an
      // empty list.
      if (!t.union_type_ids.empty()) ids = b.CreateVector(t.union_type_ids);
      return {f::Type::Union,
              f::CreateUnion(
                  b, t.union_mode == UnionMode::Sparse ? f::UnionMode::Sparse : f::UnionMode::Dense,
                  ids)
                  .Union()};
    }
    case TypeId::RunEndEncoded:
      return {f::Type::RunEndEncoded, f::CreateRunEndEncoded(b).Union()};
  }
  return {f::Type::Null, f::CreateNull(b).Union()};
}

Offset<flatbuffers::Vector<Offset<f::KeyValue>>> fb_metadata(FlatBufferBuilder& b,
                                                             const KeyValueMetadata& kv) {
  // A null offset leaves the metadata field out of the parent table altogether.
  if (kv.empty()) return 0;
  std::vector<Offset<f::KeyValue>> out;
  for (const auto& [k, v] : kv)
    out.push_back(f::CreateKeyValue(b, b.CreateString(k), b.CreateString(v)));
  return b.CreateVector(out);
}

// Builds the field's table from the bottom up. FlatBuffers does not allow one object to be started
// inside another, so the children, strings, type and metadata must all be complete before
// CreateField runs.
Offset<f::Field> fb_field(FlatBufferBuilder& b, const Field& field) {
  std::vector<Offset<f::Field>> children;
  for (const Field& c : field.children) children.push_back(fb_field(b, c));
  const auto name = b.CreateString(field.name);
  const auto [type_tag, type] = fb_type(b, field.type);
  Offset<f::DictionaryEncoding> dict;
  // The type written above is that of the dictionary's values; the width and sign of the stored
  // indices go into the encoding table.
  if (field.dictionary) {
    const auto index = f::CreateInt(b, field.dictionary->index_type.bit_width,
                                    field.dictionary->index_type.is_signed);
    dict = f::CreateDictionaryEncoding(b, field.dictionary->id, index, field.dictionary->ordered);
  }
  const auto kids = b.CreateVector(children);
  const auto md = fb_metadata(b, field.metadata);
  return f::CreateField(b, name, field.nullable, type_tag, type, dict, kids, md);
}

// Tells whether the first buffer of the field's array is a validity bitmap. A dictionary-encoded
// column stores integer indices, which have one whatever the type of the values, so that test has
// to come first. Null, union and run-end encoded arrays have none.
bool has_validity(const Field& field) {
  if (field.dictionary) return true;
  return field.type.id != TypeId::Null && field.type.id != TypeId::Union &&
         field.type.id != TypeId::RunEndEncoded;
}

// Collects the nodes and buffers of arrays in field pre-order.
class BodyPlan {
 public:
  explicit BodyPlan(std::size_t alignment) : alignment_(alignment) {}

  // Records one array: its node, then its buffers, then its children by recursion. Readers match
  // nodes and buffers to fields purely by position, so this order must not change. After an error
  // the plan is half filled and has to be thrown away, as the callers do by returning.
  ArrowResult<void> add(const Field& field, const ArrayData& a) {
    // Buffers are written whole from their start and a node has no place for an offset, so a
    // sliced array would be read back from the wrong row.
    if (a.offset != 0)
      return arrow_fail(
          fmt::format("field \"{}\": arrays with an offset are not written", field.name));
    nodes_.emplace_back(a.length, a.null_count);
    std::size_t count = static_cast<std::size_t>(layout_buffer_count(field));
    // View arrays have no fixed number of buffers: a validity bitmap, the views, then any number
    // of data buffers. The number of data buffers is recorded apart so that a reader knows where
    // the next field starts. With five buffers, 3 is recorded. Dictionary-encoded view columns
    // hold indices, so they do not count as views here.
    const bool view = !field.dictionary &&
                      (field.type.id == TypeId::BinaryView || field.type.id == TypeId::Utf8View);
    if (view) {
      if (a.buffers.size() < 2)
        return arrow_fail(fmt::format("field \"{}\": view array without views", field.name));
      count = a.buffers.size();
      variadic_.push_back(static_cast<std::int64_t>(count - 2));
    }
    if (a.buffers.size() != count) {
      return arrow_fail(fmt::format("field \"{}\": {} buffers, {} expected", field.name,
                                    a.buffers.size(), count));
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Buffer& buf = a.buffers[i];
      // Without nulls the bitmap carries no information, so an empty buffer takes its place. The
      // slot itself must stay, or all later buffers would shift by one position.
      if (i == 0 && has_validity(field) && a.null_count == 0) {
        push(Buffer{});
      } else {
        push(buf);
      }
    }
    // The children of a dictionary-encoded field belong to its values and travel in the dictionary
    // batch, not here.
    if (field.dictionary) return {};
    if (a.children.size() != field.children.size()) {
      return arrow_fail(fmt::format("field \"{}\": {} child arrays, {} expected", field.name,
                                    a.children.size(), field.children.size()));
    }
    for (std::size_t i = 0; i < a.children.size(); ++i) {
      if (auto ok = add(field.children[i], *a.children[i]); !ok) return ok;
    }
    return {};
  }

  // Turns the collected pairs into flatbuffer structs. Both vectors are finished before the
  // RecordBatch table is opened.
  Offset<f::RecordBatch> build(FlatBufferBuilder& b, std::int64_t length) const {
    std::vector<f::FieldNode> nodes;
    for (const auto& [len, nulls] : nodes_) nodes.emplace_back(len, nulls);
    std::vector<f::Buffer> specs;
    for (const auto& [off, len] : specs_) specs.emplace_back(off, len);
    const auto n = b.CreateVectorOfStructs(nodes);
    const auto s = b.CreateVectorOfStructs(specs);
    Offset<flatbuffers::Vector<std::int64_t>> v;
    // The counts are written only when the plan met a view array; otherwise the field is left out.
    if (!variadic_.empty()) v = b.CreateVector(variadic_);
    return f::CreateRecordBatch(b, length, n, s, 0, v);
  }

  // Refers to the plan's own list, so the plan must live until write_message has returned.
  [[nodiscard]] const std::vector<Buffer>& buffers() const noexcept { return buffers_; }
  [[nodiscard]] std::int64_t body_length() const noexcept { return body_length_; }

 private:
  // Records the buffer's true size but moves the running offset on by the padded size. With
  // alignment 64 a buffer of 100 bytes at offset 0 is recorded as (0, 100), and the next one
  // starts at (100 + 63) / 64 * 64 = 128. An empty buffer gets an entry with size 0 and leaves the
  // offset where it is.
  void push(const Buffer& buf) {
    specs_.emplace_back(body_length_, static_cast<std::int64_t>(buf.size));
    buffers_.push_back(buf);
    body_length_ +=
        static_cast<std::int64_t>((buf.size + alignment_ - 1) / alignment_ * alignment_);
  }

  std::size_t alignment_;
  // Pairs of length and null count, one for each array visited.
  std::vector<std::pair<std::int64_t, std::int64_t>> nodes_;
  // Pairs of offset in the body and unpadded size, parallel to buffers_.
  std::vector<std::pair<std::int64_t, std::int64_t>> specs_;
  // The number of data buffers of each view array, in the order the arrays are visited.
  std::vector<std::int64_t> variadic_;
  std::vector<Buffer> buffers_;
  // After the last push this is the padded length of the whole body, which the message header
  // states.
  std::int64_t body_length_ = 0;
};

// Source of padding bytes. A gap is always shorter than the alignment, and open() allows at most
// 64, so a larger alignment would need a larger array.
const std::byte kZeros[64] = {};

// Declared ahead because same_field and same_fields call each other to compare nested children.
bool same_fields(const std::vector<Field>& a, const std::vector<Field>& b);

// Compares what decides the layout and meaning of the columns. Metadata and the dictionary's
// ordered flag are not compared, so a batch may differ from the stream in those.
bool same_field(const Field& a, const Field& b) {
  return a.name == b.name && a.type == b.type && a.nullable == b.nullable &&
         a.dictionary.has_value() == b.dictionary.has_value() &&
         (!a.dictionary || (a.dictionary->id == b.dictionary->id &&
                            a.dictionary->index_type == b.dictionary->index_type)) &&
         same_fields(a.children, b.children);
}

bool same_fields(const std::vector<Field>& a, const std::vector<Field>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_field(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

// Writes the schema message before returning, so a failing sink shows up here already. The writer
// keeps using the sink afterwards, so the sink must outlive it.
ArrowResult<StreamWriter> StreamWriter::open(OutputSink& sink, std::shared_ptr<const Schema> schema,
                                             WriteOptions options) {
  if (!schema) return arrow_fail("no schema");
  if (options.alignment != 8 && options.alignment != 64)
    return arrow_fail("alignment must be 8 or 64");
  StreamWriter writer{sink, std::move(schema), options};
  FlatBufferBuilder b(1024);
  std::vector<Offset<f::Field>> fields;
  // Reads the schema through the writer, because the schema parameter has just been moved from.
  for (const Field& field : writer.schema_->fields) fields.push_back(fb_field(b, field));
  const auto fv = b.CreateVector(fields);
  const auto md = fb_metadata(b, writer.schema_->metadata);
  const auto s = f::CreateSchema(b, f::Endianness::Little, fv, md);
  // A schema message has no body, hence the body length of 0 here and the empty buffer list below.
  b.Finish(f::CreateMessage(b, f::MetadataVersion::V5, f::MessageHeader::Schema, s.Union(), 0));
  if (auto ok = writer.write_message({b.GetBufferPointer(), b.GetSize()}, {}, 0); !ok)
    return std::unexpected(ok.error());
  return writer;
}

// Emits one framed message: a continuation marker, the metadata length, the metadata, padding,
// then each body buffer with its own padding. An error from the sink ends it midway, leaving part
// of a message in the stream.
ArrowResult<void> StreamWriter::write_message(std::span<const std::uint8_t> metadata,
                                              const std::vector<Buffer>& body_buffers,
                                              std::int64_t body_length) {
  const std::size_t align = options_.alignment;
  // Padding is worked out over the 8-byte prefix and the metadata together, so that the body
  // starts on an aligned position; the prefix is then taken off, since the length field does not
  // count it. For 100 bytes of metadata and alignment 8 this gives 115 / 8 * 8 - 8 = 104, so 4
  // zero bytes follow.
  const std::size_t padded = (8 + metadata.size() + align - 1) / align * align - 8;
  std::byte prefix[8];
  const std::uint32_t cont = 0xFFFFFFFFu;
  const auto len = static_cast<std::int32_t>(padded);
  std::memcpy(prefix, &cont, 4);
  std::memcpy(prefix + 4, &len, 4);
  if (auto ok = sink_->write(prefix); !ok) return ok;
  if (auto ok = sink_->write(std::as_bytes(metadata)); !ok) return ok;
  if (padded > metadata.size()) {
    if (auto ok = sink_->write({kZeros, padded - metadata.size()}); !ok) return ok;
  }
  std::int64_t written = 0;
  for (const Buffer& buf : body_buffers) {
    if (buf.size > 0) {
      if (auto ok = sink_->write(buf.bytes()); !ok) return ok;
    }
    // The outer remainder turns a full block of padding into none. With alignment 64, a size of
    // 100 gives 64 - 36 = 28, and a size of 128 gives 64 % 64 = 0.
    const std::size_t pad = (align - buf.size % align) % align;
    if (pad > 0) {
      if (auto ok = sink_->write({kZeros, pad}); !ok) return ok;
    }
    written += static_cast<std::int64_t>(buf.size + pad);
  }
  // Catches a disagreement between the padding here and in BodyPlan::push. By then the bytes have
  // gone to the sink, so the stream cannot be continued after this error.
  if (written != body_length) return arrow_fail("body length mismatch while writing");
  return {};
}

// Walks a field and its array and writes each dictionary that the stream does not hold yet. It
// must run before the batch that refers to them is written.
ArrowResult<void> StreamWriter::write_dictionaries(const Field& field, const ArrayData& array) {
  if (field.dictionary) {
    if (!array.dictionary)
      return arrow_fail(fmt::format("field \"{}\" has no dictionary", field.name));
    // A copy of the field without its encoding describes the dictionary's values as an ordinary
    // column, so the same planning code can be used for them.
    Field values = field;
    values.dictionary.reset();
    // Dictionaries nested inside the values go out first, because the outer dictionary batch may
    // hold indices into them.
    if (auto ok = write_dictionaries(values, *array.dictionary); !ok) return ok;
    const auto id = field.dictionary->id;
    const auto it = written_dictionaries_.find(id);
    // Compares the address of the array, not its contents. Passing the same array again costs
    // nothing, while an equal copy is written once more.
    if (it != written_dictionaries_.end() && it->second == array.dictionary.get()) return {};
    BodyPlan plan{options_.alignment};
    if (auto ok = plan.add(values, *array.dictionary); !ok) return ok;
    FlatBufferBuilder b(1024);
    const auto rb = plan.build(b, array.dictionary->length);
    // The false flag says that this is not a delta: the batch replaces any earlier dictionary with
    // the same id.
    const auto db = f::CreateDictionaryBatch(b, id, rb, false);
    b.Finish(f::CreateMessage(b, f::MetadataVersion::V5, f::MessageHeader::DictionaryBatch,
                              db.Union(), plan.body_length()));
    if (auto ok =
            write_message({b.GetBufferPointer(), b.GetSize()}, plan.buffers(), plan.body_length());
        !ok)
      return ok;
    // Recorded only after the write succeeded, so a failed dictionary is not taken for one already
    // sent.
    written_dictionaries_[id] = array.dictionary.get();
    // Holding the array keeps its address from being reused. Otherwise a new dictionary could land
    // at the address of a freed one and be skipped as already written.
    kept_dictionaries_.push_back(array.dictionary);
    // Pruning waits until the list is well over the number of ids, so its nested loops do not run
    // for every dictionary. With one id the limit is 18, and the 19th entry sets it off.
    if (kept_dictionaries_.size() > written_dictionaries_.size() * 2 + 16) {
      // Keep only what identifies the dictionaries last written.
      std::vector<std::shared_ptr<const ArrayData>> keep;
      for (const auto& d : kept_dictionaries_) {
        for (const auto& [k, p] : written_dictionaries_) {
          if (p == d.get()) {
            keep.push_back(d);
            break;
          }
        }
      }
      kept_dictionaries_ = std::move(keep);
    }
    return {};
  }
  // A mismatch in child counts is passed over here, only to avoid indexing past the end;
  // BodyPlan::add reports it when the array is planned.
  if (array.children.size() != field.children.size()) return {};
  for (std::size_t i = 0; i < field.children.size(); ++i) {
    if (auto ok = write_dictionaries(field.children[i], *array.children[i]); !ok) return ok;
  }
  return {};
}

// Checks the batch against the stream's schema, sends its dictionaries, then plans all columns
// before writing the batch message. No byte of that message goes out unless every column could be
// planned.
ArrowResult<void> StreamWriter::write_batch(const RecordBatch& batch) {
  if (finished_) return arrow_fail("the stream is already finished");
  if (!batch.schema || !same_fields(batch.schema->fields, schema_->fields)) {
    return arrow_fail("the batch's schema differs from the stream's");
  }
  // Checked before the loops, which use one index for both the columns and the schema's fields.
  if (batch.columns.size() != schema_->fields.size())
    return arrow_fail("the batch has the wrong number of columns");
  for (std::size_t i = 0; i < batch.columns.size(); ++i) {
    if (auto ok = write_dictionaries(schema_->fields[i], *batch.columns[i]); !ok) return ok;
  }
  // One plan covers all columns, so the buffer offsets run on from one column to the next within a
  // single body.
  BodyPlan plan{options_.alignment};
  for (std::size_t i = 0; i < batch.columns.size(); ++i) {
    if (batch.columns[i]->length < batch.length) {
      return arrow_fail(
          fmt::format("column \"{}\" is shorter than the batch", schema_->fields[i].name));
    }
    if (auto ok = plan.add(schema_->fields[i], *batch.columns[i]); !ok) return ok;
  }
  FlatBufferBuilder b(1024);
  const auto rb = plan.build(b, batch.length);
  b.Finish(f::CreateMessage(b, f::MetadataVersion::V5, f::MessageHeader::RecordBatch, rb.Union(),
                            plan.body_length()));
  return write_message({b.GetBufferPointer(), b.GetSize()}, plan.buffers(), plan.body_length());
}

ArrowResult<void> StreamWriter::finish() {
  if (finished_) return arrow_fail("the stream is already finished");
  // Set before the write, so after a failed end marker the writer still refuses further batches
  // and a second finish.
  finished_ = true;
  // The end marker is a continuation marker followed by a metadata length of zero.
  const std::byte eos[8] = {
      std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}, {}, {}, {}, {}};
  return sink_->write(eos);
}

// Runs the whole sequence of open, write_batch and finish over a sink in memory. With no batches
// the result is a valid stream of just the schema and the end marker; on any error the bytes
// gathered so far are dropped.
ArrowResult<std::vector<std::byte>> encode_stream(const std::shared_ptr<const Schema>& schema,
                                                  std::span<const RecordBatch> batches,
                                                  WriteOptions options) {
  std::vector<std::byte> out;
  VectorSink sink{out};
  auto writer = StreamWriter::open(sink, schema, options);
  if (!writer) return std::unexpected(writer.error());
  for (const RecordBatch& batch : batches) {
    if (auto ok = writer->write_batch(batch); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = writer->finish(); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace platform::arrow
