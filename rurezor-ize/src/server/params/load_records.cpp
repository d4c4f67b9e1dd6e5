/*
 * Gives the file- and data-loading tools and the inspection tool their argument records: which
 * JSON keys exist, which member each one fills and the help text that goes with it. The records
 * follow one pattern, a RecordInfo specialization followed by deserialize, json_schema and
 * input_schema. Calls arrive as JSON and leave deserialize as a filled struct or an error text;
 * the two schema functions work from the record type alone, without looking at a call. Defaults
 * and rules between fields appear here only as text, so the code that receives a record has to
 * apply them.
 */
#include "server/params/load_records.hpp"

#include "server/params/record_reader.hpp"

namespace rurezor::server::params {

// Several rules in these texts join two fields: merge_key belongs with mode "merge", and database
// beats persist. The entries carry no such check, so "append" together with a merge_key is not
// ruled out by this table.
template <>
struct RecordInfo<LoadFileParams> {
  static constexpr std::string_view description = "Parameters for the `load_file` workspace tool.";
  // Each entry ties a JSON key to a member pointer and a help text. Two members of the same type
  // could be swapped between entries and still compile, so compare the key with the pointer when
  // adding one.
  static constexpr auto fields = std::make_tuple(
      field("table", &LoadFileParams::table, "Target table name."),
      field("path", &LoadFileParams::path, "Absolute path to a CSV, Parquet, or Arrow IPC file."),
      field("mode", &LoadFileParams::mode,
            "`\"replace\"` (default — drops and recreates the table),\n"
            "`\"append\"` (adds rows to an existing table), or `\"merge\"`\n"
            "(upserts rows by `merge_key`; new columns in the incoming file\n"
            "are auto-added via `ALTER TABLE ADD COLUMN`)."),
      field("schema", &LoadFileParams::schema,
            "Partial schema override keyed by column name: `{\"col\": \"BIGINT\", ...}`.\n"
            "Only the listed columns are overridden; the rest keep their inferred\n"
            "type. Call `inspect_file` first if you are unsure — it reports\n"
            "min / max / `null_count` per column using the exact same inference this\n"
            "tool uses, so the override you build from its output is guaranteed to\n"
            "align with the file's actual columns."),
      field("json_extract_path", &LoadFileParams::json_extract_path,
            "Optional dot-separated path to extract a nested data array from the\n"
            "JSON file. Numeric segments index into arrays (e.g., `content.0`).\n"
            "String values encountered during navigation are automatically parsed\n"
            "as JSON, handling the common pattern where MCP tool responses contain\n"
            "stringified JSON payloads."),
      field("merge_key", &LoadFileParams::merge_key,
            "When `mode = \"merge\"`, the column(s) used to match incoming rows to\n"
            "existing rows for upsert. Pass a single name (`\"job_id\"`) or a list\n"
            "(`[\"cell\", \"job_id\"]`). Required for merge; rejected with a clear\n"
            "error if set for `replace` or `append`."),
      field("database", &LoadFileParams::database,
            "Target database alias. Omit (or pass `\"local\"`) to write to the\n"
            "ephemeral primary. Pass `\"persistent\"` to write to the durable\n"
            "database. Other values target a user-attached writable database."),
      field("persist", &LoadFileParams::persist,
            "Shorthand for `database: \"persistent\"`. If both `database` and\n"
            "`persist` are set, `database` wins."));
};

// On failure the std::expected holds the error text instead of a record, so a caller must test it
// before dereferencing; no half-filled record comes out.
std::expected<LoadFileParams, std::string> LoadFileParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<LoadFileParams>(value);
}
// Works in the caller's generator, the object through which field kinds such as Kind<MergeKey> ask
// for references to named definitions.
nlohmann::ordered_json LoadFileParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<LoadFileParams>(gen);
}
const nlohmann::ordered_json& LoadFileParams::input_schema() {
  return published_schema<LoadFileParams>();
}

// This record has no merge_key and no json_extract_path, and its mode text names only replace and
// append, so text copied over from LoadFileParams has to be cut down to match.
template <>
struct RecordInfo<LoadDataParams> {
  static constexpr std::string_view description = "Parameters for the `load_data` workspace tool.";
  // The schema text sends readers to QueryDataParams by name. Such a reference is plain text, so
  // renaming that type leaves it stale without any build error.
  static constexpr auto fields = std::make_tuple(
      field("table", &LoadDataParams::table, "Target table name."),
      field("data", &LoadDataParams::data, "JSON array of objects or CSV text."),
      field("format", &LoadDataParams::format,
            "Data format: `\"json\"` or `\"csv\"`. Auto-detected when omitted."),
      field("mode", &LoadDataParams::mode,
            "`\"replace\"` (default — drops and recreates the table) or\n"
            "`\"append\"` (adds rows to an existing table)."),
      field("schema", &LoadDataParams::schema,
            "Partial schema override keyed by column name: `{\"col\": \"BIGINT\", ...}`.\n"
            "See the docs on `QueryDataParams` for the full spec."),
      field("database", &LoadDataParams::database,
            "Target database alias. Omit (or pass `\"local\"`) to write to the\n"
            "ephemeral primary. Pass `\"persistent\"` to write to the durable\n"
            "database that survives across sessions. Other values target a\n"
            "user-attached database (must be writable)."),
      field("persist", &LoadDataParams::persist,
            "Shorthand for `database: \"persistent\"`. When true, data is written\n"
            "to the persistent database. If both `database` and `persist` are\n"
            "set, `database` wins."));
};

// An omitted format is not filled in at this level: the auto-detection its text promises is left
// to the code that uses the record.
std::expected<LoadDataParams, std::string> LoadDataParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<LoadDataParams>(value);
}
nlohmann::ordered_json LoadDataParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<LoadDataParams>(gen);
}
const nlohmann::ordered_json& LoadDataParams::input_schema() {
  return published_schema<LoadDataParams>();
}

// Unlike the two load records above, this one has no database or persist entry, so a call has no
// field here to choose the target database.
template <>
struct RecordInfo<LoadIcebergParams> {
  // Adjacent literals are joined into one string, and only the written \n breaks a line; a line
  // added without it runs into the next one.
  static constexpr std::string_view description =
      "Parameters for the `load_iceberg` workspace tool.\n"
      "\n"
      "An Iceberg table on disk is a *directory* containing a `metadata/`\n"
      "subdir and one or more `data/` parquet files — orvand reads the\n"
      "metadata JSON to find the right snapshot and then the data files.";
  // metadata_filename and version_as_of both select a snapshot, and nothing in these entries rules
  // out giving both.
  static constexpr auto fields = std::make_tuple(
      field("table", &LoadIcebergParams::table, "Target Orvan table name."),
      field("path", &LoadIcebergParams::path,
            "Absolute path to the Iceberg table root (the directory that\n"
            "contains `metadata/` and `data/`)."),
      field("mode", &LoadIcebergParams::mode, "`\"replace\"` (default) or `\"append\"`."),
      field("metadata_filename", &LoadIcebergParams::metadata_filename,
            "Optional specific metadata filename to pin a snapshot, e.g.\n"
            "`\"v2.metadata.json\"`. If omitted, orvand uses the latest."),
      field("version_as_of", &LoadIcebergParams::version_as_of,
            "Optional snapshot version to read as of."));
};

std::expected<LoadIcebergParams, std::string> LoadIcebergParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<LoadIcebergParams>(value);
}
nlohmann::ordered_json LoadIcebergParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<LoadIcebergParams>(gen);
}
const nlohmann::ordered_json& LoadIcebergParams::input_schema() {
  return published_schema<LoadIcebergParams>();
}

// The description and one help text refer to load_file, load_data and
// LoadFileParams::json_extract_path, so a change to the path syntax or the override format there
// means checking this wording too.
template <>
struct RecordInfo<InspectFileParams> {
  static constexpr std::string_view description =
      "Parameters for the `inspect_file` tool.\n"
      "\n"
      "Dry-run a file against the same schema inference + numeric-widening pipeline\n"
      "that `load_file` uses, returning the inferred schema plus per-column\n"
      "diagnostics. Call this *before* `load_file` whenever you are unsure about\n"
      "types — especially for wide CSVs with large numbers, mixed integer/float\n"
      "columns, or values that only appear near the end of the file. Use the\n"
      "returned `type` + `min` / `max` to construct an explicit `schema` override\n"
      "for the subsequent `load_file` / `load_data` call.";
  // The limits of sample_rows, 5 by default and 50 at most, exist here only as text; a request for
  // 200 has to be dealt with by the code that uses the record.
  static constexpr auto fields =
      std::make_tuple(field("path", &InspectFileParams::path,
                            "Absolute path to the CSV, Parquet, or Arrow IPC file to inspect.\n"
                            "Nothing is written to Orvan and no engine is started."),
                      field("sample_rows", &InspectFileParams::sample_rows,
                            "Maximum number of sample rows / values per column to return (default\n"
                            "5, max 50). Useful for checking that an override would produce the\n"
                            "expected types before ingesting a large file."),
                      field("json_extract_path", &InspectFileParams::json_extract_path,
                            "Optional dot-separated path to extract a nested data array from a\n"
                            "JSON file before inspecting. See `LoadFileParams::json_extract_path`\n"
                            "for the full path syntax and stringified-JSON handling."));
};

std::expected<InspectFileParams, std::string> InspectFileParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<InspectFileParams>(value);
}
nlohmann::ordered_json InspectFileParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<InspectFileParams>(gen);
}
const nlohmann::ordered_json& InspectFileParams::input_schema() {
  return published_schema<InspectFileParams>();
}

}  // namespace rurezor::server::params
