// The drawing surface the charts are painted on: one interface, two back ends
// (our own SVG writer, where text stays text, and a cairo bitmap for PNG).
// Both measure text with the same font so that layouts agree.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chart/chart_request.hpp"

namespace rurezor::chart {

enum class HAlign : std::uint8_t { Left, Center, Right };
enum class VAlign : std::uint8_t { Top, Middle, Bottom };

struct TextSize {
  double width = 0;
  double height = 0;  // ascent + descent of the font at that size
};

class Canvas {
 public:
  virtual ~Canvas() = default;

  [[nodiscard]] virtual double width() const = 0;
  [[nodiscard]] virtual double height() const = 0;

  virtual void fill_rect(double x0, double y0, double x1, double y1, Rgb color,
                         double alpha = 1.0) = 0;
  virtual void stroke_rect(double x0, double y0, double x1, double y1, Rgb color,
                           double line_width) = 0;
  virtual void line(double x0, double y0, double x1, double y1, Rgb color, double line_width) = 0;
  virtual void polyline(std::span<const std::pair<double, double>> pts, Rgb color,
                        double line_width) = 0;
  /// Filled circles of one colour and radius.
  virtual void circles(std::span<const std::pair<double, double>> centres, double radius,
                       Rgb color) = 0;
  /// Text in "sans-serif" of `size` px; (x, y) is the point named by the alignments.
  /// `vertical` turns it a quarter anticlockwise around that point.
  virtual void text(double x, double y, std::string_view text, double size, Rgb color, HAlign h,
                    VAlign v, bool vertical = false) = 0;
  virtual void push_clip(double x0, double y0, double x1, double y1) = 0;
  virtual void pop_clip() = 0;

  [[nodiscard]] virtual TextSize measure(std::string_view text, double size) = 0;

  /// Completes the image. An error text when the back end failed.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::string> finish() = 0;
};

/// A canvas whose image is an SVG document.
[[nodiscard]] std::unique_ptr<Canvas> make_svg_canvas(std::uint32_t width, std::uint32_t height);

/// A bitmap canvas whose image is PNG-encoded into the open file `fd` (which
/// the caller owns) and read back from it.
[[nodiscard]] std::expected<std::unique_ptr<Canvas>, std::string> make_png_canvas(
    std::uint32_t width, std::uint32_t height, int fd);

/// Escapes &, <, >, " and ' for XML text and attribute values; drops what XML 1.0
/// cannot carry (control characters other than tab, newline, return).
[[nodiscard]] std::string xml_escape(std::string_view text);

}  // namespace rurezor::chart
