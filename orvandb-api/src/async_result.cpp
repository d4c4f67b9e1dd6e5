/*
 * Turns the batches of a query stream into chunks of rows, each row pairing a batch's storage and
 * its index with one shared, cached schema.
 */
#include "orvandb/async_result.hpp"

namespace orvandb {

std::shared_ptr<const Schema> AsyncResultSet::schema() {
  if (columns_) return columns_;
  const auto& described = stream_.schema();
  // Null is not cached, so a later call asks the stream again once its columns are known.
  if (!described) return nullptr;
  columns_ = std::make_shared<const Schema>(result::schema_from_columns(*described));
  return columns_;
}

asio::awaitable<Result<std::optional<Chunk>>> AsyncResultSet::next_chunk() {
  auto batch = co_await stream_.next_batch();
  if (!batch) co_return std::unexpected(Error::from_client_error(std::move(batch).error()));
  if (!*batch) co_return std::optional<Chunk>{};
  auto columns = schema();
  const core::RowBatch& rows = **batch;
  Chunk chunk;
  chunk.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    chunk.emplace_back(Row::Binary{rows.storage(), i}, columns);
  }
  co_return std::optional<Chunk>{std::move(chunk)};
}

}  // namespace orvandb
