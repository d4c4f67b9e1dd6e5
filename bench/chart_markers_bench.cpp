// Scatter plots of 500, 5,000 and 50,000 points rendered in process to PNG
// (cairo) and to SVG (our own writer) side by side, rounds interleaved, with
// the PNG/SVG ratio of the medians.
// Run by hand: chart_markers_bench [rounds].
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "chart/render.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace rurezor::chart;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Spread: three series of random points over the whole plotting area. Curve:
// one series along a slow wave, so that neighbouring markers overlap, as in a
// scatter plot of a time series.
std::vector<Json> scatter_rows(std::size_t n, bool curve) {
  std::vector<Json> rows;
  rows.reserve(n);
  std::uint64_t s = 42;
  auto next = [&s] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  static const char* const kSeries[] = {"north", "south", "west"};
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    if (curve) {
      rows.push_back(Json{{"x", t}, {"y", std::sin(t / 500.0) * 100 + t / 1000.0}, {"s", ""}});
    } else {
      const double x = next() * 100;
      rows.push_back(Json{{"x", x}, {"y", x * 0.5 + next() * 60}, {"s", kSeries[i % 3]}});
    }
  }
  return rows;
}

double render_ms(const std::vector<Json>& rows, ChartFormat format) {
  ChartRequest request;
  request.chart_type = ChartType::Scatter;
  request.format = format;
  request.x = "x";
  request.y = "y";
  request.series = "s";
  const auto t0 = Clock::now();
  auto r = render_chart(rows, rows.size(), request);
  const double ms = ms_since(t0);
  if (!r) {
    fmt::print(stderr, "render failed: {}\n", r.error().message);
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  for (const bool curve : {false, true}) {
    for (std::size_t n : {500, 5'000, 50'000}) {
      const auto rows = scatter_rows(n, curve);
      render_ms(rows, ChartFormat::Png);  // warm-up: fonts, caches
      std::vector<double> png, svg;
      for (int k = 0; k < rounds; ++k) {
        png.push_back(render_ms(rows, ChartFormat::Png));
        svg.push_back(render_ms(rows, ChartFormat::Svg));
      }
      const double p = median(png), s = median(svg);
      fmt::print("scatter, {}, {:>6} points: PNG {:8.1f} ms, SVG {:7.1f} ms, PNG/SVG {:5.2f}x\n",
                 curve ? "curve " : "spread", n, p, s, p / s);
    }
  }
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3)
    fmt::print("load average at the end: {:.2f} {:.2f} {:.2f}\n", load[0], load[1], load[2]);
  return 0;
}
