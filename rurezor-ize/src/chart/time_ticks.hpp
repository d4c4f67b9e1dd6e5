// Tick positions of a time axis on calendar boundaries: whole years, quarters,
// months, weeks, days, hours, minutes or seconds of the axis's own clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chart/datetime.hpp"

namespace rurezor::chart {

/// Ticks inside [lo, hi] (seconds since 1970-01-01 00:00:00 UTC) at multiples
/// of one calendar step, the step whose tick count comes closest to `target`
/// (the coarser of two equally close). Boundaries are those of the clock
/// `offset_seconds` east of UTC. A Date axis steps by whole days at least, so
/// that no two of its ticks show the same date.
[[nodiscard]] std::vector<double> time_ticks(double lo, double hi, std::size_t target,
                                             TimeKind kind, std::int32_t offset_seconds);

}  // namespace rurezor::chart
