// A load as its file work leaves it, before anything is sent: what it
// answers so far, the statements that make its table, the step that sends
// its data and the count a replace re-reads. Each format writes its plan
// once; the runner of each connection kind (the engine's own connection,
// a pooled one) carries it out, and only they know how statements and
// batches travel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/transactions.hpp"
#include "ingest/json_batches.hpp"
#include "ingest/json_record_feed.hpp"
#include "ingest/request.hpp"
#include "orvandb/table_definition.hpp"
#include "platform/arrow/array.hpp"
#include "platform/arrow/schema.hpp"

namespace rurezor::ingest {

/// The next batch to send, none at the end, or why it cannot be had.
using NextBatch = std::function<Expected<std::optional<platform::arrow::RecordBatch>>()>;

/// Record batches as the bulk COPY takes them: their schema and one batch
/// at a time, each sent before the next is asked for.
struct BatchSource {
  std::shared_ptr<const platform::arrow::Schema> schema;
  NextBatch next;
};

/// One statement that loads the rows (a CSV COPY, a Parquet INSERT or
/// CREATE … SELECT); its count is the load's rows.
struct StatementStep {
  std::string sql;
};

/// JSON rows into `table` (named as the plan names it): the table's
/// definition is read back once it is made, then the rows go as Arrow
/// batches through the bulk COPY when every value lands exactly, else in
/// multi-row INSERTs.
struct JsonRowsStep {
  std::string table;
  /// What a first pass over the rows saw, which decides the road.
  std::shared_ptr<const engine::JsonBatches::Landing> landing;
  /// A new pass over the rows, from the first one.
  engine::RecordPass rows;
};

/// A file's record batches through the bulk COPY into the request's table,
/// which the COPY names bare.
struct BatchCopyStep {
  BatchSource batches;
};

using DataStep = std::variant<StatementStep, JsonRowsStep, BatchCopyStep>;

/// A row count read after COMMIT, for a data step whose own count is not
/// the table's rows (a CREATE … AS SELECT reports none).
struct Recount {
  std::string sql;
  /// What the rows came from, named when the count cannot be read.
  std::string source;

  /// "SELECT COUNT(*) FROM {target}".
  [[nodiscard]] static Recount of(std::string_view target, std::string_view source);
  /// INTERNAL_ERROR "Could not read row count after {source} ingest".
  [[nodiscard]] McpError unread() const;
};

struct LoadPlan {
  std::chrono::steady_clock::time_point started;
  /// The columns and statistics the load answers; the runner adds the rows
  /// and the elapsed time.
  IngestResult result;
  /// The table is made from `result.columns`, which must then be a known,
  /// non-empty column list (Parquet lets the engine make it instead).
  bool creates_from_columns = false;
  /// The DROP of a replace and the CREATE TABLE, sent first in the
  /// transaction; their counts are not the load's.
  std::vector<std::string> create;
  DataStep data;
  /// An append into a table that may already exist: the columns of
  /// `result.columns` it lacks are added (nullable, so that its rows hold
  /// NULL there) before the data step, which names the columns it fills.
  bool widens_target = false;
  /// A row count read after COMMIT whose answer replaces the data step's.
  std::optional<Recount> recount;
  /// What the data step reads from (a temporary file, parsed records, an
  /// open file), kept until the load ends.
  std::shared_ptr<const void> source;
};

/// A format's file work for one request: the plan, or why there is none.
/// A merge calls it again for its temporary table.
using PlanLoad = std::function<Expected<LoadPlan>(const LoadRequest&)>;

/// The DROP of a replace ("DROP TABLE IF EXISTS {target}") and "CREATE TABLE
/// IF NOT EXISTS {target} ({column definitions})".
[[nodiscard]] std::vector<std::string> create_table_statements(std::string_view target,
                                                               const Columns& columns,
                                                               bool replace);

/// EMPTY_DATA "No columns to create table from", or SCHEMA_MISMATCH
/// "Unknown type '{type}' for column '{name}'" for the first type the engine
/// would not know.
[[nodiscard]] Expected<void> check_table_columns(std::span<const InferredColumn> columns);

/// The columns of `wanted` that the table lacks, in `wanted`'s order (names
/// compared without regard to ASCII letter case, as the engine does).
[[nodiscard]] Columns missing_columns(const orvandb::TableDefinition& table, const Columns& wanted);

/// The answer of a carried-out plan: its rows and elapsed time filled in.
[[nodiscard]] IngestResult finish_plan(LoadPlan&& plan, std::uint64_t rows);

}  // namespace rurezor::ingest
