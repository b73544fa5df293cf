/*
 * Tests the two prompts as drawn windows, with clicks given in pixels and painting compared as a
 * list of text lines. One state object per prompt holds the rectangles, the font and the answer:
 * the fit functions may move its buttons, the paint functions draw from it and the input handlers
 * test clicks against it, so what is drawn and what can be hit stay the same. A made-up font
 * measure keeps the layout numbers independent of installed fonts. The slot, the fallbacks and the
 * process-wide backend are covered at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/prompts/prompt_backend.h"
#include "app/prompts/second_launch_choice.h"
#include "app/prompts/tray_notice.h"
#include "fakes/recording_shell.h"

namespace quobex::app::prompts {
namespace {

// Clicks carry a position and no control, so the handlers have to find out for themselves what was
// hit.
Input click(int x, int y) { return Input::click(x, y); }
const Input kEnter{InputKind::kKeyEnter};
const Input kEscape{InputKind::kKeyEscape};
const Input kClose{InputKind::kClose};
const Input kOtherKey{InputKind::kKeyOther};
const Input kDestroy{InputKind::kDestroy};

// last belongs to the final input of the row, while done and choice are read once all inputs have
// been handled.
struct ChoiceCase {
  const char* name;
  std::vector<Input> inputs;
  Reaction last;
  bool done;
  int choice;
};

// The rows probe the edges of the hit rectangles. Right and bottom edges belong to a button: Quit
// Other spans (278,288) to (492,324), so (492,324) hits it while x 277 and y 325 miss. A miss
// returns kDefault and leaves the prompt open, as do a negative x and an unrelated key.
TEST(SecondLaunchChoice, InputTable) {
  const std::vector<ChoiceCase> cases = {
      {"left edge of Quit Other", {click(278, 300)}, Reaction::kDestroy, true, 2},
      {"right bottom corner of Quit Other", {click(492, 324)}, Reaction::kDestroy, true, 2},
      {"top edge of Quit Other", {click(400, 288)}, Reaction::kDestroy, true, 2},
      {"just left of Quit Other", {click(277, 300)}, Reaction::kDefault, false, 0},
      {"just below Quit Other", {click(400, 325)}, Reaction::kDefault, false, 0},
      {"between the buttons", {click(500, 300)}, Reaction::kDefault, false, 0},
      {"left edge of Quit This", {click(510, 288)}, Reaction::kDestroy, true, 0},
      {"right edge of Quit This", {click(618, 324)}, Reaction::kDestroy, true, 0},
      {"close mark corner", {click(644, 50)}, Reaction::kDestroy, true, 0},
      {"close mark top left", {click(608, 14)}, Reaction::kDestroy, true, 0},
      {"body text", {click(300, 150)}, Reaction::kDefault, false, 0},
      {"left of the window reads as far right", {click(-1, 300)}, Reaction::kDefault, false, 0},
      {"Enter", {kEnter}, Reaction::kDestroy, true, 2},
      {"Escape", {kEscape}, Reaction::kDestroy, true, 0},
      {"close request", {kClose}, Reaction::kDestroy, true, 0},
      {"other key", {kOtherKey}, Reaction::kDefault, false, 0},
      {"destroyed from outside", {kDestroy}, Reaction::kHandled, true, 0},
      {"a miss, then Enter", {click(500, 300), kEnter}, Reaction::kDestroy, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecondLaunchChoiceState s;
    Reaction r = Reaction::kDefault;
    // One state takes all inputs of the row, so the miss at (500,300) is shown to leave nothing
    // behind that would stop the following Enter.
    for (const Input& in : c.inputs) r = handleSecondLaunchChoiceInput(s, in);
    EXPECT_EQ(r, c.last);
    EXPECT_EQ(s.done.load(), c.done);
    EXPECT_EQ(s.choice, c.choice);
  }
}

// The flags of the answer are box ticked, quit fully and dismissed, in that order.
struct NoticeCase {
  const char* name;
  std::vector<Input> inputs;
  Reaction last;
  bool done;
  TrayNoticeAnswer answer;
};

// Ticking asks for a repaint, since the box must be drawn anew, and keeps the prompt open. Enter
// has no effect here, so a key press meant for another window does not answer the notice. Two
// ticks cancel each other but still end in a repaint.
TEST(TrayNotice, InputTable) {
  // Each point is a corner of its rectangle: top left for the box and Minimise, bottom right for
  // Quit and the close mark. The clickable area of the box takes in its label, from (42,246) to
  // (300,278), though the drawn square covers only (42,252) to (60,270).
  const Input box = click(42, 246), minimise = click(292, 292), quit = click(600, 326),
              closeMark = click(624, 50);
  const std::vector<NoticeCase> cases = {
      {"Minimise to tray", {minimise}, Reaction::kDestroy, true, {false, false, false}},
      {"Minimise, bottom right edge", {click(452, 326)}, Reaction::kDestroy, true, {false, false, false}},
      {"Quit App Fully", {quit}, Reaction::kDestroy, true, {false, true, false}},
      {"close mark", {closeMark}, Reaction::kDestroy, true, {false, false, true}},
      {"Escape", {kEscape}, Reaction::kDestroy, true, {false, false, true}},
      {"close request", {kClose}, Reaction::kDestroy, true, {false, false, true}},
      {"Enter does nothing", {kEnter}, Reaction::kDefault, false, {}},
      {"between the buttons", {click(460, 300)}, Reaction::kDefault, false, {}},
      {"just right of the box's label", {click(301, 260)}, Reaction::kDefault, false, {}},
      {"one tick repaints", {box}, Reaction::kRepaint, false, {true, false, false}},
      {"far edge of the box's label", {click(300, 278)}, Reaction::kRepaint, false, {true, false, false}},
      {"two ticks leave it clear", {box, box}, Reaction::kRepaint, false, {false, false, false}},
      {"tick then close mark", {box, closeMark}, Reaction::kDestroy, true, {true, false, true}},
      {"tick then Quit App Fully", {box, quit}, Reaction::kDestroy, true, {true, true, false}},
      {"tick then Escape", {box, kEscape}, Reaction::kDestroy, true, {true, false, true}},
      {"destroyed from outside", {box, kDestroy}, Reaction::kHandled, true, {true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayNoticeState s;
    Reaction r = Reaction::kDefault;
    for (const Input& in : c.inputs) r = handleTrayNoticeInput(s, in);
    EXPECT_EQ(r, c.last);
    EXPECT_EQ(s.done.load(), c.done);
    EXPECT_EQ(s.answer(), c.answer);
  }
}

// The list is compared in order, because order is what decides the picture: the background fills
// come first and each button is filled before its label is drawn on it. A new colour, font or
// rectangle in the painting has to be entered here too.
TEST(SecondLaunchChoice, GoldenPaint) {
  const std::vector<std::string> want = {
      "fill (0,0,660,340) rgb(32,34,37)",
      "fill (0,0,660,58) rgb(34,36,40)",
      "fill (0,272,660,340) rgb(36,38,42)",
      "border (0,0,659,339) rgb(74,80,89) corner 10",
      "text \"Quobex is already running\" (92,24,580,52) font(18,700) rgb(240,243,247) single-line",
      "text \"\u00d7\" (608,14,644,50) font(18,700) rgb(210,214,220) centred",
      "fillRounded (44,92,84,132) rgb(48,56,68) edge rgb(63,68,76) corner 8",
      "text \"!\" (44,93,84,132) font(22,700) rgb(111,168,255) centred",
      "text \"Another Quobex Host is running in the system tray.\\r\\n\\r\\nQuit the other instance to "
      "continue with this launch, or quit this launch and leave the existing host running.\" (92,84,610,226) "
      "font(16,400) rgb(228,231,235) wrapped",
      "fillRounded (278,288,492,324) rgb(52,109,189) edge rgb(79,134,217) corner 8",
      "text \"Quit Other & Use This\" (278,288,492,324) font(16,700) rgb(255,255,255) button",
      "fillRounded (510,288,618,324) rgb(43,45,48) edge rgb(74,74,77) corner 8",
      "text \"Quit This\" (510,288,618,324) font(16,700) rgb(255,255,255) button",
  };
  EXPECT_EQ(describe(paintSecondLaunchChoice(SecondLaunchChoiceState{}, {0, 0, kChoiceWidth, kChoiceHeight})),
            want);
}

// Builds the expected list for both states of the box, so the shared lines are written only once.
std::vector<std::string> noticeGolden(bool ticked) {
  std::vector<std::string> ops = {
      "fill (0,0,640,360) rgb(32,34,37)",
      "fill (0,0,640,58) rgb(34,36,40)",
      "fill (0,288,640,360) rgb(36,38,42)",
      "border (0,0,639,359) rgb(74,80,89) corner 10",
      "text \"Quobex is still running\" (92,24,560,52) font(18,700) rgb(240,243,247) single-line",
      "text \"\u00d7\" (588,14,624,50) font(18,700) rgb(210,214,220) centred",
      "fillRounded (44,96,84,136) rgb(48,56,68) edge rgb(63,68,76) corner 8",
      "text \"i\" (44,97,84,136) font(24,700) rgb(111,168,255) centred",
      "text \"Quobex will continue running in the background from the system tray.\\r\\n\\r\\nYour HTTP "
      "server, scheduled tasks and iOS connections will remain active.\\r\\n\\r\\nUse the tray icon to "
      "reopen "
      "Quobex or quit it completely.\" (92,84,588,214) font(16,400) rgb(228,231,235) wrapped",
      "fillRounded (42,252,60,270) rgb(29,29,31) edge rgb(76,83,92) corner 4",
  };
  // A tick adds to the empty box instead of replacing it: a filled square over the same rectangle,
  // then the mark as a line through three points. Both have to come right after the empty box, or
  // they would be hidden beneath it.
  if (ticked) {
    ops.push_back("fillRounded (42,252,60,270) rgb(76,141,255) edge rgb(111,168,255) corner 4");
    ops.push_back("line (46,262) (50,266) (57,257) rgb(255,255,255) width 2");
  }
  // Appended after the optional tick, since the comparison depends on the position of each entry.
  for (const char* rest : {
           "text \"Don't show this again\" (70,246,300,278) font(16,400) rgb(238,238,239) single-line",
           "fillRounded (292,292,452,326) rgb(52,109,189) edge rgb(79,134,217) corner 8",
           "text \"Minimise to tray\" (292,292,452,326) font(16,700) rgb(255,255,255) button",
           "fillRounded (470,292,600,326) rgb(43,45,48) edge rgb(74,74,77) corner 8",
           "text \"Quit App Fully\" (470,292,600,326) font(16,700) rgb(255,255,255) button",
       }) {
    ops.push_back(rest);
  }
  return ops;
}

// The tick is made with a click and not by setting a field, so the test covers the way from the
// handler's state to the painting. The point (50,260) lies inside the drawn square.
TEST(TrayNotice, GoldenPaintUntickedAndTicked) {
  TrayNoticeState s;
  EXPECT_EQ(describe(paintTrayNotice(s, {0, 0, kNoticeWidth, kNoticeHeight})), noticeGolden(false));
  ASSERT_EQ(handleTrayNoticeInput(s, Input::click(50, 260)), Reaction::kRepaint);
  EXPECT_EQ(describe(paintTrayNotice(s, {0, 0, kNoticeWidth, kNoticeHeight})), noticeGolden(true));
}

// A face whose every character is `perChar` pixels wide at 16 pixels (in proportion at other
// heights) and whose lines are the height plus 3; wrapped text breaks anywhere.
MeasureText fakeFace(double perChar) {
  return [perChar](std::string_view text, Font f, int wrapWidth) {
    // The cast drops fractions. At 20 pixels a character, 21 characters at height 13 come to
    // 341.25 and count as 341; the numbers expected by the fit tests depend on this.
    const int width = static_cast<int>(static_cast<double>(text.size()) * perChar * f.height / 16);
    // Rounds up, so a started line counts as a whole one: 1000 pixels wrapped at 200 take 5 lines
    // and 1001 would take 6. A wrap width of 0 means a single line.
    const int lines = wrapWidth > 0 ? (width + wrapWidth - 1) / wrapWidth : 1;
    return TextExtent{wrapWidth > 0 ? std::min(width, wrapWidth) : width, lines * (f.height + 3)};
  };
}

// At 6 pixels a character the longest button label needs 21 * 6 + 24 = 150 of its 214 pixels.
// Fitting must then change nothing, so the painting is the same as without it.
TEST(PromptTextFit, TextsThatFitKeepTheFixedLayout) {
  TrayNoticeState notice;
  fitTrayNotice(notice, fakeFace(6));
  EXPECT_EQ(describe(paintTrayNotice(notice, {0, 0, kNoticeWidth, kNoticeHeight})), noticeGolden(false));
  SecondLaunchChoiceState choice;
  fitSecondLaunchChoice(choice, fakeFace(6));
  EXPECT_EQ(choice.replaceRect, kChoiceReplaceRect);
  EXPECT_EQ(choice.quitRect, kChoiceQuitRect);
  EXPECT_EQ(choice.buttonFont, kButtonFont);
}

// Only the label that is too long widens its button. The right edge of the row stays where it is,
// so the growth goes to the left and pushes the neighbour along.
TEST(PromptTextFit, AWideLabelGrowsItsButtonLeftwardsAndMovesTheRow) {
  // "Quit App Fully" needs 14 * 8 + 2 * 12 = 136 of its 130 pixels; "Minimise to tray" 152 of 160.
  TrayNoticeState s;
  fitTrayNotice(s, fakeFace(8));
  // The right edge stays at 600 and the left moves to 600 - 136 = 464.
  EXPECT_EQ(s.quitRect, (Rect{464, 292, 600, 326}));
  // Ends 18 pixels before 464, at 446, and keeps its width of 160, which puts its left edge at
  // 286.
  EXPECT_EQ(s.minimiseRect, (Rect{286, 292, 446, 326}));  // the 18-pixel gap kept
  EXPECT_EQ(s.buttonFont, kButtonFont);
  EXPECT_EQ(s.checkboxRect, kNoticeCheckboxRect);
  // The hit rectangles are the drawn ones.
  EXPECT_EQ(handleTrayNoticeInput(s, Input::click(463, 300)), Reaction::kDefault);
  EXPECT_EQ(handleTrayNoticeInput(s, Input::click(464, 300)), Reaction::kDestroy);
  EXPECT_TRUE(s.fullyQuit);
  const auto ops = describe(paintTrayNotice(s, {0, 0, kNoticeWidth, kNoticeHeight}));
  // Looks for this one entry instead of comparing the whole list, as the other entries matter less
  // here than the label's new place.
  EXPECT_NE(std::find(ops.begin(), ops.end(),
                      "text \"Quit App Fully\" (464,292,600,326) font(16,700) rgb(255,255,255) button"),
            ops.end());
}

// When widening the buttons is not enough, the font of the whole row shrinks a pixel at a time
// until the row fits, and both buttons keep the same font.
TEST(PromptTextFit, ARowThatWouldLeaveTheWindowGetsASmallerFont) {
  // With 20 pixels a character the row needs 444 + 18 + 204 pixels at 16 and 391 + 18 + 181 at
  // 14, more than the 576 between the 42-pixel margins; at 13 it needs 365 + 18 + 170.
  SecondLaunchChoiceState s;
  fitSecondLaunchChoice(s, fakeFace(20));
  // At 15 the row still needs 417 + 18 + 192 = 627 pixels, so 13, with 553, is the first height to
  // fit into 576.
  EXPECT_EQ(s.buttonFont, (Font{13, 700}));
  // Laid out from the right edge at 618: 618 - 170 = 448 is the left edge of Quit, 448 - 18 = 430
  // the right edge of the other button and 430 - 365 = 65 its left edge, still inside the 42-pixel
  // margin.
  EXPECT_EQ(s.quitRect, (Rect{448, 288, 618, 324}));
  EXPECT_EQ(s.replaceRect, (Rect{65, 288, 430, 324}));
  EXPECT_EQ(handleSecondLaunchChoiceInput(s, Input::click(65, 300)), Reaction::kDestroy);
  EXPECT_EQ(s.choice, kReplaceRunningInstance);
}

// Titles and body texts have fixed rectangles, so the font height is the only thing that can give
// way. The weight of the font is kept.
TEST(PromptTextFit, TextsWithoutRoomToGrowGetSmaller) {
  const MeasureText face = fakeFace(10);
  // 20 characters of 10 pixels at 16 in 150: at most 12 pixels; with 5 kept at each side, 11.
  EXPECT_EQ(fitLine(face, std::string(20, 'x'), {0, 0, 150, 30}, kBodyFont), (Font{12, 400}));
  // The padding leaves 140 pixels: 12 needs 150, while 11 needs 137.
  EXPECT_EQ(fitLine(face, std::string(20, 'x'), {0, 0, 150, 30}, kBodyFont, 5), (Font{11, 400}));
  // 100 characters wrapped at 200 take 5 lines: 5 * 19 at 16 is too tall for 80, 5 * 16 at 13 fits.
  EXPECT_EQ(fitWrapped(face, std::string(100, 'x'), {0, 0, 200, 80}, kBodyFont), (Font{13, 400}));
  // Nothing is set below the smallest size, fitting or not.
  EXPECT_EQ(fitLine(face, std::string(500, 'x'), {0, 0, 150, 30}, kBodyFont).height, kSmallestFontHeight);
}

// The slot holds one prompt, and a later put() replaces the earlier one. clearIf takes the pointer
// of the prompt that is ending, so the end of first cannot remove second, and the Escape changes
// second alone.
TEST(PromptSlot, AnEarlierPromptDoesNotClearALaterOne) {
  PromptSlot<TrayNoticeState> slot;
  auto first = std::make_shared<TrayNoticeState>();
  auto second = std::make_shared<TrayNoticeState>();
  slot.put(first);
  slot.put(second);  // a second open in the same process
  EXPECT_FALSE(slot.clearIf(first.get()));
  EXPECT_EQ(slot.get(), second);
  EXPECT_EQ(slot.dispatch(kEscape, handleTrayNoticeInput), Reaction::kDestroy);
  EXPECT_TRUE(second->dismissed);
  EXPECT_FALSE(first->dismissed);
  EXPECT_TRUE(slot.clearIf(second.get()));
  EXPECT_EQ(slot.get(), nullptr);
}

// An event can arrive before a prompt is put in or after it has been taken out. In both cases the
// slot returns kDefault without calling the handler, and the choice already made stays as it is.
TEST(PromptSlot, AnEmptySlotLeavesInputToTheDefault) {
  PromptSlot<SecondLaunchChoiceState> slot;
  EXPECT_EQ(slot.dispatch(kEnter, handleSecondLaunchChoiceInput), Reaction::kDefault);
  auto s = std::make_shared<SecondLaunchChoiceState>();
  slot.put(s);
  EXPECT_EQ(slot.dispatch(kEnter, handleSecondLaunchChoiceInput), Reaction::kDestroy);
  EXPECT_EQ(s->choice, kReplaceRunningInstance);
  EXPECT_TRUE(slot.clearIf(s.get()));
  // A late event for the ended prompt finds nothing.
  EXPECT_EQ(slot.dispatch(kEscape, handleSecondLaunchChoiceInput), Reaction::kDefault);
  EXPECT_EQ(s->choice, kReplaceRunningInstance);
}

// Only a clear Yes replaces the running instance; No and closing the dialog both end this launch.
TEST(PromptFallbacks, ChoiceAnswerMapping) {
  EXPECT_EQ(choiceFromFallback(FallbackAnswer::kYes), 2);
  EXPECT_EQ(choiceFromFallback(FallbackAnswer::kNo), 0);
  EXPECT_EQ(choiceFromFallback(FallbackAnswer::kClosed), 0);
  EXPECT_EQ(kChoiceFallbackText,
            "Quobex is already running in the system tray.\n\nChoose Yes to quit the other instance and use "
            "this launch.\nChoose No to quit this launch.");
}

// Stands in for the system dialog: it stores what would have been shown and returns at once.
class DialogShell : public testing::RecordingShell {
 public:
  Result<std::string> messageDialog(const MessageDialogOptions& o) override {
    shown.push_back(o);
    return std::string("OK");
  }
  std::vector<MessageDialogOptions> shown;
};

// The plain dialog can only inform, so its answer is the default TrayNoticeAnswer and the app goes
// on in the background. The text uses \n between paragraphs, where the painted notice uses \r\n.
TEST(PromptFallbacks, NoticeFallbackInformsAndAnswersMinimise) {
  DialogShell shell;
  EXPECT_EQ(showTrayCloseNoticeFallback(&shell), TrayNoticeAnswer{});
  ASSERT_EQ(shell.shown.size(), 1u);
  EXPECT_EQ(shell.shown[0].type, "info");
  EXPECT_EQ(shell.shown[0].title, "Quobex is still running");
  EXPECT_EQ(
      shell.shown[0].message,
      "Quobex will continue running in the background from the system tray.\n\nYour HTTP server, "
      "scheduled tasks and iOS connections will remain active.\n\nUse the tray icon to reopen Quobex or "
      "quit it completely.");
  // Without a shell nothing is shown and the answer is the same.
  EXPECT_EQ(showTrayCloseNoticeFallback(nullptr), TrayNoticeAnswer{});
}

// Lets a test feed any number into askSecondLaunchChoice; the notice methods have only empty
// bodies or fixed answers, to satisfy the interface.
class ScriptedBackend : public PromptBackend {
 public:
  explicit ScriptedBackend(int choice) : choice_(choice) {}
  int chooseSecondInstanceLaunch() override { return choice_; }
  TrayNoticeAnswer showTrayCloseNotice(Shell*, bool) override { return {}; }
  bool trayCloseNoticeActive() override { return false; }
  void endOpenPrompts() override {}

 private:
  int choice_;
};

// Only 2 passes through as it is. No backend, 0, and the stray values 1 and -1 all give 0, which
// leaves the running host alone.
TEST(AskSecondLaunchChoice, GivesOnlyTheTwoAnswers) {
  setDefaultPromptBackend(nullptr);
  EXPECT_EQ(askSecondLaunchChoice(), 0);
  for (auto [given, want] : std::vector<std::pair<int, int>>{{2, 2}, {0, 0}, {1, 0}, {-1, 0}}) {
    setDefaultPromptBackend(std::make_shared<ScriptedBackend>(given));
    EXPECT_EQ(askSecondLaunchChoice(), want) << given;
  }
  // The backend is global to the process, so it is removed again before other tests run.
  setDefaultPromptBackend(nullptr);
}

}  // namespace
}  // namespace quobex::app::prompts
