/*
 * Sizes and positions text with a single cairo font. The functions select that font on the
 * caller's context before they measure, and it stays selected afterwards.
 */
#include "chart/text_metrics.hpp"

#include <string>

namespace rurezor::chart {

namespace {

void select_font(cairo_t* cr, double size) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
}

}  // namespace

TextSize measure_text(cairo_t* cr, std::string_view text, double size) {
  select_font(cr, size);
  // Cairo wants a NUL-terminated string, which a view does not promise.
  const std::string s(text);
  cairo_text_extents_t te{};
  cairo_text_extents(cr, s.c_str(), &te);
  cairo_font_extents_t fe{};
  cairo_font_extents(cr, &fe);
  return {te.x_advance, fe.ascent + fe.descent};
}

double font_ascent(cairo_t* cr, double size) {
  select_font(cr, size);
  cairo_font_extents_t fe{};
  cairo_font_extents(cr, &fe);
  return fe.ascent;
}

void place_text(cairo_t* cr, std::string_view text, double size, HAlign h, VAlign v, double& x,
                double& y) {
  // This also leaves the font selected, so the extents read below belong to the same size.
  const TextSize ts = measure_text(cr, text, size);
  cairo_font_extents_t fe{};
  cairo_font_extents(cr, &fe);
  if (h == HAlign::Center) x -= ts.width / 2;
  if (h == HAlign::Right) x -= ts.width;
  if (v == VAlign::Top) y += fe.ascent;
  // With ascent 10 and descent 2 the baseline moves down by 4, so the text spans y - 6 to y + 6.
  if (v == VAlign::Middle) y += (fe.ascent - fe.descent) / 2;
  if (v == VAlign::Bottom) y -= fe.descent;
}

}  // namespace rurezor::chart
