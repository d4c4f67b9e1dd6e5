/*
 * Hands out an asynchronous result chunk by chunk from one of two sources: Arrow batches that were
 * decoded beforehand, or a wire stream that is awaited. Both paths attach the column list that
 * `schema()` builds once and keeps in `columns_`.
 */
#include "orvandb/async_result.hpp"

namespace orvandb {

std::shared_ptr<const Schema> AsyncResultSet::schema() {
  if (columns_) return columns_;
  if (const auto* batches = std::get_if<arrow_ipc::ArrowBatchStream>(&source_)) {
    columns_ = std::make_shared<const Schema>(result::schema_from_arrow(*batches->schema()));
    return columns_;
  }
  const auto& described = std::get<core::AsyncQueryStream>(source_).schema();
  // Nothing is cached while the columns are undescribed, so a later call tries again.
  if (!described) return nullptr;
  columns_ = std::make_shared<const Schema>(result::schema_from_columns(*described));
  return columns_;
}

// True for an Arrow source even while batches remain unread; only an empty `next_chunk()` marks
// the end of rows.
bool AsyncResultSet::finished() const noexcept {
  const auto* stream = std::get_if<core::AsyncQueryStream>(&source_);
  return stream == nullptr || stream->finished();
}

asio::awaitable<Result<std::optional<Chunk>>> AsyncResultSet::next_chunk() {
  if (auto* batches = std::get_if<arrow_ipc::ArrowBatchStream>(&source_)) {
    // Already decoded: this only moves the cursor.
    auto batch = arrow_ipc::decode_parts(*batches);
    if (!batch) co_return std::unexpected(std::move(batch).error());
    if (!*batch) co_return std::optional<Chunk>{};
    co_return std::optional<Chunk>{result::arrow_chunk(**batch, schema())};
  }
  auto& stream = std::get<core::AsyncQueryStream>(source_);
  auto batch = co_await stream.next_batch();
  if (!batch) co_return std::unexpected(Error::from_client_error(std::move(batch).error()));
  if (!*batch) co_return std::optional<Chunk>{};
  co_return std::optional<Chunk>{result::wire_chunk(**batch, schema())};
}

}  // namespace orvandb
