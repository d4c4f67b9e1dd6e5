/*
 * Binds the argument records of load_files, watch_directory and unwatch_directory to JSON. A
 * RecordInfo specialization ties the JSON names and texts to the members, and the methods forward
 * to the shared reader and schema templates, which need that table declared before they are used.
 * LoadFilesEntry stands first because LoadFilesParams holds a list of it. What a call left out
 * stays an empty optional, so applying defaults is left to the code that takes the record.
 */
#include "server/params/batch_watch_records.hpp"

#include "server/params/record_reader.hpp"

namespace rurezor::server::params {

// Describes one element of LoadFilesParams::files, not a whole tool call, which is why the type
// has no input_schema. Target database and concurrency are absent here: they are set once for the
// batch.
template <>
struct RecordInfo<LoadFilesEntry> {
  static constexpr std::string_view description =
      "One file entry within a [`LoadFilesParams`] batch. Same shape as\n"
      "[`LoadFileParams`] minus cross-cutting concerns handled at the batch\n"
      "level (the batch-level concurrency knob, etc.).";
  // schema is held as raw ordered JSON, which keeps the columns in the order they were given and
  // leaves the type words in it uninterpreted. merge_key has its own type, MergeKey, because it
  // can name one column or several. It is optional whatever the mode, so a `"merge"` entry without
  // a key can't be told from the types alone.
  static constexpr auto fields = std::make_tuple(
      field("table", &LoadFilesEntry::table, "Target table name."),
      field("path", &LoadFilesEntry::path,
            "Absolute path to a CSV, Parquet, Arrow IPC, or JSON file."),
      field("mode", &LoadFilesEntry::mode,
            "`\"replace\"` (default), `\"append\"`, or `\"merge\"` — see\n"
            "[`LoadFileParams::mode`] for semantics."),
      field("schema", &LoadFilesEntry::schema, "Partial schema override keyed by column name."),
      field("json_extract_path", &LoadFilesEntry::json_extract_path,
            "Optional JSON extract path — see `LoadFileParams::json_extract_path`."),
      field("merge_key", &LoadFilesEntry::merge_key,
            "When `mode = \"merge\"`, the column(s) to match on for upsert. See\n"
            "[`LoadFileParams::merge_key`]."));
};

std::expected<LoadFilesEntry, std::string> LoadFilesEntry::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<LoadFilesEntry>(value);
}
nlohmann::ordered_json LoadFilesEntry::json_schema(SchemaGenerator& gen) {
  return build_record_schema<LoadFilesEntry>(gen);
}

// Needs the LoadFilesEntry table above it, since reading the batch means reading its entries.
template <>
struct RecordInfo<LoadFilesParams> {
  static constexpr std::string_view description = "Parameters for the `load_files` workspace tool.";
  // concurrency stays empty when omitted; by the published rule 3 files then give 3 tasks and 20
  // files give 8. database and persist are both kept as given, so the code that resolves the
  // target must look at database first: `"local"` together with persist `true` means the ephemeral
  // primary.
  static constexpr auto fields =
      std::make_tuple(field("files", &LoadFilesParams::files,
                            "Batch of files to ingest in parallel. Each entry targets its own\n"
                            "table and runs independently — one entry's failure does not abort\n"
                            "the others."),
                      field("concurrency", &LoadFilesParams::concurrency,
                            "Maximum number of concurrent ingest tasks. Each task checks out\n"
                            "its own connection from a pool sized to match. Default:\n"
                            "`min(files.len(), 8)`. Large parquet ingests are I/O-bound on\n"
                            "orvand's side; more connections don't help past a certain point\n"
                            "and can starve the primary connection."),
                      field("database", &LoadFilesParams::database,
                            "Target database alias. Omit (or pass `\"local\"`) to write to the\n"
                            "ephemeral primary. Pass `\"persistent\"` to write to the durable\n"
                            "database. Other values target a user-attached writable database.\n"
                            "Applies to every entry in the batch — multi-target batches are\n"
                            "not supported."),
                      field("persist", &LoadFilesParams::persist,
                            "Shorthand for `database: \"persistent\"`. If both `database` and\n"
                            "`persist` are set, `database` wins."));
};

// Yields either the whole batch or one error text, never a partly filled record. This is apart
// from the independence of entries, which concerns their loading.
std::expected<LoadFilesParams, std::string> LoadFilesParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<LoadFilesParams>(value);
}
nlohmann::ordered_json LoadFilesParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<LoadFilesParams>(gen);
}
const nlohmann::ordered_json& LoadFilesParams::input_schema() {
  return published_schema<LoadFilesParams>();
}

template <>
struct RecordInfo<WatchDirectoryParams> {
  static constexpr std::string_view description = "Parameters for the `watch_directory` tool.";
  // max_concurrent is the one field declared through field_with_null_default. concurrency of
  // LoadFilesParams has the same C++ type but uses field, so the difference lies in the helper and
  // is lost if the two are made alike. The limit of 32 is text only: 100 fits the 32-bit member,
  // so the type does not enforce the cap. database and persist follow the same precedence as in a
  // batch load.
  static constexpr auto fields = std::make_tuple(
      field("path", &WatchDirectoryParams::path, "Absolute path to the directory to watch"),
      field("table", &WatchDirectoryParams::table,
            "Target table name — all files in the directory are appended to this table"),
      field_with_null_default(
          "max_concurrent", &WatchDirectoryParams::max_concurrent,
          "Maximum number of files ingested in parallel. Defaults to 4; capped at 32.\n"
          "Each in-flight ingest holds one connection to orvand plus a transaction."),
      field("database", &WatchDirectoryParams::database,
            "Target database alias. Omit (or pass `\"local\"`) for the ephemeral\n"
            "primary. Pass `\"persistent\"` for the durable database, or any\n"
            "user-attached writable alias. The watcher's connection pool is\n"
            "built against the resolved target, so subsequent ingests land\n"
            "in the right database without per-file routing.\n"
            "\n"
            "Detaching the alias while a watcher is active is rejected — call\n"
            "`unwatch_directory` first."),
      field("persist", &WatchDirectoryParams::persist,
            "Shorthand for `database: \"persistent\"`. If both `database` and\n"
            "`persist` are set, `database` wins."));
};

// path and table are plain strings, so an empty text is a value they can hold; the types do not
// rule it out.
std::expected<WatchDirectoryParams, std::string> WatchDirectoryParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<WatchDirectoryParams>(value);
}
nlohmann::ordered_json WatchDirectoryParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<WatchDirectoryParams>(gen);
}
const nlohmann::ordered_json& WatchDirectoryParams::input_schema() {
  return published_schema<WatchDirectoryParams>();
}

template <>
struct RecordInfo<UnwatchDirectoryParams> {
  static constexpr std::string_view description = "Parameters for the `unwatch_directory` tool.";
  // path is the only handle on a watch: the record carries neither table nor database, so the
  // watcher has to be found by its directory alone.
  static constexpr auto fields = std::make_tuple(
      field("path", &UnwatchDirectoryParams::path, "Path of a currently watched directory"));
};

std::expected<UnwatchDirectoryParams, std::string> UnwatchDirectoryParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<UnwatchDirectoryParams>(value);
}
nlohmann::ordered_json UnwatchDirectoryParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<UnwatchDirectoryParams>(gen);
}
// Shared and read-only like the other published schemas; keep the reference or copy the value, but
// don't cast the const away.
const nlohmann::ordered_json& UnwatchDirectoryParams::input_schema() {
  return published_schema<UnwatchDirectoryParams>();
}

}  // namespace rurezor::server::params
