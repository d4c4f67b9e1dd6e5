/*
 * Ties four argument records to their JSON keys and to the texts that describe them. For each
 * record a RecordInfo specialization pairs key names with member pointers, and three thin methods
 * hand the record type to shared templates that read a value, build a schema with a caller's
 * generator, or return the published schema. Those templates are told only the type, so the
 * specialization is where keys and texts come from. It has to stand above the methods, because C++
 * requires an explicit specialization to be declared before a use that would instantiate the
 * template.
 */
#include "server/params/oneshot_output_records.hpp"

#include "server/params/record_reader.hpp"

namespace rurezor::server::params {

// `data` and `sql` are plain strings, while `format`, `table_name` and `schema` are optional
// members, so the record can tell an omitted `format` from a given "csv".
template <>
struct RecordInfo<QueryDataParams> {
  // Holds two texts in one: the schema override rules first, the record's own line last. The
  // `schema` texts further down send readers here by the name `QueryDataParams`, written inside
  // string literals, so renaming the struct or moving these rules breaks the reference without a
  // compile error.
  static constexpr std::string_view description =
      "Schema override shape shared by `query_data`, `query_file`, `load_data`,\n"
      "and `load_file`. Documented here once so all four tools can reference it\n"
      "without duplicating the prose in every field doc.\n"
      "\n"
      "Pass a JSON object mapping **column name → Orvan type string**, for example:\n"
      "\n"
      "```json\n"
      "{ \"year\": \"INT\", \"population\": \"BIGINT\", \"entity\": \"TEXT\" }\n"
      "```\n"
      "\n"
      "Override semantics (applied inside ingest):\n"
      "* Keys are matched to columns **by name** (case-sensitive). Column ordering\n"
      "  in the JSON object does not need to match the file; the inferred order\n"
      "  from the file is preserved.\n"
      "* Columns *not* listed in the override keep their inferred type — you only\n"
      "  need to specify the columns you want to correct.\n"
      "* Types are the Orvan SQL type spellings: `INT`, `BIGINT`, `NUMERIC(38,0)`,\n"
      "  `DOUBLE PRECISION`, `TEXT`, `BOOL`, `DATE`, `TIMESTAMP`.\n"
      "* If you get a `SchemaMismatch` with suggestion to widen an integer column,\n"
      "  the typical fix is `{ \"col\": \"BIGINT\" }` or `{ \"col\": \"NUMERIC(38,0)\" }`.\n"
      "\n"
      "Before ingesting an unfamiliar file, prefer calling `inspect_file` first —\n"
      "it returns the inferred schema plus per-column min / max / `null_count` so\n"
      "you can build a minimal, correct override in one shot.\n"
      "\n"
      "Parameters for the `query_data` one-shot tool.";
  // The first argument is the key in the JSON, the second the member it fills: changing the string
  // changes what callers must send, while renaming the member does not. Keep the entries in the
  // struct's member order, since a record inside a list may also come as an array read by
  // positions, where ["a,b", "SELECT 1"] means `data`, then `sql`.
  static constexpr auto fields = std::make_tuple(
      field("data", &QueryDataParams::data, "JSON array of objects or CSV text."),
      field("sql", &QueryDataParams::sql,
            "SQL query to run against the data. Reference the table by\n"
            "`table_name` (default `data`)."),
      field("format", &QueryDataParams::format,
            "Data format: `\"json\"` or `\"csv\"`. Auto-detected from the first byte\n"
            "when omitted (`[`/`{` → JSON, otherwise CSV)."),
      field("table_name", &QueryDataParams::table_name,
            "Table name exposed to the SQL query (default: `data`)."),
      field("schema", &QueryDataParams::schema,
            "Partial schema override keyed by column name: `{\"col\": \"BIGINT\", ...}`.\n"
            "Only the listed columns are overridden; the rest keep their inferred\n"
            "type. See the struct-level docs on `QueryDataParams` and the\n"
            "`inspect_file` tool for type choices and diagnostics."));
};

// A failure carries the bare error text. `read` in params.hpp passes it through
// `extraction_message`, so a prefix added here would end up inside that message.
std::expected<QueryDataParams, std::string> QueryDataParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<QueryDataParams>(value);
}
// Returns a fresh value built with the caller's generator, unlike `input_schema`, which takes no
// generator and shares one object.
nlohmann::ordered_json QueryDataParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<QueryDataParams>(gen);
}
// The reference leads to a shared object, so a caller that wants a changed schema has to copy it
// first.
const nlohmann::ordered_json& QueryDataParams::input_schema() {
  return published_schema<QueryDataParams>();
}

// Unlike the record for inline data, this one has `path` in place of `data`, no `format` key, and
// a `json_extract_path`. The documented default of `table_name` differs too: it is the filename
// stem, so sales.csv is queried as `sales`.
template <>
struct RecordInfo<QueryFileParams> {
  static constexpr std::string_view description = "Parameters for the `query_file` one-shot tool.";
  // Adjacent string literals are joined with nothing between them, so the newline that ends a
  // piece is what keeps `(default:` apart from `filename stem` in the finished text.
  static constexpr auto fields = std::make_tuple(
      field("path", &QueryFileParams::path, "Absolute path to a CSV, Parquet, or Arrow IPC file."),
      field("sql", &QueryFileParams::sql,
            "SQL query to run. Reference the table by `table_name` (default:\n"
            "filename stem)."),
      field("table_name", &QueryFileParams::table_name,
            "Table name exposed to the SQL query (default: filename stem)."),
      field("schema", &QueryFileParams::schema,
            "Partial schema override keyed by column name: `{\"col\": \"BIGINT\", ...}`.\n"
            "See the docs on `QueryDataParams` for the full spec. Call\n"
            "`inspect_file` first if you are unsure of the correct types."),
      field("json_extract_path", &QueryFileParams::json_extract_path,
            "Optional dot-separated path to extract a nested data array from the\n"
            "JSON file. Numeric segments index into arrays (e.g., `content.0`).\n"
            "String values encountered during navigation are automatically parsed\n"
            "as JSON, handling the common pattern where MCP tool responses contain\n"
            "stringified JSON payloads."));
};

std::expected<QueryFileParams, std::string> QueryFileParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<QueryFileParams>(value);
}
nlohmann::ordered_json QueryFileParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<QueryFileParams>(gen);
}
const nlohmann::ordered_json& QueryFileParams::input_schema() {
  return published_schema<QueryFileParams>();
}

// `path` and `format` are plain strings, but `sql` and `table` are both optional, so the record
// can hold neither, either or both. By the texts `sql` wins when both are given; a record with
// neither is left for the tool body to judge.
template <>
struct RecordInfo<ExportParams> {
  static constexpr std::string_view description = "Parameters for the `export` tool.";
  // `format_options` is held as raw JSON, so its member type does not express the rule that values
  // be strings, numbers or booleans: {"header": {"a": 1}} fits the member. `overwrite` has three
  // states, and absent is documented as true, so reading it with value_or(false) would reverse the
  // default.
  static constexpr auto fields = std::make_tuple(
      field("sql", &ExportParams::sql, "SQL query to export (if omitted, exports whole table)"),
      field("table", &ExportParams::table, "Table name (used if sql omitted)"),
      field("path", &ExportParams::path, "Output file path"),
      field("format", &ExportParams::format,
            "Format: csv, parquet, `arrow_ipc`, iceberg, or orvan. For `iceberg`\n"
            "the `path` is a *directory* that orvand will create (the table\n"
            "root with a `metadata/` and `data/` subdir); for all other\n"
            "formats it is a single file."),
      field("overwrite", &ExportParams::overwrite,
            "If false, refuse to overwrite an existing file at `path` and return\n"
            "a `PERMISSION_DENIED` error instead. Defaults to true (overwrite\n"
            "silently) to match pre-flag behavior."),
      field("format_options", &ExportParams::format_options,
            "Optional per-format options passed through into orvand's `COPY\n"
            "(query) TO '…' WITH (…)` clause. Keys must match orvand's own\n"
            "option names exactly; values must be strings, numbers, or\n"
            "booleans (null / nested object / array are rejected). Common\n"
            "knobs:\n"
            "\n"
            "* **parquet** — `codec` (`\"snappy\"` default, `\"zstd\"`, `\"gzip\"`,\n"
            "  `\"uncompressed\"`, ...), `rows_per_row_group` (int).\n"
            "* **iceberg** — everything Parquet accepts, plus `table_scheme`\n"
            "  (`\"metastore\"` default, `\"filesystem\"`), `max_file_size`\n"
            "  (bytes; split data across multiple parquet files).\n"
            "* **csv** — `header` (bool, default true), `delimiter` (1-char\n"
            "  string, default `\",\"`), `null` (string printed for NULL,\n"
            "  default `\"\"`), `quote` (1-char string).\n"
            "* **`arrow_ipc`** — none commonly needed.\n"
            "\n"
            "Ignored for `format = \"orvan\"` (which isn't a `COPY`)."),
      field("database", &ExportParams::database,
            "Source database alias. Omit to read from the ephemeral primary.\n"
            "Pass `\"persistent\"` or a user-attached alias to export from there.\n"
            "In `table` mode, the table name is fully qualified against this\n"
            "database. In `sql` mode, unqualified names in the SQL resolve\n"
            "against this database for the duration of the call."));
};

// The allowed `format` words stand only in the description text; the member is a plain string,
// which can hold "xml" as well as "csv".
std::expected<ExportParams, std::string> ExportParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<ExportParams>(value);
}
nlohmann::ordered_json ExportParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<ExportParams>(gen);
}
const nlohmann::ordered_json& ExportParams::input_schema() {
  return published_schema<ExportParams>();
}

// Just `sql` and `chart_type` are plain members. `x` and `y` are optional although bar, line and
// scatter charts need both, because that need depends on the value of `chart_type`, which the type
// of a single member cannot express.
template <>
struct RecordInfo<ChartParams> {
  static constexpr std::string_view description = "Parameters for the `chart` tool.";
  // The key `inline` fills `inline_result`, since `inline` is a C++ keyword and cannot name a
  // member. Defaults such as 800 by 480 pixels and 20 bins are text only: an omitted value stays
  // an empty optional, so a default changed in the tool body has to be changed here by hand.
  // `width`, `height` and `bins` are unsigned 32-bit members, which cannot hold a negative number
  // but can hold 0.
  static constexpr auto fields = std::make_tuple(
      field("sql", &ChartParams::sql,
            "SQL query returning the data to plot (read-only SELECT/WITH/EXPLAIN/SHOW/VALUES)"),
      field("chart_type", &ChartParams::chart_type, "Chart type: bar, line, scatter, or histogram"),
      field("x", &ChartParams::x,
            "X-axis column name (required for bar/line/scatter; histogram uses this as the value "
            "column)"),
      field("y", &ChartParams::y, "Y-axis column name (required for bar/line/scatter)"),
      field("series", &ChartParams::series,
            "Optional series/grouping column for colored/grouped multi-series charts"),
      field("title", &ChartParams::title, "Chart title"),
      field("format", &ChartParams::format, "Output format: \"png\" (default) or \"svg\""),
      field("width", &ChartParams::width, "Width in pixels (default 800)"),
      field("height", &ChartParams::height, "Height in pixels (default 480)"),
      field("bins", &ChartParams::bins, "Number of bins for histograms (default 20)"),
      field("x_as_category", &ChartParams::x_as_category,
            "Treat the x column as categorical rather than numeric. Auto-detected\n"
            "from the first row's x value for line/scatter charts: DATE, TIMESTAMP,\n"
            "TEXT, and other non-numeric types flip to categorical automatically.\n"
            "Set explicitly to override auto-detection. Bar charts are always\n"
            "categorical regardless of this flag."),
      field("x_range", &ChartParams::x_range,
            "Fix the x-axis range as [min, max]. Omit to auto-scale. Useful when\n"
            "comparing multiple charts at a consistent scale (e.g. [0, 1500] for\n"
            "population in millions) or when an outlier would distort auto-scaling.\n"
            "Ignored for bar charts (which use categorical x positions)."),
      field("y_range", &ChartParams::y_range,
            "Fix the y-axis range as [min, max]. Omit to auto-scale.\n"
            "Example: [0.0, 1.0] to pin a 0–1 index axis regardless of the data."),
      field("color_map", &ChartParams::color_map,
            "Map series names to hex colors (\"#rrggbb\"). Series not listed here\n"
            "fall back to the default palette of 20 distinct colors; a chart of\n"
            "more series needs a color here for each series past the 20th. Example:\n"
            "{\"India\": \"#e41a1c\", \"China\": \"#ff7f0e\"}. Only meaningful when a\n"
            "`series` column is set."),
      field("label_points", &ChartParams::label_points,
            "When true, draw the series name as a text label next to each dot\n"
            "(scatter) or point (line) and suppress the legend box. Best when\n"
            "each series has exactly one point (e.g. one country per dot).\n"
            "Labels never cover each other or a point: a label with no clear\n"
            "place beside its point is left out, and the answer's\n"
            "`labels_omitted` says how many were.\n"
            "Defaults to false (legend shown)."),
      field("output_path", &ChartParams::output_path,
            "Where to write the rendered image. Parent directory is created\n"
            "automatically. If omitted, a file is auto-generated under the\n"
            "system temp dir (`<temp>/orvandb-charts/chart-<ts>-<pid>-<n>.<ext>`).\n"
            "Combine with `inline=true` to receive the bytes inline AND write\n"
            "a file; otherwise the file is the sole output."),
      field("inline", &ChartParams::inline_result,
            "When true, include the PNG/SVG bytes inline in the tool result.\n"
            "Without `output_path` this also skips the disk write entirely\n"
            "(pure inline). With `output_path` the file is written *and* the\n"
            "image is returned inline. Defaults to true so MCP clients can\n"
            "display the chart without a separate file-read round-trip."),
      field("overwrite", &ChartParams::overwrite,
            "When false, refuse to overwrite an existing file at `output_path`\n"
            "and return `PERMISSION_DENIED` without touching it. Defaults to\n"
            "true (overwrite silently), matching the `export` tool."),
      field("database", &ChartParams::database,
            "Target database alias for unqualified name resolution in the\n"
            "chart's SQL. Omit to query the ephemeral primary. Pass\n"
            "`\"persistent\"` or a user-attached alias to chart from there."));
};

std::expected<ChartParams, std::string> ChartParams::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<ChartParams>(value);
}
nlohmann::ordered_json ChartParams::json_schema(SchemaGenerator& gen) {
  return build_record_schema<ChartParams>(gen);
}
const nlohmann::ordered_json& ChartParams::input_schema() {
  return published_schema<ChartParams>();
}

}  // namespace rurezor::server::params
