#include "app/prompts/second_launch_choice.h"

#include <string>

namespace quobex::app::prompts {

int choiceFromFallback(FallbackAnswer answer) {
  return answer == FallbackAnswer::kYes ? kReplaceRunningInstance : kQuitThisLaunch;
}

Reaction handleSecondLaunchChoiceInput(SecondLaunchChoiceState& s, const Input& in) {
  auto answer = [&s](int choice) {
    s.choice = choice;
    s.done = true;
    return Reaction::kDestroy;
  };
  switch (in.kind) {
    case InputKind::kDestroy:
      s.done = true;
      return Reaction::kHandled;
    case InputKind::kClose:
    case InputKind::kKeyEscape:
      return answer(kQuitThisLaunch);
    case InputKind::kKeyEnter:
      return answer(kReplaceRunningInstance);
    case InputKind::kClick:
      if (s.replaceRect.contains(in.x, in.y)) return answer(kReplaceRunningInstance);
      if (s.quitRect.contains(in.x, in.y) || s.closeRect.contains(in.x, in.y)) return answer(kQuitThisLaunch);
      return Reaction::kDefault;
    case InputKind::kKeyOther:
    case InputKind::kOther:
      return Reaction::kDefault;
  }
  return Reaction::kDefault;
}

namespace {

constexpr Rect kChoiceTitleRect{92, 24, 580, 52};
constexpr Rect kChoiceBodyRect{92, 84, 610, 226};

}  // namespace

void fitSecondLaunchChoice(SecondLaunchChoiceState& s, const MeasureText& measure) {
  s.titleFont = fitLine(measure, kChoiceTitle, kChoiceTitleRect, kTitleFont);
  s.bodyFont = fitWrapped(measure, kChoiceBody, kChoiceBodyRect, kBodyFont);
  const std::string_view labels[] = {kChoiceReplaceLabel, kChoiceQuitLabel};
  const Rect rects[] = {kChoiceReplaceRect, kChoiceQuitRect};
  // The row may grow as far left as the window's right margin is wide.
  const auto row = fitButtonRow(measure, labels, rects, kButtonFont, kChoiceWidth - kChoiceQuitRect.right);
  s.replaceRect = row[0].rect;
  s.quitRect = row[1].rect;
  s.buttonFont = row[0].font;
}

std::vector<DrawOp> paintSecondLaunchChoice(const SecondLaunchChoiceState& s, Rect client) {
  Painter p;
  paintFrame(p, client, kChoiceFooterHeight);
  p.drawText(std::string(kChoiceTitle), kChoiceTitleRect, s.titleFont, kTitleColour, TextLayout::kSingleLine);
  p.drawText(std::string(kCloseMark), kChoiceCloseRect, kTitleFont, kCloseMarkColour, TextLayout::kCentred);
  p.fillRounded({44, 92, 84, 132}, kBadgeFill, kBadgeEdge, 8);
  p.drawText("!", {44, 93, 84, 132}, {22, 700}, kBadgeText, TextLayout::kCentred);
  p.drawText(std::string(kChoiceBody), kChoiceBodyRect, s.bodyFont, kBodyColour, TextLayout::kWrapped);
  p.drawButton(s.replaceRect, std::string(kChoiceReplaceLabel), true, s.buttonFont);
  p.drawButton(s.quitRect, std::string(kChoiceQuitLabel), false, s.buttonFont);
  return p.take();
}

PromptSlot<SecondLaunchChoiceState>& secondLaunchChoiceSlot() {
  static PromptSlot<SecondLaunchChoiceState> slot;
  return slot;
}

}  // namespace quobex::app::prompts
