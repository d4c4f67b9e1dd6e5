// Numeric widening: inference looks at the first records only, so integer
// columns are checked against the whole text and widened until every value
// fits (BIGINT, DOUBLE PRECISION or NUMERIC(38,0)).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/inference.hpp"

namespace rurezor::schema {

struct NumericColumnStats {
  std::optional<__int128> min;
  std::optional<__int128> max;
  bool saw_fraction = false;
  bool saw_non_integer = false;
};

/// "INT", "INTEGER", "BIGINT" and "DOUBLE PRECISION", byte for byte.
[[nodiscard]] bool is_numeric_type_name(std::string_view type_name) noexcept;

/// Adds one cell of an integer column to its statistics (blanks trimmed, null
/// words skipped); the widening pass calls it for every cell.
void observe_numeric_cell(std::string_view cell, NumericColumnStats& stats) noexcept;

/// One empty record per column position.
[[nodiscard]] std::map<std::size_t, NumericColumnStats> collect_numeric_column_stats(
    std::span<const std::size_t> positions);

/// The statistics of a text's integer columns gathered record by record,
/// by any number of readers whose gatherings are then merged, and the
/// widened types they call for.
class NumericWidening {
 public:
  /// For the numeric columns of `columns` (the list inference made).
  explicit NumericWidening(const Columns& columns);
  /// No numeric column: the text needs no pass.
  [[nodiscard]] bool empty() const noexcept { return positions_.empty(); }
  /// Adds one record, as wide as the columns.
  void observe(const std::vector<std::string_view>& fields) noexcept;
  /// Adds what another gathering of the same columns saw.
  void merge(const NumericWidening& other) noexcept;
  /// Forgets what was seen.
  void clear() noexcept;
  /// Every record after the header, read from the start; the first record of
  /// another width fails with its place.
  [[nodiscard]] Expected<void> observe_from_start(std::string_view text, char delimiter);
  /// Widens the integer columns of `columns` as what was seen calls for.
  void apply(Columns& columns) const;

 private:
  std::vector<std::size_t> positions_;
  std::vector<std::pair<std::size_t, std::size_t>> observed_;  // (field, stats index)
  std::vector<NumericColumnStats> stats_;
};

/// Reads the whole CSV text once more and widens the integer columns of
/// `columns` (the list inference made of the same text). On failure the
/// list is unchanged. The text is read in `pieces` pieces at once (0: as
/// many as its size is worth); the answer is the same for any number.
[[nodiscard]] Expected<void> widen_numeric_columns(std::string_view text, Columns& columns,
                                                   char delimiter = ',', std::size_t pieces = 0);

/// The new type text of one numeric column after the pass.
[[nodiscard]] std::string_view widened_type_name(std::string_view type_name,
                                                 const NumericColumnStats& stats) noexcept;

}  // namespace rurezor::schema
