/*
 * Gathers the rows of a query reply into batches and decides what to do when the reader stops
 * early. It does no reading itself: the caller feeds messages to on_message() and acts on the step
 * it gets back. Once finished_ is set, by an error, by ReadyForQuery or by drop(), there is
 * nothing left to cancel or skip.
 */
#include "orvandb/core/client/query_exchange.hpp"

#include "core_log.hpp"

namespace orvandb::core {

namespace backend = protocol::backend;

// A batch size of 0 counts as 1, so each row then makes a batch.
QueryExchange::QueryExchange(std::size_t batch_size, DropPolicy policy, Columns columns)
    : batch_size_(batch_size == 0 ? 1 : batch_size), policy_(policy), columns_kind_(columns) {}

void QueryExchange::begin_batch() {
  // A count of one means that the reader has let go of the last batch, so its memory is used
  // again. If the reader still holds it, clearing would wipe rows in use, and new storage is made
  // instead.
  if (last_ && last_.use_count() == 1) {
    last_->bytes.clear();
    last_->rows.clear();
  } else {
    // The batch before it is a good guess of its bytes: made that large at
    // once, the rows are not copied again a dozen times as it grows.
    const std::size_t guess = last_ ? last_->bytes.size() : 0;
    last_ = std::make_shared<RowBatch::Storage>();
    last_->rows.reserve(batch_size_);
    last_->bytes.reserve(guess);
  }
  storage_ = last_;
}

// Empties the storage but keeps its memory; last_ still points to it, so the next batch can reuse
// it.
void QueryExchange::clear_batch() noexcept {
  if (!storage_) return;
  storage_->bytes.clear();
  storage_->rows.clear();
  storage_.reset();
}

// With a batch size of 2, three rows give More, a batch of two and More, and ReadyForQuery then
// gives Done with the one row left.
QueryExchange::Step QueryExchange::on_message(const backend::BackendMessage& message) {
  if (!storage_) begin_batch();
  if (const auto* row = message.get_if<backend::DataRow>()) {
    append_row(*storage_, *row);
    if (storage_->rows.size() < batch_size_) return More{};
    // The exchange leaves storage_ null, which makes the next message begin a new batch.
    return Batch{RowBatch(std::exchange(storage_, nullptr))};
  }
  if (const auto* rd = message.get_if<backend::RowDescription>()) {
    // The first description wins, and none is read when the columns were known beforehand.
    if (!columns_ && columns_kind_ == Columns::FromReply) columns_ = read_result_columns(*rd);
    return More{};
  }
  if (const auto* e = message.get_if<backend::ErrorResponse>()) {
    finished_ = true;
    // Built now: the drain that follows reads over the bytes the fields are in.
    ClientError error = from_error_response(e->fields);
    clear_batch();
    return Failed{std::move(error)};
  }
  if (message.is<backend::ReadyForQuery>()) {
    finished_ = true;
    auto storage = std::exchange(storage_, nullptr);
    // Happens when the rows filled the last batch exactly, or when there were none; the reader
    // gets no empty batch.
    if (storage->rows.empty()) return Done{};
    return Done{RowBatch(std::move(storage))};
  }
  return More{};
}

// Leaves finished_ as it is, so a later drop() still asks for a cancel.
void QueryExchange::on_read_failure() noexcept {
  clear_batch();
}

std::size_t QueryExchange::rows_to_skip(std::size_t allowed) const noexcept {
  if (finished_ || policy_ != DropPolicy::CancelAndDrain) return 0;
  return allowed;
}

// Gives an order only once and only for an unfinished reply. Setting finished_ here makes a second
// call return nothing.
std::optional<QueryExchange::Drop> QueryExchange::drop() noexcept {
  if (finished_) return std::nullopt;
  finished_ = true;
  clear_batch();
  switch (policy_) {
    case DropPolicy::CancelAndDrain:
      return Drop{.cancel = true, .drain = kDrainBudget, .discard = false};
    case DropPolicy::CancelAndDiscard:
      return Drop{.cancel = true, .drain = 0, .discard = true};
  }
  return std::nullopt;
}

// A drain that got through to the end leaves the connection usable, so it is not logged. A discard
// is logged each time, with the text chosen by whether the columns were known beforehand.
void QueryExchange::log_drop(bool desynchronized) const {
  switch (policy_) {
    case DropPolicy::CancelAndDrain:
      if (!desynchronized) return;
      detail::log().warn(
          "QueryStream dropped before completion and drain exceeded budget; connection marked "
          "desynchronized — discard and reconnect");
      return;
    case DropPolicy::CancelAndDiscard:
      if (columns_kind_ == Columns::Known) {
        detail::log().warn(
            "AsyncPreparedQueryStream dropped before completion; connection marked "
            "desynchronized — discard and reconnect");
      } else {
        detail::log().warn(
            "AsyncQueryStream dropped before completion; connection marked desynchronized — "
            "discard and reconnect");
      }
      return;
  }
}

}  // namespace orvandb::core
