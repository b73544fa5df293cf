// Fitting the prompts' texts to the face that draws them. The fixed sizes are made for a narrower
// face than the ones a Linux desktop has, so each text is measured as the platform will draw it:
// a button too narrow for its label grows to the left (its row stays right-aligned, in its order
// and with its gaps), and only when the row would pass its left limit are the row's labels set a
// pixel smaller; the other texts keep their rectangles and get smaller until they fit.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "app/prompts/draw_ops.h"

namespace quobex::app::prompts {

// The area a text covers when drawn, ink and advance together.
struct TextExtent {
  int width = 0, height = 0;
};

// How the platform draws a text in a font: on one line, or wrapped at `wrapWidth` when it is
// above 0.
using MeasureText = std::function<TextExtent(std::string_view text, Font font, int wrapWidth)>;

// Free space kept between a button's label and each of its side edges.
inline constexpr int kButtonPadding = 12;
// No text is set smaller than this.
inline constexpr int kSmallestFontHeight = 10;

// A text's place and the font it is drawn in.
struct FittedText {
  Rect rect;
  Font font;
  friend bool operator==(const FittedText&, const FittedText&) = default;
};

// A right-aligned row of buttons, given left to right with their labels; no button grows past
// `leftLimit` unless the smallest font still needs it.
std::vector<FittedText> fitButtonRow(const MeasureText& measure, std::span<const std::string_view> labels,
                                     std::span<const Rect> rects, Font font, int32_t leftLimit);

// One line in its rectangle, `padding` kept at each side.
Font fitLine(const MeasureText& measure, std::string_view text, Rect rect, Font font, int padding = 0);

// Wrapped text from the rectangle's top: every line inside it.
Font fitWrapped(const MeasureText& measure, std::string_view text, Rect rect, Font font);

}  // namespace quobex::app::prompts
