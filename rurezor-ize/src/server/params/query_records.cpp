/*
 * Describes the argument records of the tools that run SQL and look at tables, and ties each to
 * the shared reader and schema templates. One field tuple per record drives both directions:
 * read_record uses it to fill the struct from JSON, and build_record_schema uses it to list the
 * properties and required keys. input_schema goes through published_schema, which calls
 * json_schema once and keeps the completed result. A RecordInfo specialisation must stand before
 * the methods that use the templates with it.
 */
#include "server/params/query_records.hpp"

#include "server/params/record_reader.hpp"

namespace rurezor::server::params {

// The tuple order matters twice: it is the order of the properties in the schema and the order of
// the elements when an array is read. ["SELECT 1", null] fits sql and then database, while
// ["SELECT 1"] alone fails because the second of two elements is missing.
template <>
struct RecordInfo<QueryParams> {
  static constexpr std::string_view description =
      "Parameters for the read-only `query` workspace tool.";
  static constexpr auto fields =
      std::make_tuple(field("sql", &QueryParams::sql,
                            "SQL SELECT / WITH / EXPLAIN / SHOW / VALUES statement (read-only)"),
                      field("database", &QueryParams::database,
                            "Target database alias for unqualified name resolution. Omit to\n"
                            "query the ephemeral primary. Pass `\"persistent\"` to route to the\n"
                            "durable database, or any user-attached alias."));
};

// In the object form unknown keys are skipped. A missing sql is an error because its member is a
// plain string; a missing database just leaves the optional empty.
std::expected<QueryParams, std::string> QueryParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<QueryParams>(value);
}
// The result still lacks "title" and "$schema"; the generator's finish adds them when input_schema
// builds the published form.
nlohmann::ordered_json QueryParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<QueryParams>(gen);
}
const nlohmann::ordered_json& QueryParams::input_schema() {
  return published_schema<QueryParams>();
}

// Here sql is a list, not a single string as in QueryParams. The restrictions in its description
// are text for the caller: read_record does not check them, so they have to be enforced where the
// batch is run.
template <>
struct RecordInfo<ExecuteParams> {
  static constexpr std::string_view description =
      "Parameters for the mutating `execute` workspace tool.";
  static constexpr auto fields = std::make_tuple(
      field("sql", &ExecuteParams::sql,
            "One or more DDL/DML SQL statements (CREATE, INSERT, UPDATE, DELETE,\n"
            "DROP, ALTER, COPY, etc.) to execute as an atomic batch.\n"
            "\n"
            "Pass a single-element array `[\"UPDATE …\"]` for one statement, or\n"
            "multiple elements for an atomic upsert / multi-table mutation.\n"
            "Multi-element batches run inside a transaction — every statement\n"
            "commits together or all roll back. Each element must be exactly\n"
            "one statement (no embedded `;`-separated multi-statements).\n"
            "\n"
            "Restrictions enforced before any SQL hits the server:\n"
            "- The array must be non-empty and no element may be empty/whitespace.\n"
            "- No element may be read-only (use `query` for SELECT/WITH/EXPLAIN).\n"
            "- DDL and DML cannot be mixed in one batch (Orvan aborts the\n"
            "  transaction with SQLSTATE 0A000).\n"
            "- Multi-element all-DDL batches are rejected because Orvan\n"
            "  auto-commits CREATE/DROP/ALTER even inside a transaction —\n"
            "  issue each DDL in its own `execute` call."),
      field("database", &ExecuteParams::database,
            "Target database alias for unqualified name resolution. Omit to\n"
            "run against the ephemeral primary. Pass `\"persistent\"` to write\n"
            "to the durable database (or a writable user-attached alias)."));
};

std::expected<ExecuteParams, std::string> ExecuteParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<ExecuteParams>(value);
}
nlohmann::ordered_json ExecuteParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<ExecuteParams>(gen);
}
const nlohmann::ordered_json& ExecuteParams::input_schema() {
  return published_schema<ExecuteParams>();
}

// The default of 5 and the maximum of 100 appear only in the description of n. read_record neither
// fills in a missing n nor clamps a large one, so the tool body must do both.
template <>
struct RecordInfo<SampleParams> {
  static constexpr std::string_view description = "Parameters for the `sample` convenience tool.";
  static constexpr auto fields = std::make_tuple(
      field("table", &SampleParams::table, "Table name to sample from"),
      field("n", &SampleParams::n, "Number of rows to return (default: 5, max: 100)"),
      field("database", &SampleParams::database,
            "Target database alias. Omit to sample from the ephemeral primary;\n"
            "pass `\"persistent\"` or a user-attached alias to sample from there."));
};

std::expected<SampleParams, std::string> SampleParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<SampleParams>(value);
}
nlohmann::ordered_json SampleParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<SampleParams>(gen);
}
const nlohmann::ordered_json& SampleParams::input_schema() {
  return published_schema<SampleParams>();
}

// With two optional fields nothing is added to "required", so that key is absent from the schema,
// and {} reads as a record with both fields empty. The array form still needs both places, as in
// [null, null].
template <>
struct RecordInfo<DescribeParams> {
  static constexpr std::string_view description =
      "Parameters for the `describe` tool. Both fields are optional to preserve\n"
      "backward compatibility with callers that invoke `describe` with no args\n"
      "to get the full workspace listing.";
  static constexpr auto fields =
      std::make_tuple(field("table", &DescribeParams::table,
                            "If set, return the schema and row count for just this table. Omit to\n"
                            "list every public table in the workspace."),
                      field("database", &DescribeParams::database,
                            "Target database alias. Omit to describe tables in the ephemeral\n"
                            "primary; pass `\"persistent\"` or a user-attached alias to describe\n"
                            "tables in another database."));
};

std::expected<DescribeParams, std::string> DescribeParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<DescribeParams>(value);
}
nlohmann::ordered_json DescribeParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<DescribeParams>(gen);
}
const nlohmann::ordered_json& DescribeParams::input_schema() {
  return published_schema<DescribeParams>();
}

}  // namespace rurezor::server::params
