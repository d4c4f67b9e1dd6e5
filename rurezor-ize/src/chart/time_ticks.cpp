#include "chart/time_ticks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace rurezor::chart {

namespace {

constexpr std::int64_t kDay = 86400;
// 1970-01-05 was a Monday: weeks start there.
constexpr std::int64_t kFirstMonday = 4 * kDay;
// Data values are whole seconds, so positions a microsecond apart are one.
constexpr double kSlack = 1e-6;
// More ticks than any axis can label; a guard, not a layout rule.
constexpr std::int64_t kMaxTicks = 10'000;

// One candidate spacing: `n` seconds counted from `origin`, or `n` calendar
// months counted from January of year 0 (so that twelve or more are whole years).
struct Step {
  bool months;
  std::int64_t n;
  std::int64_t origin = 0;
};

constexpr Step kSteps[] = {
    {false, 1},
    {false, 5},
    {false, 10},
    {false, 15},
    {false, 30},
    {false, 60},
    {false, 5 * 60},
    {false, 10 * 60},
    {false, 15 * 60},
    {false, 30 * 60},
    {false, 3600},
    {false, 3 * 3600},
    {false, 6 * 3600},
    {false, 12 * 3600},
    {false, kDay},
    {false, 2 * kDay},
    {false, 7 * kDay, kFirstMonday},
    {false, 14 * kDay, kFirstMonday},
    {true, 1},
    {true, 3},
    {true, 6},
    {true, 12},
    {true, 2 * 12},
    {true, 5 * 12},
    {true, 10 * 12},
    {true, 25 * 12},
    {true, 50 * 12},
    {true, 100 * 12},
    {true, 250 * 12},
    {true, 500 * 12},
    {true, 1000 * 12},
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b) {
  return -floor_div(-a, b);
}

// Months since January of year 0 of the local day holding local second `s`.
std::int64_t month_index(double s) {
  const Civil c = civil_from_days(static_cast<std::int64_t>(std::floor(s / kDay)));
  return c.y * 12 + static_cast<std::int64_t>(c.m) - 1;
}

// The local second at which month `m` (months since January of year 0) begins.
double month_start(std::int64_t m) {
  const std::int64_t y = floor_div(m, 12);
  return static_cast<double>(days_from_civil(y, static_cast<unsigned>(m - y * 12 + 1), 1) * kDay);
}

// The indices of the first and last multiple of the step inside [lo, hi]
// (local seconds); first > last when none lies inside.
std::pair<std::int64_t, std::int64_t> index_range(const Step& st, double lo, double hi) {
  if (st.months) {
    std::int64_t first = month_index(lo);
    if (month_start(first) < lo - kSlack) ++first;
    return {ceil_div(first, st.n), floor_div(month_index(hi + kSlack), st.n)};
  }
  const double n = static_cast<double>(st.n), o = static_cast<double>(st.origin);
  return {static_cast<std::int64_t>(std::ceil((lo - o - kSlack) / n)),
          static_cast<std::int64_t>(std::floor((hi - o + kSlack) / n))};
}

double tick_at(const Step& st, std::int64_t k) {
  if (st.months) return month_start(k * st.n);
  return static_cast<double>(k * st.n + st.origin);
}

}  // namespace

std::vector<double> time_ticks(double lo, double hi, std::size_t target, TimeKind kind,
                               std::int32_t offset_seconds) {
  std::vector<double> out;
  if (!std::isfinite(lo) || !std::isfinite(hi) || target == 0) return out;
  lo = std::max(lo, kFirstLabelSecond);
  hi = std::min(hi, kLastLabelSecond);
  if (!(hi > lo)) return out;
  // Boundaries of the clock the labels are written in: its midnight, not UTC's.
  const double shift = kind == TimeKind::TimestampTz ? offset_seconds : 0;
  const double local_lo = lo + shift, local_hi = hi + shift;

  const Step* best = nullptr;
  std::pair<std::int64_t, std::int64_t> best_range{};
  double best_gap = std::numeric_limits<double>::infinity();
  for (const Step& st : kSteps) {
    if (kind == TimeKind::Date && !st.months && st.n < kDay) continue;
    const auto range = index_range(st, local_lo, local_hi);
    if (range.second < range.first) continue;
    const double count = static_cast<double>(range.second - range.first) + 1;
    const double gap = std::fabs(count - static_cast<double>(target));
    // The steps run from fine to coarse: of two equally close, the coarser wins.
    if (gap <= best_gap) {
      best = &st;
      best_range = range;
      best_gap = gap;
    }
  }
  if (best == nullptr) return out;
  const std::int64_t last = std::min(best_range.second, best_range.first + kMaxTicks - 1);
  for (std::int64_t k = best_range.first; k <= last; ++k) out.push_back(tick_at(*best, k) - shift);
  return out;
}

}  // namespace rurezor::chart
