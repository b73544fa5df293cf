#include "platform/linux/prompts/cairo_painter.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>

namespace quobex::platform {

namespace {

using namespace app::prompts;

void setColour(cairo_t* cr, const Colour& c) {
  cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

// A rectangle with round corners through the centres of its edge pixels, so a 1-pixel line
// stays sharp; `corner` is the corner ellipse's width, so its radius is half of it.
void roundedPath(cairo_t* cr, const Rect& r, int corner) {
  const double x0 = r.left + 0.5, y0 = r.top + 0.5, x1 = r.right - 0.5, y1 = r.bottom - 0.5;
  const double radius = std::min({corner / 2.0, (x1 - x0) / 2, (y1 - y0) / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - radius, y0 + radius, radius, -G_PI / 2, 0);
  cairo_arc(cr, x1 - radius, y1 - radius, radius, 0, G_PI / 2);
  cairo_arc(cr, x0 + radius, y1 - radius, radius, G_PI / 2, G_PI);
  cairo_arc(cr, x0 + radius, y0 + radius, radius, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

// A text laid out as it is drawn, `width` wide (at its natural width when 0).
PangoLayout* newTextLayout(cairo_t* cr, std::string_view text, Font f, TextLayout kind, int width) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_new();
  // The preferred face first; fontconfig takes the next it has.
  pango_font_description_set_family(font, (std::string(kFontFace) + ",Noto Sans,DejaVu Sans,Sans").c_str());
  pango_font_description_set_absolute_size(font, f.height * PANGO_SCALE);
  pango_font_description_set_weight(font, static_cast<PangoWeight>(f.weight));
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  if (width > 0) pango_layout_set_width(layout, width * PANGO_SCALE);
  switch (kind) {
    case TextLayout::kWrapped:
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
      // The sans faces found here set their lines further apart than the preferred face; a
      // little closer keeps the body's last line inside its rectangle.
      pango_layout_set_line_spacing(layout, 0.94f);
      break;
    case TextLayout::kButton:
      pango_layout_set_single_paragraph_mode(layout, TRUE);
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
      break;
    case TextLayout::kCentred:
      pango_layout_set_single_paragraph_mode(layout, TRUE);
      pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
      break;
    case TextLayout::kSingleLine:
      pango_layout_set_single_paragraph_mode(layout, TRUE);
      break;
  }
  return layout;
}

// Where a laid-out text is drawn from: one-line texts centred vertically, and a left-aligned
// text moved right by what its first glyph reaches left of its origin, so no ink is clipped.
struct Origin {
  double x, y;
};
Origin textOrigin(PangoLayout* layout, const TextOp& t) {
  PangoRectangle ink, logical;
  pango_layout_get_extents(layout, &ink, &logical);
  const bool leftAligned = t.layout == TextLayout::kWrapped || t.layout == TextLayout::kSingleLine;
  const double x = t.rect.left + (leftAligned && ink.x < 0 ? -static_cast<double>(ink.x) / PANGO_SCALE : 0);
  if (t.layout == TextLayout::kWrapped) return {x, static_cast<double>(t.rect.top)};
  const double height = static_cast<double>(logical.height) / PANGO_SCALE;
  return {x, t.rect.top + (t.rect.bottom - t.rect.top - height) / 2.0};
}

void drawText(cairo_t* cr, const TextOp& t) {
  const int width = t.rect.right - t.rect.left, height = t.rect.bottom - t.rect.top;
  if (width <= 0 || height <= 0) return;
  PangoLayout* layout = newTextLayout(cr, t.text, t.font, t.layout, width);
  cairo_save(cr);
  cairo_rectangle(cr, t.rect.left, t.rect.top, width, height);
  cairo_clip(cr);
  setColour(cr, t.colour);
  const Origin at = textOrigin(layout, t);
  cairo_move_to(cr, at.x, at.y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

}  // namespace

void paintOps(cairo_t* cr, const std::vector<DrawOp>& ops) {
  cairo_save(cr);
  cairo_set_line_width(cr, 1);
  for (const DrawOp& op : ops) {
    std::visit(
        [cr](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, FillOp>) {
            setColour(cr, o.colour);
            cairo_rectangle(cr, o.rect.left, o.rect.top, o.rect.right - o.rect.left,
                            o.rect.bottom - o.rect.top);
            cairo_fill(cr);
          } else if constexpr (std::is_same_v<T, FillRoundedOp>) {
            roundedPath(cr, o.rect, o.corner);
            setColour(cr, o.fill);
            cairo_fill_preserve(cr);
            setColour(cr, o.edge);
            cairo_set_line_width(cr, 1);
            cairo_stroke(cr);
          } else if constexpr (std::is_same_v<T, BorderOp>) {
            // The outline's rectangle names its last pixels, so it spans one more.
            roundedPath(cr, {o.rect.left, o.rect.top, o.rect.right + 1, o.rect.bottom + 1}, o.corner);
            setColour(cr, o.colour);
            cairo_set_line_width(cr, 1);
            cairo_stroke(cr);
          } else if constexpr (std::is_same_v<T, TextOp>) {
            drawText(cr, o);
          } else {
            setColour(cr, o.colour);
            cairo_set_line_width(cr, o.width);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            cairo_move_to(cr, o.points[0].x, o.points[0].y);
            for (std::size_t i = 1; i < o.points.size(); ++i) cairo_line_to(cr, o.points[i].x, o.points[i].y);
            cairo_stroke(cr);
          }
        },
        op);
  }
  cairo_restore(cr);
}

app::prompts::MeasureText pangoMeasure(cairo_t* cr) {
  return [cr](std::string_view text, Font font, int wrapWidth) {
    const TextLayout kind = wrapWidth > 0 ? TextLayout::kWrapped : TextLayout::kSingleLine;
    PangoLayout* layout = newTextLayout(cr, text, font, kind, wrapWidth);
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    g_object_unref(layout);
    const int left = std::min(ink.x, logical.x), top = std::min({ink.y, logical.y, 0});
    const int right = std::max(ink.x + ink.width, logical.x + logical.width);
    const int bottom = std::max(ink.y + ink.height, logical.y + logical.height);
    // Drawn from a fraction of a pixel (a centred label), the text can touch one pixel more.
    return app::prompts::TextExtent{right - std::min(left, 0) + 1, bottom - top + 1};
  };
}

TextInk paintedTextInk(cairo_t* cr, const TextOp& t) {
  PangoLayout* layout = newTextLayout(cr, t.text, t.font, t.layout, t.rect.right - t.rect.left);
  PangoRectangle ink, logical;
  pango_layout_get_extents(layout, &ink, &logical);
  const Origin at = textOrigin(layout, t);
  // The pixels the ink touches, partly touched ones included.
  const auto edge = [](double origin, int units, bool far) {
    const double v = origin + static_cast<double>(units) / PANGO_SCALE;
    return static_cast<int32_t>(far ? std::ceil(v) : std::floor(v));
  };
  TextInk out{{edge(at.x, ink.x, false), edge(at.y, ink.y, false), edge(at.x, ink.x + ink.width, true),
               edge(at.y, ink.y + ink.height, true)},
              pango_layout_is_ellipsized(layout) != FALSE};
  g_object_unref(layout);
  return out;
}

}  // namespace quobex::platform
