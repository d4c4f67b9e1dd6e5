#pragma once
// Query results: a stream of chunks of rows with the column list of the
// result. Rows of the wire transport hold one DataRow in the engine's binary
// format, rows of the gRPC transport one row of a shared Arrow record batch;
// every row of a result shares one column list.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvandb/arrow_ipc.hpp"
#include "orvandb/core/client/client.hpp"
#include "orvandb/core/types/special.hpp"
#include "orvandb/core/types/sql_type.hpp"
#include "orvandb/core/types/value.hpp"
#include "orvandb/error.hpp"
#include "platform/arrow/array.hpp"

namespace orvandb {

using core::types::SqlType;

struct SchemaColumn {
  std::string name;
  std::size_t position = 0;
  SqlType sql_type;
};

using Schema = std::vector<SchemaColumn>;

/// One row of a result.
class Row {
 public:
  /// A DataRow body after its 2-byte field count, inside the storage of the
  /// batch it arrived in (shared, not copied).
  struct Binary {
    std::shared_ptr<const core::RowBatch::Storage> storage;
    std::size_t index = 0;
  };

  /// Row `row_index` of a record batch of a gRPC result (shared, not copied).
  struct Arrow {
    std::shared_ptr<const platform::arrow::RecordBatch> batch;
    std::size_t row_index = 0;
  };

  Row(Binary binary, std::shared_ptr<const Schema> columns)
      : form_(std::move(binary)), columns_(std::move(columns)) {}
  Row(Arrow arrow, std::shared_ptr<const Schema> columns)
      : form_(std::move(arrow)), columns_(std::move(columns)) {}

  /// The binary form, or nothing for a row of another form.
  [[nodiscard]] const Binary* as_binary() const noexcept { return std::get_if<Binary>(&form_); }
  /// The Arrow form, or nothing for a row of another form.
  [[nodiscard]] const Arrow* as_arrow() const noexcept { return std::get_if<Arrow>(&form_); }
  /// The fields of a binary row: per column a 4-byte big-endian length
  /// (-1 = NULL) and that many bytes; empty for an Arrow row.
  [[nodiscard]] std::span<const std::byte> cells() const noexcept;
  [[nodiscard]] std::uint16_t column_count() const noexcept;
  /// The result's column list; absent when it was not known yet.
  [[nodiscard]] const std::shared_ptr<const Schema>& columns() const noexcept { return columns_; }

  /// Field `index` of a binary row; nothing beyond the row, in a truncated
  /// row or in an Arrow row.
  [[nodiscard]] std::optional<core::types::Cell> cell(std::size_t index) const noexcept;
  /// Field `index` decoded by its column's type; NULL when the column list is
  /// unknown, the index is beyond it, or the cell does not decode. Text is a
  /// view into the row. An Arrow cell decodes to what the same cell reads as
  /// on the wire.
  [[nodiscard]] core::types::Value value(std::size_t index) const noexcept;

 private:
  std::variant<Binary, Arrow> form_;
  std::shared_ptr<const Schema> columns_;
};

using Chunk = std::vector<Row>;

/// Rows an unfinished result reads past when it is dropped. Rows already on
/// their way when the cancel arrives cannot be recalled; beyond this many the
/// connection gives up and is marked desynchronized.
inline constexpr std::size_t kDropDrainRows = 1'048'576;

/// The rows of one query. Dropping it ends the query: an unfinished wire
/// result cancels the statement and reads what the engine had already sent
/// (up to `kDropDrainRows` rows), so the connection stays usable. It holds the
/// connection until it ends, so exhaust or drop it before the next statement.
class ResultSet {
 public:
  /// With a `canceller`, a result dropped unfinished has its stream cancel
  /// the statement and read past up to `kDropDrainRows` rows before its own
  /// drop rule; without one only that rule applies.
  ResultSet(core::QueryStream stream, std::shared_ptr<const core::QueryCanceller> canceller);
  /// A gRPC result: its Arrow batches, decoded as they are pulled. Dropping
  /// it ends the gRPC call.
  explicit ResultSet(arrow_ipc::ArrowBatchStream stream);
  ResultSet(ResultSet&&) noexcept = default;
  ResultSet& operator=(ResultSet&& other) noexcept;
  ~ResultSet();

  /// The next chunk, nothing at the end, or the statement's error. A wire
  /// chunk holds at most 65,536 rows and is never empty; a gRPC chunk holds
  /// the rows of one record batch (none for a batch without rows).
  [[nodiscard]] Result<std::optional<Chunk>> next_chunk();
  /// The column list, or nothing while the first RowDescription is unread
  /// (pull a chunk first).
  [[nodiscard]] std::optional<Schema> schema() const;
  /// The column list derived from the source (not cached).
  [[nodiscard]] std::optional<Schema> compute_schema() const;
  /// The first row of the first chunk; the rest of the result is discarded.
  /// Conversion "Query returned no rows" when the first chunk has none.
  [[nodiscard]] Result<Row> first_row() &&;

 private:
  struct Wire {
    core::QueryStream stream;
    std::shared_ptr<const core::QueryCanceller> canceller;  // empty once moved from
  };
  struct Grpc {
    arrow_ipc::ArrowBatchStream stream;
  };
  void finish_early() noexcept;

  std::variant<Wire, Grpc> source_;
  std::shared_ptr<const Schema> columns_;
};

namespace result {

/// The column list of a wire result's column descriptions: names in order,
/// positions from 0, types from each OID and modifier.
[[nodiscard]] Schema schema_from_columns(const std::vector<core::ResultColumn>& described);

/// The column list of a gRPC result's Arrow schema: field names in order,
/// positions from 0, SQL types by the Arrow types.
[[nodiscard]] Schema schema_from_arrow(const platform::arrow::Schema& schema);

/// One Arrow row per row of `batch`, in order, all sharing the batch and
/// `columns` (an empty chunk for a batch without rows).
[[nodiscard]] Chunk arrow_chunk(const arrow_ipc::Batch& batch,
                                const std::shared_ptr<const Schema>& columns);

/// One binary row per row of a wire batch, in order, all sharing its storage
/// and `columns`.
[[nodiscard]] Chunk wire_chunk(const core::RowBatch& rows,
                               const std::shared_ptr<const Schema>& columns);

/// The first column of the first row as a signed 64-bit integer: a binary
/// field by its width (8, 4 or 2 bytes), an Arrow cell of a signed 16-, 32-
/// or 64-bit integer column (or the stored integer of a Date32 or Timestamp
/// column); absent for NULL or anything else.
[[nodiscard]] Result<std::optional<std::int64_t>> first_integer(ResultSet results);

/// The NUMERIC cell at `index` (8- or 16-byte unscaled value, the column's
/// scale; or an Arrow Decimal128 cell, a Decimal256 one that fits in 128
/// bits); absent for NULL, another type, a bad width or a missing column.
[[nodiscard]] std::optional<core::types::Numeric> numeric_at(const Row& row, std::size_t index);

/// A copy of the text of a Utf8 or LargeUtf8 cell of `array` (a column of
/// type `type`); absent for NULL or any other type. `row` is below the
/// array's length.
[[nodiscard]] std::optional<std::string> string_at(const platform::arrow::DataType& type,
                                                   const platform::arrow::ArrayData& array,
                                                   std::size_t row);
/// The same for column `index` of an Arrow row; absent for a binary row or
/// a column beyond the batch.
[[nodiscard]] std::optional<std::string> string_at(const Row& row, std::size_t index);

}  // namespace result

}  // namespace orvandb
