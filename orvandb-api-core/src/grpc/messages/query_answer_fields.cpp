// The fields of the messages a query is answered with: headers and schemas,
// result parts, states, statistics and times.

#include "message_fields.hpp"

namespace orvandb::core::grpc::decoding {

// The message has no fields of its own, so whatever key arrives goes to skip. What counts is that
// an Empty was present: it marks which alternative of an enclosing message was chosen.
Err merge_field(Reader& r, Empty&, Key k, int budget) {
  return skip(r, k, budget);
}

// Takes one key per call, so a field that doesn't occur leaves its member untouched. Seconds are
// read as 64 bits and nanos as 32, and both are stored as read. The at call receives the message
// and field names together with the reader's result.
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

// In protobuf's encoding the number 127 needs a two-byte key: 127 * 8 + 2 = 1018, sent as FA 07.
// Code that works out where the data begins has to count both bytes.
Err merge_field(Reader& r, QueryResultPartBinary& m, Key k, int budget) {
  if (k.field == 127) return at(read_bytes(r, k.type, m.data), "QueryResultPartBinary", "data");
  return skip(r, k, budget);
}

Err merge_field(Reader& r, QueryResultPartString& m, Key k, int budget) {
  if (k.field == 127) return at(read_string(r, k.type, m.data), "QueryResultPartString", "data");
  return skip(r, k, budget);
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

// Fields 2, 3 and 4 store into one member, m.modifier, as an Empty, a 32-bit number or a
// NumericModifier. The template argument of member picks the type and has to match the reader used
// for that field number. Errors from the three name the shared member.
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
      // The type is a nested message, so the budget goes along with it; scalar readers such as
      // read_string take none.
      return at(read_optional(r, k.type, m.type, budget), "ColumnDescription", "type");
    default:
      return skip(r, k, budget);
  }
}

Err merge_field(Reader& r, QueryResultSchema& m, Key k, int budget) {
  if (k.field == 1) {
    // A column is read into a local first and appended only when Err is empty, so a column that
    // failed halfway doesn't enter the schema. The field occurs once per column, which keeps
    // m.columns in the order received.
    ColumnDescription c;
    auto e = read_message(r, k.type, c, budget);
    if (!e) m.columns.push_back(std::move(c));
    return at(std::move(e), "QueryResultSchema", "columns");
  }
  return skip(r, k, budget);
}

// The two alternatives keep a command that reported zero rows (field 1 holding 0) apart from one
// that answered with an Empty (field 2).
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

// The type held by m.header tells the reader what follows from the query: a schema for a result
// with columns, or a QueryCommandOk for a command without them.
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

// The status is filled field by field in whatever order the keys arrive. completion_status stays a
// plain number, so a value this client doesn't know is still stored and not refused here.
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
      // Fields 6, 7 and 8 are nested messages that may be absent, hence read_optional; a consumer
      // has to test them before use.
      return at(read_optional(r, k.type, m.expiration_time, budget), kName, "expiration_time");
    case 7:
      return at(read_optional(r, k.type, m.execution_stats, budget), kName, "execution_stats");
    case 8:
      return at(read_optional(r, k.type, m.result_computed_at, budget), kName,
                "result_computed_at");
    case 9:
      // The whole vector is handed over because one occurrence of a packed repeated field can
      // carry several numbers.
      return at(read_repeated_i32(r, k.type, m.staleness_reasons), kName, "staleness_reasons");
    default:
      return skip(r, k, budget);
  }
}

// Fields 1, 3 and 4 share m.content, while the optional flag in field 2 lies outside that choice
// and can be set beside whichever of them arrives.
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

// The part is in m.result as bytes or as text, and its row count comes separately in field 3, so
// the count is known without decoding the part.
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

// Five field numbers (1, 4, 5, 6 and 7) share m.result; numbers without a case, such as 2, 3 and
// 8, go to skip. The binary part is field 4 here but field 1 in QueryResult, so code that looks
// for a part has to know which message it holds.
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

}  // namespace orvandb::core::grpc::decoding
