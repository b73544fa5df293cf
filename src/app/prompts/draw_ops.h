// The drawing vocabulary of the native prompts: rectangles, colours, fonts and an ordered list of
// drawing operations. A prompt's model paints into a list; the platform's painter replays it (cairo
// and Pango on Linux), so what is drawn is fixed and testable without a display.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quobex::app::prompts {

// Client pixels; every edge counts as inside.
struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;

  bool contains(int32_t x, int32_t y) const { return left <= x && x <= right && top <= y && y <= bottom; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  int32_t x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Colour {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

// A character height in physical pixels (no scaling for the display) and a weight (400 regular,
// 700 bold).
struct Font {
  int height = 0;
  int weight = 400;
  friend bool operator==(const Font&, const Font&) = default;
};

// The preferred face; the painter falls back to the system's sans-serif faces.
inline constexpr std::string_view kFontFace = "Segoe UI";

enum class TextLayout {
  kSingleLine,  // one line, left-aligned, centred vertically, clipped
  kCentred,     // one line, centred both ways
  kWrapped,     // wrapped at word boundaries from the top left
  kButton,      // one line, centred both ways, "&" shown as itself, an ellipsis when too long
};

struct FillOp {
  Rect rect;
  Colour colour;
};
// Filled and outlined by a 1-pixel line; `corner` is the corner ellipse's width and height.
struct FillRoundedOp {
  Rect rect;
  Colour fill, edge;
  int corner = 0;
};
// A 1-pixel rounded outline; the inside keeps what was painted before.
struct BorderOp {
  Rect rect;
  Colour colour;
  int corner = 0;
};
struct TextOp {
  std::string text;
  Rect rect;
  Font font;
  Colour colour;
  TextLayout layout = TextLayout::kSingleLine;
};
// A solid line through three points (the check box's tick).
struct LineOp {
  std::array<Point, 3> points;
  Colour colour;
  int width = 1;
};

using DrawOp = std::variant<FillOp, FillRoundedOp, BorderOp, TextOp, LineOp>;

// One line per operation, for golden lists: "fill (0,0,660,340) rgb(32,34,37)".
std::string describe(const DrawOp& op);
std::vector<std::string> describe(const std::vector<DrawOp>& ops);

// The shared drawing operations of both prompts, appending to a list.
class Painter {
 public:
  void fill(Rect r, Colour c) { ops_.push_back(FillOp{r, c}); }
  void fillRounded(Rect r, Colour fillColour, Colour edge, int corner) {
    ops_.push_back(FillRoundedOp{r, fillColour, edge, corner});
  }
  void drawBorder(Rect r, Colour c, int corner) { ops_.push_back(BorderOp{r, c, corner}); }
  void drawText(std::string text, Rect r, Font f, Colour c, TextLayout layout) {
    ops_.push_back(TextOp{std::move(text), r, f, c, layout});
  }
  // Primary: the blue button; secondary: the grey one. The label is white.
  void drawButton(Rect r, std::string label, bool primary, Font f);
  // The box at the left, ticked or not, and its label "Don't show this again".
  void drawCheckbox(Rect r, bool ticked, Font f);
  // A 40 x 40 badge with the letter "i".
  void drawIconCircle(int32_t left, int32_t top);

  std::vector<DrawOp> take() { return std::move(ops_); }

 private:
  std::vector<DrawOp> ops_;
};

// The parts both prompts share.
inline constexpr Colour kBaseColour{32, 34, 37};
inline constexpr Colour kHeaderColour{34, 36, 40};
inline constexpr Colour kFooterColour{36, 38, 42};
inline constexpr Colour kBorderColour{74, 80, 89};
inline constexpr Colour kTitleColour{240, 243, 247};
inline constexpr Colour kCloseMarkColour{210, 214, 220};
inline constexpr Colour kBodyColour{228, 231, 235};
inline constexpr Colour kBadgeFill{48, 56, 68};
inline constexpr Colour kBadgeEdge{63, 68, 76};
inline constexpr Colour kBadgeText{111, 168, 255};
inline constexpr int kHeaderHeight = 58;
inline constexpr Font kTitleFont{18, 700};
inline constexpr Font kBodyFont{16, 400};
inline constexpr Font kButtonFont{16, 700};
inline constexpr std::string_view kCloseMark = "\u00d7";
inline constexpr std::string_view kCheckboxLabel = "Don't show this again";

// Where drawCheckbox puts its label: right of the box.
constexpr Rect checkboxLabelRect(Rect r) { return {r.left + 28, r.top, r.right, r.bottom}; }

// Steps 1 to 4 of every paint: base, header band, footer band, border.
void paintFrame(Painter& p, Rect client, int footerHeight);

}  // namespace quobex::app::prompts
