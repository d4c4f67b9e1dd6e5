#include "orvandb/core/grpc/codec.hpp"

#include <bit>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "codec_wire.hpp"
#include "orvandb/core/types/value.hpp"
#include "platform/text/utf8.hpp"

namespace orvandb::core::grpc {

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

using wire::key_value;
using wire::kPartDataField;
using wire::kPartField;
using wire::WireType;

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

// ---------------------------------------------------------------- decoding

using Err = std::optional<DecodeError>;

DecodeError error(std::string description) {
  return DecodeError{std::move(description), {}};
}

// Adds the level of the failing field to an error on its way out.
Err at(Err e, std::string_view message, std::string_view field) {
  if (e) e->path.push_back(fmt::format("{}.{}", message, field));
  return e;
}

struct Reader {
  const SharedBytes& input;
  std::size_t pos = 0;

  [[nodiscard]] std::size_t end() const { return input.size(); }
  [[nodiscard]] std::size_t remaining() const { return input.size() - pos; }
};

std::expected<std::uint64_t, DecodeError> read_varint(Reader& r) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.pos >= r.end()) break;
    const auto b = static_cast<std::uint8_t>(r.input.data()[r.pos++]);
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

std::expected<Key, DecodeError> read_key(Reader& r) {
  auto v = read_varint(r);
  if (!v) return std::unexpected(std::move(v).error());
  if (*v > 0xFFFFFFFFu) return std::unexpected(error(fmt::format("invalid key value: {}", *v)));
  const auto type = static_cast<std::uint8_t>(*v & 7);
  if (type > 5) return std::unexpected(error(fmt::format("invalid wire type value: {}", type)));
  const auto field = static_cast<std::uint32_t>(*v >> 3);
  if (field < 1) return std::unexpected(error("invalid tag value: 0"));
  return Key{field, static_cast<WireType>(type)};
}

Err check_wire_type(WireType expected, WireType actual) {
  if (expected == actual) return std::nullopt;
  return error(
      fmt::format("invalid wire type: {} (expected {})", wire_name(actual), wire_name(expected)));
}

std::expected<std::size_t, DecodeError> read_length(Reader& r) {
  auto len = read_varint(r);
  if (!len) return std::unexpected(std::move(len).error());
  if (*len > r.remaining()) return std::unexpected(error("buffer underflow"));
  return static_cast<std::size_t>(*len);
}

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
      while (true) {
        auto k = read_key(r);
        if (!k) return std::move(k).error();
        if (k->type == WireType::EndGroup) {
          if (k->field != field) return error("unexpected end group tag");
          break;
        }
        if (auto e = skip_field(r, k->type, k->field, budget - 1)) return e;
      }
      break;
    case WireType::EndGroup:
      return error("unexpected end group tag");
  }
  if (len > r.remaining()) return error("buffer underflow");
  r.pos += static_cast<std::size_t>(len);
  return std::nullopt;
}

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
  value = static_cast<std::int64_t>(v);
  return std::nullopt;
}

Err read_i32(Reader& r, WireType type, std::int32_t& value) {
  std::uint64_t v = 0;
  if (auto e = read_u64(r, type, v)) return e;
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return std::nullopt;
}

Err read_bool(Reader& r, WireType type, bool& value) {
  std::uint64_t v = 0;
  if (auto e = read_u64(r, type, v)) return e;
  value = v != 0;
  return std::nullopt;
}

Err read_f64(Reader& r, WireType type, double& value) {
  if (auto e = check_wire_type(WireType::SixtyFourBit, type)) return e;
  if (r.remaining() < 8) return error("buffer underflow");
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    bits |= std::uint64_t{static_cast<std::uint8_t>(r.input.data()[r.pos + i])} << (8 * i);
  }
  r.pos += 8;
  value = std::bit_cast<double>(bits);
  return std::nullopt;
}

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
  r.pos += *len;
  if (!platform::utf8::is_valid(bytes)) {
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
    if (r.pos != limit) return error("delimited length exceeded");
    return std::nullopt;
  }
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

struct MapEntryValue {
  std::string key;
  std::string value;
};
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

Err skip(Reader& r, Key k, int budget) {
  return skip_field(r, k.type, k.field, budget);
}

Err merge_field(Reader& r, Empty&, Key k, int budget) {
  return skip(r, k, budget);
}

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
      if (!e) m.attached_databases.push_back(std::move(db));
      return at(std::move(e), kName, "attached_databases");
    }
    case 3:
      return at(read_i32(r, k.type, m.output_format), kName, "output_format");
    case 4: {
      MapEntryValue entry;
      auto e = read_message(r, k.type, entry, budget);
      if (!e) m.settings.insert_or_assign(std::move(entry.key), std::move(entry.value));
      return at(std::move(e), kName, "settings");
    }
    case 5:
      return at(read_i32(r, k.type, m.transfer_mode), kName, "transfer_mode");
    case 6:
      return at(read_i32(r, k.type, m.parameter_style), kName, "parameter_style");
    case 7:
      return at(read_message(r, k.type, member<QueryResultPartBinary>(m.parameters), budget), kName,
                "parameters");
    case 8:
      return at(read_message(r, k.type, member<QueryResultPartString>(m.parameters), budget), kName,
                "parameters");
    case 9:
      return at(read_optional(r, k.type, m.result_range, budget), kName, "result_range");
    case 10: {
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

Err merge_field(Reader& r, SqlTypeMessage& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_i32(r, k.type, m.tag), "SqlType", "tag");
    case 2:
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
      return at(read_optional(r, k.type, m.type, budget), "ColumnDescription", "type");
    default:
      return skip(r, k, budget);
  }
}

Err merge_field(Reader& r, QueryResultSchema& m, Key k, int budget) {
  if (k.field == 1) {
    ColumnDescription c;
    auto e = read_message(r, k.type, c, budget);
    if (!e) m.columns.push_back(std::move(c));
    return at(std::move(e), "QueryResultSchema", "columns");
  }
  return skip(r, k, budget);
}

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
      return at(read_optional(r, k.type, m.expiration_time, budget), kName, "expiration_time");
    case 7:
      return at(read_optional(r, k.type, m.execution_stats, budget), kName, "execution_stats");
    case 8:
      return at(read_optional(r, k.type, m.result_computed_at, budget), kName,
                "result_computed_at");
    case 9:
      return at(read_repeated_i32(r, k.type, m.staleness_reasons), kName, "staleness_reasons");
    default:
      return skip(r, k, budget);
  }
}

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
      if (!e) m.details.push_back(std::move(any));
      return at(std::move(e), "Status", "details");
    }
    default:
      return skip(r, k, budget);
  }
}

template <class T>
Decoded<T> decode_message(const SharedBytes& input) {
  T message;
  Reader r{input};
  if (auto e = merge_loop(r, message, input.size(), kRecursionLimit)) {
    return std::unexpected(std::move(*e));
  }
  return message;
}

template <class T>
std::optional<std::size_t> part_offset(std::span<const std::byte> head) {
  const SharedBytes bytes(nullptr, head.data(), head.size());
  Reader r{bytes};
  for (const std::uint32_t field : {kPartField<T>, kPartDataField}) {
    auto key = read_key(r);
    if (!key || key->field != field || key->type != WireType::LengthDelimited) return std::nullopt;
    if (!read_varint(r)) return std::nullopt;
  }
  return r.pos;
}

}  // namespace

#define ORVANDB_GRPC_DECODE(T)                     \
  template <>                                      \
  Decoded<T> decode<T>(const SharedBytes& input) { \
    return decode_message<T>(input);               \
  }

ORVANDB_GRPC_DECODE(Empty)
ORVANDB_GRPC_DECODE(Timestamp)
ORVANDB_GRPC_DECODE(QueryResultPartBinary)
ORVANDB_GRPC_DECODE(QueryResultPartString)
ORVANDB_GRPC_DECODE(ResultRange)
ORVANDB_GRPC_DECODE(AttachedDatabase)
ORVANDB_GRPC_DECODE(QueryParam)
ORVANDB_GRPC_DECODE(QueryInfoParam)
ORVANDB_GRPC_DECODE(QueryResultParam)
ORVANDB_GRPC_DECODE(NumericModifier)
ORVANDB_GRPC_DECODE(SqlTypeMessage)
ORVANDB_GRPC_DECODE(ColumnDescription)
ORVANDB_GRPC_DECODE(QueryResultSchema)
ORVANDB_GRPC_DECODE(QueryCommandOk)
ORVANDB_GRPC_DECODE(QueryResultHeader)
ORVANDB_GRPC_DECODE(QueryExecutionStatistics)
ORVANDB_GRPC_DECODE(QueryStatus)
ORVANDB_GRPC_DECODE(QueryInfo)
ORVANDB_GRPC_DECODE(QueryResult)
ORVANDB_GRPC_DECODE(ExecuteQueryResponse)
ORVANDB_GRPC_DECODE(ErrorInfo)
ORVANDB_GRPC_DECODE(AnyMessage)
ORVANDB_GRPC_DECODE(GoogleRpcStatus)

#undef ORVANDB_GRPC_DECODE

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
