/*
 * Rebuilds an Arrow schema from its flatbuffer tables as plain Schema and Field values, refusing
 * types, units, widths and child layouts that it does not accept. schema_from_flatbuffer makes one
 * SchemaDecoder per schema and feeds it the top-level fields in order; the decoder then descends
 * into their children. For each field the type comes first, then the children, then the rules that
 * tie the two together, and last the dictionary encoding. The running field count and the
 * dictionary ids seen are shared by the whole tree. The first fault ends the decoding and travels
 * up as an ArrowError, so no partial schema is returned.
 */
#include "schema_decode.hpp"

#include <fmt/format.h>

#include <set>
#include <string>

#include "platform/arrow/fb/Schema_generated.h"

namespace platform::arrow {
namespace {

namespace f = platform::arrow::fb;

// The default branch takes nanoseconds and also any value outside the enum, so callers must test
// known_time_unit first or a bad unit would pass as Nano.
TimeUnit time_unit_of(f::TimeUnit u) {
  switch (u) {
    case f::TimeUnit::SECOND:
      return TimeUnit::Second;
    case f::TimeUnit::MILLISECOND:
      return TimeUnit::Milli;
    case f::TimeUnit::MICROSECOND:
      return TimeUnit::Micro;
    default:
      return TimeUnit::Nano;
  }
}

// A flatbuffer enum holds whatever number was stored, so the value is tested against the enum's
// bounds before it is converted.
bool known_time_unit(f::TimeUnit u) {
  return u >= f::TimeUnit::MIN && u <= f::TimeUnit::MAX;
}

// Keeps the entries in stored order, duplicates included. An absent vector gives an empty result,
// and an absent key or value becomes an empty string instead of dropping the pair.
KeyValueMetadata metadata_of(const flatbuffers::Vector<flatbuffers::Offset<f::KeyValue>>* kvs) {
  KeyValueMetadata out;
  if (kvs == nullptr) return out;
  for (const auto* kv : *kvs) {
    if (kv == nullptr) continue;
    out.emplace_back(kv->key() ? kv->key()->str() : std::string{},
                     kv->value() ? kv->value()->str() : std::string{});
  }
  return out;
}

// A fault of the field `name`'s type.
std::unexpected<ArrowError> field_fault(const std::string& name, std::string what) {
  return arrow_fail(fmt::format("field \"{}\": {}", name, what));
}

// A date, time, timestamp, duration or interval type: each names its unit.
ArrowResult<DataType> temporal_type(const f::Field* in, const std::string& name) {
  auto bad = [&](std::string what) { return field_fault(name, std::move(what)); };
  switch (in->type_type()) {
    case f::Type::Date: {
      // The enum value comes straight from the buffer, so both known units are matched by name and
      // anything else is an error, not a default.
      const auto u = in->type_as_Date()->unit();
      if (u == f::DateUnit::DAY) return DataType::date(DateUnit::Day);
      if (u == f::DateUnit::MILLISECOND) return DataType::date(DateUnit::Milli);
      return bad("unknown date unit");
    }
    case f::Type::Time: {
      const auto* t = in->type_as_Time();
      if (!known_time_unit(t->unit())) return bad("unknown time unit");
      // The unit alone fixes the width of a time value, so the type is built from the unit first
      // and the stored width must then agree with it. A mismatch is refused because readers of the
      // column would step through its values with the wrong size.
      DataType d = DataType::time(time_unit_of(t->unit()));
      if (t->bit_width() != d.bit_width) {
        return bad(fmt::format("time of {} bits in this unit", t->bit_width()));
      }
      return d;
    }
    case f::Type::Timestamp: {
      const auto* t = in->type_as_Timestamp();
      if (!known_time_unit(t->unit())) return bad("unknown time unit");
      // An absent timezone stays nullopt, which keeps it distinct from a timezone that is present
      // but empty.
      std::optional<std::string> tz;
      if (t->timezone() != nullptr) tz = t->timezone()->str();
      return DataType::timestamp(time_unit_of(t->unit()), std::move(tz));
    }
    case f::Type::Duration: {
      const auto u = in->type_as_Duration()->unit();
      if (!known_time_unit(u)) return bad("unknown time unit");
      return DataType::duration(time_unit_of(u));
    }
    case f::Type::Interval: {
      switch (in->type_as_Interval()->unit()) {
        case f::IntervalUnit::YEAR_MONTH:
          return DataType::interval(IntervalUnit::YearMonth);
        case f::IntervalUnit::DAY_TIME:
          return DataType::interval(IntervalUnit::DayTime);
        case f::IntervalUnit::MONTH_DAY_NANO:
          return DataType::interval(IntervalUnit::MonthDayNano);
        default:
          return bad("unknown interval unit");
      }
    }
    // type_of passes in just the five tags handled above, so this branch matters only if a new
    // caller or a new tag is added there without a case here.
    default:
      break;
  }
  return bad(fmt::format("unknown type tag {}", static_cast<int>(in->type_type())));
}

// A union type: its mode and its type ids, each from 0 to 127 and given once.
ArrowResult<DataType> union_type(const f::Field* in, const std::string& name) {
  auto bad = [&](std::string what) { return field_fault(name, std::move(what)); };
  const auto* t = in->type_as_Union();
  DataType d = DataType::of(TypeId::Union);
  if (t->mode() == f::UnionMode::Sparse) {
    d.union_mode = UnionMode::Sparse;
  } else if (t->mode() == f::UnionMode::Dense) {
    d.union_mode = UnionMode::Dense;
  } else {
    return bad("unknown union mode");
  }
  // Ids are optional. When they are absent the list stays empty, and check_children then skips its
  // comparison of ids with children.
  if (const auto* ids = t->type_ids()) {
    std::set<std::int32_t> seen;
    for (auto id : *ids) {
      // The range is tested before the insert, so the set only ever holds valid ids. For ids 0, 5,
      // 5 the third insert reports that 5 is already there and the union is refused.
      if (id < 0 || id > 127 || !seen.insert(id).second) {
        return bad(fmt::format("union type id {}", id));
      }
      d.union_type_ids.push_back(id);
    }
  }
  return d;
}

// Carries the state that spans one schema: the number of fields met and the dictionary ids taken.
// Use a fresh decoder for each schema, since neither is ever reset, and keep the limits alive as
// long as the decoder, which holds them by reference.
class SchemaDecoder {
 public:
  explicit SchemaDecoder(const ReadLimits& limits) : limits_(limits) {}

  // Decodes one field and, by recursion, its whole subtree. Top-level fields have depth 1 and each
  // level of children adds 1, so with max_nesting 2 a list of lists of integers fails at the
  // integer, which has depth 3.
  ArrowResult<Field> field(const f::Field* in, std::uint32_t depth) {
    if (in == nullptr) return arrow_fail("schema has an empty field entry");
    // Tested before any recursion, so the limit also bounds the use of the call stack.
    if (depth > limits_.max_nesting) {
      return arrow_fail(fmt::format("fields nest deeper than {} levels", limits_.max_nesting));
    }
    // Counts nested fields as well as top-level ones. With max_fields 3, a struct with three
    // children fails on the last child, which is the fourth field.
    if (++field_count_ > limits_.max_fields) {
      return arrow_fail(fmt::format("schema has more than {} fields", limits_.max_fields));
    }
    Field out;
    out.name = in->name() ? in->name()->str() : std::string{};
    out.nullable = in->nullable();
    out.metadata = metadata_of(in->custom_metadata());
    auto type = type_of(in);
    if (!type) return std::unexpected(type.error());
    out.type = std::move(*type);
    if (const auto* children = in->children()) {
      for (const auto* child : *children) {
        auto c = field(child, depth + 1);
        if (!c) return c;
        out.children.push_back(std::move(*c));
      }
    }
    // Must follow the loop above, because the map and run-end rules look at the types of the
    // decoded children and not just at their number.
    if (auto ok = check_children(out); !ok) return std::unexpected(ok.error());
    // For a dictionary-encoded field, out.type describes the dictionary's values, while the
    // encoding holds the type of the indices stored in the column.
    if (const auto* dict = in->dictionary()) {
      DictionaryEncoding enc;
      enc.id = dict->id();
      enc.ordered = dict->is_ordered();
      // With no index type stored, the default of DictionaryEncoding stays in place and goes
      // through the same width test below.
      if (const auto* index = dict->index_type()) {
        enc.index_type = DataType::integer(index->bit_width(), index->is_signed());
      }
      const int w = enc.index_type.bit_width;
      if (w != 8 && w != 16 && w != 32 && w != 64) {
        return arrow_fail(
            fmt::format("field \"{}\" has dictionary indices of {} bits", out.name, w));
      }
      // The set belongs to the decoder, so an id must be unique over the whole schema, at any
      // depth, and not just among siblings.
      if (!dictionary_ids_.insert(enc.id).second) {
        return arrow_fail(fmt::format("dictionary id {} is used by two fields", enc.id));
      }
      out.dictionary = enc;
    }
    return out;
  }

 private:
  // Maps the type tag to a DataType and checks the parameters held in the type's own table. It
  // does not look at the children; field() does that through check_children once they are decoded.
  ArrowResult<DataType> type_of(const f::Field* in) {
    const std::string name = in->name() ? in->name()->str() : std::string{};
    auto bad = [&](std::string what) { return field_fault(name, std::move(what)); };
    // The type union's table may be absent whatever its tag says.
    if (in->type_type() != f::Type::NONE && in->type() == nullptr) return bad("type table missing");
    switch (in->type_type()) {
      case f::Type::Null:
        return DataType::of(TypeId::Null);
      case f::Type::Bool:
        return DataType::of(TypeId::Boolean);
      case f::Type::Int: {
        const auto* t = in->type_as_Int();
        const int w = t->bit_width();
        // Later checks build on this one: the run-end rule excludes width 8 alone and relies on
        // 16, 32 and 64 being all that is left.
        if (w != 8 && w != 16 && w != 32 && w != 64)
          return bad(fmt::format("integer of {} bits", w));
        return DataType::integer(w, t->is_signed());
      }
      case f::Type::FloatingPoint: {
        switch (in->type_as_FloatingPoint()->precision()) {
          case f::Precision::HALF:
            return DataType::floating(FloatPrecision::Half);
          case f::Precision::SINGLE:
            return DataType::floating(FloatPrecision::Single);
          case f::Precision::DOUBLE:
            return DataType::floating(FloatPrecision::Double);
          default:
            return bad("unknown floating-point precision");
        }
      }
      case f::Type::Decimal: {
        const auto* t = in->type_as_Decimal();
        const int w = t->bit_width();
        if (w != 32 && w != 64 && w != 128 && w != 256)
          return bad(fmt::format("decimal of {} bits", w));
        // 76 is the largest number of decimal digits for which every value fits in a signed
        // 256-bit integer, the widest one accepted above.
        if (t->precision() < 1 || t->precision() > 76) {
          return bad(fmt::format("decimal precision {}", t->precision()));
        }
        return DataType::decimal(t->precision(), t->scale(), w);
      }
      case f::Type::Date:
      case f::Type::Time:
      case f::Type::Timestamp:
      case f::Type::Duration:
      case f::Type::Interval:
        return temporal_type(in, name);
      case f::Type::Binary:
        return DataType::of(TypeId::Binary);
      case f::Type::LargeBinary:
        return DataType::of(TypeId::LargeBinary);
      case f::Type::Utf8:
        return DataType::of(TypeId::Utf8);
      case f::Type::LargeUtf8:
        return DataType::of(TypeId::LargeUtf8);
      case f::Type::BinaryView:
        return DataType::of(TypeId::BinaryView);
      case f::Type::Utf8View:
        return DataType::of(TypeId::Utf8View);
      case f::Type::FixedSizeBinary: {
        const int w = in->type_as_FixedSizeBinary()->byte_width();
        // The stored width is signed, so a negative one has to be refused before it is used as a
        // size. Zero is accepted.
        if (w < 0) return bad("negative byte width");
        return DataType::fixed_size_binary(w);
      }
      case f::Type::List:
        return DataType::of(TypeId::List);
      case f::Type::LargeList:
        return DataType::of(TypeId::LargeList);
      case f::Type::ListView:
        return DataType::of(TypeId::ListView);
      case f::Type::LargeListView:
        return DataType::of(TypeId::LargeListView);
      case f::Type::FixedSizeList: {
        const int n = in->type_as_FixedSizeList()->list_size();
        // Zero is accepted here too: such a list column has rows but no child values.
        if (n < 0) return bad("negative list size");
        return DataType::fixed_size_list(n);
      }
      case f::Type::Struct_:
        return DataType::of(TypeId::Struct);
      case f::Type::Map: {
        DataType d = DataType::of(TypeId::Map);
        // Only the sorted flag comes from the map's table; the key and value types are in the
        // children and are checked later.
        d.keys_sorted = in->type_as_Map()->keys_sorted();
        return d;
      }
      case f::Type::Union:
        return union_type(in, name);
      case f::Type::RunEndEncoded:
        return DataType::of(TypeId::RunEndEncoded);
      // NONE is exempt from the missing-table test at the top, so that a field without a type gets
      // this message instead.
      case f::Type::NONE:
        return bad("no type");
    }
    // Reached by a stored tag that matches no enumerator, since the switch has no default.
    return bad(fmt::format("unknown type tag {}", static_cast<int>(in->type_type())));
  }

  // Checks that a field has the children its type calls for. Types not named in the switch are
  // leaves and must have none.
  static ArrowResult<void> check_children(const Field& field) {
    const auto n = field.children.size();
    auto expect = [&](std::size_t want) -> ArrowResult<void> {
      if (n == want) return {};
      return arrow_fail(fmt::format("field \"{}\" of type {} has {} children, not {}", field.name,
                                    type_display(field.type), n, want));
    };
    switch (field.type.id) {
      case TypeId::List:
      case TypeId::LargeList:
      case TypeId::ListView:
      case TypeId::LargeListView:
      case TypeId::FixedSizeList:
        return expect(1);
      case TypeId::Map: {
        // The count has to be checked first, because children[0] is read right after.
        if (auto ok = expect(1); !ok) return ok;
        const Field& entries = field.children[0];
        // The single child must be a plain struct of exactly two fields, the key and the value. A
        // dictionary-encoded struct is refused, since its column would hold indices in place of
        // the two child arrays.
        if (entries.type.id != TypeId::Struct || entries.children.size() != 2 ||
            entries.dictionary) {
          return arrow_fail(
              fmt::format("map field \"{}\" does not hold key-value structs", field.name));
        }
        return {};
      }
      case TypeId::RunEndEncoded: {
        if (auto ok = expect(2); !ok) return ok;
        const Field& ends = field.children[0];
        // Run ends must be plain signed integers. Given the widths type_of lets through, excluding
        // 8 leaves 16, 32 and 64 bits. The second child holds the values and may be of any type.
        if (ends.type.id != TypeId::Int || !ends.type.is_signed || ends.type.bit_width == 8 ||
            ends.dictionary) {
          return arrow_fail(fmt::format("run-end field \"{}\" has run ends of type {}", field.name,
                                        type_display(ends.type)));
        }
        return {};
      }
      // A struct may have any number of children, even none.
      case TypeId::Struct:
        return {};
      case TypeId::Union:
        // Type ids run from 0 to 127, so at most 128 members can be told apart. When ids are
        // listed there must be one for each child: ids 0 and 5 need exactly two children.
        if (n > 128) return arrow_fail(fmt::format("union \"{}\" has {} members", field.name, n));
        if (!field.type.union_type_ids.empty()) return expect(field.type.union_type_ids.size());
        return {};
      default:
        return expect(0);
    }
  }

  const ReadLimits& limits_;
  std::uint32_t field_count_ = 0;
  std::set<std::int64_t> dictionary_ids_;
};

}  // namespace

// Tests the byte order before anything else is decoded, and any value other than Little is
// refused. An absent field list gives a schema with no columns.
ArrowResult<Schema> schema_from_flatbuffer(const fb::Schema* schema, const ReadLimits& limits) {
  if (schema == nullptr) return arrow_fail("message has no schema");
  if (schema->endianness() != f::Endianness::Little) {
    return arrow_fail("big-endian data is not supported");
  }
  Schema out;
  out.metadata = metadata_of(schema->custom_metadata());
  // One decoder serves all the top-level fields; one for each field would restart the field cap
  // and miss a dictionary id used in two columns.
  SchemaDecoder decoder{limits};
  if (const auto* fields = schema->fields()) {
    for (const auto* in : *fields) {
      auto field = decoder.field(in, 1);
      if (!field) return std::unexpected(field.error());
      out.fields.push_back(std::move(*field));
    }
  }
  return out;
}

}  // namespace platform::arrow
