// The two SQL tools: `query` reads, `execute` runs a batch of writes.

#include <optional>
#include <utility>

#include "engine/engine.hpp"
#include "errors/logged_error.hpp"
#include "platform/log/log.hpp"
#include "platform/mcp/json_rpc.hpp"
#include "platform/mcp/json_string.hpp"
#include "platform/sql/lexer.hpp"
#include "platform/text/ascii.hpp"
#include "server/gates/statement_gate.hpp"
#include "server/sql_layout.hpp"
#include "server/tools/change_notices.hpp"
#include "server/tools/elapsed.hpp"
#include "server/tools/tool_bodies.hpp"
#include "server/tools/tool_results.hpp"
#include "sql/statement_analyzer.hpp"
#include "stats/stats.hpp"
#include "subscriptions/subscriptions.hpp"

namespace rurezor::server {

namespace {

using errors::ErrorCode;
using errors::McpError;

// The most rows an answer shows. A result of exactly 10,000 rows is complete; one of 10,001 is
// marked as truncated.
constexpr std::size_t kQueryRowCap = 10'000;

auto logger() {
  return platform::log::get("orvandb_mcp");
}

// Points unqualified names at `alias` for as long as the holder lives.
Result<std::optional<engine::SearchPathGuard>> scope_to(const StatementCallContext& ctx,
                                                        EngineView& engine,
                                                        const engine::ResolvedTarget& target) {
  const auto& alias = target.alias();
  // With no alias there is nothing to redirect. The empty optional inside a successful result lets
  // the caller tell this from a failure.
  if (!alias) return std::optional<engine::SearchPathGuard>{};
  // This gate is needed only to make the guard and ends with this function, while the guard is
  // handed on to the caller.
  auto gate = ctx.open(engine);
  if (!gate) return std::unexpected(std::move(gate).error());
  auto guard = gate->scope_search_path(*alias);
  if (!guard) return std::unexpected(std::move(guard).error());
  return std::optional<engine::SearchPathGuard>{std::move(*guard)};
}

// The answer's pretty-printed JSON text, written once and already escaped as
// the JSON string that carries it in the response: the rows go from the wire
// straight into it, and the size of their compact form is counted on the way.
Result<platform::mcp::EscapedTextContent> run_query(const StatementCallContext& ctx,
                                                    EngineView& engine,
                                                    const params::QueryParams& record) {
  // Whatever is not classified as read-only is refused, kinds the classifier cannot place
  // included, and before the target is resolved.
  if (engine::classify_statement(record.sql) != engine::StatementKind::ReadOnly) {
    return std::unexpected(McpError::make(
        ErrorCode::SqlError,
        "The query tool only accepts read-only SQL (SELECT, WITH, EXPLAIN, SHOW, VALUES). Use the "
        "execute tool for DDL/DML."));
  }
  auto target = ctx.server.resolve_target_database(
      engine, engine::DatabaseTarget::parse(record.database), engine::TargetAccess::Read);
  if (!target) return std::unexpected(std::move(target).error());
  // The assistant's statement runs read-only in the engine as well: a query
  // that would change a database (a sequence function, a macro) fails there.
  // The search path's SETs go out in the same mode, so that consecutive
  // queries send no change of mode.
  const auto read_only = engine.read_only_statements();
  // Declared after the read-only holder and so destroyed before it: the search path guard ends
  // while the read-only mode is still in force. Swapping the two declarations would reverse that.
  auto scope = scope_to(ctx, engine, *target);
  if (!scope) return std::unexpected(std::move(scope).error());

  // In pieces: rows written on other threads are kept as they were written.
  std::vector<std::string> pieces{"\"{\\n  \\\"result\\\": ["};
  // The clock starts once the target and the search path are settled, so the reported time covers
  // the query and the writing of its rows, not the setup.
  const auto started = std::chrono::steady_clock::now();
  // Only the rows the answer shows are held, as text; the rest are counted as
  // they stream past, so a huge result costs no more memory than a small one.
  auto rows = engine.query_rows_escaped(record.sql, kQueryRowCap, pieces);
  if (!rows) return std::unexpected(std::move(rows).error());
  // Taken only after the query, because the query may add pieces and a growing vector would leave
  // an earlier reference dangling. All that follows is appended to the last piece, behind the
  // final row.
  std::string& text = pieces.back();
  const std::uint64_t total = rows->total_rows;
  // The total counts the rows that were not written too: a result of 25,000 rows gives a total of
  // 25,000 and sets this flag.
  const bool cut = total > kQueryRowCap;
  const std::uint64_t elapsed = tools::elapsed_ms_since(started);
  // With rows, the closing bracket goes on a line of its own; without any, the array closes at
  // once and reads as [].
  text += rows->written > 0 ? "\\n  ]," : "],";

  stats::QueryStats stats;
  stats.operation = "query";
  // The rows shown, not the rows found; the full count appears only in the total_rows member of a
  // truncated answer.
  stats.rows_returned = rows->written;
  stats.elapsed_ms = elapsed;
  // The size of the rows in compact form, so it is smaller than the indented text that is sent.
  stats.result_size_bytes = rows->compact_size;

  // The members after "result", laid out as the pretty writer lays them out
  // at the same depth, written already escaped.
  text += "\\n  \\\"stats\\\": ";
  stats.append_nested_pretty(text, 1);
  if (cut) {
    // This text already sits inside a JSON string, so each line break is written as a backslash
    // and an n, and each quote with a backslash before it. A bare quote here would end the outer
    // string early.
    fmt::format_to(std::back_inserter(text),
                   ",\\n  \\\"truncated\\\": true,\\n  \\\"total_rows\\\": {},\\n  "
                   "\\\"rows_returned\\\": {},\\n  \\\"hint\\\": ",
                   total, kQueryRowCap);
    // The hint is a JSON string inside the JSON string of the answer, so it goes through the
    // helper for nested literals instead of being appended as it is.
    platform::mcp::append_nested_literal(
        text, fmt::format("Result set has {} rows; only the first {} are shown. Add a LIMIT "
                          "clause, aggregate with GROUP BY, or use the `export` tool to write the "
                          "full result to a file.",
                          total, kQueryRowCap));
  }
  // Closes the object and then the outer JSON string, whose opening quote is the first character
  // of the first piece.
  text += "\\n}\"";
  // The pieces are moved out from here on, so `text`, which refers to the last of them, must not
  // be used any more. With a single piece, `more` stays empty.
  platform::mcp::EscapedTextContent answer{std::move(pieces.front())};
  answer.more.assign(std::make_move_iterator(pieces.begin() + 1),
                     std::make_move_iterator(pieces.end()));
  return answer;
}

// The statement-list checks, all before any engine is taken.
std::optional<McpError> check_batch(const std::vector<std::string>& sql, bool& has_ddl) {
  // The flag is only ever raised here, so the caller must pass it in as false. Statements are
  // checked in order and the first one at fault decides the error; its index in the message counts
  // from zero.
  if (sql.empty()) {
    return McpError{ErrorCode::InvalidArgument,
                    "`sql` must be a non-empty array of SQL statements.",
                    "Pass at least one statement: `sql: [\"INSERT INTO t VALUES (1)\"]`."};
  }
  bool has_dml = false;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    // An element such as "-- note" has text but nothing to run, so the test is made on what is
    // left after the leading comments.
    if (platform::sql::strip_leading_comments(sql[i]).empty()) {
      return McpError{ErrorCode::InvalidArgument,
                      fmt::format("`sql[{}]` is empty or contains only whitespace/comments.", i),
                      "Remove the empty element or replace it with a real statement."};
    }
    // Tested before the general refusal of DETACH below, so that detaching the primary or the
    // persistent database gets the message that explains why it stays attached.
    for (const auto& target : engine::detach_targets(sql[i])) {
      // The primary's alias is worked out from its file name, so the two stay in step if the name
      // changes.
      if (target == engine::alias_of_path(std::string(engine::kPrimaryFileName)) ||
          target == engine::kPersistentAlias) {
        return McpError{
            ErrorCode::InvalidArgument,
            fmt::format("`sql[{}]` detaches the session's own database \"{}\"; the primary and "
                        "persistent databases stay attached for the whole session.",
                        i, target),
            "Databases attached with `attach_database` are detached with `detach_database`."};
      }
    }
    // Attachments go through the tools that check their paths and keep
    // the list that detach_database and list_attached_databases read.
    if (const std::string word = platform::ascii_upper(platform::sql::first_word(sql[i]));
        word == "ATTACH" || word == "DETACH" || word == "USE") {
      return McpError{
          ErrorCode::InvalidArgument,
          fmt::format("`sql[{}]` is a {} statement; `execute` does not attach, detach or switch "
                      "databases.",
                      i, word),
          "Use `attach_database` to attach a database file under an alias (its tables are then "
          "`{alias}.public.{table}`) and `detach_database` to detach it."};
    }
    // Read-only and transaction statements end the check at once. DDL and DML only raise a flag,
    // because whether they are allowed depends on the rest of the batch.
    switch (engine::classify_statement(sql[i])) {
      case engine::StatementKind::ReadOnly:
        return McpError{
            ErrorCode::SqlError,
            fmt::format("`sql[{}]` is a read-only statement; the `execute` tool is for DDL/DML.",
                        i),
            "Use the `query` tool for SELECT/WITH/EXPLAIN/SHOW/VALUES. To read-then-write "
            "atomically, fold the read into the write (e.g. `UPDATE … FROM (SELECT …)` or "
            "`INSERT … SELECT …`)."};
      case engine::StatementKind::Transaction:
        return McpError{
            ErrorCode::InvalidArgument,
            fmt::format("`sql[{}]` is a transaction-control statement (BEGIN / COMMIT / ROLLBACK "
                        "/ SAVEPOINT); these are not allowed in `execute` batches.",
                        i),
            "The `execute` tool manages the transaction for you — multi-element arrays already "
            "run inside BEGIN/COMMIT. Just pass the DML statements you want to run atomically."};
      case engine::StatementKind::Ddl:
        has_ddl = true;
        break;
      case engine::StatementKind::Dml:
        has_dml = true;
        break;
      case engine::StatementKind::Other:
        // A statement of no known kind raises neither flag, so it may run alone or beside DML;
        // beside DDL it is refused by the size check below.
        break;
    }
  }
  // Checked before the size of a DDL batch, so that a CREATE followed by an INSERT is told about
  // the mixing, while two CREATEs fall through to the next check.
  if (has_ddl && has_dml) {
    return McpError{
        ErrorCode::InvalidArgument,
        "Cannot mix DDL (CREATE/DROP/ALTER/TRUNCATE/RENAME) with DML "
        "(INSERT/UPDATE/DELETE/COPY/MERGE) in one `execute` batch.",
        "Orvan aborts such transactions with SQLSTATE 0A000. Issue DDL in a separate `execute` "
        "call from DML — DDL singletons run as their own auto-commit unit."};
  }
  // Past this point a batch with DDL holds exactly one statement. run_batch relies on it: its
  // transaction branch never sees DDL.
  if (has_ddl && sql.size() > 1) {
    return McpError{ErrorCode::InvalidArgument, "Multi-statement DDL batches are not supported.",
                    "Orvan auto-commits CREATE/DROP/ALTER even inside a transaction, so wrapping "
                    "multiple DDL statements in one `execute` call cannot guarantee atomicity. "
                    "Issue each DDL as its own single-element `execute` call."};
  }
  return std::nullopt;
}

// Runs a list that check_batch has passed. The steps are tied to their order: open the gate,
// resolve the target for writing, scope the names, look at the catalogs if there is DDL, run, then
// reconcile. A failure up to and including the run returns at once, so reconciling follows only a
// statement that succeeded.
Result<Json> run_batch(const StatementCallContext& ctx, EngineView& engine,
                       const params::ExecuteParams& record, bool has_ddl) {
  auto gate = ctx.open(engine);
  if (!gate) return std::unexpected(std::move(gate).error());
  auto target = ctx.server.resolve_target_database(
      engine, engine::DatabaseTarget::parse(record.database), engine::TargetAccess::Write);
  if (!target) return std::unexpected(std::move(target).error());
  // Held to the end of the function, so the reconcile after the statement still runs with the
  // search path on the target.
  auto scope = scope_to(ctx, engine, *target);
  if (!scope) return std::unexpected(std::move(scope).error());

  if (has_ddl) {
    // What the reconcile after the statement compares with.
    gate->look_before_change(std::nullopt);
    // The persistent alias is left out here just as in the reconcile below, so each catalog
    // reconciled after the statement is one that was looked at before it.
    if (const auto& alias = target->alias(); alias && *alias != engine::kPersistentAlias)
      gate->look_before_change(*alias);
  }
  const auto started = std::chrono::steady_clock::now();
  engine::BatchResult batch;
  std::string operation;
  // A single statement goes out without a transaction around it; two or more go through the gate's
  // transaction, which also builds the list of entries that this branch has to build by hand.
  if (record.sql.size() == 1) {
    operation = "command";
    const auto one_started = std::chrono::steady_clock::now();
    auto affected = gate->execute(record.sql.front());
    if (!affected) return std::unexpected(std::move(affected).error());
    Json entry = Json::object();
    // The layout is for the reader of the answer only; the statement ran exactly as it was given.
    entry["sql"] = format_sql(record.sql.front());
    entry["affected_rows"] = *affected;
    entry["elapsed_ms"] = tools::elapsed_ms_since(one_started);
    batch.statements.push_back(std::move(entry));
    batch.total_affected_rows = *affected;
  } else {
    operation = "transaction";
    auto ran = gate->execute_in_transaction(record.sql);
    // On failure no partial list is answered; the caller gets the error alone.
    if (!ran) return std::unexpected(std::move(ran).error());
    batch = std::move(*ran);
  }
  // Read before the catalog work, so the reported time leaves out the reconciling.
  const std::uint64_t elapsed = tools::elapsed_ms_since(started);

  if (has_ddl) {
    // The statement may have dropped a catalog: it is set up again.
    gate->forget_catalog(engine::kPersistentAlias);
    const auto& alias = target->alias();
    if (alias) gate->forget_catalog(*alias);
    // A failed reconcile is only logged. The statement has already taken effect by now, and an
    // error answer would tell the caller that it had not.
    if (auto r = engine.reconcile_catalog(std::nullopt); !r) {
      logger()->warn("failed to reconcile persistent _table_catalog after execute err={:?}",
                     errors::logged(r.error()));
    }
    // A target that is the persistent database was handled by the call above and is not reconciled
    // twice.
    if (alias && *alias != engine::kPersistentAlias) {
      if (auto r = engine.reconcile_catalog(*alias); !r) {
        logger()->warn(
            "failed to reconcile user-DB _table_catalog after execute target_db={:?} err={:?}",
            *alias, errors::logged(r.error()));
      }
    }
  }

  Json out = Json::object();
  // The count must be read before the list is moved into per_statement below; afterwards the list
  // can no longer be relied on to hold its entries.
  out["statements"] = batch.statements.size();
  out["affected_rows"] = batch.total_affected_rows;
  out["per_statement"] = std::move(batch.statements);
  Json stats = Json::object();
  stats["operation"] = operation;
  stats["elapsed_ms"] = elapsed;
  out["stats"] = std::move(stats);
  return out;
}

}  // namespace

// The answer has two parts in a fixed order: the SQL laid out in a code block, then the JSON text
// of the result. An error from any step replaces both.
ToolOutcome tool_query(StatementCallContext& ctx, params::QueryParams record) {
  auto answer =
      ctx.server.with_engine([&](EngineView& engine) { return run_query(ctx, engine, record); });
  if (!answer) return error_tool_result(std::move(answer).error());

  platform::mcp::CallToolResult result;
  result.content.push_back(
      platform::mcp::TextContent{"```sql\n" + format_sql(record.sql) + "\n```"});
  // The answer is already escaped and can be large, so its pieces are moved along and not copied.
  result.content.push_back(std::move(*answer));
  result.is_error = false;
  return result;
}

// The flag set by the checks travels with the batch: it decides whether run_batch looks after the
// catalogs and whether clients are told about the resource list.
ToolOutcome tool_execute(StatementCallContext& ctx, params::ExecuteParams record) {
  bool has_ddl = false;
  if (auto refused = check_batch(record.sql, has_ddl)) return error_tool_result(*refused);
  auto answer = ctx.server.with_engine(
      [&](EngineView& engine) { return run_batch(ctx, engine, record, has_ddl); });
  if (!answer) return error_tool_result(std::move(answer).error());
  // Sent only once the batch has succeeded; a refused or failed call returns earlier and announces
  // nothing.
  notify_workspace_changed(ctx.server);
  // Only DDL can add or remove tables, so a batch of plain row changes leaves the list of
  // resources as it was and sends no notice for it.
  if (has_ddl) subscriptions::notify_resource_list_changed(*ctx.server.state()->subscriptions);
  return json_tool_result(std::move(*answer));
}

}  // namespace rurezor::server
