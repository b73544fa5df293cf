/*
 * Finds the largest font, going down a pixel at a time, in which measured text fits its place.
 * Button rows may also widen to the left before the font shrinks.
 */
#include "app/prompts/text_fit.h"

#include <algorithm>

namespace quobex::app::prompts {

namespace {

int width(const Rect& r) { return r.right - r.left; }
int height(const Rect& r) { return r.bottom - r.top; }

Font smaller(Font f) { return {f.height - 1, f.weight}; }

// The row placed from its right edge: each button at least as wide as given and as its label
// needs, the given gaps kept.
std::vector<FittedText> placeRow(const MeasureText& measure, std::span<const std::string_view> labels,
                                 std::span<const Rect> rects, Font font) {
  std::vector<FittedText> row(rects.size());
  // The right edge stays fixed and each button pushes the next one left. With buttons 400-500 and
  // 510-640 and a last label 140 wide, the last needs 164 and starts at 476; the gap of 10 puts
  // the first at 366-466.
  int32_t right = rects.back().right;
  for (std::size_t i = rects.size(); i-- > 0;) {
    const TextExtent e = measure(labels[i], font, 0);
    const int w = std::max(width(rects[i]), e.width + 2 * kButtonPadding);
    row[i] = {{right - w, rects[i].top, right, rects[i].bottom}, font};
    if (i > 0) right = row[i].rect.left - (rects[i].left - rects[i - 1].right);
  }
  return row;
}

bool labelsFitHeight(const MeasureText& measure, std::span<const std::string_view> labels,
                     std::span<const Rect> rects, Font font) {
  for (std::size_t i = 0; i < rects.size(); ++i) {
    // Only the height can fail here, since placeRow widens a button but keeps its top and bottom.
    if (measure(labels[i], font, 0).height > height(rects[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<FittedText> fitButtonRow(const MeasureText& measure, std::span<const std::string_view> labels,
                                     std::span<const Rect> rects, Font font, int32_t leftLimit) {
  // placeRow reads the last rectangle and one label per rectangle, so both conditions must hold
  // first.
  if (rects.empty() || labels.size() != rects.size()) return {};
  for (;; font = smaller(font)) {
    std::vector<FittedText> row = placeRow(measure, labels, rects, font);
    const bool fits = row.front().rect.left >= leftLimit && labelsFitHeight(measure, labels, rects, font);
    // The size limit ends the loop, so the last row may still not fit. A font already at or below
    // it is tried once and returned unchanged.
    if (fits || font.height <= kSmallestFontHeight) return row;
  }
}

Font fitLine(const MeasureText& measure, std::string_view text, Rect rect, Font font, int padding) {
  for (;; font = smaller(font)) {
    const TextExtent e = measure(text, font, 0);
    const bool fits = e.width + 2 * padding <= width(rect) && e.height <= height(rect);
    if (fits || font.height <= kSmallestFontHeight) return font;
  }
}

Font fitWrapped(const MeasureText& measure, std::string_view text, Rect rect, Font font) {
  for (;; font = smaller(font)) {
    const TextExtent e = measure(text, font, width(rect));
    // The width is checked as well, because a word that cannot be broken may measure wider than
    // the wrap width.
    const bool fits = e.width <= width(rect) && e.height <= height(rect);
    if (fits || font.height <= kSmallestFontHeight) return font;
  }
}

}  // namespace quobex::app::prompts
