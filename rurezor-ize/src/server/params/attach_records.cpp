/*
 * Binds the argument records of the attachment tools and copy_query to JSON. For a record, a
 * RecordInfo specialization lists the JSON names, the member pointers and the texts, and the
 * shared templates from record_reader.hpp do the reading and the schema building, so the methods
 * here only forward to them. AttachSpec comes first because CopyQueryParams holds a list of it.
 * The tools' own records also offer input_schema, which needs no generator from the caller.
 */
#include "server/params/attach_records.hpp"

#include "server/params/record_reader.hpp"

namespace rurezor::server::params {

// Must stand above the first use of the record's reader and schema builder: C++ does not allow an
// explicit specialization after a use that would already have instantiated the general template.
template <>
struct RecordInfo<AttachSpec> {
  static constexpr std::string_view description =
      "One database to attach for the duration of a single `copy_query`\n"
      "call. Same kind-tagged shape as `AttachDatabaseParams` so the\n"
      "vocabulary stays consistent once remote kinds (`tcp` / `grpc`)\n"
      "arrive.";
  // The quoted names are the JSON keys that callers send, so renaming one breaks them, while a
  // member can be renamed by changing its pointer alone. The entries follow the member order of
  // the struct. path is optional in the type although "local_file" needs it, so the field type
  // alone can't catch a missing path. The texts carry their own line breaks; a piece ending in a
  // newline needs no space before the next.
  static constexpr auto fields =
      std::make_tuple(field("alias", &AttachSpec::alias,
                            "Alias used to qualify tables from this attachment (e.g. `src`\n"
                            "lets you reference `src.public.customers`). Must be a SQL\n"
                            "identifier and cannot be `local`."),
                      field("kind", &AttachSpec::kind,
                            "Attachment kind. Only `\"local_file\"` is supported today; `\"tcp\"`\n"
                            "(standard remote orvand) and `\"grpc\"` (Velkarra read-only Orvan)\n"
                            "are planned."),
                      field("path", &AttachSpec::path,
                            "Absolute path to a `.orvan` file. Required when `kind ==\n"
                            "\"local_file\"`; ignored otherwise."),
                      field("writable", &AttachSpec::writable,
                            "If `true`, allow writes into this attachment. Defaults to\n"
                            "`false`. Must also satisfy the server's `--read-only` flag (it\n"
                            "always wins)."),
                      field("on_missing", &AttachSpec::on_missing,
                            "What to do when `kind == \"local_file\"` and `path` does not yet\n"
                            "exist. `\"error\"` (default) returns `FILE_NOT_FOUND`; `\"create\"`\n"
                            "issues `CREATE DATABASE IF NOT EXISTS` first and then attaches\n"
                            "the resulting empty file. `\"create\"` requires `writable: true`\n"
                            "and is rejected when the server is `--read-only`."));
};

// Hands the reader's result back unchanged, error text included, so whoever calls this adds the
// context, such as the tool or field name.
std::expected<AttachSpec, std::string> AttachSpec::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<AttachSpec>(value);
}
// There is no input_schema beside this: the record is not a tool's argument object but an element
// of CopyQueryParams::temp_attach.
nlohmann::ordered_json AttachSpec::json_schema(SchemaGenerator& gen) {
  return build_record_schema<AttachSpec>(gen);
}

// Has the same five members as AttachSpec but is a type of its own, with its own texts and
// lifetime rules. A change to a field they have in common has to be made in both tables.
template <>
struct RecordInfo<AttachDatabaseParams> {
  static constexpr std::string_view description =
      "Parameters for the `attach_database` tool. Mirrors [`AttachSpec`]\n"
      "except that these attachments live for the rest of the MCP session\n"
      "(or until `detach_database` is called).";
  // The alias pattern allows one first character and up to 62 more, so 1 to 63 in all: `src` fits,
  // `1src` does not, since a digit can't come first. Here the pattern is only description; the
  // member is a plain string and puts no such limit on the value.
  static constexpr auto fields =
      std::make_tuple(field("alias", &AttachDatabaseParams::alias,
                            "Alias to register the attachment under. Must be a SQL identifier\n"
                            "(`[A-Za-z_][A-Za-z0-9_]{0,62}`) and cannot be `local` (reserved\n"
                            "for the primary workspace)."),
                      field("kind", &AttachDatabaseParams::kind,
                            "Attachment kind. Only `\"local_file\"` is supported today."),
                      field("path", &AttachDatabaseParams::path,
                            "Absolute path to a `.orvan` file. Required when `kind ==\n"
                            "\"local_file\"`. The file must be idle — another MCP server or\n"
                            "`orvand` instance holding it will cause a `RESOURCE_BUSY` error."),
                      field("writable", &AttachDatabaseParams::writable,
                            "If `true`, `copy_query` (and raw `execute`) may target this\n"
                            "attachment. Defaults to `false` so sources stay safe from\n"
                            "accidental mutation."),
                      field("on_missing", &AttachDatabaseParams::on_missing,
                            "What to do when `kind == \"local_file\"` and `path` does not yet\n"
                            "exist:\n"
                            "\n"
                            "* `\"error\"` (default) — return `FILE_NOT_FOUND`. Matches the\n"
                            "  pre-existing contract.\n"
                            "* `\"create\"` — issue `CREATE DATABASE IF NOT EXISTS` against the\n"
                            "  path first, then attach the resulting empty file. Requires\n"
                            "  `writable: true` (otherwise the empty DB would be unusable)\n"
                            "  and is rejected when the server is running with `--read-only`.\n"
                            "  The parent directory must already exist."));
};

// An omitted writable or on_missing is kept as an empty optional, not as `false` or `"error"`, so
// the defaults named in the texts still have to be applied by the code that uses the record.
std::expected<AttachDatabaseParams, std::string> AttachDatabaseParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<AttachDatabaseParams>(value);
}
nlohmann::ordered_json AttachDatabaseParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<AttachDatabaseParams>(gen);
}
// Returns a reference to the shared object, so a caller that wants to adapt the schema must copy
// it first.
const nlohmann::ordered_json& AttachDatabaseParams::input_schema() {
  return published_schema<AttachDatabaseParams>();
}

template <>
struct RecordInfo<DetachDatabaseParams> {
  static constexpr std::string_view description = "Parameters for the `detach_database` tool.";
  // make_tuple is kept for a single field so that this record has the same tuple shape as the
  // others and can go through the same templates.
  static constexpr auto fields = std::make_tuple(
      field("alias", &DetachDatabaseParams::alias, "Alias of a previously attached database."));
};

std::expected<DetachDatabaseParams, std::string> DetachDatabaseParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<DetachDatabaseParams>(value);
}
nlohmann::ordered_json DetachDatabaseParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<DetachDatabaseParams>(gen);
}
const nlohmann::ordered_json& DetachDatabaseParams::input_schema() {
  return published_schema<DetachDatabaseParams>();
}

// The element type of temp_attach is AttachSpec, whose table stands above, so it is known by the
// time this record's reader and schema are instantiated.
template <>
struct RecordInfo<CopyQueryParams> {
  static constexpr std::string_view description =
      "Parameters for the `copy_query` tool. Runs a read-only SELECT / WITH\n"
      "/ VALUES statement and lands the result into a target table.\n"
      "\n"
      "The inner `sql` may reference tables in the primary workspace\n"
      "(unqualified) as well as tables in any attachment by its fully\n"
      "qualified form — e.g. `src.public.customers`. The destination is\n"
      "resolved via `target_database` (main workspace by default).";
  // sql, target_table and mode are plain strings, with no empty state to stand for "not given"; in
  // particular mode has no default, unlike on_missing of the attachments. target_database and
  // temp_attach are optional. An absent target_database and `"local"` name the same workspace, yet
  // the record keeps them apart and operator== finds them unequal, so compare resolved targets
  // rather than records.
  static constexpr auto fields =
      std::make_tuple(field("sql", &CopyQueryParams::sql,
                            "Read-only SQL statement whose result rows will be inserted into\n"
                            "`target_table`. Must begin with `SELECT`, `WITH`, or `VALUES`.\n"
                            "`EXPLAIN` / `SHOW` are rejected because their output shape isn't\n"
                            "row-compatible with a target table."),
                      field("target_table", &CopyQueryParams::target_table,
                            "Unqualified destination table name. Always lands in the\n"
                            "`public` schema of the database identified by `target_database`."),
                      field("mode", &CopyQueryParams::mode,
                            "How to reconcile with any existing target table:\n"
                            "\n"
                            "* `\"create\"` — error if the target already exists; create from\n"
                            "  the query's result schema via `CREATE TABLE AS`.\n"
                            "* `\"append\"` — error if the target does not exist; rows are\n"
                            "  appended via `INSERT INTO ... SELECT`.\n"
                            "* `\"replace\"` — drop (if any) and recreate, atomically."),
                      field("target_database", &CopyQueryParams::target_database,
                            "Alias of the destination database. `None` and `\"local\"` both\n"
                            "mean the server's primary workspace. Any other value must refer\n"
                            "to an attachment registered with `writable: true`."),
                      field("temp_attach", &CopyQueryParams::temp_attach,
                            "Optional list of databases to attach for the duration of this\n"
                            "call only. Detached automatically even if the query fails.\n"
                            "Aliases used here must not already be in use."));
};

// For example, a call with sql `SELECT * FROM src.public.customers`, target_table `customers`,
// mode `create` and one temp_attach element with alias `src`, kind `local_file` and a path fills
// the three strings and a list of one AttachSpec. target_database and the element's writable and
// on_missing stay empty.
std::expected<CopyQueryParams, std::string> CopyQueryParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<CopyQueryParams>(value);
}
nlohmann::ordered_json CopyQueryParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<CopyQueryParams>(gen);
}
// Goes through published_schema like the other tool records, while json_schema above serves
// callers that bring a generator of their own.
const nlohmann::ordered_json& CopyQueryParams::input_schema() {
  return published_schema<CopyQueryParams>();
}

}  // namespace rurezor::server::params
