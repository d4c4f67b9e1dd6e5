#pragma once
// Query results: a stream of chunks of rows with the column list of the
// result. Rows of the wire transport hold one DataRow in the engine's binary
// format; every row of a result shares one column list.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvandb/core/client/client.hpp"
#include "orvandb/core/types/special.hpp"
#include "orvandb/core/types/sql_type.hpp"
#include "orvandb/core/types/value.hpp"
#include "orvandb/error.hpp"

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

  Row(Binary binary, std::shared_ptr<const Schema> columns)
      : form_(std::move(binary)), columns_(std::move(columns)) {}

  /// The binary form, or nothing for a row of another form.
  [[nodiscard]] const Binary* as_binary() const noexcept { return std::get_if<Binary>(&form_); }
  /// The fields of a binary row: per column a 4-byte big-endian length
  /// (-1 = NULL) and that many bytes.
  [[nodiscard]] std::span<const std::byte> cells() const noexcept;
  [[nodiscard]] std::uint16_t column_count() const noexcept;
  /// The result's column list; absent when it was not known yet.
  [[nodiscard]] const std::shared_ptr<const Schema>& columns() const noexcept { return columns_; }

  /// Field `index`; nothing beyond the row or in a truncated row.
  [[nodiscard]] std::optional<core::types::Cell> cell(std::size_t index) const noexcept;
  /// Field `index` decoded by its column's type; NULL when the column list is
  /// unknown, the index is beyond it, or the cell does not decode. Text is a
  /// view into the row.
  [[nodiscard]] core::types::Value value(std::size_t index) const noexcept;

 private:
  std::variant<Binary> form_;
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
  /// `canceller` stops the statement when the result is dropped unfinished.
  ResultSet(core::QueryStream stream, std::shared_ptr<const core::QueryCanceller> canceller);
  ResultSet(ResultSet&&) noexcept = default;
  ResultSet& operator=(ResultSet&& other) noexcept;
  ~ResultSet();

  /// The next chunk (at most 65,536 rows, never empty), nothing at the end,
  /// or the statement's error.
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
  void finish_early() noexcept;

  std::variant<Wire> source_;
  std::shared_ptr<const Schema> columns_;
};

namespace result {

/// The column list of a wire result's column descriptions: names in order,
/// positions from 0, types from each OID and modifier.
[[nodiscard]] Schema schema_from_columns(const std::vector<core::ResultColumn>& described);

/// The first column of the first row as a signed 64-bit integer, read by the
/// field's width (8, 4 or 2 bytes); absent for NULL or any other width.
[[nodiscard]] Result<std::optional<std::int64_t>> first_integer(ResultSet results);

/// The NUMERIC cell at `index` (8- or 16-byte unscaled value, the column's
/// scale); absent for NULL, another type, a bad width or a missing column.
[[nodiscard]] std::optional<core::types::Numeric> numeric_at(const Row& row, std::size_t index);

}  // namespace result

}  // namespace orvandb
