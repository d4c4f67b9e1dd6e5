/*
 * Describes the argument records of the saved-query and table-metadata tools and connects them to
 * shared reading and schema code. Each record gets a RecordInfo specialization, which pairs a
 * description with a tuple of field entries, and three thin member functions that pass the record
 * type on to shared templates. Data runs from the JSON arguments through deserialize into the
 * struct, while json_schema and input_schema publish the shape those arguments should have.
 */
#include "server/params/catalog_records.hpp"

#include "server/params/record_reader.hpp"

namespace rurezor::server::params {

// C++ requires an explicit specialization to be declared before any use that would instantiate it,
// so this block stays above the member functions that name the record in a template call.
template <>
struct RecordInfo<SaveQueryParams> {
  static constexpr std::string_view description =
      "Parameters for the `save_query` tool.\n"
      "\n"
      "Persists a named read-only SQL query. After saving, the query is\n"
      "available as two MCP resources:\n"
      "\n"
      "* `orvan://queries/{name}/definition` — JSON metadata (sql, description,\n"
      "  `created_at`).\n"
      "* `orvan://queries/{name}/result` — re-runs the SQL on every read and\n"
      "  returns the rows + query stats.\n"
      "\n"
      "In ephemeral workspaces (no `--persistent-db`) saved queries live only for\n"
      "the life of the server process; in persistent workspaces they are\n"
      "stored in the `_orvandb_saved_queries` meta-table and survive restarts.";
  // The entries hold pointers to members of different types, std::string and
  // std::optional<std::string>, which a tuple can keep side by side. The compiler checks the
  // pointer but not the quoted name: a misspelt key still builds.
  static constexpr auto fields =
      std::make_tuple(field("name", &SaveQueryParams::name,
                            "Unique name identifying the query. Becomes the path component of\n"
                            "the resource URIs — pick something URL-safe and human-readable."),
                      field("sql", &SaveQueryParams::sql,
                            "The SQL to store. Must be a read-only statement (`SELECT` / `WITH`\n"
                            "/ `EXPLAIN` / `SHOW` / `VALUES`); destructive statements are\n"
                            "rejected at save time."),
                      field("description", &SaveQueryParams::description,
                            "Optional free-form description — what does this query answer?"));
};

// The sql text is carried as given; nothing at this level tells a SELECT from a DROP, so the
// read-only rule has to be applied by the code that receives the record.
std::expected<SaveQueryParams, std::string> SaveQueryParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<SaveQueryParams>(value);
}
// This signature is the one Kind<std::vector<R>> hands to gen.reference, so together with kName it
// lets the record serve as a list element.
nlohmann::ordered_json SaveQueryParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<SaveQueryParams>(gen);
}
// Returns a reference to shared JSON: bind it with const auto&, since plain auto would copy the
// whole tree.
const nlohmann::ordered_json& SaveQueryParams::input_schema() {
  return published_schema<SaveQueryParams>();
}

// One entry still goes through std::make_tuple, which gives this record the same tuple shape as
// those with several fields.
template <>
struct RecordInfo<DeleteQueryParams> {
  static constexpr std::string_view description = "Parameters for the `delete_query` tool.";
  static constexpr auto fields =
      std::make_tuple(field("name", &DeleteQueryParams::name,
                            "Name of the saved query to remove. No-op when the name doesn't\n"
                            "exist; the tool returns `{\"deleted\": false}` in that case."));
};

std::expected<DeleteQueryParams, std::string> DeleteQueryParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<DeleteQueryParams>(value);
}
nlohmann::ordered_json DeleteQueryParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<DeleteQueryParams>(gen);
}
const nlohmann::ordered_json& DeleteQueryParams::input_schema() {
  return published_schema<DeleteQueryParams>();
}

// The difference between unset and cleared rests on the optional members:
// Kind<std::optional<std::string>> turns null into none but keeps "" as a present, empty string. A
// plain std::string member could not tell the two apart.
template <>
struct RecordInfo<SetTableMetadataParams> {
  static constexpr std::string_view description =
      "Parameters for the `set_table_metadata` tool.\n"
      "\n"
      "Writes prose fields to the `_table_catalog` row for `table`. Unset\n"
      "fields are left unchanged; passing an explicit empty string (`\"\"`)\n"
      "clears a field. Mechanical fields (`loaded_at`, `last_refreshed_at`,\n"
      "`row_count`, `load_tool`, `load_params`) are managed by the server\n"
      "and cannot be set through this tool.";
  // An omitted database and "local" stay two different values in the record although the text
  // gives them the same effect, so code that uses the record has to handle both.
  static constexpr auto fields =
      std::make_tuple(field("table", &SetTableMetadataParams::table,
                            "Target table name. Must already exist in the workspace and have a\n"
                            "catalog entry — load the table first (or run `execute CREATE\n"
                            "TABLE`) so the server auto-stubs the row."),
                      field("source_url", &SetTableMetadataParams::source_url,
                            "Where the data came from (URL, S3 path, internal system name)."),
                      field("source_description", &SetTableMetadataParams::source_description,
                            "Short description of the dataset (what's in the table, how to\n"
                            "interpret it)."),
                      field("purpose", &SetTableMetadataParams::purpose,
                            "Why this data is in the workspace — what questions it's intended\n"
                            "to answer."),
                      field("license", &SetTableMetadataParams::license,
                            "License or attribution requirements for the source data."),
                      field("notes", &SetTableMetadataParams::notes,
                            "Free-form notes: refresh instructions, known gotchas, caveats."),
                      field("data_url", &SetTableMetadataParams::data_url,
                            "Machine-actionable download URL for the raw data file. Distinct\n"
                            "from `source_url` (which is a human-readable page/reference).\n"
                            "Enables mechanical refresh: the server can re-ingest the table\n"
                            "from this URL + `load_params` without prose parsing."),
                      field("database", &SetTableMetadataParams::database,
                            "Target database alias for the catalog write. Omit (or pass\n"
                            "`\"local\"` / `\"persistent\"`) to update the persistent catalog —\n"
                            "matches the default for the ephemeral primary's tables.\n"
                            "Pass any user-attached writable alias to update that DB's\n"
                            "per-database `_table_catalog` instead. Read-only attachments\n"
                            "are rejected with a clear \"re-attach with writable:true\"\n"
                            "message."));
};

std::expected<SetTableMetadataParams, std::string> SetTableMetadataParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<SetTableMetadataParams>(value);
}
nlohmann::ordered_json SetTableMetadataParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<SetTableMetadataParams>(gen);
}
const nlohmann::ordered_json& SetTableMetadataParams::input_schema() {
  return published_schema<SetTableMetadataParams>();
}

}  // namespace rurezor::server::params
