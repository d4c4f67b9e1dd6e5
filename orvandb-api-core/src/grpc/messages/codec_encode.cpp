/*
 * Encoding makes two passes over a message with the same emit template: first into a Sizer, which
 * counts bytes, then into a Writer, which fills a string of exactly that size. The emit overloads
 * name field numbers, and Out turns each field into a key and a value, leaving out implicit fields
 * that hold their default. Since both passes run the same code, the count and the bytes agree as
 * long as the message does not change in between. part_prefix builds just the headers in front of
 * a binary part's data, and must match what emit writes.
 */
#include <cstring>
#include <type_traits>

#include "codec_wire.hpp"
#include "orvandb/core/grpc/codec.hpp"
#include "orvandb/core/types/value.hpp"

namespace orvandb::core::grpc {
namespace {

using wire::key_value;
using wire::kPartDataField;
using wire::kPartField;
using wire::WireType;

// ---------------------------------------------------------------- encoding

struct Sizer {
  // The byte count so far. The two put overloads mirror those of Writer, so any emit can run on
  // either sink.
  std::size_t n = 0;
  void put(std::uint8_t) { ++n; }
  void put(const void*, std::size_t len) { n += len; }
};

// Writes through a bare pointer with no bounds check: the buffer must have been sized by a Sizer
// pass over the same content.
struct Writer {
  char* p;
  void put(std::uint8_t b) { *p++ = static_cast<char>(b); }
  void put(const void* data, std::size_t len) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (len != 0) std::memcpy(p, data, len);
    p += len;
  }
};

// Seven bits a byte, lowest first, with the top bit set on all but the last byte. 300 (0x12C)
// gives 0xAC, then 0x02. Zero still takes one byte, and a full 64-bit value takes ten.
template <class S>
void put_varint(S& s, std::uint64_t v) {
  while (v >= 0x80) {
    s.put(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  s.put(static_cast<std::uint8_t>(v));
}

// Counts what put_varint would write, so the two loops must stay in step: 127 takes one byte, 128
// takes two.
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

// Borrows the key and value of one settings entry for the length of an emit call, so that a map
// entry can be written as a nested message.
struct MapEntry {
  std::string_view key;
  std::string_view value;
};
template <class S>
void emit(S&, const MapEntry&);

template <class S>
struct Out {
  S& s;

  void key(std::uint32_t field, WireType type) {
    // The field number sits above three bits of wire type. Field 127 as LengthDelimited is 127 * 8
    // + 2 = 1018, which takes two bytes: 0xFA 0x07.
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
    // A negative value therefore takes ten bytes: -1 goes out as 64 set bits, and read_i32 gets it
    // back from the low 32.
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
    // Shifting the bits out lowest byte first gives the little-endian order of the wire whatever
    // the host's own order is.
    for (int i = 0; i < 8; ++i) s.put(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  void bytes_always(std::uint32_t field, std::string_view v) {
    key(field, WireType::LengthDelimited);
    put_varint(s, v.size());
    s.put(v.data(), v.size());
  }
  void bytes(std::uint32_t field, std::string_view v) {
    if (!v.empty()) bytes_always(field, v);
  }
  // The length goes in front of the content, so the nested message is sized before anything is
  // written. A message with no fields to write still produces its key and a zero length, which
  // keeps its presence: Empty as field 2 is 0x12 0x00. While writing, a deeply nested message is
  // sized again for each message around it.
  template <class M>
  void message(std::uint32_t field, const M& m) {
    Sizer inner;
    emit(inner, m);
    key(field, WireType::LengthDelimited);
    put_varint(s, inner.n);
    // In the sizing pass the count just made is added as it is; emitting again would walk the
    // whole subtree a second time.
    if constexpr (std::is_same_v<S, Sizer>) {
      s.n += inner.n;
    } else {
      emit(s, m);
    }
  }
  // A packed run of sign-extended varints; nothing for an empty list.
  void packed_int32(std::uint32_t field, const std::vector<std::int32_t>& values) {
    if (values.empty()) return;
    std::size_t len = 0;
    // The length is in bytes, not elements, and must use the same sign extension as the writing
    // loop: {1, -1} takes 1 + 10 = 11 bytes.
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

template <class S>
void emit(S&, const Empty&) {}

template <class S>
void emit(S& s, const Timestamp& m) {
  auto o = out(s);
  o.int64(1, m.seconds);
  o.int32(2, m.nanos);
}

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
  // A limit of 0 is written, as 0x10 0x00, and so stays distinct from no limit at all. An offset
  // or step of 0 is left out.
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
  for (const auto& db : m.attached_databases) o.message(2, db);
  o.int32(3, m.output_format);
  for (const auto& [k, v] : m.settings) o.message(4, MapEntry{k, v});
  o.int32(5, m.transfer_mode);
  o.int32(6, m.parameter_style);
  // The variant holds one alternative at a time, so at most one of fields 7 and 8 is written.
  if (const auto* p = std::get_if<QueryResultPartBinary>(&m.parameters)) o.message(7, *p);
  if (const auto* p = std::get_if<QueryResultPartString>(&m.parameters)) o.message(8, *p);
  if (m.result_range) o.message(9, *m.result_range);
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
  // A selected value of 0 has to be written, or the reader could not tell which selector was set.
  // The selector goes out before field 4, so the bytes are not strictly in field number order.
  if (const auto* c = std::get_if<std::uint64_t>(&m.selector)) o.varint_always(3, *c);
  if (const auto* r = std::get_if<ResultRange>(&m.selector)) o.message(5, *r);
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
  // The modifier is a oneof, so each alternative is written even at its default: Empty as a
  // zero-length message, an int32 of 0 as 0x18 0x00.
  if (const auto* e = std::get_if<Empty>(&m.modifier)) o.message(2, *e);
  if (const auto* l = std::get_if<std::int32_t>(&m.modifier)) o.int32_always(3, *l);
  if (const auto* n = std::get_if<NumericModifier>(&m.modifier)) o.message(4, *n);
}

template <class S>
void emit(S& s, const ColumnDescription& m) {
  auto o = out(s);
  o.bytes(1, m.name);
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
  // A count of 0 (0x08 0x00) and Empty (0x12 0x00) are different answers, and both reach the wire.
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

template <class S>
void emit(S& s, const QueryStatus& m) {
  auto o = out(s);
  o.bytes(1, m.query_id);
  o.int32(2, m.completion_status);
  o.varint(3, m.chunk_count);
  o.int64(4, m.row_count);
  o.float64(5, m.progress);
  // Set but all-default messages are still written, with length zero; only an unset optional is
  // left out.
  if (m.expiration_time) o.message(6, *m.expiration_time);
  if (m.execution_stats) o.message(7, *m.execution_stats);
  if (m.result_computed_at) o.message(8, *m.result_computed_at);
  o.packed_int32(9, m.staleness_reasons);
}

template <class S>
void emit(S& s, const QueryInfo& m) {
  auto o = out(s);
  if (const auto* c = std::get_if<QueryStatus>(&m.content)) o.message(1, *c);
  if (const auto* c = std::get_if<QueryResultPartBinary>(&m.content)) o.message(3, *c);
  if (const auto* c = std::get_if<QueryResultPartString>(&m.content)) o.message(4, *c);
  o.boolean(2, m.optional);
}

template <class S>
void emit(S& s, const QueryResult& m) {
  auto o = out(s);
  // The part has to come before the row count: part_offset expects its key to be the very first in
  // the message. The number 1 must also agree with kPartField<QueryResult>.
  if (const auto* r = std::get_if<QueryResultPartBinary>(&m.result)) o.message(1, *r);
  if (const auto* r = std::get_if<QueryResultPartString>(&m.result)) o.message(2, *r);
  o.int64(3, m.result_part_row_count);
}

template <class S>
void emit(S& s, const ExecuteQueryResponse& m) {
  auto o = out(s);
  if (const auto* r = std::get_if<QueryResultHeader>(&m.result)) o.message(1, *r);
  // Number 4 must agree with kPartField<ExecuteQueryResponse>, and the part must stay ahead of
  // field 9, for part_offset and part_prefix to fit these bytes.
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
  // Number 6 is not written, and the decoder skips it as an unknown field.
  o.bytes(7, m.error_source);
}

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
  // A repeated field: each detail gets its own key and length, in list order.
  for (const auto& d : m.details) o.message(3, d);
}

template <class T>
std::string encode_message(const T& m) {
  Sizer size;
  emit(size, m);
  // The string has its final size before writing starts, so the Writer's pointer stays valid
  // throughout.
  std::string bytes(size.n, '\0');
  Writer w{bytes.data()};
  emit(w, m);
  return bytes;
}

// Builds the bytes that precede a binary part's data of the given size. For QueryResult and size
// 300 the data header takes 2 + 2 bytes, the outer length is 4 + 300 = 304, and the result is 0x0A
// 0xB0 0x02 0xFA 0x07 0xAC 0x02. For size 0 it is just 0x0A 0x00.
template <class T>
std::string part_prefix(std::size_t size) {
  // As `encode` writes it: an empty part leaves its data field out.
  const std::size_t data_head =
      size == 0 ? 0 : varint_size(key_value(kPartDataField)) + varint_size(size);
  Sizer length;
  put_varint(length, key_value(kPartField<T>));
  // The outer length already counts the data, which is not part of the returned string: exactly
  // size bytes must follow it.
  put_varint(length, data_head + size);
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

}  // namespace

// encoded_size runs the counting pass alone, so it allocates no output string and equals the
// length encode would return.
#define ORVANDB_GRPC_ENCODE(T)                    \
  template <>                                     \
  std::string encode<T>(const T& message) {       \
    return encode_message(message);               \
  }                                               \
  template <>                                     \
  std::size_t encoded_size<T>(const T& message) { \
    Sizer size;                                   \
    emit(size, message);                          \
    return size.n;                                \
  }

ORVANDB_GRPC_ENCODE(Empty)
ORVANDB_GRPC_ENCODE(Timestamp)
ORVANDB_GRPC_ENCODE(QueryResultPartBinary)
ORVANDB_GRPC_ENCODE(QueryResultPartString)
ORVANDB_GRPC_ENCODE(ResultRange)
ORVANDB_GRPC_ENCODE(AttachedDatabase)
ORVANDB_GRPC_ENCODE(QueryParam)
ORVANDB_GRPC_ENCODE(QueryInfoParam)
ORVANDB_GRPC_ENCODE(QueryResultParam)
ORVANDB_GRPC_ENCODE(NumericModifier)
ORVANDB_GRPC_ENCODE(SqlTypeMessage)
ORVANDB_GRPC_ENCODE(ColumnDescription)
ORVANDB_GRPC_ENCODE(QueryResultSchema)
ORVANDB_GRPC_ENCODE(QueryCommandOk)
ORVANDB_GRPC_ENCODE(QueryResultHeader)
ORVANDB_GRPC_ENCODE(QueryExecutionStatistics)
ORVANDB_GRPC_ENCODE(QueryStatus)
ORVANDB_GRPC_ENCODE(QueryInfo)
ORVANDB_GRPC_ENCODE(QueryResult)
ORVANDB_GRPC_ENCODE(ExecuteQueryResponse)
ORVANDB_GRPC_ENCODE(ErrorInfo)
ORVANDB_GRPC_ENCODE(AnyMessage)
ORVANDB_GRPC_ENCODE(GoogleRpcStatus)

#undef ORVANDB_GRPC_ENCODE

template <>
std::string binary_part_prefix<ExecuteQueryResponse>(std::size_t size) {
  // The part is field 4 here, so the prefix starts with 4 * 8 + 2 = 0x22.
  return part_prefix<ExecuteQueryResponse>(size);
}
template <>
std::string binary_part_prefix<QueryResult>(std::size_t size) {
  return part_prefix<QueryResult>(size);
}
}  // namespace orvandb::core::grpc
