/*
 * Settles how one load of JSON rows travels, then hands out its pieces one at a time. A road that
 * `take` returns holds exactly one of `batches_` and `inserts_`, and the later calls rest on that.
 * `copy_definition` tells a caller which it is; `batches` and `next_insert` dereference their own
 * member unchecked, so ask it first.
 */
#include "ingest/json_rows_road.hpp"

#include <utility>

namespace rurezor::ingest {

Expected<JsonRowsRoad> JsonRowsRoad::take(const orvandb::TableDefinition& target,
                                          std::span<const InferredColumn> columns,
                                          const JsonRowsStep& step) {
  auto rows = step.rows();
  if (!rows) return std::unexpected(std::move(rows).error());
  JsonRowsRoad road;
  road.batches_ = engine::JsonBatches::plan(target, columns, *step.landing, std::move(*rows));
  if (road.batches_) return road;
  // The COPY road was refused before any record was read: the INSERTs read
  // the rows from the first one again.
  auto again = step.rows();
  if (!again) return std::unexpected(std::move(again).error());
  road.inserts_.emplace(step.table, columns, std::move(*again));
  return road;
}

const orvandb::TableDefinition* JsonRowsRoad::copy_definition() const noexcept {
  return batches_ ? &batches_->definition() : nullptr;
}

BatchSource JsonRowsRoad::batches() {
  // The lambda keeps `this`, not a copy, so the road must not be moved while the source is in use.
  // No batch means the end only when no fault is set.
  return {batches_->schema(), [this]() -> Expected<std::optional<platform::arrow::RecordBatch>> {
            auto batch = batches_->next();
            if (!batch && batches_->fault()) return std::unexpected(*batches_->fault());
            return batch;
          }};
}

Expected<std::optional<JsonInsert>> JsonRowsRoad::next_insert() {
  auto statement = inserts_->next();
  if (!statement) {
    if (inserts_->fault()) return std::unexpected(*inserts_->fault());
    return std::optional<JsonInsert>{};
  }
  return JsonInsert{std::move(*statement), inserts_->last_rows()};
}

}  // namespace rurezor::ingest
