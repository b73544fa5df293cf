// The native prompts drawn offscreen with the fonts installed here: each prompt's texts are fitted
// and painted on an image surface, then every text must lie whole inside its rectangle (a button's
// label inside its padding too), and no label may leave ink in its button's padding.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "app/prompts/second_launch_choice.h"
#include "app/prompts/text_fit.h"
#include "app/prompts/tray_notice.h"
#include "platform/linux/prompts/cairo_painter.h"

namespace quobex::platform {
namespace {

namespace pm = app::prompts;

std::string showRect(const pm::Rect& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + ")";
}

// One prompt painted on an image surface of its size.
class OffscreenPrompt {
 public:
  OffscreenPrompt(int width, int height)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)),
        cr_(cairo_create(surface_)) {}
  ~OffscreenPrompt() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  OffscreenPrompt(const OffscreenPrompt&) = delete;
  OffscreenPrompt& operator=(const OffscreenPrompt&) = delete;

  cairo_t* cr() const { return cr_; }
  void paint(const std::vector<pm::DrawOp>& ops) {
    paintOps(cr_, ops);
    cairo_surface_flush(surface_);
  }
  pm::Colour at(int x, int y) const {
    const unsigned char* row =
        cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    const uint32_t px = reinterpret_cast<const uint32_t*>(row)[x];
    return {static_cast<uint8_t>(px >> 16), static_cast<uint8_t>(px >> 8), static_cast<uint8_t>(px)};
  }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

// A label's white ink over a button's fill: any channel well above the fill's.
bool isInked(const pm::Colour& seen, const pm::Colour& fill) {
  return seen.r > fill.r + 24 || seen.g > fill.g + 24 || seen.b > fill.b + 24;
}

// The button's padding strips, inside its 1-pixel edge and clear of its round corners.
void expectBlankPadding(const OffscreenPrompt& p, const pm::TextOp& label, const pm::Colour& fill) {
  const pm::Rect& r = label.rect;
  int inked = 0;
  for (int y = r.top + 5; y < r.bottom - 5; ++y) {
    for (int x = r.left + 1; x < r.left + pm::kButtonPadding; ++x) inked += isInked(p.at(x, y), fill) ? 1 : 0;
    for (int x = r.right - pm::kButtonPadding; x < r.right - 1; ++x)
      inked += isInked(p.at(x, y), fill) ? 1 : 0;
  }
  EXPECT_EQ(inked, 0) << "\"" << label.text << "\" leaves ink in the padding of its button " << showRect(r);
}

void expectTextsInside(OffscreenPrompt& p, const std::vector<pm::DrawOp>& ops) {
  p.paint(ops);
  const pm::FillRoundedOp* lastFill = nullptr;
  for (const pm::DrawOp& op : ops) {
    if (const auto* fill = std::get_if<pm::FillRoundedOp>(&op)) lastFill = fill;
    const auto* t = std::get_if<pm::TextOp>(&op);
    if (t == nullptr) continue;
    SCOPED_TRACE("\"" + t->text + "\" in " + showRect(t->rect) + " at " + std::to_string(t->font.height));
    const TextInk drawn = paintedTextInk(p.cr(), *t);
    EXPECT_FALSE(drawn.ellipsized);
    const int pad = t->layout == pm::TextLayout::kButton ? pm::kButtonPadding : 0;
    EXPECT_GE(drawn.ink.left, t->rect.left + pad) << "ink " << showRect(drawn.ink);
    EXPECT_LE(drawn.ink.right, t->rect.right - pad) << "ink " << showRect(drawn.ink);
    EXPECT_GE(drawn.ink.top, t->rect.top) << "ink " << showRect(drawn.ink);
    EXPECT_LE(drawn.ink.bottom, t->rect.bottom) << "ink " << showRect(drawn.ink);
    if (t->layout == pm::TextLayout::kButton && lastFill != nullptr)
      expectBlankPadding(p, *t, lastFill->fill);
  }
}

TEST(PromptTexts, TheChoiceFitsTheInstalledFonts) {
  OffscreenPrompt p(pm::kChoiceWidth, pm::kChoiceHeight);
  pm::SecondLaunchChoiceState s;
  pm::fitSecondLaunchChoice(s, pangoMeasure(p.cr()));
  expectTextsInside(p, pm::paintSecondLaunchChoice(s, {0, 0, pm::kChoiceWidth, pm::kChoiceHeight}));
  // The row keeps its order and right alignment.
  EXPECT_EQ(s.quitRect.right, pm::kChoiceQuitRect.right);
  EXPECT_LT(s.replaceRect.right, s.quitRect.left);
}

TEST(PromptTexts, TheNoticeFitsTheInstalledFontsWithAndWithoutATray) {
  for (const bool trayShown : {true, false}) {
    SCOPED_TRACE(trayShown ? "with a tray" : "without a tray");
    OffscreenPrompt p(pm::kNoticeWidth, pm::kNoticeHeight);
    pm::TrayNoticeState s;
    s.trayShown = trayShown;
    s.dontShowAgain = true;
    pm::fitTrayNotice(s, pangoMeasure(p.cr()));
    expectTextsInside(p, pm::paintTrayNotice(s, {0, 0, pm::kNoticeWidth, pm::kNoticeHeight}));
    EXPECT_EQ(s.quitRect.right, pm::kNoticeQuitRect.right);
    EXPECT_LT(s.minimiseRect.right, s.quitRect.left);
  }
}

}  // namespace
}  // namespace quobex::platform
