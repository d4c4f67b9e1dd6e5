// The bitmap back end: cairo draws into an image surface, which is PNG-encoded
// into the caller's temporary file and read back from it.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <numbers>
#include <optional>
#include <system_error>

#include "chart/canvas.hpp"
#include "chart/text_metrics.hpp"

namespace rurezor::chart {

namespace {

void set_color(cairo_t* cr, Rgb c, double alpha = 1.0) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha);
}

cairo_status_t write_to_fd(void* closure, const unsigned char* data, unsigned int length) {
  const int fd = *static_cast<int*>(closure);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    done += static_cast<std::size_t>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

// Markers wider than this are few enough to fill as paths.
constexpr double kMaxStampRadius = 32;

// One filled circle drawn once into a small coverage mask for each eighth-
// pixel position of its centre, then laid at every centre through that mask
// at a whole-pixel offset: the time is linear in the number of markers, and a
// marker looks as a filled circle does, placed to an eighth of a pixel.
class MarkerStamps {
 public:
  explicit MarkerStamps(double radius)
      : radius_(radius), size_(static_cast<int>(std::ceil(2 * radius)) + 2 * kPad + 1) {
    for (int q = 0; q < kPhases * kPhases; ++q) {
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, size_, size_);
      cairo_t* cr = cairo_create(s);
      cairo_arc(cr, kPad + radius + static_cast<double>(q % kPhases) / kPhases,
                kPad + radius + static_cast<double>(q / kPhases) / kPhases, radius, 0,
                2 * std::numbers::pi);
      cairo_fill(cr);
      ok_ = ok_ && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
      cairo_destroy(cr);
      masks_[q] = cairo_pattern_create_for_surface(s);
      cairo_surface_destroy(s);  // the pattern holds its own reference
      ok_ = ok_ && cairo_pattern_status(masks_[q]) == CAIRO_STATUS_SUCCESS;
    }
  }
  ~MarkerStamps() {
    for (cairo_pattern_t* m : masks_) cairo_pattern_destroy(m);
  }
  MarkerStamps(const MarkerStamps&) = delete;
  MarkerStamps& operator=(const MarkerStamps&) = delete;

  [[nodiscard]] double radius() const { return radius_; }
  [[nodiscard]] bool ok() const { return ok_; }

  /// The circle centred at (x, y) in the current source.
  void stamp(cairo_t* cr, double x, double y) {
    const auto [ox, qx] = place(x);
    const auto [oy, qy] = place(y);
    cairo_pattern_t* m = masks_[qy * kPhases + qx];
    cairo_matrix_t at;
    cairo_matrix_init_translate(&at, -ox, -oy);
    cairo_pattern_set_matrix(m, &at);
    cairo_mask(cr, m);
  }

 private:
  static constexpr int kPad = 1;
  static constexpr int kPhases = 8;

  // The mask's whole-pixel origin and the phase of the centre inside it.
  [[nodiscard]] std::pair<double, int> place(double centre) const {
    const double corner = centre - radius_ - kPad;
    double origin = std::floor(corner);
    int q = static_cast<int>(std::lround((corner - origin) * kPhases));
    if (q == kPhases) {
      q = 0;
      origin += 1;
    }
    return {origin, q};
  }

  double radius_;
  int size_;
  bool ok_ = true;
  std::array<cairo_pattern_t*, kPhases * kPhases> masks_{};
};

class PngCanvas final : public Canvas {
 public:
  PngCanvas(cairo_surface_t* surface, std::uint32_t w, std::uint32_t h, int fd)
      : surface_(surface), cr_(cairo_create(surface)), w_(w), h_(h), fd_(fd) {}
  ~PngCanvas() override {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  PngCanvas(const PngCanvas&) = delete;
  PngCanvas& operator=(const PngCanvas&) = delete;

  [[nodiscard]] double width() const override { return w_; }
  [[nodiscard]] double height() const override { return h_; }

  void fill_rect(double x0, double y0, double x1, double y1, Rgb c, double alpha) override {
    set_color(cr_, c, alpha);
    cairo_rectangle(cr_, std::min(x0, x1), std::min(y0, y1), std::fabs(x1 - x0),
                    std::fabs(y1 - y0));
    cairo_fill(cr_);
  }
  void stroke_rect(double x0, double y0, double x1, double y1, Rgb c, double lw) override {
    set_color(cr_, c);
    cairo_set_line_width(cr_, lw);
    // Half-pixel alignment keeps one-pixel borders crisp.
    cairo_rectangle(cr_, std::round(std::min(x0, x1)) + 0.5, std::round(std::min(y0, y1)) + 0.5,
                    std::round(std::fabs(x1 - x0)), std::round(std::fabs(y1 - y0)));
    cairo_stroke(cr_);
  }
  void line(double x0, double y0, double x1, double y1, Rgb c, double lw) override {
    set_color(cr_, c);
    cairo_set_line_width(cr_, lw);
    if (lw <= 1.0) {
      if (x0 == x1) x0 = x1 = std::round(x0) + 0.5;
      if (y0 == y1) y0 = y1 = std::round(y0) + 0.5;
    }
    cairo_move_to(cr_, x0, y0);
    cairo_line_to(cr_, x1, y1);
    cairo_stroke(cr_);
  }
  void polyline(std::span<const std::pair<double, double>> pts, Rgb c, double lw) override {
    if (pts.empty()) return;
    set_color(cr_, c);
    cairo_set_line_width(cr_, lw);
    cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr_, pts.front().first, pts.front().second);
    for (std::size_t i = 1; i < pts.size(); ++i) cairo_line_to(cr_, pts[i].first, pts[i].second);
    cairo_stroke(cr_);
  }
  void circles(std::span<const std::pair<double, double>> centres, double r, Rgb c) override {
    if (centres.empty() || !(r > 0) || r > kMaxStampRadius) {
      fill_circles(centres, r, c);
      return;
    }
    if (!stamps_ || stamps_->radius() != r) stamps_.emplace(r);
    if (!stamps_->ok()) {
      fill_circles(centres, r, c);
      return;
    }
    set_color(cr_, c);
    for (const auto& [x, y] : centres) {
      // A marker wholly off the canvas (or at no position at all) shows nothing.
      if (!(x > -r - 2 && x < w_ + r + 2 && y > -r - 2 && y < h_ + r + 2)) continue;
      stamps_->stamp(cr_, x, y);
    }
  }
  void text(double x, double y, std::string_view s, double size, Rgb c, HAlign h, VAlign v,
            bool vertical) override {
    double px = 0, py = 0;
    place_text(cr_, s, size, h, v, px, py);
    const std::string str(s);
    cairo_save(cr_);
    cairo_translate(cr_, x, y);
    if (vertical) cairo_rotate(cr_, -std::numbers::pi / 2);
    set_color(cr_, c);
    cairo_move_to(cr_, px, py);
    cairo_show_text(cr_, str.c_str());
    cairo_restore(cr_);
  }
  void push_clip(double x0, double y0, double x1, double y1) override {
    cairo_save(cr_);
    cairo_rectangle(cr_, x0, y0, x1 - x0, y1 - y0);
    cairo_clip(cr_);
  }
  void pop_clip() override { cairo_restore(cr_); }
  [[nodiscard]] TextSize measure(std::string_view s, double size) override {
    return measure_text(cr_, s, size);
  }
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> finish() override {
    if (auto st = cairo_status(cr_); st != CAIRO_STATUS_SUCCESS)
      return std::unexpected(cairo_status_to_string(st));
    cairo_surface_flush(surface_);
    if (auto st = cairo_surface_write_to_png_stream(surface_, write_to_fd, &fd_);
        st != CAIRO_STATUS_SUCCESS)
      return std::unexpected(cairo_status_to_string(st));
    return std::vector<std::uint8_t>{};  // the image is in the file
  }

 private:
  // All circles as sub-paths of one path, filled once: exact, but cairo's
  // scan conversion of many sub-paths grows faster than their number.
  void fill_circles(std::span<const std::pair<double, double>> centres, double r, Rgb c) {
    set_color(cr_, c);
    for (const auto& [x, y] : centres) {
      cairo_new_sub_path(cr_);
      cairo_arc(cr_, x, y, r, 0, 2 * std::numbers::pi);
    }
    cairo_fill(cr_);
  }

  cairo_surface_t* surface_;
  cairo_t* cr_;
  std::uint32_t w_, h_;
  int fd_;
  std::optional<MarkerStamps> stamps_;
};

}  // namespace

std::expected<std::unique_ptr<Canvas>, std::string> make_png_canvas(std::uint32_t width,
                                                                    std::uint32_t height, int fd) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width),
                                                  static_cast<int>(height));
  if (auto st = cairo_surface_status(s); st != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return std::unexpected(cairo_status_to_string(st));
  }
  return std::unique_ptr<Canvas>(std::make_unique<PngCanvas>(s, width, height, fd));
}

}  // namespace rurezor::chart
