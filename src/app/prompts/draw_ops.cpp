/*
 * Turns drawing operations into one-line texts and builds the composite shapes that the prompts
 * share. The describe functions only read operations, while the Painter methods and paintFrame
 * append them to the painter's list. A replay draws in list order, so a later operation covers an
 * earlier one, and the order of the calls below is part of the picture.
 */
#include "app/prompts/draw_ops.h"

#include <type_traits>

namespace quobex::app::prompts {

namespace {

std::string rect(const Rect& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + ")";
}

std::string colour(const Colour& c) {
  // The uint8_t channels promote to int here, so they come out as numbers and not as characters.
  return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

std::string font(const Font& f) {
  return "font(" + std::to_string(f.height) + "," + std::to_string(f.weight) + ")";
}

std::string_view layoutName(TextLayout l) {
  switch (l) {
    case TextLayout::kSingleLine:
      return "single-line";
    case TextLayout::kCentred:
      return "centred";
    case TextLayout::kWrapped:
      return "wrapped";
    case TextLayout::kButton:
      return "button";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new layout has no name.
  return "?";
}

// Line breaks shown as escapes so that one operation stays one line.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string describe(const DrawOp& op) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, FillOp>) {
          return "fill " + rect(o.rect) + " " + colour(o.colour);
        } else if constexpr (std::is_same_v<T, FillRoundedOp>) {
          return "fillRounded " + rect(o.rect) + " " + colour(o.fill) + " edge " + colour(o.edge) +
                 " corner " + std::to_string(o.corner);
        } else if constexpr (std::is_same_v<T, BorderOp>) {
          return "border " + rect(o.rect) + " " + colour(o.colour) + " corner " + std::to_string(o.corner);
        } else if constexpr (std::is_same_v<T, TextOp>) {
          return "text " + quoted(o.text) + " " + rect(o.rect) + " " + font(o.font) + " " + colour(o.colour) +
                 " " + std::string(layoutName(o.layout));
        } else {
          // The last branch takes whatever the tests above did not, which is LineOp today. A new
          // alternative in DrawOp needs its own branch before this one.
          std::string out = "line";
          for (const Point& p : o.points) out += " (" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
          return out + " " + colour(o.colour) + " width " + std::to_string(o.width);
        }
      },
      op);
}

std::vector<std::string> describe(const std::vector<DrawOp>& ops) {
  std::vector<std::string> out;
  out.reserve(ops.size());
  for (const DrawOp& op : ops) out.push_back(describe(op));
  return out;
}

void Painter::drawButton(Rect r, std::string label, bool primary, Font f) {
  if (primary) {
    fillRounded(r, {52, 109, 189}, {79, 134, 217}, 8);
  } else {
    fillRounded(r, {43, 45, 48}, {74, 74, 77}, 8);
  }
  drawText(std::move(label), r, f, {255, 255, 255}, TextLayout::kButton);
}

void Painter::drawCheckbox(Rect r, bool ticked, Font f) {
  // An 18 x 18 box set 6 pixels below the row's top: a row at (20,100) gives (20,106,38,124), and
  // its label starts at 48.
  const Rect box{r.left, r.top + 6, r.left + 18, r.top + 24};
  fillRounded(box, {29, 29, 31}, {76, 83, 92}, 4);
  if (ticked) {
    // The ticked look is painted over the unticked box, so a ticked check box adds two fillRounded
    // entries and a line before its text.
    fillRounded(box, {76, 141, 255}, {111, 168, 255}, 4);
    ops_.push_back(LineOp{{{{r.left + 4, r.top + 16}, {r.left + 8, r.top + 20}, {r.left + 15, r.top + 11}}},
                          {255, 255, 255},
                          2});
  }
  drawText(std::string(kCheckboxLabel), checkboxLabelRect(r), f, {238, 238, 239}, TextLayout::kSingleLine);
}

void Painter::drawIconCircle(int32_t left, int32_t top) {
  fillRounded({left, top, left + 40, top + 40}, kBadgeFill, kBadgeEdge, 8);
  // The text's rectangle starts 1 pixel below the badge's top, which sets the centred letter
  // slightly lower.
  drawText("i", {left, top + 1, left + 40, top + 40}, {24, 700}, kBadgeText, TextLayout::kCentred);
}

// The base goes first because it covers the whole client, and the border last so that the bands do
// not paint over it. The bands and the border start at 0,0, so the client must too.
void paintFrame(Painter& p, Rect client, int footerHeight) {
  p.fill(client, kBaseColour);
  p.fill({0, 0, client.right, kHeaderHeight}, kHeaderColour);
  p.fill({0, client.bottom - footerHeight, client.right, client.bottom}, kFooterColour);
  // One less at the right and bottom keeps the outline within the client: a 660 x 340 client gets
  // (0,0,659,339).
  p.drawBorder({0, 0, client.right - 1, client.bottom - 1}, kBorderColour, 10);
}

}  // namespace quobex::app::prompts
