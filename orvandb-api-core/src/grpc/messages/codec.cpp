/*
 * Encodes the gRPC messages to Protobuf bytes and decodes them back. For encoding, one emit
 * overload per message lists its fields and runs twice: with a Sizer to count the bytes, then with
 * a Writer to fill a string of that size. For decoding, merge_loop reads keys and passes each to
 * the message's merge_field, which reads a known field or skips an unknown one. Errors travel back
 * as values and gain a path on the way. The last part writes and recognises the bytes in front of
 * a binary part's data, so the data can be handled apart from its message.
 */
#include "orvandb/core/grpc/codec.hpp"

#include <bit>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "orvandb/core/types/value.hpp"
#include "platform/text/utf8.hpp"

namespace orvandb::core::grpc {

// Levels are printed in the order they were added, the innermost field first: a bad progress value
// inside a QueryInfo reads "QueryStatus.progress: QueryInfo.content: " and then the description.
std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& level : path) {
    out += level;
    out += ": ";
  }
  out += description;
  return out;
}

namespace {

// The low three bits of a field's key. They tell how long the value is, which is what lets a
// reader skip a field it doesn't know.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

// ---------------------------------------------------------------- encoding

struct Sizer {
  // The counting counterpart of Writer. It has the same put overloads, so one emit body serves
  // both and the counted size matches the bytes written.
  std::size_t n = 0;
  void put(std::uint8_t) { ++n; }
  void put(const void*, std::size_t len) { n += len; }
};

struct Writer {
  // Next byte to write. Nothing checks the end of the buffer: it must have been sized by running a
  // Sizer over the same fields first.
  char* p;
  void put(std::uint8_t b) { *p++ = static_cast<char>(b); }
  void put(const void* data, std::size_t len) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (len != 0) std::memcpy(p, data, len);
    p += len;
  }
};

// Writes seven bits per byte, lowest first, with the high bit set on each byte but the last. 300
// gives 0xAC (its low seven bits, 0x2C, plus 0x80) and then 300 >> 7 = 2. Zero still takes one
// byte.
template <class S>
void put_varint(S& s, std::uint64_t v) {
  while (v >= 0x80) {
    s.put(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  s.put(static_cast<std::uint8_t>(v));
}

// Must agree with put_varint: 1 for values up to 127, 2 for 300, and 10 for the largest 64-bit
// values.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Every message's field writer, declared before `Out` so that nested
// messages find each other.
template <class S>
void emit(S&, const Empty&);
template <class S>
void emit(S&, const Timestamp&);
template <class S>
void emit(S&, const QueryResultPartBinary&);
template <class S>
void emit(S&, const QueryResultPartString&);
template <class S>
void emit(S&, const ResultRange&);
template <class S>
void emit(S&, const AttachedDatabase&);
template <class S>
void emit(S&, const QueryParam&);
template <class S>
void emit(S&, const QueryInfoParam&);
template <class S>
void emit(S&, const QueryResultParam&);
template <class S>
void emit(S&, const NumericModifier&);
template <class S>
void emit(S&, const SqlTypeMessage&);
template <class S>
void emit(S&, const ColumnDescription&);
template <class S>
void emit(S&, const QueryResultSchema&);
template <class S>
void emit(S&, const QueryCommandOk&);
template <class S>
void emit(S&, const QueryResultHeader&);
template <class S>
void emit(S&, const QueryExecutionStatistics&);
template <class S>
void emit(S&, const QueryStatus&);
template <class S>
void emit(S&, const QueryInfo&);
template <class S>
void emit(S&, const QueryResult&);
template <class S>
void emit(S&, const ExecuteQueryResponse&);
template <class S>
void emit(S&, const ErrorInfo&);
template <class S>
void emit(S&, const AnyMessage&);
template <class S>
void emit(S&, const GoogleRpcStatus&);

// One settings pair, encoded as the two-field message that Protobuf uses for a map entry. The
// views borrow from the map, so an entry must not outlive it.
struct MapEntry {
  std::string_view key;
  std::string_view value;
};
template <class S>
void emit(S&, const MapEntry&);

// Writes typed fields to a Sizer or a Writer. It holds a reference only, so emit functions create
// one per message at no cost to the shared position.
template <class S>
struct Out {
  S& s;

  void key(std::uint32_t field, WireType type) {
    // The field number sits above the three type bits: field 1 as LengthDelimited is 8 + 2 = 0x0A,
    // one byte. From field 16 on, the key needs two bytes or more.
    put_varint(s, (std::uint64_t{field} << 3) | static_cast<std::uint8_t>(type));
  }
  // Fields with presence (oneof members, explicit presence) are written even
  // when they hold their default; implicit fields are skipped then.
  void varint_always(std::uint32_t field, std::uint64_t v) {
    key(field, WireType::Varint);
    put_varint(s, v);
  }
  void varint(std::uint32_t field, std::uint64_t v) {
    if (v != 0) varint_always(field, v);
  }
  // int32 and enumeration values are sign-extended to 64 bits.
  void int32(std::uint32_t field, std::int32_t v) {
    // A negative value therefore takes ten bytes: -1 becomes 64 set bits. read_i32 undoes this by
    // keeping the low half.
    varint(field, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  }
  void int32_always(std::uint32_t field, std::int32_t v) {
    varint_always(field, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  }
  void int64(std::uint32_t field, std::int64_t v) { varint(field, static_cast<std::uint64_t>(v)); }
  void boolean(std::uint32_t field, bool v) {
    if (v) varint_always(field, 1);
  }
  void float64(std::uint32_t field, double v) {
    if (v == 0) return;
    key(field, WireType::SixtyFourBit);
    auto bits = std::bit_cast<std::uint64_t>(v);
    // Shifting picks the bytes from the lowest up, so the output is little-endian whatever the
    // host's byte order.
    for (int i = 0; i < 8; ++i) s.put(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  // The length comes before the data, and an empty view still writes the key and a length of 0.
  void bytes_always(std::uint32_t field, std::string_view v) {
    key(field, WireType::LengthDelimited);
    put_varint(s, v.size());
    s.put(v.data(), v.size());
  }
  void bytes(std::uint32_t field, std::string_view v) {
    if (!v.empty()) bytes_always(field, v);
  }
  template <class M>
  void message(std::uint32_t field, const M& m) {
    // The length has to precede the body, so the nested message is measured first. It is written
    // even when empty, as a key and length 0, which keeps its presence visible to the reader.
    Sizer inner;
    emit(inner, m);
    key(field, WireType::LengthDelimited);
    put_varint(s, inner.n);
    // While counting, the size just found is added instead of walking the nested message a second
    // time.
    if constexpr (std::is_same_v<S, Sizer>) {
      s.n += inner.n;
    } else {
      emit(s, m);
    }
  }
  // A packed run of sign-extended varints; nothing for an empty list.
  void packed_int32(std::uint32_t field, const std::vector<std::int32_t>& values) {
    if (values.empty()) return;
    // The run's byte length is needed before its values. {1, -1} takes 1 + 10 = 11 bytes, not 2,
    // because -1 is sign-extended.
    std::size_t len = 0;
    for (auto v : values) len += varint_size(static_cast<std::uint64_t>(std::int64_t{v}));
    key(field, WireType::LengthDelimited);
    put_varint(s, len);
    for (auto v : values) put_varint(s, static_cast<std::uint64_t>(std::int64_t{v}));
  }
};

template <class S>
Out<S> out(S& s) {
  return Out<S>{s};
}

// Has no fields. Its meaning lies in being present, which message() shows by a key with length 0.
template <class S>
void emit(S&, const Empty&) {}

template <class S>
void emit(S& s, const Timestamp& m) {
  auto o = out(s);
  o.int64(1, m.seconds);
  o.int32(2, m.nanos);
}

// An empty part leaves its data field out, so the nested message has length 0. part_prefix has to
// follow the same rule.
template <class S>
void emit(S& s, const QueryResultPartBinary& m) {
  out(s).bytes(127, m.data.view());
}

template <class S>
void emit(S& s, const QueryResultPartString& m) {
  out(s).bytes(127, m.data);
}

template <class S>
void emit(S& s, const ResultRange& m) {
  auto o = out(s);
  o.int64(1, m.offset);
  // limit has presence: a limit of 0 is written and stays different from no limit, while offset
  // and step are left out at 0.
  if (m.limit) o.varint_always(2, static_cast<std::uint64_t>(*m.limit));
  o.int64(3, m.step);
}

template <class S>
void emit(S& s, const AttachedDatabase& m) {
  auto o = out(s);
  o.bytes(1, m.path);
  o.bytes(2, m.alias);
}

template <class S>
void emit(S& s, const MapEntry& m) {
  auto o = out(s);
  o.bytes(1, m.key);
  o.bytes(2, m.value);
}

template <class S>
void emit(S& s, const QueryParam& m) {
  auto o = out(s);
  o.bytes(1, m.query);
  // A repeated message field is written as one key and body per element, in list order.
  for (const auto& db : m.attached_databases) o.message(2, db);
  o.int32(3, m.output_format);
  // Each setting becomes its own entry under field 4, in the map's iteration order.
  for (const auto& [k, v] : m.settings) o.message(4, MapEntry{k, v});
  o.int32(5, m.transfer_mode);
  o.int32(6, m.parameter_style);
  // parameters holds one alternative at a time, so at most one of the fields 7 and 8 is written,
  // and neither when no parameters are set.
  if (const auto* p = std::get_if<QueryResultPartBinary>(&m.parameters)) o.message(7, *p);
  if (const auto* p = std::get_if<QueryResultPartString>(&m.parameters)) o.message(8, *p);
  if (m.result_range) o.message(9, *m.result_range);
  // Written even when 0, so that a row limit of 0 isn't lost.
  if (m.row_limit) o.varint_always(10, static_cast<std::uint64_t>(*m.row_limit));
}

template <class S>
void emit(S& s, const QueryInfoParam& m) {
  auto o = out(s);
  o.bytes(1, m.query_id);
  o.boolean(2, m.streaming);
  o.int32(3, m.detail);
}

template <class S>
void emit(S& s, const QueryResultParam& m) {
  auto o = out(s);
  o.bytes(1, m.query_id);
  o.int32(2, m.output_format);
  // Chunk 0 is a real choice, so it must be written although 0 is the default; otherwise the
  // reader would see no selector.
  if (const auto* c = std::get_if<std::uint64_t>(&m.selector)) o.varint_always(3, *c);
  if (const auto* r = std::get_if<ResultRange>(&m.selector)) o.message(5, *r);
  // Field 4 follows field 5 here. Protobuf readers accept fields in any order, and merge_field
  // dispatches by number.
  o.boolean(4, m.omit_schema);
}

template <class S>
void emit(S& s, const NumericModifier& m) {
  auto o = out(s);
  o.int32(1, m.precision);
  o.int32(2, m.scale);
}

template <class S>
void emit(S& s, const SqlTypeMessage& m) {
  auto o = out(s);
  o.int32(1, m.tag);
  if (const auto* e = std::get_if<Empty>(&m.modifier)) o.message(2, *e);
  // A modifier of 0 is written too, or the reader would find no modifier chosen. The Empty and
  // NumericModifier alternatives keep their presence through message().
  if (const auto* l = std::get_if<std::int32_t>(&m.modifier)) o.int32_always(3, *l);
  if (const auto* n = std::get_if<NumericModifier>(&m.modifier)) o.message(4, *n);
}

template <class S>
void emit(S& s, const ColumnDescription& m) {
  auto o = out(s);
  o.bytes(1, m.name);
  // A column without a type leaves field 2 out, and decoding then leaves type unset.
  if (m.type) o.message(2, *m.type);
}

template <class S>
void emit(S& s, const QueryResultSchema& m) {
  auto o = out(s);
  for (const auto& c : m.columns) o.message(1, c);
}

template <class S>
void emit(S& s, const QueryCommandOk& m) {
  auto o = out(s);
  // A count of 0 affected rows is written explicitly, which keeps it apart from the Empty
  // alternative and from no answer.
  if (const auto* r = std::get_if<std::uint64_t>(&m.command_return)) o.varint_always(1, *r);
  if (const auto* e = std::get_if<Empty>(&m.command_return)) o.message(2, *e);
}

template <class S>
void emit(S& s, const QueryResultHeader& m) {
  auto o = out(s);
  if (const auto* h = std::get_if<QueryResultSchema>(&m.header)) o.message(1, *h);
  if (const auto* h = std::get_if<QueryCommandOk>(&m.header)) o.message(2, *h);
}

template <class S>
void emit(S& s, const QueryExecutionStatistics& m) {
  auto o = out(s);
  o.float64(1, m.wall_clock_time);
  o.int64(2, m.rows_processed);
}

// Plain fields at zero are omitted, while the three optional messages are written whenever they
// are set, even if their own fields are all zero.
template <class S>
void emit(S& s, const QueryStatus& m) {
  auto o = out(s);
  o.bytes(1, m.query_id);
  o.int32(2, m.completion_status);
  o.varint(3, m.chunk_count);
  o.int64(4, m.row_count);
  o.float64(5, m.progress);
  if (m.expiration_time) o.message(6, *m.expiration_time);
  if (m.execution_stats) o.message(7, *m.execution_stats);
  if (m.result_computed_at) o.message(8, *m.result_computed_at);
  // Written as one packed run; read_repeated_i32 also accepts the values one by one.
  o.packed_int32(9, m.staleness_reasons);
}

template <class S>
void emit(S& s, const QueryInfo& m) {
  auto o = out(s);
  // The alternatives of content exclude each other, so no more than one of the fields 1, 3 and 4
  // appears.
  if (const auto* c = std::get_if<QueryStatus>(&m.content)) o.message(1, *c);
  if (const auto* c = std::get_if<QueryResultPartBinary>(&m.content)) o.message(3, *c);
  if (const auto* c = std::get_if<QueryResultPartString>(&m.content)) o.message(4, *c);
  o.boolean(2, m.optional);
}

template <class S>
void emit(S& s, const QueryResult& m) {
  auto o = out(s);
  // The field number 1 for a binary part must equal kPartField<QueryResult> further down.
  if (const auto* r = std::get_if<QueryResultPartBinary>(&m.result)) o.message(1, *r);
  if (const auto* r = std::get_if<QueryResultPartString>(&m.result)) o.message(2, *r);
  o.int64(3, m.result_part_row_count);
}

template <class S>
void emit(S& s, const ExecuteQueryResponse& m) {
  auto o = out(s);
  if (const auto* r = std::get_if<QueryResultHeader>(&m.result)) o.message(1, *r);
  // The field number 4 for a binary part must equal kPartField<ExecuteQueryResponse>, or the
  // prefixes built there would not match this encoding.
  if (const auto* r = std::get_if<QueryResultPartBinary>(&m.result)) o.message(4, *r);
  if (const auto* r = std::get_if<QueryResultPartString>(&m.result)) o.message(5, *r);
  if (const auto* r = std::get_if<QueryInfo>(&m.result)) o.message(6, *r);
  if (const auto* r = std::get_if<QueryResult>(&m.result)) o.message(7, *r);
  o.boolean(9, m.optional);
}

template <class S>
void emit(S& s, const ErrorInfo& m) {
  auto o = out(s);
  o.bytes(1, m.primary_message);
  o.bytes(2, m.sqlstate);
  o.bytes(3, m.customer_hint);
  o.bytes(4, m.customer_detail);
  o.bytes(5, m.system_detail);
  o.bytes(7, m.error_source);
}

// value holds the bytes of another encoded message and is passed through without a look inside;
// type_url says which type to decode it as.
template <class S>
void emit(S& s, const AnyMessage& m) {
  auto o = out(s);
  o.bytes(1, m.type_url);
  o.bytes(2, m.value.view());
}

template <class S>
void emit(S& s, const GoogleRpcStatus& m) {
  auto o = out(s);
  o.int32(1, m.code);
  o.bytes(2, m.message);
  for (const auto& d : m.details) o.message(3, d);
}

// Both passes must see the same fields in the same order. The Writer trusts the counted size, so
// an emit that behaved differently for the two sinks would write past the string or leave zero
// bytes at its end.
template <class T>
std::string encode_message(const T& m) {
  Sizer size;
  emit(size, m);
  std::string bytes(size.n, '\0');
  Writer w{bytes.data()};
  emit(w, m);
  return bytes;
}

// ---------------------------------------------------------------- decoding

using Err = std::optional<DecodeError>;

// Starts with an empty path; the callers on the way out add their levels through at.
DecodeError error(std::string description) {
  return DecodeError{std::move(description), {}};
}

// Adds the level of the failing field to an error on its way out.
Err at(Err e, std::string_view message, std::string_view field) {
  // Success passes through untouched, so at can wrap a read call directly. On failure each nesting
  // level appends its own name after the inner ones.
  if (e) e->path.push_back(fmt::format("{}.{}", message, field));
  return e;
}

// A position in the input, shared by the nested reads, so a read consumes its bytes for the caller
// too. The input is held by reference and must outlive the Reader.
struct Reader {
  const SharedBytes& input;
  std::size_t pos = 0;

  [[nodiscard]] std::size_t end() const { return input.size(); }
  // Relies on pos not exceeding the size, as the unsigned subtraction would wrap otherwise. The
  // read functions check their lengths against this before they move pos.
  [[nodiscard]] std::size_t remaining() const { return input.size() - pos; }
};

// Rebuilds what put_varint wrote: 0xAC 0x02 gives 0x2C + (2 << 7) = 44 + 256 = 300. Input that
// ends before a byte below 0x80 fails with the same error as a value that is too long.
std::expected<std::uint64_t, DecodeError> read_varint(Reader& r) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.pos >= r.end()) break;
    const auto b = static_cast<std::uint8_t>(r.input.data()[r.pos++]);
    // Nine bytes already supply 63 bits, so the tenth may add only one more: 0 or 1.
    if (i == 9 && b > 1) break;  // more than 64 bits
    v |= std::uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) return v;
  }
  return std::unexpected(error("invalid varint"));
}

struct Key {
  std::uint32_t field;
  WireType type;
};

// Splits a key into number and type: 0x0A gives field 1 and type 2, LengthDelimited.
std::expected<Key, DecodeError> read_key(Reader& r) {
  auto v = read_varint(r);
  if (!v) return std::unexpected(std::move(v).error());
  // A key must fit 32 bits, which leaves 29 bits for the number; the narrowing cast below relies
  // on it.
  if (*v > 0xFFFFFFFFu) return std::unexpected(error(fmt::format("invalid key value: {}", *v)));
  const auto type = static_cast<std::uint8_t>(*v & 7);
  if (type > 5) return std::unexpected(error(fmt::format("invalid wire type value: {}", type)));
  const auto field = static_cast<std::uint32_t>(*v >> 3);
  // Protobuf numbers its fields from 1.
  if (field < 1) return std::unexpected(error("invalid tag value: 0"));
  return Key{field, static_cast<WireType>(type)};
}

// The type a known field arrives with must be the one its reader expects, since the wire type
// decides how many bytes are consumed.
Err check_wire_type(WireType expected, WireType actual) {
  if (expected == actual) return std::nullopt;
  return error(
      fmt::format("invalid wire type: {} (expected {})", wire_name(actual), wire_name(expected)));
}

std::expected<std::size_t, DecodeError> read_length(Reader& r) {
  auto len = read_varint(r);
  if (!len) return std::unexpected(std::move(len).error());
  // Compared as 64-bit values before the cast. A caller can therefore add the result to pos
  // without overflow or passing the end of the input.
  if (*len > r.remaining()) return std::unexpected(error("buffer underflow"));
  return static_cast<std::size_t>(*len);
}

// Moves past a field nobody reads. The fixed-size and length-delimited types only set len, and the
// shared check at the end keeps pos inside the input; a varint is consumed by reading it, which
// leaves len at 0.
Err skip_field(Reader& r, WireType type, std::uint32_t field, int budget) {
  if (budget <= 0) return error("recursion limit reached");
  std::uint64_t len = 0;
  switch (type) {
    case WireType::Varint:
      if (auto v = read_varint(r); !v) return std::move(v).error();
      break;
    case WireType::ThirtyTwoBit:
      len = 4;
      break;
    case WireType::SixtyFourBit:
      len = 8;
      break;
    case WireType::LengthDelimited: {
      auto v = read_varint(r);
      if (!v) return std::move(v).error();
      len = *v;
      break;
    }
    case WireType::StartGroup:
      // A group carries no length, so its fields are skipped one by one until an end key with the
      // same field number.
      while (true) {
        auto k = read_key(r);
        if (!k) return std::move(k).error();
        if (k->type == WireType::EndGroup) {
          if (k->field != field) return error("unexpected end group tag");
          break;
        }
        // Groups can nest, and each level costs one unit of the budget, which bounds the recursion
        // for deeply nested input.
        if (auto e = skip_field(r, k->type, k->field, budget - 1)) return e;
      }
      break;
    case WireType::EndGroup:
      // An end key is consumed by the loop above; one that reaches this point has no matching
      // start.
      return error("unexpected end group tag");
  }
  if (len > r.remaining()) return error("buffer underflow");
  r.pos += static_cast<std::size_t>(len);
  return std::nullopt;
}

// The base of the integer and bool readers. value is left unchanged on error.
Err read_u64(Reader& r, WireType type, std::uint64_t& value) {
  if (auto e = check_wire_type(WireType::Varint, type)) return e;
  auto v = read_varint(r);
  if (!v) return std::move(v).error();
  value = *v;
  return std::nullopt;
}

Err read_i64(Reader& r, WireType type, std::int64_t& value) {
  std::uint64_t v = 0;
  if (auto e = read_u64(r, type, v)) return e;
  // Reinterprets the bits as two's complement, so 64 set bits give -1. This is plain int64,
  // without zigzag.
  value = static_cast<std::int64_t>(v);
  return std::nullopt;
}

Err read_i32(Reader& r, WireType type, std::int32_t& value) {
  std::uint64_t v = 0;
  if (auto e = read_u64(r, type, v)) return e;
  // Keeps the low 32 bits, which turns the ten-byte form of -1 back into -1. Higher bits of an
  // oversized value are dropped, not reported.
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return std::nullopt;
}

Err read_bool(Reader& r, WireType type, bool& value) {
  std::uint64_t v = 0;
  if (auto e = read_u64(r, type, v)) return e;
  // A value other than 0 counts as true, not just 1.
  value = v != 0;
  return std::nullopt;
}

Err read_f64(Reader& r, WireType type, double& value) {
  if (auto e = check_wire_type(WireType::SixtyFourBit, type)) return e;
  // Checked before the loop because it indexes eight bytes ahead of pos directly.
  if (r.remaining() < 8) return error("buffer underflow");
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    bits |= std::uint64_t{static_cast<std::uint8_t>(r.input.data()[r.pos + i])} << (8 * i);
  }
  r.pos += 8;
  value = std::bit_cast<double>(bits);
  return std::nullopt;
}

// Accepts arbitrary content, unlike read_string. A later occurrence of the field replaces the
// earlier value.
Err read_bytes(Reader& r, WireType type, SharedBytes& value) {
  if (auto e = check_wire_type(WireType::LengthDelimited, type)) return e;
  auto len = read_length(r);
  if (!len) return std::move(len).error();
  value = r.input.slice(r.pos, *len);
  r.pos += *len;
  return std::nullopt;
}

Err read_string(Reader& r, WireType type, std::string& value) {
  if (auto e = check_wire_type(WireType::LengthDelimited, type)) return e;
  auto len = read_length(r);
  if (!len) return std::move(len).error();
  const auto bytes = r.input.bytes().subspan(r.pos, *len);
  // Moved on before the check, because bytes already holds the range.
  r.pos += *len;
  if (!platform::utf8::is_valid(bytes)) {
    // Protobuf strings must be UTF-8. The target is cleared so that it doesn't keep a value from
    // an earlier occurrence of the field.
    value.clear();
    return error("invalid string value: data is not UTF-8 encoded");
  }
  value.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return std::nullopt;
}

// Packed (one length-delimited run) or one varint per occurrence.
Err read_repeated_i32(Reader& r, WireType type, std::vector<std::int32_t>& values) {
  if (type == WireType::LengthDelimited) {
    auto len = read_length(r);
    if (!len) return std::move(len).error();
    const std::size_t limit = r.pos + *len;
    while (r.pos < limit) {
      auto v = read_varint(r);
      if (!v) return std::move(v).error();
      values.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)));
    }
    // The last varint may run past the declared length. With length 1 and bytes 0xAC 0x02, the
    // loop reads both bytes and ends one past limit, which is an error.
    if (r.pos != limit) return error("delimited length exceeded");
    return std::nullopt;
  }
  // The unpacked form brings one value per key, so repeated calls build up the list.
  std::int32_t v = 0;
  if (auto e = read_i32(r, type, v)) return e;
  values.push_back(v);
  return std::nullopt;
}

// Every message's field dispatch, declared first for nesting.
Err merge_field(Reader&, Empty&, Key, int);
Err merge_field(Reader&, Timestamp&, Key, int);
Err merge_field(Reader&, QueryResultPartBinary&, Key, int);
Err merge_field(Reader&, QueryResultPartString&, Key, int);
Err merge_field(Reader&, ResultRange&, Key, int);
Err merge_field(Reader&, AttachedDatabase&, Key, int);
Err merge_field(Reader&, QueryParam&, Key, int);
Err merge_field(Reader&, QueryInfoParam&, Key, int);
Err merge_field(Reader&, QueryResultParam&, Key, int);
Err merge_field(Reader&, NumericModifier&, Key, int);
Err merge_field(Reader&, SqlTypeMessage&, Key, int);
Err merge_field(Reader&, ColumnDescription&, Key, int);
Err merge_field(Reader&, QueryResultSchema&, Key, int);
Err merge_field(Reader&, QueryCommandOk&, Key, int);
Err merge_field(Reader&, QueryResultHeader&, Key, int);
Err merge_field(Reader&, QueryExecutionStatistics&, Key, int);
Err merge_field(Reader&, QueryStatus&, Key, int);
Err merge_field(Reader&, QueryInfo&, Key, int);
Err merge_field(Reader&, QueryResult&, Key, int);
Err merge_field(Reader&, ExecuteQueryResponse&, Key, int);
Err merge_field(Reader&, ErrorInfo&, Key, int);
Err merge_field(Reader&, AnyMessage&, Key, int);
Err merge_field(Reader&, GoogleRpcStatus&, Key, int);

// The owning counterpart of MapEntry: decoded strings need storage before they move into the
// settings map.
struct MapEntryValue {
  std::string key;
  std::string value;
};
Err merge_field(Reader&, MapEntryValue&, Key, int);

// Reads fields until limit, the end of this message. merge_field has to consume exactly the
// field's value, since the next byte is taken as a new key. Fields that don't occur keep the value
// m already had.
template <class M>
Err merge_loop(Reader& r, M& m, std::size_t limit, int budget) {
  while (r.pos < limit) {
    auto k = read_key(r);
    if (!k) return std::move(k).error();
    if (auto e = merge_field(r, m, *k, budget)) return e;
  }
  // A field's own length is checked against the whole input, not against this message, so one that
  // reaches beyond the message's end is noticed only here.
  if (r.pos != limit) return error("delimited length exceeded");
  return std::nullopt;
}

// An embedded message merged into `m` (a repeated occurrence merges).
template <class M>
Err read_message(Reader& r, WireType type, M& m, int budget) {
  if (auto e = check_wire_type(WireType::LengthDelimited, type)) return e;
  // Each nested message costs one unit, so hostile or broken nesting ends in an error instead of
  // exhausting the stack.
  if (budget <= 0) return error("recursion limit reached");
  auto len = read_length(r);
  if (!len) return std::move(len).error();
  // The sum stays within the input because read_length has compared the length with the bytes
  // remaining.
  return merge_loop(r, m, r.pos + *len, budget - 1);
}

template <class M>
Err read_optional(Reader& r, WireType type, std::optional<M>& m, int budget) {
  // Made present before reading, so a message of length 0 also counts as set. An existing value is
  // kept and merged into.
  if (!m) m.emplace();
  return read_message(r, type, *m, budget);
}

// A oneof member: merged into the same member, replacing any other.
template <class Alt, class V>
Alt& member(V& oneof) {
  // Switching to another alternative discards the old one's content, so the last member on the
  // wire wins. If the member is already active, its earlier fields survive and the new ones merge
  // in.
  if (!std::holds_alternative<Alt>(oneof)) oneof.template emplace<Alt>();
  return std::get<Alt>(oneof);
}

Err skip(Reader& r, Key k, int budget) {
  return skip_field(r, k.type, k.field, budget);
}

// With no fields of its own, it skips whatever it finds, which keeps it readable if a sender adds
// some.
Err merge_field(Reader& r, Empty&, Key k, int budget) {
  return skip(r, k, budget);
}

// The pattern of the overloads that follow: a known number reads into its field and names it for
// the error path, and an unknown number is skipped, so messages with newer fields still decode.
Err merge_field(Reader& r, Timestamp& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_i64(r, k.type, m.seconds), "Timestamp", "seconds");
    case 2:
      return at(read_i32(r, k.type, m.nanos), "Timestamp", "nanos");
    default:
      return skip(r, k, budget);
  }
}

Err merge_field(Reader& r, QueryResultPartBinary& m, Key k, int budget) {
  // 127 is the number emit writes for data; the two must change together.
  if (k.field == 127) return at(read_bytes(r, k.type, m.data), "QueryResultPartBinary", "data");
  return skip(r, k, budget);
}

Err merge_field(Reader& r, QueryResultPartString& m, Key k, int budget) {
  if (k.field == 127) return at(read_string(r, k.type, m.data), "QueryResultPartString", "data");
  return skip(r, k, budget);
}

Err merge_field(Reader& r, ResultRange& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_i64(r, k.type, m.offset), "ResultRange", "offset");
    case 2: {
      // Read into a local first, so limit becomes set only when the value was read. A value of 0
      // still sets it.
      std::int64_t v = 0;
      auto e = read_i64(r, k.type, v);
      if (!e) m.limit = v;
      return at(std::move(e), "ResultRange", "limit");
    }
    case 3:
      return at(read_i64(r, k.type, m.step), "ResultRange", "step");
    default:
      return skip(r, k, budget);
  }
}

Err merge_field(Reader& r, AttachedDatabase& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_string(r, k.type, m.path), "AttachedDatabase", "path");
    case 2:
      return at(read_string(r, k.type, m.alias), "AttachedDatabase", "alias");
    default:
      return skip(r, k, budget);
  }
}

// Errors get no level of their own here; the caller labels them as QueryParam.settings.
Err merge_field(Reader& r, MapEntryValue& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return read_string(r, k.type, m.key);
    case 2:
      return read_string(r, k.type, m.value);
    default:
      return skip(r, k, budget);
  }
}

Err merge_field(Reader& r, QueryParam& m, Key k, int budget) {
  constexpr std::string_view kName = "QueryParam";
  switch (k.field) {
    case 1:
      return at(read_string(r, k.type, m.query), kName, "query");
    case 2: {
      AttachedDatabase db;
      auto e = read_message(r, k.type, db, budget);
      // Appended only after it was read whole, so the list doesn't get a half-filled element.
      if (!e) m.attached_databases.push_back(std::move(db));
      return at(std::move(e), kName, "attached_databases");
    }
    case 3:
      return at(read_i32(r, k.type, m.output_format), kName, "output_format");
    case 4: {
      MapEntryValue entry;
      auto e = read_message(r, k.type, entry, budget);
      // A key sent twice keeps its last value. An entry without a key or value field uses an empty
      // string for it.
      if (!e) m.settings.insert_or_assign(std::move(entry.key), std::move(entry.value));
      return at(std::move(e), kName, "settings");
    }
    case 5:
      return at(read_i32(r, k.type, m.transfer_mode), kName, "transfer_mode");
    case 6:
      return at(read_i32(r, k.type, m.parameter_style), kName, "parameter_style");
    case 7:
      // Fields 7 and 8 share parameters, so a message that carries both ends up with the later
      // one.
      return at(read_message(r, k.type, member<QueryResultPartBinary>(m.parameters), budget), kName,
                "parameters");
    case 8:
      return at(read_message(r, k.type, member<QueryResultPartString>(m.parameters), budget), kName,
                "parameters");
    case 9:
      return at(read_optional(r, k.type, m.result_range, budget), kName, "result_range");
    case 10: {
      // Goes through a local for the same reason as ResultRange.limit.
      std::int64_t v = 0;
      auto e = read_i64(r, k.type, v);
      if (!e) m.row_limit = v;
      return at(std::move(e), kName, "row_limit");
    }
    default:
      return skip(r, k, budget);
  }
}

Err merge_field(Reader& r, QueryInfoParam& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_string(r, k.type, m.query_id), "QueryInfoParam", "query_id");
    case 2:
      return at(read_bool(r, k.type, m.streaming), "QueryInfoParam", "streaming");
    case 3:
      return at(read_i32(r, k.type, m.detail), "QueryInfoParam", "detail");
    default:
      return skip(r, k, budget);
  }
}

Err merge_field(Reader& r, QueryResultParam& m, Key k, int budget) {
  constexpr std::string_view kName = "QueryResultParam";
  switch (k.field) {
    case 1:
      return at(read_string(r, k.type, m.query_id), kName, "query_id");
    case 2:
      return at(read_i32(r, k.type, m.output_format), kName, "output_format");
    case 3:
      // member makes the chunk number the active alternative before the value is read into it; a
      // row range read earlier is discarded.
      return at(read_u64(r, k.type, member<std::uint64_t>(m.selector)), kName, "selector");
    case 4:
      return at(read_bool(r, k.type, m.omit_schema), kName, "omit_schema");
    case 5:
      return at(read_message(r, k.type, member<ResultRange>(m.selector), budget), kName,
                "selector");
    default:
      return skip(r, k, budget);
  }
}

Err merge_field(Reader& r, NumericModifier& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_i32(r, k.type, m.precision), "NumericModifier", "precision");
    case 2:
      return at(read_i32(r, k.type, m.scale), "NumericModifier", "scale");
    default:
      return skip(r, k, budget);
  }
}

// The error path says SqlType, not the C++ type's name. Any and Status below differ from their C++
// types in the same way.
Err merge_field(Reader& r, SqlTypeMessage& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_i32(r, k.type, m.tag), "SqlType", "tag");
    case 2:
      // An Empty modifier carries no data; reading it leaves only the choice of alternative
      // behind.
      return at(read_message(r, k.type, member<Empty>(m.modifier), budget), "SqlType", "modifier");
    case 3:
      return at(read_i32(r, k.type, member<std::int32_t>(m.modifier)), "SqlType", "modifier");
    case 4:
      return at(read_message(r, k.type, member<NumericModifier>(m.modifier), budget), "SqlType",
                "modifier");
    default:
      return skip(r, k, budget);
  }
}

Err merge_field(Reader& r, ColumnDescription& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_string(r, k.type, m.name), "ColumnDescription", "name");
    case 2:
      // A type sent twice is merged into one, with fields of the second occurrence replacing those
      // of the first.
      return at(read_optional(r, k.type, m.type, budget), "ColumnDescription", "type");
    default:
      return skip(r, k, budget);
  }
}

Err merge_field(Reader& r, QueryResultSchema& m, Key k, int budget) {
  if (k.field == 1) {
    ColumnDescription c;
    auto e = read_message(r, k.type, c, budget);
    // Columns keep their wire order.
    if (!e) m.columns.push_back(std::move(c));
    return at(std::move(e), "QueryResultSchema", "columns");
  }
  return skip(r, k, budget);
}

// Fields 1 and 2 are alternatives: a row count, where 0 is a valid count, or an Empty that stands
// for no count.
Err merge_field(Reader& r, QueryCommandOk& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_u64(r, k.type, member<std::uint64_t>(m.command_return)), "QueryCommandOk",
                "command_return");
    case 2:
      return at(read_message(r, k.type, member<Empty>(m.command_return), budget), "QueryCommandOk",
                "command_return");
    default:
      return skip(r, k, budget);
  }
}

// Tells a schema from a command's outcome by which field arrives; when neither does, header keeps
// its default alternative.
Err merge_field(Reader& r, QueryResultHeader& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_message(r, k.type, member<QueryResultSchema>(m.header), budget),
                "QueryResultHeader", "header");
    case 2:
      return at(read_message(r, k.type, member<QueryCommandOk>(m.header), budget),
                "QueryResultHeader", "header");
    default:
      return skip(r, k, budget);
  }
}

// Needs two wire types: the time is eight fixed bytes and the row count a varint, so a swapped
// type is reported and not misread.
Err merge_field(Reader& r, QueryExecutionStatistics& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_f64(r, k.type, m.wall_clock_time), "QueryExecutionStatistics",
                "wall_clock_time");
    case 2:
      return at(read_i64(r, k.type, m.rows_processed), "QueryExecutionStatistics",
                "rows_processed");
    default:
      return skip(r, k, budget);
  }
}

Err merge_field(Reader& r, QueryStatus& m, Key k, int budget) {
  constexpr std::string_view kName = "QueryStatus";
  switch (k.field) {
    case 1:
      return at(read_string(r, k.type, m.query_id), kName, "query_id");
    case 2:
      return at(read_i32(r, k.type, m.completion_status), kName, "completion_status");
    case 3:
      return at(read_u64(r, k.type, m.chunk_count), kName, "chunk_count");
    case 4:
      return at(read_i64(r, k.type, m.row_count), kName, "row_count");
    case 5:
      return at(read_f64(r, k.type, m.progress), kName, "progress");
    case 6:
      // The optional messages become set when their field arrives, even with an empty body, and
      // stay unset otherwise.
      return at(read_optional(r, k.type, m.expiration_time, budget), kName, "expiration_time");
    case 7:
      return at(read_optional(r, k.type, m.execution_stats, budget), kName, "execution_stats");
    case 8:
      return at(read_optional(r, k.type, m.result_computed_at, budget), kName,
                "result_computed_at");
    case 9:
      // Takes both list forms, and a message that mixes them yields the values in wire order.
      return at(read_repeated_i32(r, k.type, m.staleness_reasons), kName, "staleness_reasons");
    default:
      return skip(r, k, budget);
  }
}

// Fields 1, 3 and 4 fill the one content variant; optional is independent of it and may come
// before or after.
Err merge_field(Reader& r, QueryInfo& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_message(r, k.type, member<QueryStatus>(m.content), budget), "QueryInfo",
                "content");
    case 2:
      return at(read_bool(r, k.type, m.optional), "QueryInfo", "optional");
    case 3:
      return at(read_message(r, k.type, member<QueryResultPartBinary>(m.content), budget),
                "QueryInfo", "content");
    case 4:
      return at(read_message(r, k.type, member<QueryResultPartString>(m.content), budget),
                "QueryInfo", "content");
    default:
      return skip(r, k, budget);
  }
}

// A binary and a string part exclude each other in result; the row count stands beside them.
Err merge_field(Reader& r, QueryResult& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_message(r, k.type, member<QueryResultPartBinary>(m.result), budget),
                "QueryResult", "result");
    case 2:
      return at(read_message(r, k.type, member<QueryResultPartString>(m.result), budget),
                "QueryResult", "result");
    case 3:
      return at(read_i64(r, k.type, m.result_part_row_count), "QueryResult",
                "result_part_row_count");
    default:
      return skip(r, k, budget);
  }
}

// The field that arrives selects the alternative of result that the executor later visits. With
// none of them, result keeps its default, which the executor treats as an empty response.
Err merge_field(Reader& r, ExecuteQueryResponse& m, Key k, int budget) {
  constexpr std::string_view kName = "ExecuteQueryResponse";
  switch (k.field) {
    case 1:
      return at(read_message(r, k.type, member<QueryResultHeader>(m.result), budget), kName,
                "result");
    case 4:
      return at(read_message(r, k.type, member<QueryResultPartBinary>(m.result), budget), kName,
                "result");
    case 5:
      return at(read_message(r, k.type, member<QueryResultPartString>(m.result), budget), kName,
                "result");
    case 6:
      return at(read_message(r, k.type, member<QueryInfo>(m.result), budget), kName, "result");
    case 7:
      return at(read_message(r, k.type, member<QueryResult>(m.result), budget), kName, "result");
    case 9:
      return at(read_bool(r, k.type, m.optional), kName, "optional");
    default:
      return skip(r, k, budget);
  }
}

// Field numbers follow emit, where 6 is not used; a field 6 from a sender is skipped.
Err merge_field(Reader& r, ErrorInfo& m, Key k, int budget) {
  constexpr std::string_view kName = "ErrorInfo";
  switch (k.field) {
    case 1:
      return at(read_string(r, k.type, m.primary_message), kName, "primary_message");
    case 2:
      return at(read_string(r, k.type, m.sqlstate), kName, "sqlstate");
    case 3:
      return at(read_string(r, k.type, m.customer_hint), kName, "customer_hint");
    case 4:
      return at(read_string(r, k.type, m.customer_detail), kName, "customer_detail");
    case 5:
      return at(read_string(r, k.type, m.system_detail), kName, "system_detail");
    case 7:
      return at(read_string(r, k.type, m.error_source), kName, "error_source");
    default:
      return skip(r, k, budget);
  }
}

Err merge_field(Reader& r, AnyMessage& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_string(r, k.type, m.type_url), "Any", "type_url");
    case 2:
      // Kept as raw bytes. from_details decodes them in a second step, once type_url has shown the
      // type, so a broken inner message doesn't fail this one.
      return at(read_bytes(r, k.type, m.value), "Any", "value");
    default:
      return skip(r, k, budget);
  }
}

Err merge_field(Reader& r, GoogleRpcStatus& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_i32(r, k.type, m.code), "Status", "code");
    case 2:
      return at(read_string(r, k.type, m.message), "Status", "message");
    case 3: {
      AnyMessage any;
      auto e = read_message(r, k.type, any, budget);
      // Details keep their order, which matters to from_details because it takes the first that
      // fits.
      if (!e) m.details.push_back(std::move(any));
      return at(std::move(e), "Status", "details");
    }
    default:
      return skip(r, k, budget);
  }
}

// Decodes the whole input as one message. Empty input is valid and gives a message with default
// values. On error the partly filled message is dropped and only the error returned.
template <class T>
Decoded<T> decode_message(const SharedBytes& input) {
  T message;
  Reader r{input};
  if (auto e = merge_loop(r, message, input.size(), kRecursionLimit)) {
    return std::unexpected(std::move(*e));
  }
  return message;
}

}  // namespace

// Defines the three public functions for one message type on top of the internal helpers. A new
// message needs an emit overload, a merge_field overload and a line in the list below;
// encoded_size runs only the counting pass and allocates nothing for the output.
#define ORVANDB_GRPC_CODEC(T)                      \
  template <>                                      \
  std::string encode<T>(const T& message) {        \
    return encode_message(message);                \
  }                                                \
  template <>                                      \
  std::size_t encoded_size<T>(const T& message) {  \
    Sizer size;                                    \
    emit(size, message);                           \
    return size.n;                                 \
  }                                                \
  template <>                                      \
  Decoded<T> decode<T>(const SharedBytes& input) { \
    return decode_message<T>(input);               \
  }

// The map entry types are absent because they occur only inside QueryParam and are not encoded on
// their own.
ORVANDB_GRPC_CODEC(Empty)
ORVANDB_GRPC_CODEC(Timestamp)
ORVANDB_GRPC_CODEC(QueryResultPartBinary)
ORVANDB_GRPC_CODEC(QueryResultPartString)
ORVANDB_GRPC_CODEC(ResultRange)
ORVANDB_GRPC_CODEC(AttachedDatabase)
ORVANDB_GRPC_CODEC(QueryParam)
ORVANDB_GRPC_CODEC(QueryInfoParam)
ORVANDB_GRPC_CODEC(QueryResultParam)
ORVANDB_GRPC_CODEC(NumericModifier)
ORVANDB_GRPC_CODEC(SqlTypeMessage)
ORVANDB_GRPC_CODEC(ColumnDescription)
ORVANDB_GRPC_CODEC(QueryResultSchema)
ORVANDB_GRPC_CODEC(QueryCommandOk)
ORVANDB_GRPC_CODEC(QueryResultHeader)
ORVANDB_GRPC_CODEC(QueryExecutionStatistics)
ORVANDB_GRPC_CODEC(QueryStatus)
ORVANDB_GRPC_CODEC(QueryInfo)
ORVANDB_GRPC_CODEC(QueryResult)
ORVANDB_GRPC_CODEC(ExecuteQueryResponse)
ORVANDB_GRPC_CODEC(ErrorInfo)
ORVANDB_GRPC_CODEC(AnyMessage)
ORVANDB_GRPC_CODEC(GoogleRpcStatus)

#undef ORVANDB_GRPC_CODEC

namespace {

// The field that holds a QueryResultPartBinary in the outer message T. The general value 0 is no
// valid field number; the two specialisations must match the numbers in emit and merge_field.
template <class T>
constexpr std::uint32_t kPartField = 0;
template <>
constexpr std::uint32_t kPartField<ExecuteQueryResponse> = 4;
template <>
constexpr std::uint32_t kPartField<QueryResult> = 1;
// The number of the data field inside QueryResultPartBinary.
constexpr std::uint32_t kPartDataField = 127;

// Builds the same key as Out::key, but as a number, so its encoded size can be measured as well as
// written.
constexpr std::uint64_t key_value(std::uint32_t field) {
  return (std::uint64_t{field} << 3) | static_cast<std::uint8_t>(WireType::LengthDelimited);
}

// Returns the bytes that come before the data. For ExecuteQueryResponse and 300 bytes, the inner
// head is 2 (key of 127) + 2 (length) = 4, so the outer length is 304. The result has seven bytes:
// 0x22, 0xB0 0x02, 0xFA 0x07, 0xAC 0x02. Appending the data gives what encode would produce for
// the same part. For size 0 it is just 0x22 0x00.
template <class T>
std::string part_prefix(std::size_t size) {
  // As `encode` writes it: an empty part leaves its data field out.
  const std::size_t data_head =
      size == 0 ? 0 : varint_size(key_value(kPartDataField)) + varint_size(size);
  Sizer length;
  put_varint(length, key_value(kPartField<T>));
  put_varint(length, data_head + size);
  // length.n counts the outer key and length, data_head the inner ones; the writes below fill
  // exactly this sum.
  std::string bytes(length.n + data_head, '\0');
  Writer w{bytes.data()};
  put_varint(w, key_value(kPartField<T>));
  put_varint(w, data_head + size);
  if (size != 0) {
    put_varint(w, key_value(kPartDataField));
    put_varint(w, size);
  }
  return bytes;
}

// The reverse of part_prefix: finds where the data starts. The seven bytes from the example there
// give 7. nullopt means the message isn't a binary part in this layout and has to be decoded in
// full.
template <class T>
std::optional<std::size_t> part_offset(std::span<const std::byte> head) {
  // Wraps head only so that the ordinary read functions can be used on it.
  const SharedBytes bytes(nullptr, head.data(), head.size());
  Reader r{bytes};
  // Expects the outer part field and then the data field, with nothing before or between them. An
  // empty part has no data field and so gives nullopt.
  for (const std::uint32_t field : {kPartField<T>, kPartDataField}) {
    auto key = read_key(r);
    if (!key || key->field != field || key->type != WireType::LengthDelimited) return std::nullopt;
    // The length is only stepped over. It isn't compared with head, so head may end before the
    // data does.
    if (!read_varint(r)) return std::nullopt;
  }
  return r.pos;
}

}  // namespace

// Public entry points exist for the two message types that carry a binary part directly and have a
// kPartField value; each just picks its field number.
template <>
std::string binary_part_prefix<ExecuteQueryResponse>(std::size_t size) {
  return part_prefix<ExecuteQueryResponse>(size);
}
template <>
std::string binary_part_prefix<QueryResult>(std::size_t size) {
  return part_prefix<QueryResult>(size);
}
// head must reach at least to the end of the data field's length; if it is cut off earlier, the
// result is nullopt, the same as for another kind of message.
template <>
std::optional<std::size_t> binary_part_offset<ExecuteQueryResponse>(
    std::span<const std::byte> head) {
  return part_offset<ExecuteQueryResponse>(head);
}
template <>
std::optional<std::size_t> binary_part_offset<QueryResult>(std::span<const std::byte> head) {
  return part_offset<QueryResult>(head);
}

}  // namespace orvandb::core::grpc
