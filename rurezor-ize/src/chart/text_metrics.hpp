// Font metrics of "sans-serif" through cairo, shared by both back ends.
#pragma once

#include <cairo.h>

#include <string_view>

#include "chart/canvas.hpp"

namespace rurezor::chart {

/// Measures on `cr` with the chart font at `size`.
[[nodiscard]] TextSize measure_text(cairo_t* cr, std::string_view text, double size);

/// Ascent of the chart font at `size` (from the baseline up).
[[nodiscard]] double font_ascent(cairo_t* cr, double size);

/// The baseline y and left x for text whose anchor (x, y) is named by h and v.
void place_text(cairo_t* cr, std::string_view text, double size, HAlign h, VAlign v, double& x,
                double& y);

}  // namespace rurezor::chart
