/*
 * Supplies the tool texts as compile-time string views over literals, so a view stays valid for
 * the whole run and reading one allocates nothing. Short texts are adjacent quoted pieces that the
 * compiler joins without adding anything, hence the space at the end of a piece. Long Markdown
 * texts are raw literals, where line breaks and quotes stand as typed and the text ends only at
 * the closing parenthesis, tilde and quote. Nothing here enforces a limit or default: the tool
 * bodies do that, so a change in their behaviour needs a matching change of wording.
 */
#pragma once

#include <string_view>

// The published description of every tool, each named after its tool; the
// registration table pairs them with their tools.

namespace rurezor::server::tools::descriptions {

// What the assistant reads to choose a tool: defaults, limits, refusals and
// preferred work flows. Markdown is for the client to render.

inline constexpr std::string_view kQueryData =
    "Ingest inline data (JSON or CSV) and run a SQL query in one call. Creates a temp table, "
    "queries, discards.";

// The path rule has three parts. For example, `content.0.text` goes to the key `content`, takes
// its first element, then its `text`; if that value is a string, it is parsed as JSON before the
// search goes on. `kLoadFile` gives the same rule, so the two should change together.
inline constexpr std::string_view kQueryFile =
    "Ingest a file (CSV, JSON, JSONL / NDJSON, Parquet, Arrow IPC) and run a SQL query in one "
    "call. JSON files may be either a top-level array of objects or newline-delimited JSON "
    "(JSONL); the format is auto-detected from the first byte. Use `json_extract_path` to "
    "extract a nested data array from a JSON wrapper file (e.g., MCP tool responses saved to "
    "disk). The path is dot-separated; numeric segments index into arrays; string values are "
    "automatically parsed as JSON.";

// The dash is written as an escape, which works in a quoted literal; in a raw literal the same six
// characters would reach the reader undecoded. Overrides are partial: with columns `id` and
// `price`, a schema naming only `id` leaves `price` at its inferred type.
inline constexpr std::string_view kLoadData =
    "Load inline data (JSON or CSV) into a named workspace table. Supports partial `schema` "
    "overrides keyed by column name \u2014 only list the columns you want to correct, the rest "
    "keep their inferred type. On SchemaMismatch / numeric overflow, follow the error's "
    "suggestion (typically widen an INT column to BIGINT or NUMERIC(38,0)).";

// The numbered order is a ranking, which `kLoadFiles` repeats in short, so a new order has to be
// made in both. The CSV rules on NULL pair with `kExport`: an unquoted `NA` loads as NULL, while a
// quoted one in a text column stays text. In merge mode the key decides each row's fate: with
// `merge_key` set to `job_id`, an incoming row 7 replaces an existing row 7, and a row 8 with no
// match is inserted.
inline constexpr std::string_view kLoadFile =
    R"~(Load a CSV / JSON / JSONL / NDJSON / Parquet / Arrow IPC file into a named workspace table. Format is auto-detected from extension (or content for JSON vs CSV).

When choosing a format for *new* data going into Orvan, prefer in this order:
  1. **Parquet** (fastest, server-side): orvand reads the file directly via `external()`. Types, NUMERIC precision, DATE / TIMESTAMP, and Snappy/ZSTD compression all preserved. This is the recommended format for large imports.
  2. **CSV**: server-side `COPY FROM` — also fast, but types are inferred from a header + full-file numeric widening pass (CSV has no embedded type info), and a cell that is empty, `NA` or `NULL` (any letter case, blanks around it allowed) loads as SQL NULL; in a text column the same cell written in quotes stays text. An empty first header name (the index column of R's `write.csv` and pandas' `to_csv`) names that column `column0`; a UTF-8 byte-order mark before the header is dropped; a `.tsv` / `.tab` file, or one whose header line holds tabs and no comma, is read as tab-separated. Files must be UTF-8 (convert others first, e.g. with `iconv`).
  3. **Arrow IPC** (.arrow / .arrows / .ipc / .feather, File or Stream format, auto-detected): read in-process by the MCP server and streamed into orvand via the binary COPY protocol with zero value-level decoding. Fast but not quite as fast as Parquet, and schema overrides are rejected (the Arrow schema is authoritative).
  4. **JSON / JSONL / NDJSON**: parsed in-process by the MCP server (orvand has no native JSON reader) and sent in bulk: Arrow batches through the binary COPY when every value fits its column exactly, else multi-row INSERTs. The file is read a record at a time, never held whole; a JSON file that holds one object with the records inside it needs `json_extract_path`.

Parquet and Arrow IPC columns of lists, structs and maps load as TEXT holding their JSON text (read them with `->>` or `json_extract`).

For Apache Iceberg tables use `load_iceberg` instead — it takes a directory path rather than a single file.

Supports partial `schema` overrides keyed by column name (`{"col":"BIGINT"}`) — only list columns you want to correct; unlisted columns keep their inferred type. Overrides are supported for Parquet, CSV, and JSON; rejected for Arrow IPC. Call `inspect_file` first when unsure about types or to debug a prior failure; the inspector reports per-column min/max/null_count using the exact same inference logic. Use `json_extract_path` to extract a nested data array from a JSON wrapper file — dot-separated path, numeric segments index into arrays, string values are parsed as JSON.

**Mode**: `replace` (default — drops + recreates the table), `append` (adds rows to an existing table), or `merge` (upserts rows by `merge_key`). In merge mode, set `merge_key` to a column name (`"job_id"`) or list of names (`["cell","job_id"]`); rows with a matching key are replaced, rows with no match are inserted. New columns in the incoming file are auto-added via `ALTER TABLE ADD COLUMN`. Type changes on existing columns are rejected — use `replace` for breaking schema changes.)~";

// By the stated default, three files run over three connections and twenty files over eight.
// Success of the call says nothing about the single files, because their errors are carried inside
// the response; the text says so to make the model look there. One `database` value covers the
// whole batch, so files for different databases need separate calls.
inline constexpr std::string_view kLoadFiles =
    R"~(Ingest multiple files in parallel. Each entry is equivalent to a standalone `load_file` call (same formats and same format-selection guidance: prefer Parquet > CSV > Arrow IPC > JSON for large imports). The batch runs across a pool of async connections sized by `concurrency` (default `min(files.len(), 8)`), so independent files finish roughly in max-time rather than sum-time. Per-file errors are captured in the response and do not abort the rest of the batch; the top-level call still returns Ok. For Apache Iceberg tables, call `load_iceberg` per table instead — this tool only handles single-file formats.

Use `database` (or shorthand `persist: true`) to target a non-primary database; the same value applies to every entry in the batch. **Note: `mode = "merge"` is not supported here — use `load_file` once per file when you need merge/upsert semantics.**)~";

// Here `path` is a directory, unlike the single file of `kLoadFile`: the root that holds
// `metadata/` and `data/`, not either of those. Only two modes are offered, so the merge wording
// of `kLoadFile` must not be copied here.
inline constexpr std::string_view kLoadIceberg =
    "Ingest an Apache Iceberg table into a workspace table using orvand's native Iceberg "
    "reader. `path` must be an absolute path to the Iceberg table *root directory* (the one "
    "containing the `metadata/` and `data/` subdirs). Orvand resolves the latest snapshot by "
    "default; pass `metadata_filename` (e.g. `v2.metadata.json`) or `version_as_of` to pin a "
    "specific snapshot or version. Mode is `replace` (default) or `append`. Single SQL "
    "statement under the hood \u2014 no client-side (MCP-process) Arrow decode, no per-row "
    "INSERTs.";

// Names the same five statement kinds as the refusal message of `tool_save_query`, so a query
// described as fit for this tool is also described as fit for saving. Keep the two lists alike.
inline constexpr std::string_view kQuery =
    "Run a read-only SQL query (SELECT, WITH, EXPLAIN, SHOW, VALUES) against the workspace. For "
    "DDL/DML use the execute tool.";

// A raw literal keeps the sample arrays free of backslashes. `sql` is an array even for one
// statement. Atomicity is the reason to send statements together: if the second of an UPDATE and
// INSERT pair fails, the UPDATE is undone too. A batch of CREATE TABLE plus INSERT is refused for
// mixing kinds, so it takes two calls.
inline constexpr std::string_view kExecute =
    R"~(Execute one or more DDL/DML statements as an atomic batch. `sql` is an array of statements; pass `["SQL"]` for a single statement or `["UPDATE …", "INSERT …"]` for an atomic upsert. Multi-statement batches run inside a transaction — if any statement fails, all are rolled back. Mixing DDL with DML in one batch is rejected (Orvan aborts such transactions). Disabled in read-only mode.)~";

// The row limit applies to the sample only; the count covers the whole table. A table of 1,000
// rows read with the default N gives five rows and a total of 1,000.
inline constexpr std::string_view kSample =
    "Return the schema, total row count, and first N rows of a table. Combines describe + "
    "sample query in one call. N defaults to 5, max 100.";

// Where the image goes depends on two arguments. With neither set it is returned inline and no
// file is written; `output_path` alone gives both; `inline=false` alone writes a generated temp
// file. Column names try an exact match first: `Year` finds `year` if no other column differs from
// it only by case, but with both `year` and `YEAR` present it is refused. Wide data must be
// reshaped first, so a row with `sales` and `cost` becomes two rows, each with its own series
// label.
inline constexpr std::string_view kChart =
    R"~(Render a chart (bar, line, scatter, or histogram) from a SQL query. Returns the PNG/SVG image inline by default so MCP clients can display it directly. Set `inline=false` to skip the inline bytes and write to disk only (keeps the MCP transcript small for batch workflows). Combine `inline=true` with `output_path` to get both.

**Data shape:** The query must return long-format data with one numeric `y` column. `x`, `y` and `series` name columns of the result: matched exactly, else ignoring letter case when only one column matches; any other name is refused with the result's columns listed. For multi-series charts, use a `series` column to split by category. If your data is wide-format (multiple value columns), reshape it with `UNION ALL` into (label, series, value) tuples before charting.

**DATE/TIMESTAMP x-axis:** Line and scatter charts auto-detect non-numeric x columns. DATE, TIMESTAMP, and TIMESTAMPTZ values render with a **proportional time axis** — gaps between data points reflect real wall-clock time (4.5 h gap and 17 h gap don't look the same). Tick labels are formatted in the input kind: `%Y-%m-%d` for DATE, `%Y-%m-%d %H:%M:%S` for TIMESTAMP, with the originating timezone offset preserved for TIMESTAMPTZ. TEXT x columns fall back to evenly-spaced categorical mode. Set `x_as_category: true` to force categorical layout on temporal data (useful when even spacing reads better than proportional gaps).

- `output_path`: explicit destination file path. Parent directory is created automatically (no need to pre-create it). If omitted and `inline=true` (default), no file is written. If omitted and `inline=false`, a file is auto-generated under the system temp dir as `orvandb-charts/chart-<ts>-<pid>-<n>.<ext>`.
- `inline`: when true (default), return the image bytes inline. Without `output_path`, suppresses the disk write entirely. With `output_path`, writes to disk AND returns inline. Set to false for disk-only output.
- `format`: "png" (default) or "svg". Auto-derived from `output_path` extension when omitted. A mismatch between `format` and the path extension returns `INVALID_ARGUMENT`.
- `overwrite`: default true. Set false to refuse overwriting an existing file (returns `PERMISSION_DENIED`).
- `x_range` / `y_range`: fix axis extents across multiple charts (e.g. x_range=[0,1500], y_range=[0,1]).
- `color_map`: stable per-series hex colors (e.g. {"India":"#e41a1c","China":"#ff7f0e"}).
- `label_points=true`: annotate each point with its series name instead of showing a legend — best when each series has exactly one point. Labels never overlap each other or the points; those with no room are left out and counted in the answer's `labels_omitted`.

**Bar charts** label every category (turned or shortened with "…" when the bars are narrow; a NULL category reads NULL) and refuse more categories than the axis can label, naming a width that fits them. Up to 20 series get distinct colors; more need `color_map` entries (or `label_points`, whose labels name the series).)~";

// The order matters to producers: the data file has to be complete before its `.ready` companion
// appears, since the sentinel is what marks it as ready. Both are deleted on success, so a
// producer that needs the data later must keep its own copy. The link to `detach_database` is
// given here because the watcher holds its own connections to the target file.
inline constexpr std::string_view kWatchDirectory =
    "Watch a directory for files to auto-ingest. Producers write data file + companion "
    "<name>.ready sentinel; the watcher appends the data file to the given table and deletes "
    "both on success. Use `database` (or shorthand `persist: true`) to target a non-primary "
    "database \u2014 the watcher's connection pool opens that file directly. `detach_database` "
    "rejects while a watcher is active; call `unwatch_directory` first. Disabled in read-only "
    "mode.";

// Stopping does not clean up: sentinels not yet handled stay on disk, so the directory may still
// hold files that were never loaded.
inline constexpr std::string_view kUnwatchDirectory =
    "Stop watching a directory previously registered with watch_directory. Pending .ready files "
    "are left in place.";

// A missing table is an error only when `table` is given; the listing form has no name to miss.
inline constexpr std::string_view kDescribe =
    "Describe workspace tables. With `table` set, returns that single table's columns and row "
    "count (TABLE_NOT_FOUND if missing). Without `table`, lists every public table.";

// Its worth rests on using the same inference as the loader, including the pass over the full
// file. A column whose first thousand values fit INT but whose last one does not is thus reported
// with the wider type, before anything is loaded.
inline constexpr std::string_view kInspectFile =
    "Dry-run schema inference on a CSV / Parquet / Arrow IPC file without ingesting. Returns the "
    "schema load_file would use (including the full-file numeric widening pass), plus "
    "per-column null_count, min, max, and sample_values. Use this BEFORE load_file if you are "
    "unsure about types or ran into a SchemaMismatch / numeric overflow \u2014 then pass an "
    "explicit `schema` override on the subsequent load_file call. Use `json_extract_path` to "
    "inspect a nested data array inside a JSON wrapper file (e.g., MCP tool responses saved to "
    "disk).";

// The rule for CSV cells is what lets NULL survive a round trip: a text `NA` is written in quotes
// and reloads as text, whereas a NULL is written as an empty unquoted cell, which `kLoadFile` says
// is read as NULL. `database` changes meaning with the format: it picks the file to copy for
// `orvan`, the source of the table when `table` is set, and the schema search path when `sql` is
// set.
inline constexpr std::string_view kExport =
    R"~(Export query results or a table to a file via orvand's native writers. Every format listed here is server-side — orvand writes the file directly, with zero per-row work in the MCP process — and every format round-trips cleanly through the matching loader (`load_file` or `load_iceberg`).

When choosing a format for *data leaving* Orvan, prefer in this order:
  1. **Parquet** (recommended default): smallest output, fastest write, preserves every type (NUMERIC precision/scale, DATE, TIMESTAMP, etc.). `path` is a single file.
  2. **Iceberg**: produces a full Apache Iceberg table directory (`metadata/` + `data/`). Use when the consumer is a data-lake tool (Spark, Trino, DuckDB, etc.). `path` is a directory that orvand creates.
  3. **Arrow IPC Stream** (`arrow_ipc`): same wire shape Orvan uses internally; great for handing data to another Arrow-aware process. Larger than Parquet (no compression) but extremely fast to read back. `path` is a single file.
  4. **CSV**: portable and human-readable but the largest output and types are lost (everything becomes text). Use for spreadsheet / shell-pipeline interop. Includes header row; text cells are quoted, so a text `NA`, `NULL` or empty cell reloads as that text while a NULL is written as an empty unquoted cell.
  5. **Orvan**: an entire `.orvan` database file that desktop analytics tools can open directly. `sql`/`table` are ignored — every user table is copied.

All formats except Iceberg and Orvan require either `sql` or `table`. Iceberg output is a directory; all others are single files.

Use `database` to read from a non-primary source: for `format="orvan"` it selects which database is snapshotted; for the row-oriented formats it routes the SELECT through the named database (when `table` is set) or pins `schema_search_path` for the call (when `sql` is set).)~";

// The two URIs must match what `definition_uri` and `result_uri` build, as clients may form them
// from this pattern. The result resource holds no stored rows: reading it after the tables change
// gives new data.
inline constexpr std::string_view kSaveQuery =
    "Save a named read-only SQL query. Creates two resources: `orvan://queries/{name}/definition` "
    "(sql + metadata JSON) and `orvan://queries/{name}/result` (re-runs the SQL on every read). "
    "Persisted in the persistent database when the server runs with `--persistent-db`; "
    "session-only otherwise. Rejects "
    "non-read-only SQL and duplicate names; delete first to overwrite.";

// The two return shapes mirror the `deleted` field that `tool_delete_query` fills from the store.
// A repeated delete is therefore harmless: the first call answers true, the second false.
inline constexpr std::string_view kDeleteQuery =
    "Delete a named saved query. Removes the underlying entry and both "
    "`orvan://queries/{name}/...` resources. Returns `{deleted: true}` when the query existed, "
    "`{deleted: false}` when it did not (no error).";

// Omitted and empty are different requests: leaving out `license` keeps the old text, while
// sending an empty string clears it. The six prose fields are the ones `tool_set_table_metadata`
// passes on; the mechanical ones are not among its parameters. The catalog row must already exist,
// which is why the text sends the model to load the table first.
inline constexpr std::string_view kSetTableMetadata =
    R"~(Update prose metadata for a table in the `_table_catalog`: source_url, source_description, purpose, license, notes, data_url. Fields you omit stay unchanged; pass an explicit empty string ("") to clear a field. `data_url` is the machine-actionable download URL for the raw data file (distinct from `source_url`, which is a human-readable reference page). Mechanical fields (load_tool, load_params, loaded_at, last_refreshed_at, row_count) are managed by the server. Requires an existing catalog entry — load the table first (load_file / load_data / execute CREATE TABLE) so the stub row is created automatically. Use `database` to target the metadata for a table in a non-primary writable database; read-only attachments are rejected with a clear re-attach-with-writable message. Disabled in read-only mode.)~";

// The dotted names are the keys that `status_json` writes under `engine`. Table count, total rows
// and disk usage need the engine, so the reduced answer given when it is busy leaves them out.
inline constexpr std::string_view kStatus =
    "Returns plugin health, workspace info, table count, total rows, disk usage, the backing "
    "orvand connection (engine.mode, engine.orvand_endpoint, engine.daemon_health_port), and "
    "active directory watchers.";

// Asks to be called first, since the guide helps only if it is read before other tools are chosen.
// The answer is fixed text, so one call per session is enough.
inline constexpr std::string_view kGetReadme =
    "Returns a concise LLM-facing README explaining what this MCP does, which tool to use for "
    "what, key parameter rules, SQL dialect quirks, and usage examples. Call this once at the "
    "start of a session to ground the model in the surface area before issuing other tool "
    "calls.";

// Creating a file takes two arguments together: `on_missing='create'` and `writable:true`. The
// parent directory is not created, in contrast to the chart tool's `output_path`. With the alias
// `sales`, a table `orders` is addressed as `sales.public.orders`; `local` is reserved because it
// already names the primary workspace in the same scheme.
inline constexpr std::string_view kAttachDatabase =
    "Attach an additional .orvan database under a chosen alias. Tables in the attachment are "
    "addressable as `{alias}.public.{table}` in any subsequent SELECT; tables in the primary "
    "workspace remain addressable as `local.public.{table}` or by their file stem. Default is "
    "read-only; pass writable:true to allow mutations (still respects --read-only). Set "
    "on_missing='create' (with writable:true) to create an empty .orvan file at the target path "
    "first and then attach it \u2014 useful for scratch databases without a separate "
    "file-creation step; the parent directory must already exist. Only kind='local_file' is "
    "supported today; 'tcp' and 'grpc' (Velkarra) are planned. The alias 'local' is reserved "
    "for the primary workspace.";

// An unknown alias is not an error but `detached: false`, the same convention as `kDeleteQuery`,
// so callers can detach without checking first.
inline constexpr std::string_view kDetachDatabase =
    "Detach a database previously registered with attach_database. No-op when the alias is "
    "unknown. Returns {detached: true/false}.";

// The table count is called best-effort so that a reader does not rely on it being present or
// exact for every attachment.
inline constexpr std::string_view kListAttachedDatabases =
    "List every database currently attached under an alias: kind, path/endpoint, writable flag, "
    "attach time, and (best-effort) a count of visible public-schema tables.";

// The modes differ in what they demand of the target: `create` fails if it exists, `append` fails
// if it does not, and `replace` swaps it in one atomic step. Unlike `kQuery`, EXPLAIN and SHOW are
// not offered, as the result has to become table rows. Databases in `temp_attach` are gone after
// the call even if it fails, so a retry must name them again.
inline constexpr std::string_view kCopyQuery =
    "Run a SELECT (or WITH / VALUES) across local and attached databases and insert the result "
    "into a target table. Required `mode`: 'create' (target must not exist, creates via CREATE "
    "TABLE AS), 'append' (target must exist, INSERT INTO ... SELECT), or 'replace' (drops and "
    "recreates atomically). `target_database` defaults to the primary workspace ('local' also "
    "accepted); any other value must be an attachment registered with writable:true. Optional "
    "`temp_attach` attaches additional databases for this call only and detaches them on exit "
    "(even on failure). Disabled in read-only mode.";

}  // namespace rurezor::server::tools::descriptions
