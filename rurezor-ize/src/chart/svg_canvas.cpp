// Our own SVG writer: every element is written as it is drawn; texts stay
// <text> elements, escaped.

#include <cmath>

#include "chart/canvas.hpp"
#include "chart/text_metrics.hpp"

namespace rurezor::chart {

namespace {

// Two digits per channel, padded with zero: red 255, green 0, blue 10 gives `#ff000a`.
std::string color_text(Rgb c) {
  return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
}

// Coordinates with two decimals at most and no trailing zeros.
std::string num(double v) {
  // SVG has no notation for infinity or NaN, so such a coordinate becomes 0 and the document stays
  // parseable.
  if (!std::isfinite(v)) v = 0;
  // Two decimals are always printed, so the stripping of zeros stops at the point at the latest:
  // 100 goes from `100.00` to `100.` to `100`, and 3.1 from `3.10` to `3.1`.
  std::string s = fmt::format("{:.2f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // Small negatives round to zero but keep their sign: -0.001 prints as `-0.00` and is stripped to
  // `-0`.
  if (s == "-0") s = "0";
  return s;
}

// Collects the document as text in one string. Drawing calls append to it in paint order, so later
// elements lie on top, and finish closes it and hands out the bytes.
class SvgCanvas final : public Canvas {
 public:
  SvgCanvas(std::uint32_t w, std::uint32_t h) : w_(w), h_(h) {
    // A one-pixel surface exists only to give cairo a context for measuring and placing text; no
    // drawing goes to it.
    scratch_ = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cr_ = cairo_create(scratch_);
    out_ = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
        "viewBox=\"0 0 {0} {1}\">\n",
        w, h);
  }
  ~SvgCanvas() override {
    cairo_destroy(cr_);
    cairo_surface_destroy(scratch_);
  }
  // The object owns two raw cairo pointers, and a copy would release them a second time.
  SvgCanvas(const SvgCanvas&) = delete;
  SvgCanvas& operator=(const SvgCanvas&) = delete;

  [[nodiscard]] double width() const override { return w_; }
  [[nodiscard]] double height() const override { return h_; }

  // The corners may come in any order: a rect needs its top left corner and sizes that are not
  // negative, hence the minimum and the absolute difference.
  void fill_rect(double x0, double y0, double x1, double y1, Rgb c, double alpha) override {
    out_ += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\"{}/>\n",
                        num(std::min(x0, x1)), num(std::min(y0, y1)), num(std::fabs(x1 - x0)),
                        num(std::fabs(y1 - y0)), color_text(c), opacity(alpha, "fill-opacity"));
  }
  void stroke_rect(double x0, double y0, double x1, double y1, Rgb c, double lw) override {
    out_ += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"{}\" "
        "stroke-width=\"{}\"/>\n",
        num(std::min(x0, x1)), num(std::min(y0, y1)), num(std::fabs(x1 - x0)),
        num(std::fabs(y1 - y0)), color_text(c), num(lw));
  }
  void line(double x0, double y0, double x1, double y1, Rgb c, double lw) override {
    out_ += fmt::format(
        "<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"{}\" stroke-width=\"{}\"/>\n",
        num(x0), num(y0), num(x1), num(y1), color_text(c), num(lw));
  }
  void polyline(std::span<const std::pair<double, double>> pts, Rgb c, double lw) override {
    if (pts.empty()) return;
    out_ += "<polyline fill=\"none\" stroke=\"" + color_text(c) + "\" stroke-width=\"" + num(lw) +
            "\" stroke-linejoin=\"round\" points=\"";
    bool first = true;
    for (const auto& [x, y] : pts) {
      if (!first) out_ += ' ';
      first = false;
      out_ += num(x);
      out_ += ',';
      out_ += num(y);
    }
    out_ += "\"/>\n";
  }
  void circles(std::span<const std::pair<double, double>> centres, double r, Rgb c) override {
    if (centres.empty()) return;
    // The colour is set once on the group and inherited by the circles, which keeps large scatter
    // plots smaller.
    out_ += "<g fill=\"" + color_text(c) + "\">\n";
    for (const auto& [x, y] : centres)
      out_ += fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"{}\"/>\n", num(x), num(y), num(r));
    out_ += "</g>\n";
  }
  void text(double x, double y, std::string_view s, double size, Rgb c, HAlign h, VAlign v,
            bool vertical) override {
    double px = 0, py = 0;
    // Yields the text's start relative to its anchor, according to the two alignments.
    place_text(cr_, s, size, h, v, px, py);
    std::string transform;
    // For vertical text the translation already moves the origin to (x, y) before the quarter
    // turn, so px and py stay relative; adding x and y as well would shift the text twice.
    if (vertical) {
      transform = fmt::format(" transform=\"translate({},{}) rotate(-90)\"", num(x), num(y));
    } else {
      px += x;
      py += y;
    }
    out_ += fmt::format(
        "<text x=\"{}\" y=\"{}\" font-family=\"sans-serif\" font-size=\"{}\" fill=\"{}\"{}>{}"
        "</text>\n",
        num(px), num(py), num(size), color_text(c), transform, xml_escape(s));
  }
  void push_clip(double x0, double y0, double x1, double y1) override {
    // Ids are never reused within a document, even after a pop, because `url(#clip…)` must find
    // exactly one clip path.
    const int id = next_clip_++;
    out_ += fmt::format(
        "<clipPath id=\"clip{}\"><rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/></clipPath>\n"
        "<g clip-path=\"url(#clip{})\">\n",
        id, num(x0), num(y0), num(x1 - x0), num(y1 - y0), id);
    ++open_groups_;
  }
  void pop_clip() override {
    // A pop without a matching push is ignored; writing its end tag would break the nesting.
    if (open_groups_ == 0) return;
    out_ += "</g>\n";
    --open_groups_;
  }
  [[nodiscard]] TextSize measure(std::string_view s, double size) override {
    return measure_text(cr_, s, size);
  }
  // Call it once, after all drawing: it closes any clip groups still open, then appends the root's
  // end tag.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> finish() override {
    while (open_groups_ > 0) pop_clip();
    out_ += "</svg>\n";
    return std::vector<std::uint8_t>(out_.begin(), out_.end());
  }

 private:
  static std::string opacity(double alpha, std::string_view attr) {
    // Full opacity is SVG's default, so the attribute is left out; otherwise the text starts with
    // the space that separates it from the one before.
    if (alpha >= 1.0) return {};
    return fmt::format(" {}=\"{}\"", attr, num(alpha));
  }

  std::uint32_t w_, h_;
  cairo_surface_t* scratch_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::string out_;
  int next_clip_ = 0;
  int open_groups_ = 0;
};

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Bytes of multi-byte UTF-8 characters may be negative as plain char and would then pass for
    // control characters in the test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // XML 1.0 allows no control characters below 0x20 but tab, line feed and carriage return,
        // not even escaped, so the others are dropped.
        if (c < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') break;
        out.push_back(ch);
    }
  }
  return out;
}

std::unique_ptr<Canvas> make_svg_canvas(std::uint32_t width, std::uint32_t height) {
  return std::make_unique<SvgCanvas>(width, height);
}

}  // namespace rurezor::chart
