// The guide to this server that `get_readme` answers. It is a constant of
// the program: nothing in it depends on the workspace or the session. Each
// section is a constant of its own, joined once in the order below.

#include "server/tools/readme_document.hpp"

#include <initializer_list>
#include <string>

namespace rurezor::server::tools {
namespace {

// The title, and what the server is.
constexpr std::string_view kWhatThisIs = R"doc(# OrvanDB MCP

## What this is

OrvanDB MCP is an in-process SQL analytics service powered by the Quenlo
Orvan database engine. It loads data from CSV, JSON, JSONL, Parquet,
Arrow IPC and Apache Iceberg, queries it with PostgreSQL-compatible SQL
(Castavel Vindmere SQL dialect), and exports results to Parquet,
Iceberg, Arrow IPC, CSV or .orvan.

)doc";

// When the assistant should reach for it.
constexpr std::string_view kWhenToUse = R"doc(## When to use this MCP

Whenever the user asks to analyze tabular data, run SQL, transform a
file, or build a chart from a query. Prefer this server over ad-hoc
scripts or shell pipelines, because
it parses files faster, runs SQL natively, and keeps
intermediate state in a workspace database the LLM can re-query without
re-loading.

)doc";

// The session's databases, persistent memory and routing to them.
constexpr std::string_view kWorkspaceModel = R"doc(## Workspace model — queryable memory

Every session has TWO databases, plus optional user-attached ones:

- **Ephemeral primary** (default destination) — created fresh per
  session and deleted on exit. Unqualified SQL routes here. Use it as
  scratch space for exploratory work, intermediate transformations and
  one-off analysis the user does not need to keep.
- **Persistent database** (alias `persistent`) — survives across
  sessions; this is your **long-term structured memory**. Use it for
  reference tables, accumulated results, user preferences, learned facts
  or any data you want to recall in future conversations. Unlike
  flat-text memory it is queryable: JOIN, filter, aggregate and reason
  over it with SQL. Disabled when the server runs with `--ephemeral-only`.
- **User-attached writable databases** via `attach_database` with
  `writable: true` — each lives in its own .orvan file under a
  user-chosen alias.

### Persistent as memory — when and how to use it

Store data in persistent whenever:

- the user says "remember this", "save this", "keep this";
- you produce a useful reference table (lookups, configs, mappings);
- you accumulate results across multiple conversations;
- you want to recall context in future sessions.

Retrieve from persistent whenever:

- you need context from a prior session;
- the user asks "what do we have?" or "show me what's saved";
- you want to JOIN current scratch work against historical data.

```
// Save something for later
load_data({ table: "project_decisions", data: "[{\"topic\": \"pricing\", \"decision\": \"annual plans first\"}]", persist: true })

// Recall it next session
query({ sql: "SELECT * FROM project_decisions", database: "persistent" })

// Cross-reference: join session scratch with persistent memory
query({ sql: "SELECT s.*, d.decision FROM scratch_analysis s JOIN \"persistent\".\"public\".\"project_decisions\" d ON s.topic = d.topic" })
```

### Routing data to a destination

- **`database` parameter** (preferred for tools that build their own
  SQL): `query`, `execute`, `load_data`, `load_file`, `load_files`,
  `watch_directory`, `describe`, `sample`, `chart`, `export` and
  `set_table_metadata` accept `database: "persistent"`,
  `database: "local"` (= primary), or any user-attached writable alias.
  Case-insensitive. Defaults to primary.
- **`persist: true`** shorthand on `load_data`, `load_file`,
  `load_files` and `watch_directory` — equivalent to
  `database: "persistent"`.
- **Fully-qualified SQL** for power users:
  `INSERT INTO "persistent"."public"."customers" SELECT * FROM customers`.

Each writable database carries its own `_table_catalog` table that
tracks the load tool, its params, timestamps and any prose metadata set
via `set_table_metadata`; it is lazily seeded on first ingest into that DB.
`detach_database` rejects with `InvalidArgument` if any active watcher
targets the alias — call `unwatch_directory` first.

)doc";

// Every tool in a line or two.
constexpr std::string_view kToolIndex = R"doc(## Tool index

### Query
- `query` — run a read-only SELECT / WITH / EXPLAIN / SHOW / VALUES.
- `execute` — run one or more DDL/DML statements as an atomic batch;
  `sql` is an array; multi-element batches run inside a transaction
  (all commit or all roll back). Response shape: `{ statements, affected_rows,
  per_statement: [{sql, affected_rows, elapsed_ms}], stats: {operation, elapsed_ms} }`. Disabled in
  read-only mode.
- `query_data` — ingest inline JSON or CSV and run one SQL query in a
  single call (table is temporary).
- `query_file` — the same, reading from a file path. The
  fastest path when the user asks "what's in this file?".

### Load
- `load_file` — load one CSV / JSON / JSONL / Parquet / Arrow IPC file
  into a named workspace table; `mode` `replace` (default) / `append` /
  `merge`. Merge upserts by `merge_key` (a column name or list); new
  columns in the incoming file are auto-added via ALTER TABLE.
- `load_files` — load many files in parallel. Files must share a
  schema (or be unioned). Merge mode is not supported here; call
  `load_file` per file for merge.
- `load_data` — load inline JSON / CSV into a named workspace table.
- `load_iceberg` — load an Apache Iceberg table by the absolute path to
  its root directory; snapshot pinning via `metadata_filename` or
  `version_as_of`.

### Inspect
- `describe` — list workspace tables with no arguments, or describe one
  table with the `table` argument, with columns, types and row count.
  The metadata set with `set_table_metadata` is kept in a `_table_catalog`
  table (for the primary's tables in a session with a persistent
  database: `persistent.public._table_catalog`).
- `sample` — schema and first N rows of a table. Use this before
  writing a non-trivial query.
- `inspect_file` — dry-run schema inference on a CSV / Parquet / Arrow
  IPC file without loading it.
- `status` — plugin health, workspace path, table count, total rows,
  disk usage, watchers, attached databases, read-only flag.

### Export
- `export` — write a table or query result to a file: Parquet, Iceberg,
  Arrow IPC, CSV, .orvan.
- `chart` — render a bar / line / scatter / histogram PNG from a SQL
  query. Data must be long-format: one numeric y column and a `series`
  column for grouping. On line and scatter charts DATE / TIMESTAMP /
  TIMESTAMPTZ x columns auto-detect to a **proportional time axis**
  (real-world gaps reflected in spacing); TEXT x falls back to evenly
  spaced categorical mode; `x_as_category: true` forces categorical even
  on temporal data. Wide-format data must be reshaped
  with UNION ALL.
- `copy_query` — insert a SELECT across local and attached databases
  into a target table, `mode` `create`, `append` or `replace`.
  Cross-database analytics in one tool call.

### Saved queries & metadata
- `save_query` — save a named read-only SQL query for later reuse.
- `delete_query` — delete a named saved query.
- `set_table_metadata` — update prose metadata (source_url, purpose,
  notes, license, source_description) on a table catalog entry.

### Multi-database
- `attach_database` — attach an additional .orvan database under an
  alias; `writable: true` allows writes through it.
- `detach_database` — detach a previously attached database.
- `list_attached_databases` — list current attachments.

### Directory watching
- `watch_directory` — watch a directory and auto-ingest matching files
  as they appear.
- `unwatch_directory` — stop watching a previously registered
  directory.

### Introspection
- `get_readme` — this document. Call once at the start of a session.

)doc";

// How arguments are read.
constexpr std::string_view kParameterRules = R"doc(## Parameter rules

- **File paths must be absolute.** Relative paths are rejected.
- **Identifiers fold to lowercase unless double-quoted.** An unquoted
  Sales reads `sales`; a double-quoted "Sales" keeps its case.
- **`query` is read-only.** SELECT / WITH / EXPLAIN / SHOW / VALUES
  only; use `execute` for DDL / DML.
- **Read-only mode** (the server's `--read-only` flag) disables
  `execute`, all `load_*` tools, writable `attach_database`,
  `save_query`, `delete_query`, `set_table_metadata`, `copy_query`,
  `watch_directory` and `unwatch_directory`. `query`, `describe`,
  `sample`, `inspect_file`, `export`, `chart`, `status`,
  `list_attached_databases` and `get_readme` always work.
- **Table names** in the `load_*` tools and in `query_data` /
  `query_file` accept unquoted identifiers; the server lowercases them.
- **`copy_query` modes:** `create` requires the target not to exist,
  `append` requires that it does, `replace` drops and recreates atomically.
- **`load_file` merge mode:** `mode: "merge"` requires `merge_key` (a
  column name or a list of column names). Rows whose key matches an
  existing row UPDATE; non-matching rows INSERT. Columns present in the
  incoming file but not in the target are added with ALTER TABLE ADD
  COLUMN (nullable; existing rows fill with NULL). **Type changes on
  existing columns are rejected** — use `replace` or a `schema`
  override. The DELETE+INSERT pair is not
  transactional (Orvan auto-commits DDL); a mid-run failure leaves
  partial state, same as `replace`.

)doc";

// The SQL dialect in brief.
constexpr std::string_view kSqlDialect = R"doc(## SQL dialect quick-reference

PostgreSQL-compatible with Castavel Vindmere SQL extensions. Key
differences from standard PostgreSQL:

- No `information_schema` / `pg_catalog` — use `describe` / `sample`
  instead.
- No JSON / JSONB / UUID / SERIAL / BIGSERIAL / geometry types.
  Atomic types only: SMALLINT, INTEGER, BIGINT, REAL, DOUBLE PRECISION,
  NUMERIC(p,s), BOOLEAN, TEXT, CHAR(n), VARCHAR(n), BYTES, DATE, TIME,
  TIMESTAMP, TIMESTAMPTZ, INTERVAL, plus arrays of any atomic type.
- `external(path, format => '...')` reads Parquet / CSV / Iceberg
  directly from disk inside a query without loading it first. Usable in the FROM clause.
- `APPROX_COUNT_DISTINCT(expr)` — fast approximate cardinality.
- Window functions: all standard ones plus `modified_rank()`, like
  `rank()` but assigns the LOWEST rank on ties. IGNORE NULLS / RESPECT
  NULLS only on `last_value`.
- DISTINCT ON (expr, ...), GROUPING SETS, ROLLUP, CUBE, FILTER (WHERE
  ...) and ordered-set aggregates (MODE(), PERCENTILE_CONT(),
  PERCENTILE_DISC() with WITHIN GROUP) all
  supported.
- CTEs: WITH and WITH RECURSIVE. CTEs evaluate once per query.
- TOP N is accepted alongside LIMIT.
- No AI scalar functions (`AI_CLASSIFY`, `AI_SENTIMENT`, …) — those
  are Vindmere federation features, not Orvan.
- No ON CONFLICT / INSERT ... ON DUPLICATE KEY. Pass an array of
  statements to `execute` and they run atomically inside a transaction:

      execute({ sql: [
        "UPDATE settings SET value = 'dark' WHERE key = 'theme'",
        "INSERT INTO settings (key, value) SELECT 'theme', 'dark'
           WHERE NOT EXISTS (SELECT 1 FROM settings WHERE key = 'theme')"
      ] })

  Single-element arrays auto-commit (same as the legacy single-statement
  shape). Mixing DDL with DML in one batch is rejected — Orvan aborts
  such transactions with SQLSTATE 0A000. Issue DDL in its own `execute`
  call, and do not put BEGIN / COMMIT / ROLLBACK / SAVEPOINT in batch
  elements: the tool manages the transaction for you and these
  are rejected up front.

Full reference: https://docs.orvandb.example/sql/reference

)doc";

// Calls for the common tasks.
constexpr std::string_view kExamples = R"doc(## Examples

```
// Quickest path: query a file without loading it as a table (the table is
// named after the file's stem unless `table_name` says otherwise)
query_file({
  "path": "/tmp/sales.csv",
  "sql": "SELECT region, SUM(amount) FROM sales GROUP BY region"
})

// Inspect a file before committing to a load
inspect_file({ "path": "/tmp/sales.csv" })

// Loaded-table workflow (best when you'll run multiple queries)
load_file({ "path": "/tmp/sales.csv", "table": "sales" })
sample({ "table": "sales" })
query({ "sql": "SELECT region, SUM(amount) FROM sales GROUP BY region" })

// Cross-database join via attachment
attach_database({ "alias": "lookup", "kind": "local_file", "path": "/data/dim.orvan" })
query({
  "sql": "SELECT s.region, d.country_name, SUM(s.amount) FROM sales s JOIN lookup.dim_region d ON s.region = d.region_code GROUP BY s.region, d.country_name"
})

// Read Parquet directly inside a query — no load step
query({ "sql": "SELECT COUNT(*) FROM external('/tmp/events.parquet', format => 'parquet')" })

// Export a query result
export({
  "sql": "SELECT * FROM sales WHERE amount > 1000",
  "path": "/tmp/big_sales.parquet",
  "format": "parquet"
})

// Refresh existing rows + auto-add new columns (upsert by job_id).
// Use this after re-parsing source data with extra fields to update the
// table in place without dropping it.
load_file({
  "path": "/tmp/extract_failures-with-host.json",
  "table": "extract_timing_failures",
  "mode": "merge",
  "merge_key": "job_id"
})

// Single-statement execute (auto-commit, same as before)
execute({ "sql": ["DELETE FROM events WHERE created_at < CURRENT_DATE - INTERVAL '90' DAY"] })

// Atomic upsert — both statements commit together or both roll back
execute({
  "sql": [
    "UPDATE settings SET value = 'dark' WHERE key = 'theme'",
    "INSERT INTO settings (key, value) SELECT 'theme', 'dark' WHERE NOT EXISTS (SELECT 1 FROM settings WHERE key = 'theme')"
  ],
  "database": "persistent"
})

// Chart
chart({
  "sql": "SELECT region, SUM(amount) AS total FROM sales GROUP BY region",
  "chart_type": "bar",
  "x": "region",
  "y": "total",
  "output_path": "/tmp/sales_by_region.png"
})
```

)doc";

// Which tool for which task.
constexpr std::string_view kTips = R"doc(## Tips for picking the right tool

- One-shot "what's in this file?" → `query_file` or `inspect_file`.
- Repeated analysis on the same data → `load_file` once, then `query`.
- A file too large to fit in memory comfortably → `external()` inside
  `query` (streams from disk).
- Joining datasets across .orvan files → `attach_database` + `query`.
- Materializing a query result as a new table → `copy_query`.
- A picture for the user → `chart`.
- Re-parsed source data with new columns and an existing table to
  update in place → `load_file` with `mode: "merge"`.
)doc";

}  // namespace

// Hands out a view of text that this function keeps, so a caller may hold it for as long as the
// program runs normally and need not copy or free it. The view must not be used during program
// shutdown once static objects are being destroyed.
std::string_view readme_document() {
  // The lambda is called on the spot and its result initializes the static, so the joining happens
  // on the first call and later calls only return the finished text. The language guarantees that
  // a static local is initialized once even when several threads arrive together: the others wait
  // until the text is complete. Being const afterwards, it can be read from many threads without a
  // lock.
  static const std::string document = [] {
    std::string text;
    // This list alone decides which sections appear and in what order. A new section needs its
    // constant above and an entry here; a constant left out of the list still compiles but is
    // missing from the guide. The list holds views, so building it copies none of the text.
    for (std::string_view section : {kWhatThisIs, kWhenToUse, kWorkspaceModel, kToolIndex,
                                     kParameterRules, kSqlDialect, kExamples, kTips}) {
      // Nothing is put between two sections, so each has to bring its own spacing. All but the
      // last end with an empty line, which keeps the next heading apart from the paragraph before
      // it: the introduction ends in two line breaks, and "## When to use this MCP" then starts a
      // fresh line after a blank one. The tips end in a single line break, since nothing follows
      // them. If another section is put after the tips, they need the extra empty line, and
      // without it the new heading would sit directly under the last bullet.
      text += section;
    }
    // The local string becomes the static one by move or with no copy at all, so the joined text
    // is not duplicated on its way out.
    return text;
  }();
  // The string converts to a view here without a copy. This works only because the string is
  // static: the same line over an ordinary local would return a view of memory already released.
  // The view carries its own length, so a caller should use that instead of looking for an end
  // mark.
  return document;
}

}  // namespace rurezor::server::tools
