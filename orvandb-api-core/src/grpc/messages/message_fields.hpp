#pragma once
// Each message's fields merged from the wire, one merge_field overload a
// message (declared together so that messages can nest), and the loops
// that read an embedded message through them.

#include <optional>
#include <string>
#include <variant>

#include "field_reader.hpp"

namespace orvandb::core::grpc::decoding {

// A map<string, string> entry as it travels: a message of a key and a value.
struct MapEntryValue {
  std::string key;
  std::string value;
};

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
Err merge_field(Reader&, MapEntryValue&, Key, int);

template <class M>
Err merge_loop(Reader& r, M& m, std::size_t limit, int budget) {
  while (r.pos < limit) {
    auto k = read_key(r);
    if (!k) return std::move(k).error();
    if (auto e = merge_field(r, m, *k, budget)) return e;
  }
  if (r.pos != limit) return error("delimited length exceeded");
  return std::nullopt;
}

// An embedded message merged into `m` (a repeated occurrence merges).
template <class M>
Err read_message(Reader& r, WireType type, M& m, int budget) {
  if (auto e = check_wire_type(WireType::LengthDelimited, type)) return e;
  if (budget <= 0) return error("recursion limit reached");
  auto len = read_length(r);
  if (!len) return std::move(len).error();
  return merge_loop(r, m, r.pos + *len, budget - 1);
}

template <class M>
Err read_optional(Reader& r, WireType type, std::optional<M>& m, int budget) {
  if (!m) m.emplace();
  return read_message(r, type, *m, budget);
}

// A oneof member: merged into the same member, replacing any other.
template <class Alt, class V>
Alt& member(V& oneof) {
  if (!std::holds_alternative<Alt>(oneof)) oneof.template emplace<Alt>();
  return std::get<Alt>(oneof);
}

inline Err skip(Reader& r, Key k, int budget) {
  return skip_field(r, k.type, k.field, budget);
}

}  // namespace orvandb::core::grpc::decoding
