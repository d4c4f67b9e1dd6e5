#pragma once
// What a streamed wire result hands out, shared by the blocking and the
// asynchronous streams: column descriptions, undecoded rows in batches, and
// the cancel interface a stream holds on its client.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvandb/core/protocol/message/backend.hpp"

namespace orvandb::core {

/// One column of a streamed wire result.
struct ResultColumn {
  std::string name;
  std::uint32_t type_oid = 0;
  std::int32_t type_modifier = -1;
  std::int16_t format = 0;
};

/// The one-operation cancel interface a result stream holds on its client.
class QueryCanceller {
 public:
  virtual ~QueryCanceller() = default;
  /// Sends a cancel request for the statement running on the client's
  /// connection; failures are only logged.
  virtual void cancel() const = 0;
};

/// One DataRow, undecoded: the fields after the 2-byte count.
struct DataRowView {
  std::span<const std::byte> cells;
  std::uint16_t column_count = 0;
};

/// The rows of one batch, stored back to back in one buffer shared by the
/// batch and whatever keeps a row of it.
class RowBatch {
 public:
  struct Storage {
    std::vector<std::byte> bytes;
    struct Row {
      std::size_t offset;
      std::size_t size;
      std::uint16_t column_count;
    };
    std::vector<Row> rows;
  };

  RowBatch() = default;
  explicit RowBatch(std::shared_ptr<const Storage> storage) : storage_(std::move(storage)) {}

  [[nodiscard]] std::size_t size() const noexcept { return storage_ ? storage_->rows.size() : 0; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] DataRowView operator[](std::size_t i) const noexcept {
    const auto& r = storage_->rows[i];
    return {std::span<const std::byte>(storage_->bytes).subspan(r.offset, r.size), r.column_count};
  }
  /// The shared storage, for rows that outlive the batch object.
  [[nodiscard]] const std::shared_ptr<const Storage>& storage() const noexcept { return storage_; }

 private:
  std::shared_ptr<const Storage> storage_;
};

/// The columns of a RowDescription, in order; a field that cannot be decoded
/// ends the list.
std::vector<ResultColumn> read_result_columns(const protocol::backend::RowDescription& rd);

/// Appends one DataRow to a batch under construction.
void append_row(RowBatch::Storage& storage, const protocol::backend::DataRow& row);

}  // namespace orvandb::core
