#include "app/prompts/tray_notice.h"

#include <span>
#include <string>

namespace quobex::app::prompts {

std::string noticeBody(std::string_view sep, bool trayShown) {
  std::string out;
  for (std::string_view p : trayShown ? std::span(kNoticeParagraphs) : std::span(kNoticeNoTrayParagraphs)) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

Reaction handleTrayNoticeInput(TrayNoticeState& s, const Input& in) {
  auto end = [&s] {
    s.done = true;
    return Reaction::kDestroy;
  };
  switch (in.kind) {
    case InputKind::kDestroy:
      s.done = true;
      return Reaction::kHandled;
    case InputKind::kClose:
    case InputKind::kKeyEscape:
      s.dismissed = true;
      return end();
    case InputKind::kClick:
      // In the order of the table: the box first.
      if (s.checkboxRect.contains(in.x, in.y)) {
        s.dontShowAgain = !s.dontShowAgain;
        return Reaction::kRepaint;
      }
      if (s.minimiseRect.contains(in.x, in.y)) return end();
      if (s.quitRect.contains(in.x, in.y)) {
        s.fullyQuit = true;
        return end();
      }
      if (s.closeRect.contains(in.x, in.y)) {
        s.dismissed = true;
        return end();
      }
      return Reaction::kDefault;
    case InputKind::kKeyEnter:  // Enter does nothing here
    case InputKind::kKeyOther:
    case InputKind::kOther:
      return Reaction::kDefault;
  }
  return Reaction::kDefault;
}

namespace {

constexpr Rect kNoticeTitleRect{92, 24, 560, 52};
constexpr Rect kNoticeBodyRect{92, 84, 588, 214};

std::string_view minimiseLabel(const TrayNoticeState& s) {
  return s.trayShown ? kNoticeMinimiseLabel : kNoticeNoTrayMinimiseLabel;
}

}  // namespace

void fitTrayNotice(TrayNoticeState& s, const MeasureText& measure) {
  s.titleFont = fitLine(measure, kNoticeTitle, kNoticeTitleRect, kTitleFont);
  s.bodyFont = fitWrapped(measure, noticeBody("\r\n\r\n", s.trayShown), kNoticeBodyRect, kBodyFont);
  s.checkboxFont = fitLine(measure, kCheckboxLabel, checkboxLabelRect(kNoticeCheckboxRect), kBodyFont);
  const std::string_view labels[] = {minimiseLabel(s), kNoticeQuitLabel};
  const Rect rects[] = {kNoticeMinimiseRect, kNoticeQuitRect};
  // The row may grow as far left as the window's right margin is wide.
  const auto row = fitButtonRow(measure, labels, rects, kButtonFont, kNoticeWidth - kNoticeQuitRect.right);
  s.minimiseRect = row[0].rect;
  s.quitRect = row[1].rect;
  s.buttonFont = row[0].font;
}

std::vector<DrawOp> paintTrayNotice(const TrayNoticeState& s, Rect client) {
  Painter p;
  paintFrame(p, client, kNoticeFooterHeight);
  p.drawText(std::string(kNoticeTitle), kNoticeTitleRect, s.titleFont, kTitleColour, TextLayout::kSingleLine);
  p.drawText(std::string(kCloseMark), s.closeRect, kTitleFont, kCloseMarkColour, TextLayout::kCentred);
  p.drawIconCircle(44, 96);
  p.drawText(noticeBody("\r\n\r\n", s.trayShown), kNoticeBodyRect, s.bodyFont, kBodyColour,
             TextLayout::kWrapped);
  p.drawCheckbox(s.checkboxRect, s.dontShowAgain, s.checkboxFont);
  p.drawButton(s.minimiseRect, std::string(minimiseLabel(s)), true, s.buttonFont);
  p.drawButton(s.quitRect, std::string(kNoticeQuitLabel), false, s.buttonFont);
  return p.take();
}

PromptSlot<TrayNoticeState>& trayNoticeSlot() {
  static PromptSlot<TrayNoticeState> slot;
  return slot;
}

}  // namespace quobex::app::prompts
