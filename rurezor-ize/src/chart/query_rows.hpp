// The rows of a chart query, held up to a bound and counted to the end.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/engine.hpp"

namespace rurezor::chart {

struct HeldRows {
  engine::Rows rows;        // at most `keep` of them
  std::uint64_t total = 0;  // every row the query returned
};

/// Runs one row-returning statement, turning at most `keep` rows into JSON and
/// counting the rest without keeping them.
[[nodiscard]] engine::Expected<HeldRows> query_rows_bounded(engine::Engine& engine,
                                                            std::string_view sql,
                                                            std::uint64_t keep);

}  // namespace rurezor::chart
