/*
 * Builds the answer to an MCP initialize request: who the server is, the instructions an LLM
 * client reads, and the capabilities it may use. The long texts are constants split so that
 * get_info can join them: an intro chosen by the read-only state, then the dialect block, then an
 * address. The pieces carry their own spacing, because the joins add none. Nothing is cached, so a
 * call composes the whole result anew.
 */
#include <string>

#include "server/server.hpp"
#include "version.hpp"

namespace rurezor::server {

namespace {

// The dialect's public reference; a deployment may point these elsewhere.
constexpr const char* kDialectContextUrl = "https://docs.castavel.example/vindmere/sql/orvan";
// The parent folder of the address above. This one ends the instructions and the longer one ends
// the description, so changing one leaves the other text as it was.
constexpr const char* kDialectReferenceUrl = "https://docs.castavel.example/vindmere/sql/";

// The adjacent literals are joined with nothing between them, so a piece that breaks between words
// must end in a space: "Arrow " and "IPC" give "Arrow IPC". There is no newline at the end because
// kDialectBlock begins with two, which leave one blank line after the intro.
constexpr const char* kIntro =
    "OrvanDB MCP: instant SQL analytics for LLM workflows. Load data (CSV, JSON, Parquet, Arrow "
    "IPC, Apache Iceberg), query with SQL, export results (Parquet, Iceberg, Arrow IPC, CSV, "
    "Orvan). Use query for SELECT and execute for DDL/DML. Call get_readme for a concise tool "
    "index, parameter rules, and usage examples.";

// Takes the place of kIntro on a read-only server, so it leaves out loading data and the execute
// tool. Text about tools that is added to one intro has to be weighed for the other too.
constexpr const char* kReadOnlyIntro =
    "OrvanDB MCP (read-only): SQL analytics for LLM workflows. Query existing tables, sample "
    "data, export results. Mutating operations are disabled. Call get_readme for a concise tool "
    "index, parameter rules, and usage examples.";

// Everything of the dialect block but its last line, which carries the reference address.
constexpr const char* kDialectBlock =
    "\n"
    "\n"
    "SQL DIALECT \u2014 Castavel Vindmere SQL (PostgreSQL-compatible with extensions).\n"
    "Key differences from standard PostgreSQL an LLM should know:\n"
    "\n"
    "TYPES\n"
    "- Supported: SMALLINT, INTEGER/INT, BIGINT, REAL/FLOAT4, DOUBLE PRECISION/FLOAT8,\n"
    "NUMERIC(p,s)/DECIMAL(p,s), BOOLEAN, TEXT, CHAR(n), VARCHAR(n), BYTES,\n"
    "DATE, TIME, TIMESTAMP, TIMESTAMPTZ, INTERVAL, and arrays of any atomic type\n"
    "- NUMERIC precision > 18 requires .orvan file format version 3 (default in this MCP)\n"
    "- No SERIAL / BIGSERIAL / UUID / JSON / JSONB / geometry types\n"
    "\n"
    "SELECT / QUERY\n"
    "- LIMIT / OFFSET work as in PostgreSQL; TOP N is also accepted\n"
    "- LATERAL is optional: subqueries in FROM always see preceding FROM items implicitly\n"
    "- DISTINCT ON (expr, ...) is supported\n"
    "- FROM clause is optional (can evaluate expressions without a table)\n"
    "- Function calls may appear directly in the FROM list\n"
    "- information_schema and pg_catalog do NOT exist; use the describe/sample tools\n"
    "\n"
    "GROUP BY / AGGREGATION\n"
    "- GROUPING SETS, ROLLUP, CUBE all supported\n"
    "- GROUP BY DISTINCT removes duplicate grouping sets before processing\n"
    "- FILTER (WHERE ...) clause supported on aggregate calls\n"
    "- Ordered-set aggregates: MODE(), PERCENTILE_CONT(), PERCENTILE_DISC() with WITHIN GROUP "
    "(ORDER BY ...)\n"
    "- APPROX_COUNT_DISTINCT() for fast approximate cardinality\n"
    "- GROUPING() function identifies which columns are aggregated in GROUPING SETS\n"
    "\n"
    "WINDOW FUNCTIONS\n"
    "- Standard: row_number, rank, dense_rank, percent_rank, cume_dist, ntile, lag, lead,\n"
    "first_value, last_value, nth_value\n"
    "- Orvan extension: modified_rank() \u2014 like rank() but assigns the LOWEST rank on ties\n"
    "- IGNORE NULLS / RESPECT NULLS supported on last_value only\n"
    "- nth_value supports FROM FIRST / FROM LAST\n"
    "- Frame modes: ROWS, RANGE, GROUPS; EXCLUDE CURRENT ROW / GROUP / TIES / NO OTHERS\n"
    "- Window-specific functions do NOT support DISTINCT or ORDER BY in their argument list\n"
    "\n"
    "SET-RETURNING FUNCTIONS (usable in FROM)\n"
    "- unnest(array) \u2014 expands an array to rows; supports WITH ORDINALITY\n"
    "- generate_series(start, stop [, step]) \u2014 numeric and datetime variants\n"
    "- external(path, format => '...') \u2014 reads Parquet, CSV, Iceberg etc. directly from "
    "files\n"
    "\n"
    "SET OPERATORS\n"
    "- UNION, INTERSECT, EXCEPT all supported; INTERSECT binds tighter than UNION/EXCEPT\n"
    "- ORDER BY and LIMIT/OFFSET can appear on parenthesized sub-expressions or the final "
    "result\n"
    "\n"
    "CTEs\n"
    "- WITH and WITH RECURSIVE both supported\n"
    "- CTEs evaluate once per query execution even if referenced multiple times\n"
    "\n"
    "IDENTIFIERS\n"
    "- Table and column names match without regard to letter case, quoted or not; a column "
    "read from a table keeps the table's spelling (SELECT Region FROM SALES answers "
    "\"region\" from sales)\n"
    "- Double-quote names that start with a digit or hold spaces or special characters\n"
    "\n"
    "NOT AVAILABLE IN ORVAN (Velkarra / Vindmere-only features)\n"
    "- AI functions: AI_CLASSIFY, AI_SENTIMENT, and other Vindmere AI scalar functions\n"
    "- Vindmere federation / streaming-specific functions\n"
    "\n"
    "Full SQL reference: ";

// Ends in a colon and a space because get_info appends the address directly. Unlike the intro,
// this text is the same for read-only and writable servers.
constexpr const char* kDescription =
    "MCP server for Quenlo Orvan: instant SQL analytics over CSV, JSON, Parquet, Arrow IPC, and "
    "Apache Iceberg with schema inference, partial schema overrides, full-file numeric "
    "widening, and dry-run file inspection. SQL dialect is PostgreSQL-compatible with "
    "extensions (Castavel Vindmere SQL). Full SQL reference: ";

}  // namespace

// Reads state_->read_only at the time of the call, so state_ must be set before a client can
// initialize. The flag changes only the intro; name, version, description and capabilities do not
// depend on it.
platform::mcp::InitializeResult OrvanDbServer::get_info() const {
  platform::mcp::InitializeResult result;
  result.server_info.name = "OrvanDB";
  result.server_info.title = "OrvanDB \u2014 Orvan SQL Analytics";
  result.server_info.version = kVersion;
  // The std::string around the first piece is needed: two const char pointers can't be added,
  // while a string can take the second one.
  result.server_info.description = std::string(kDescription) + kDialectContextUrl;
  // The choice sits inside the std::string, so the additions run left to right on a string. With
  // read_only set the text is kReadOnlyIntro, a blank line, the dialect rules, and "Full SQL
  // reference: " with the address right behind it; otherwise only the first part differs.
  result.instructions = std::string(state_->read_only ? kReadOnlyIntro : kIntro) + kDialectBlock +
                        kDialectReferenceUrl;
  platform::mcp::Json capabilities = platform::mcp::Json::object();
  // In MCP the presence of the key declares the capability, so an empty object still means that
  // prompts are offered; dropping the key would tell clients there are none.
  capabilities["prompts"] = platform::mcp::Json::object();
  // Promises clients both subscriptions to single resources and notices when the list changes. The
  // subscribe half has to stay in step with the handler's subscribe and unsubscribe. Prompts and
  // tools make no listChanged promise.
  capabilities["resources"] = platform::mcp::Json{{"subscribe", true}, {"listChanged", true}};
  capabilities["tools"] = platform::mcp::Json::object();
  result.capabilities = std::move(capabilities);
  return result;
}

}  // namespace rurezor::server
