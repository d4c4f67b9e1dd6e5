/*
 * Turns query results from two sources, binary wire rows and Arrow batches, into chunks of `Row`
 * values that share one column list. `next_chunk()` pulls a batch from the source, fills
 * `columns_` on first need and wraps each row as a reference into the batch, so cells are decoded
 * only when a getter asks for them. Getters branch on the kind of row. A wire stream abandoned
 * early is wound down by `finish_early()`, which the destructor and move assignment both call.
 */
#include "orvandb/result_set.hpp"

#include <cstring>

#include "arrow_cells.hpp"
#include "errors.hpp"

namespace orvandb {

namespace {

using core::types::Cell;
using core::types::Int128;

// Reads a cell's length prefix, which is big-endian, while the integer payloads behind it are
// little-endian. FF FF FF FF gives -1.
std::int32_t read_be_i32(const std::byte* p) noexcept {
  const auto b = [&](int i) { return static_cast<std::uint32_t>(p[i]); };
  return static_cast<std::int32_t>((b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3));
}

// `n` may be at most 8, since a larger one would shift by 64 bits or more.
std::uint64_t read_le_u64(const std::byte* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// Flipping the sign bit and subtracting it again carries the sign upward: for 2 bytes, 0xFFFE
// becomes 0x7FFE, and minus 0x8000 that is -2. `bytes` must be 1 to 8.
std::int64_t sign_extend(std::uint64_t v, std::size_t bytes) noexcept {
  const unsigned bits = static_cast<unsigned>(bytes * 8);
  if (bits == 64) return static_cast<std::int64_t>(v);
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  return static_cast<std::int64_t>((v ^ sign) - sign);
}

Error no_rows() {
  return errors::conversion("Query returned no rows");
}

}  // namespace

// Rows of one batch lie back to back in shared storage, and `rows[index]` says where this one
// starts and ends. The index is not checked here; `wire_chunk` makes only indexes below the batch
// size. Arrow rows give an empty span.
std::span<const std::byte> Row::cells() const noexcept {
  const auto* b = as_binary();
  if (!b || !b->storage) return {};
  const auto& r = b->storage->rows[b->index];
  return std::span<const std::byte>(b->storage->bytes).subspan(r.offset, r.size);
}

std::uint16_t Row::column_count() const noexcept {
  const auto* b = as_binary();
  if (!b || !b->storage) return 0;
  return b->storage->rows[b->index].column_count;
}

std::optional<Cell> Row::cell(std::size_t index) const noexcept {
  return core::types::cell_at(cells(), column_count(), index);
}

// Null stands for an SQL NULL as well as for an index out of range or a row without columns, so
// callers cannot tell these apart.
core::types::Value Row::value(std::size_t index) const noexcept {
  if (!columns_ || index >= columns_->size()) return core::types::Null{};
  if (const auto* a = as_arrow()) {
    const auto& batch = *a->batch;
    // The result's column list and the batch are checked separately, because the batch carries its
    // own schema and may hold fewer columns.
    if (index >= batch.columns.size() || !batch.schema || index >= batch.schema->fields.size() ||
        a->row_index >= static_cast<std::size_t>(batch.length)) {
      return core::types::Null{};
    }
    return arrow_cells::value_at(batch.schema->fields[index], *batch.columns[index], a->row_index);
  }
  auto c = cell(index);
  if (!c) return core::types::Null{};
  // The bytes carry no type of their own; the column list decides how they are decoded.
  return core::types::decode_value((*columns_)[index].sql_type, *c);
}

ResultSet::ResultSet(core::QueryStream stream,
                     std::shared_ptr<const core::QueryCanceller> canceller)
    : source_(Wire{std::move(stream), std::move(canceller)}) {}

ResultSet::ResultSet(arrow_ipc::ArrowBatchStream stream) : source_(Grpc{std::move(stream)}) {}

ResultSet& ResultSet::operator=(ResultSet&& other) noexcept {
  if (this != &other) {
    // The stream held so far must be ended before `source_` is overwritten, or it would skip the
    // early finish.
    finish_early();
    source_ = std::move(other.source_);
    columns_ = std::move(other.columns_);
  }
  return *this;
}

ResultSet::~ResultSet() {
  finish_early();
}

// Does nothing for Arrow results. Clearing the canceller makes a second call harmless, and since
// moving a shared pointer empties it, the destructor of a moved-from set also stops at this check.
void ResultSet::finish_early() noexcept {
  auto* wire = std::get_if<Wire>(&source_);
  if (!wire || !wire->canceller) return;
  // The engine streams ahead of us, so more rows are in flight than a short
  // drain can skip: the stream reads past them first (what it does with the
  // rest is its drop rule).
  wire->canceller.reset();
  wire->stream.finish_early(kDropDrainRows);
}

Result<std::optional<Chunk>> ResultSet::next_chunk() {
  if (auto* grpc = std::get_if<Grpc>(&source_)) {
    auto batch = arrow_ipc::decode_parts(grpc->stream);
    if (!batch) return std::unexpected(std::move(batch).error());
    if (!*batch) return std::optional<Chunk>{};
    // The dereference holds because `compute_schema()` gives a value for every Arrow source.
    if (!columns_) columns_ = std::make_shared<const Schema>(*compute_schema());
    return std::optional<Chunk>{result::arrow_chunk(**batch, columns_)};
  }
  auto& wire = std::get<Wire>(source_);
  auto batch = wire.stream.next_batch();
  if (!batch) return std::unexpected(Error::from_client_error(std::move(batch).error()));
  if (!*batch) return std::optional<Chunk>{};
  // Looked up after the batch was read, since a wire stream may have no description before that.
  // If there is still none, the rows get a null column list and the next chunk tries again.
  if (!columns_) {
    if (auto schema = compute_schema())
      columns_ = std::make_shared<const Schema>(std::move(*schema));
  }
  return std::optional<Chunk>{result::wire_chunk(**batch, columns_)};
}

std::optional<Schema> ResultSet::compute_schema() const {
  if (const auto* grpc = std::get_if<Grpc>(&source_)) {
    return result::schema_from_arrow(*grpc->stream.schema());
  }
  const auto& wire = std::get<Wire>(source_);
  const auto& described = wire.stream.columns();
  if (!described) return std::nullopt;
  return result::schema_from_columns(*described);
}

// Being const, this does not fill the cache: until a chunk has been read, each call builds the
// schema anew.
std::optional<Schema> ResultSet::schema() const {
  if (columns_) return *columns_;
  return compute_schema();
}

// The set moves into a local, so every return path destroys it and thereby ends the stream. The
// caller's object is left moved-from.
Result<Row> ResultSet::first_row() && {
  // Whatever follows the first row is discarded: the result ends here.
  ResultSet self = std::move(*this);
  auto chunk = self.next_chunk();
  if (!chunk) return std::unexpected(std::move(chunk).error());
  if (!*chunk || (*chunk)->empty()) return std::unexpected(no_rows());
  return std::move((**chunk)[0]);
}

namespace result {

Schema schema_from_columns(const std::vector<core::ResultColumn>& described) {
  Schema schema;
  schema.reserve(described.size());
  for (std::size_t i = 0; i < described.size(); ++i) {
    const auto& c = described[i];
    // `i` is the column's zero-based position in the result. The modifier goes along with the OID
    // because details such as a numeric's scale are not in the OID.
    schema.push_back(SchemaColumn{c.name, i, SqlType::from_oid(c.type_oid, c.type_modifier)});
  }
  return schema;
}

Schema schema_from_arrow(const platform::arrow::Schema& schema) {
  Schema out;
  out.reserve(schema.fields.size());
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const auto& f = schema.fields[i];
    out.push_back(SchemaColumn{f.name, i, arrow_cells::sql_type_of(f.type)});
  }
  return out;
}

Chunk arrow_chunk(const arrow_ipc::Batch& batch, const std::shared_ptr<const Schema>& columns) {
  // A negative length counts as no rows; cast directly to `size_t` it would become a huge number
  // to reserve.
  const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(batch->length, 0));
  Chunk chunk;
  chunk.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) chunk.emplace_back(Row::Arrow{batch, i}, columns);
  return chunk;
}

Chunk wire_chunk(const core::RowBatch& rows, const std::shared_ptr<const Schema>& columns) {
  Chunk chunk;
  chunk.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each row holds the batch's storage and its own index, so no cell bytes are copied here.
    chunk.emplace_back(Row::Binary{rows.storage(), i}, columns);
  }
  return chunk;
}

// Gives an error when the query failed or had no rows, and an empty optional when the first cell
// is null or cannot be read as an integer. For wire rows only the width is looked at, not the
// column type, so the query's first column must be an integer.
Result<std::optional<std::int64_t>> first_integer(ResultSet results) {
  auto row = std::move(results).first_row();
  if (!row) return std::unexpected(std::move(row).error());
  if (const auto* a = row->as_arrow()) {
    const auto& batch = *a->batch;
    if (batch.columns.empty() || !batch.schema || batch.schema->fields.empty()) {
      return std::optional<std::int64_t>{};
    }
    return arrow_cells::integer_at(batch.schema->fields[0].type, *batch.columns[0], a->row_index);
  }
  const auto cells = row->cells();
  if (row->column_count() == 0 || cells.size() < 4) return std::optional<std::int64_t>{};
  const std::int32_t length = read_be_i32(cells.data());
  // Subtracting 4 cannot wrap, as the size was checked above. A negative length means null.
  if (length < 0 || cells.size() - 4 < static_cast<std::size_t>(length)) {
    return std::optional<std::int64_t>{};
  }
  switch (length) {
    case 8:
    case 4:
    case 2: {
      const auto n = static_cast<std::size_t>(length);
      // For example, 00 00 00 02 2C 01 is length 2 and payload 0x012C, which gives 300.
      return std::optional<std::int64_t>{sign_extend(read_le_u64(cells.data() + 4, n), n)};
    }
    default:
      return std::optional<std::int64_t>{};
  }
}

// Returns the unscaled integer together with its scale: a payload of 12345 in a column of scale 2
// stands for 123.45. Nulls, other types and other payload widths give nothing.
std::optional<core::types::Numeric> numeric_at(const Row& row, std::size_t index) {
  if (const auto* a = row.as_arrow()) {
    const auto& batch = *a->batch;
    if (index >= batch.columns.size() || !batch.schema || index >= batch.schema->fields.size()) {
      return std::nullopt;
    }
    return arrow_cells::decimal_at(batch.schema->fields[index].type, *batch.columns[index],
                                   a->row_index);
  }
  const auto& columns = row.columns();
  if (!columns || index >= columns->size()) return std::nullopt;
  const SqlType& type = (*columns)[index].sql_type;
  // The scale is narrowed to 8 bits below, where 256 would turn into 0.
  if (type.kind() != SqlType::Kind::Numeric || type.scale() > 255) return std::nullopt;
  if (index >= row.column_count()) return std::nullopt;
  auto cell = row.cell(index);
  if (!cell || cell->is_null()) return std::nullopt;
  const auto payload = *cell->payload;
  const auto scale = static_cast<std::uint8_t>(type.scale());
  if (payload.size() == 8) {
    // The value passes through a signed 64-bit integer first, so widening to 128 bits keeps a
    // negative sign.
    return core::types::Numeric{static_cast<Int128>(sign_extend(read_le_u64(payload.data(), 8), 8)),
                                scale};
  }
  if (payload.size() == 16) {
    const std::uint64_t lo = read_le_u64(payload.data(), 8);
    const std::uint64_t hi = read_le_u64(payload.data() + 8, 8);
    // The low half comes first in the payload. The halves are joined unsigned, and the final cast
    // makes the top bit of `hi` the sign.
    const auto value = static_cast<Int128>((static_cast<unsigned __int128>(hi) << 64) | lo);
    return core::types::Numeric{value, scale};
  }
  return std::nullopt;
}

std::optional<std::string> string_at(const platform::arrow::DataType& type,
                                     const platform::arrow::ArrayData& array, std::size_t row) {
  auto text = arrow_cells::text_at(type, array, row);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Works for Arrow rows only; a wire row gives nothing, whatever its column holds.
std::optional<std::string> string_at(const Row& row, std::size_t index) {
  const auto* a = row.as_arrow();
  if (!a) return std::nullopt;
  const auto& batch = *a->batch;
  if (index >= batch.columns.size() || !batch.schema || index >= batch.schema->fields.size()) {
    return std::nullopt;
  }
  return string_at(batch.schema->fields[index].type, *batch.columns[index], a->row_index);
}

}  // namespace result

}  // namespace orvandb
