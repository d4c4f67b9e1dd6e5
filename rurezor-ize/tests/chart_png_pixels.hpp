// A PNG image decoded into its pixels, for tests that look at what was drawn.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rurezor::chart {

// The decoded pixels of a PNG image, 0x00RRGGBB each.
struct Pixels {
  int width = 0, height = 0;
  // Rows lie top to bottom with no padding between them, so pixel (x, y) is element y * width + x.
  // The top byte is whatever the decoder delivered; at() masks it off.
  std::vector<std::uint32_t> argb;
  // Out of range gives 0xffffffff, which no real pixel can equal because the mask clears their top
  // byte.
  [[nodiscard]] std::uint32_t at(int x, int y) const {
    return x < 0 || y < 0 || x >= width || y >= height
               ? 0xffffffffu
               : argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)] &
                     0xffffffu;
  }
};

// A failed decode returns an empty Pixels of size 0 by 0, so callers check the size first.
inline Pixels decode_png(const std::vector<std::uint8_t>& png) {
  struct Cursor {
    const std::vector<std::uint8_t>* bytes;
    std::size_t at = 0;
  } cursor{&png};
  auto read = [](void* closure, unsigned char* data, unsigned int length) {
    auto* c = static_cast<Cursor*>(closure);
    // Subtracting keeps the check free of overflow, since `at` does not pass the size.
    if (c->bytes->size() - c->at < length) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(c->bytes->begin() + static_cast<std::ptrdiff_t>(c->at), length, data);
    c->at += length;
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read, &cursor);
  Pixels out;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    out.width = cairo_image_surface_get_width(s);
    out.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < out.height; ++y) {
      // Rows start `stride` bytes apart; copying just `width` pixels drops any padding.
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      out.argb.insert(out.argb.end(), row, row + out.width);
    }
  }
  cairo_surface_destroy(s);
  return out;
}

}  // namespace rurezor::chart
