// Draws the Logo mark (a rounded page with three lines and a bookmark ribbon, on
// a 32-unit grid) as PNG icons at the sizes asked: draw_icons OUT_DIR SIZE...
// writes OUT_DIR/icon-SIZE.png. Used by the build for the browser extension's
// icons and the tray's.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

bool draw(const std::string& path, int size) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, size / 32.0, size / 32.0);
  // The accent and its ink of the light theme.
  cairo_set_source_rgb(cr, 0x39 / 255.0, 0x60 / 255.0, 0xd5 / 255.0);
  rounded_rect(cr, 5, 3, 22, 26, 4);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  const double lines[][2] = {{10, 22}, {10, 22}, {10, 17}};
  const double ys[] = {10, 15, 20};
  for (int i = 0; i < 3; ++i) {
    cairo_move_to(cr, lines[i][0], ys[i]);
    cairo_line_to(cr, lines[i][1], ys[i]);
  }
  cairo_stroke(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
  cairo_move_to(cr, 20, 3);
  cairo_line_to(cr, 20, 12);
  cairo_line_to(cr, 22.5, 10);
  cairo_line_to(cr, 25, 12);
  cairo_line_to(cr, 25, 3);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_destroy(cr);
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: draw_icons OUT_DIR SIZE...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const int size = std::stoi(argv[i]);
    const std::string out = std::string(argv[1]) + "/icon-" + argv[i] + ".png";
    if (size <= 0 || !draw(out, size)) {
      std::fprintf(stderr, "draw_icons: could not write %s\n", out.c_str());
      return 1;
    }
  }
  return 0;
}
