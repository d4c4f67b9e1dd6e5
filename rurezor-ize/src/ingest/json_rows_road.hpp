// The road a JSON-rows step's rows take into their table, once the table's
// definition is read back: Arrow batches through the bulk COPY when every
// value lands exactly (`JsonBatches`, judged by what the first pass over
// the records saw), else multi-row INSERTs of bounded size (`JsonInserts`,
// each built just before it is sent). Both runners take the road here and
// only send what it gives, each on its own kind of connection.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "ingest/json_batches.hpp"
#include "ingest/json_inserts.hpp"
#include "ingest/load_plan.hpp"
#include "ingest/request.hpp"
#include "orvandb/table_definition.hpp"

namespace rurezor::ingest {

/// One INSERT of the INSERT road and the rows it carries, by which the
/// load's rows are counted.
struct JsonInsert {
  std::string sql;
  std::size_t rows = 0;
};

class JsonRowsRoad {
 public:
  /// The road for `step` into the table `target` describes, the rows read
  /// by the names of `columns` (which must outlive the road), the step's
  /// pass over them begun.
  [[nodiscard]] static Expected<JsonRowsRoad> take(const orvandb::TableDefinition& target,
                                                   std::span<const InferredColumn> columns,
                                                   const JsonRowsStep& step);

  /// On the COPY road, what the COPY names: the target's columns the rows
  /// write; none on the INSERT road.
  [[nodiscard]] const orvandb::TableDefinition* copy_definition() const noexcept;
  /// The COPY road's batches, one at a time, a fault of the rows as the
  /// batch's error; valid while this road lives where it is.
  [[nodiscard]] BatchSource batches();
  /// The INSERT road's next statement, none once every row has been given
  /// out, or why the rows could not be read on.
  [[nodiscard]] Expected<std::optional<JsonInsert>> next_insert();

 private:
  JsonRowsRoad() = default;

  std::optional<engine::JsonBatches> batches_;
  std::optional<engine::JsonInserts> inserts_;
};

}  // namespace rurezor::ingest
