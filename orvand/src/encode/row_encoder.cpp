/*
 * Picks between two ways of writing rows: the constructor settles whether plans and formats permit
 * the columnar one, and encode tries it first, falling back to encode_rows.
 */
#include "encode/row_encoder.hpp"

#include <utility>

#include "encode/cell_bytes.hpp"
#include "orvandb/core/protocol/codes.hpp"

namespace orvand::encode {
namespace {

constexpr std::int16_t kOrvanBinary = orvandb::core::protocol::format::kOrvanBinary;

}  // namespace

RowEncoder::RowEncoder(std::vector<ColumnPlan> plans, std::vector<std::int16_t> formats)
    : plans_(std::move(plans)), formats_(std::move(formats)) {
  formats_.resize(plans_.size(), orvandb::core::protocol::format::kOrvanBinary);
  columns_.resize(plans_.size());
  // Tag, 4-byte length and 2-byte column count make 7; encode_rows reserves this sum ahead of its
  // unchecked appends.
  fixed_row_bytes_ = 7 + plans_.size() * cells::kMaxFixedCell;
  columnar_ = !plans_.empty();
  for (std::size_t c = 0; c < plans_.size(); ++c) {
    // Both kinds go out as formatted text, so size_rows could not tell their length beforehand.
    columnar_ = columnar_ && formats_[c] == kOrvanBinary && plans_[c].kind != CellKind::Time &&
                plans_[c].kind != CellKind::Interval;
  }
  converted_.resize(plans_.size());
  is_null_.resize(plans_.size());
}

void RowEncoder::bind_columns(duckdb_data_chunk chunk) {
  for (std::size_t c = 0; c < plans_.size(); ++c) {
    duckdb_vector v = duckdb_data_chunk_get_vector(chunk, c);
    columns_[c] = Column{duckdb_vector_get_data(v), duckdb_vector_get_validity(v)};
  }
}

std::expected<void, EncodeError> RowEncoder::encode(duckdb_data_chunk chunk, idx_t from, idx_t to,
                                                    wire::OutBuffer& out) {
  if (columnar_ && from < to) {
    bind_columns(chunk);
    // False comes before anything is appended, so encode_rows can start again at `from`.
    if (encode_columns(from, to, out)) return {};
  }
  return encode_rows(chunk, from, to, out);
}

}  // namespace orvand::encode
