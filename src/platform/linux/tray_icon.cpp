/*
 * Draws the tray picture with cairo and writes it as a PNG file. Lengths are fractions of the
 * requested size, with minimum widths for the lines, so one routine serves small and large icons.
 * The writer paints through that routine onto an in-memory surface, encodes it into a string and
 * then hands the complete bytes to the atomic file write.
 */
#include "platform/linux/tray_icon.h"

#include <algorithm>
#include <cmath>

#include "base/files.h"

namespace quobex::platform {

void drawTrayIcon(cairo_t* cr, int size) {
  const double s = size;
  cairo_save(cr);
  // The tile: the prompts' primary blue, with its lighter edge.
  const double r = s * 0.22, inset = s * 0.04;
  const double x0 = inset, y0 = inset, x1 = s - inset, y1 = s - inset;
  // Cairo joins each arc to the one before with a straight line, which gives the tile its sides;
  // the fresh sub-path keeps a leftover current point from adding another.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 52 / 255.0, 109 / 255.0, 189 / 255.0);
  // Keeps the path, which a plain fill would clear, so the edge stroke follows the same outline.
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 79 / 255.0, 134 / 255.0, 217 / 255.0);
  // At 16 pixels s / 32 is 0.5, so the minimum of 1 applies.
  cairo_set_line_width(cr, std::max(1.0, s / 32));
  cairo_stroke(cr);
  // The prompt: a chevron and a cursor bar.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, std::max(1.5, s * 0.11));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, s * 0.27, s * 0.30);
  cairo_line_to(cr, s * 0.47, s * 0.50);
  cairo_line_to(cr, s * 0.27, s * 0.70);
  cairo_stroke(cr);
  cairo_move_to(cr, s * 0.55, s * 0.70);
  cairo_line_to(cr, s * 0.75, s * 0.70);
  cairo_stroke(cr);
  cairo_restore(cr);
}

Result<std::filesystem::path> writeTrayIcon(const std::filesystem::path& dir, int size) {
  if (auto r = files::makeDirs(dir, files::kPrivateDirMode); !r) return std::unexpected(r.error());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  drawTrayIcon(cr, size);
  cairo_destroy(cr);
  std::string png;
  cairo_status_t status = cairo_surface_write_to_png_stream(
      surface,
      [](void* out, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  // The status is held until the surface is freed, so the failure return below leaks nothing.
  cairo_surface_destroy(surface);
  const std::filesystem::path path = dir / (std::string(kTrayIconName) + ".png");
  if (status != CAIRO_STATUS_SUCCESS)
    return fail("write " + path.string() + ": " + cairo_status_to_string(status));
  // Replaced whole, so a tray host never reads half a picture.
  if (auto r = files::writeAtomic(path, png, {.mode = 0644}); !r) return std::unexpected(r.error());
  return path;
}

}  // namespace quobex::platform
