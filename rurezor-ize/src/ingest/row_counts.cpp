/*
 * Turns the answer of a row-count query into an unsigned count, from a JSON row or from a raw
 * binary cell, and gives no value when the answer has another shape.
 */
#include "ingest/row_counts.hpp"

#include "orvandb/core/types/value.hpp"

namespace rurezor::ingest {

std::optional<std::uint64_t> count_field(const engine::Rows& rows) {
  if (rows.empty() || !rows.front().is_object()) return std::nullopt;
  auto it = rows.front().find("count");
  if (it == rows.front().end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> row_count_cell(const orvandb::Row& row) {
  auto cell = row.cell(0);
  if (!cell || cell->is_null()) return std::nullopt;
  const auto payload = *cell->payload;
  if (payload.size() != 8 && payload.size() != 4 && payload.size() != 2) return std::nullopt;
  auto value = orvandb::core::types::read_integer(payload);
  if (!value) return std::nullopt;
  // A negative value reads as 0 here, while count_field gives no value for one.
  return *value < 0 ? 0 : static_cast<std::uint64_t>(*value);
}

}  // namespace rurezor::ingest
