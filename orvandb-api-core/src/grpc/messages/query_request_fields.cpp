// The fields of the messages a client sends: a query, its parameters, and the
// asks for a query's state and for its result.

#include "message_fields.hpp"

namespace orvandb::core::grpc::decoding {

// Offset and step are read straight into their members, while the limit takes a detour through a
// local.
Err merge_field(Reader& r, ResultRange& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_i64(r, k.type, m.offset), "ResultRange", "offset");
    case 2: {
      // m.limit is assigned only after a successful read, so a failed read leaves it as it was and
      // a limit of 0 that was really sent is stored as 0.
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

// Errors are returned without names here, unlike in the other messages; the caller reading the
// entry adds its own, so a bad entry is reported under settings of QueryParam.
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
      // Each occurrence of the field adds one database, in the order received, and only once it
      // was read without error.
      AttachedDatabase db;
      auto e = read_message(r, k.type, db, budget);
      if (!e) m.attached_databases.push_back(std::move(db));
      return at(std::move(e), kName, "attached_databases");
    }
    case 3:
      return at(read_i32(r, k.type, m.output_format), kName, "output_format");
    case 4: {
      // A map travels as repeated key and value entries. With insert_or_assign a later entry
      // replaces an earlier one of the same key: a=1 followed by a=2 leaves a=2.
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
      // Parameters come as bytes (field 7) or as text (field 8) in the one member m.parameters, so
      // a request carries them in a single form.
      return at(read_message(r, k.type, member<QueryResultPartBinary>(m.parameters), budget), kName,
                "parameters");
    case 8:
      return at(read_message(r, k.type, member<QueryResultPartString>(m.parameters), budget), kName,
                "parameters");
    case 9:
      return at(read_optional(r, k.type, m.result_range, budget), kName, "result_range");
    case 10: {
      // As with the limit of a ResultRange, the local keeps m.row_limit unset unless the number
      // was read.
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

// Fields 3 and 5 share m.selector: the result is asked for either by one unsigned number or by a
// ResultRange. The query id, output format and omit_schema flag apply to both.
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

}  // namespace orvandb::core::grpc::decoding
