// The tray's icons, drawn and decoded with cairo. Compiled alone (and
// app/linux_tray/sni.cc, their one caller, with them), so that a program that
// never shows the tray, such as paperloom-invoke, links neither these nor, with
// --as-needed, cairo and the libraries below it.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "app/linux_tray/tray.h"

namespace paperloom_lib::linux_tray {

namespace {

// The application icon: a rounded page with woven threads, on a transparent ground.
std::string render_png(int size) {
  // A new ARGB32 surface starts fully transparent, so what lies outside the rounded page keeps
  // alpha 0.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size;
  // At size 32 the margin is 1.92 and the corner radius 5.76, so the page spans 1.92 to 30.08.
  const double r = s * 0.18, m = s * 0.06;
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - m - r, m + r, r, -M_PI / 2, 0);
  cairo_arc(cr, s - m - r, s - m - r, r, 0, M_PI / 2);
  cairo_arc(cr, m + r, s - m - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, m + r, m + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, 0.16, 0.33, 0.62, 1.0);
  cairo_fill(cr);
  // The floor of one pixel takes effect below size 17: 16 * 0.06 is 0.96.
  cairo_set_line_width(cr, std::max(1.0, s * 0.06));
  cairo_set_source_rgba(cr, 1, 1, 1, 0.92);
  for (int i = 1; i <= 3; ++i) {
    // At size 32 the threads lie at 8.96, 16 and 23.04; the second passes through the centre.
    const double y = m + (s - 2 * m) * i / 4.0;
    cairo_move_to(cr, s * 0.24, y);
    cairo_line_to(cr, s * 0.76, y);
    const double x = m + (s - 2 * m) * i / 4.0;
    cairo_move_to(cr, x, s * 0.24);
    cairo_line_to(cr, x, s * 0.76);
  }
  // All six threads are stroked as one path. Stroked singly, the translucent white would be laid
  // down twice at the crossings.
  cairo_stroke(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(
      surface,
      +[](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  return png;
}

// The read position in one PNG; at never passes the end of bytes.
struct PngReader {
  const std::string* bytes;
  std::size_t at = 0;
};

}  // namespace

std::vector<Pixmap> decode_icons(const std::vector<std::string>& pngs) {
  std::vector<Pixmap> out;
  for (const auto& png : pngs) {
    PngReader reader{&png};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
        +[](void* closure, unsigned char* data, unsigned int length) {
          auto* r = static_cast<PngReader*>(closure);
          // A request beyond the end fails as a whole, which makes cairo return an error surface.
          // An empty string fails on the first read.
          if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
          std::memcpy(data, r->bytes->data() + r->at, length);
          r->at += length;
          return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    // Cairo returns an error surface rather than null, and that one has to be destroyed too.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      continue;
    }
    cairo_surface_flush(surface);
    Pixmap p;
    p.width = cairo_image_surface_get_width(surface);
    p.height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Without an alpha channel the top byte of a pixel is undefined, so it is replaced by 255
    // below.
    const bool has_alpha = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32;
    p.argb.reserve(static_cast<std::size_t>(p.width) * p.height * 4);
    for (int y = 0; y < p.height; ++y) {
      // Rows are stride bytes apart, which may exceed width * 4.
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < p.width; ++x) {
        // Cairo keeps native-endian premultiplied pixels; the tray wants straight
        // alpha, A,R,G,B bytes in this order.
        const std::uint32_t px = row[x];
        const unsigned a = has_alpha ? (px >> 24) & 0xff : 0xff;
        // Undoes the premultiplication, rounding to nearest: c = 64 at a = 128 gives (16320 + 64)
        // / 128 = 128. Alpha 0 is handled apart to avoid dividing by zero.
        auto un = [a](unsigned c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
        p.argb.push_back(static_cast<char>(a));
        p.argb.push_back(static_cast<char>(un((px >> 16) & 0xff)));
        p.argb.push_back(static_cast<char>(un((px >> 8) & 0xff)));
        p.argb.push_back(static_cast<char>(un(px & 0xff)));
      }
    }
    cairo_surface_destroy(surface);
    out.push_back(std::move(p));
  }
  return out;
}

const std::vector<Pixmap>& icons() {
  // Initialising a function's static is thread-safe, so first use may come from any thread.
  static const std::vector<Pixmap> list = decode_icons({render_png(32), render_png(64), render_png(128)});
  return list;
}

}  // namespace paperloom_lib::linux_tray
