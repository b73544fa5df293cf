/*
 * Drives the two prompts, the second-launch choice and the tray notice, without opening a window.
 * Inputs name a control or a key; the handler for each prompt changes its state and returns a
 * Reaction telling the window what to do next. Further tests pin the texts, the slot through which
 * events reach the open prompt, and the answers given when no real prompt can be shown. The
 * default prompt backend is shared by the whole process, so the test that replaces it also puts it
 * back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/prompts/prompt_backend.h"
#include "app/prompts/second_launch_choice.h"
#include "app/prompts/tray_notice.h"
#include "fakes/recording_shell.h"

namespace quobex::app::prompts {
namespace {

const Input kEnter{InputKind::kKeyEnter};
const Input kEscape{InputKind::kKeyEscape};
// kClose is a request that the prompt may answer, while kDestroy reports a window that is already
// going away. The tables expect different reactions to the two.
const Input kClose{InputKind::kClose};
const Input kDestroy{InputKind::kDestroy};
const Input kPrimary = Input::press(Control::kPrimary);
const Input kSecondary = Input::press(Control::kSecondary);
const Input kCheckbox = Input::press(Control::kCheckbox);
const Input kCloseMark = Input::press(Control::kCloseMark);

// last is the reaction to the final input alone; done and choice describe the state after all of
// them.
struct ChoiceCase {
  const char* name;
  std::vector<Input> inputs;
  Reaction last;
  bool done;
  int choice;
};

// Choice 2 replaces the running instance and 0 gives up this launch. Enter takes the primary
// button, and every other way of ending the prompt gives 0, so closing it never ends the running
// host. Destruction from outside returns kHandled and not kDestroy, because no window is left to
// destroy, but still sets done.
TEST(SecondLaunchChoice, InputTable) {
  const std::vector<ChoiceCase> cases = {
      {"Quit Other & Use This", {kPrimary}, Reaction::kDestroy, true, 2},
      {"Quit This", {kSecondary}, Reaction::kDestroy, true, 0},
      {"close mark", {kCloseMark}, Reaction::kDestroy, true, 0},
      {"Enter with no control chosen", {kEnter}, Reaction::kDestroy, true, 2},
      {"Escape", {kEscape}, Reaction::kDestroy, true, 0},
      {"close request", {kClose}, Reaction::kDestroy, true, 0},
      {"the choice has no check box", {kCheckbox}, Reaction::kDefault, false, 0},
      {"destroyed from outside", {kDestroy}, Reaction::kHandled, true, 0},
      {"a stray press, then Enter", {kCheckbox, kEnter}, Reaction::kDestroy, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecondLaunchChoiceState s;
    Reaction r = Reaction::kDefault;
    // Overwritten on each turn, so only the final reaction is compared. The state carries over
    // from one input to the next within a row.
    for (const Input& in : c.inputs) r = handleSecondLaunchChoiceInput(s, in);
    EXPECT_EQ(r, c.last);
    EXPECT_EQ(s.done.load(), c.done);
    EXPECT_EQ(s.choice, c.choice);
  }
}

// The three flags of the answer are, in order: box ticked, quit fully, dismissed. Minimise leaves
// the last two false.
struct NoticeCase {
  const char* name;
  std::vector<Input> inputs;
  Reaction last;
  bool done;
  TrayNoticeAnswer answer;
};

// Unlike in the choice, Enter alone ends nothing here: it is handled and the prompt stays open. A
// tick survives whichever way the prompt ends, so "tick then close mark" gives {true, false,
// true}; destruction from outside keeps the tick too but does not count as dismissed.
TEST(TrayNotice, InputTable) {
  const std::vector<NoticeCase> cases = {
      {"Minimise to tray", {kPrimary}, Reaction::kDestroy, true, {false, false, false}},
      {"Quit App Fully", {kSecondary}, Reaction::kDestroy, true, {false, true, false}},
      {"close mark", {kCloseMark}, Reaction::kDestroy, true, {false, false, true}},
      {"Escape", {kEscape}, Reaction::kDestroy, true, {false, false, true}},
      {"close request", {kClose}, Reaction::kDestroy, true, {false, false, true}},
      {"Enter with no control chosen does nothing", {kEnter}, Reaction::kHandled, false, {}},
      {"one tick", {kCheckbox}, Reaction::kHandled, false, {true, false, false}},
      {"two ticks leave it clear", {kCheckbox, kCheckbox}, Reaction::kHandled, false, {false, false, false}},
      {"tick then close mark", {kCheckbox, kCloseMark}, Reaction::kDestroy, true, {true, false, true}},
      {"tick then Quit App Fully", {kCheckbox, kSecondary}, Reaction::kDestroy, true, {true, true, false}},
      {"tick then Escape", {kCheckbox, kEscape}, Reaction::kDestroy, true, {true, false, true}},
      {"tick, Enter, Minimise", {kCheckbox, kEnter, kPrimary}, Reaction::kDestroy, true, {true, false, false}},
      {"destroyed from outside", {kCheckbox, kDestroy}, Reaction::kHandled, true, {true, false, false}},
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

TEST(SecondLaunchChoice, Texts) {
  EXPECT_EQ(kChoiceWindowTitle, "Quobex Already Running");
  EXPECT_EQ(kChoiceTitle, "Quobex is already running");
  EXPECT_EQ(kChoiceBody,
            "Another Quobex Host is running in the system tray.\r\n\r\nQuit the other instance to continue with "
            "this launch, or quit this launch and leave the existing host running.");
  EXPECT_EQ(kChoiceReplaceLabel, "Quit Other & Use This");
  EXPECT_EQ(kChoiceQuitLabel, "Quit This");
}

// The argument of noticeBody is the break placed between paragraphs, so one text serves both \r\n
// and \n. The second argument says whether there is a tray and defaults to true; without one, the
// text must not send the user to an icon that is not there.
TEST(TrayNotice, TextsWithAndWithoutATray) {
  EXPECT_EQ(noticeMinimiseLabel(true), "Minimise to tray");
  EXPECT_EQ(noticeMinimiseLabel(false), "Minimise");
  EXPECT_EQ(noticeBody("\r\n\r\n"),
            "Quobex will continue running in the background from the system tray.\r\n\r\nYour HTTP server, "
            "scheduled tasks and iOS connections will remain active.\r\n\r\nUse the tray icon to reopen Quobex "
            "or quit it completely.");
  EXPECT_EQ(noticeBody("\n\n", false),
            "Quobex will continue running in the background, minimised.\n\nYour HTTP server, scheduled tasks and "
            "iOS connections will remain active.\n\nThis desktop shows no tray icon: reopen Quobex from the "
            "taskbar or the window list.");
}

// Ending a prompt clears the slot only if that prompt is still the one in it. When first ends
// late, clearIf compares the pointers, returns false and leaves second reachable.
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

// With nothing in the slot the handler is not run and the caller gets kDefault.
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
  // The test's own pointer keeps the state alive after clearing, which lets it show that the late
  // Escape did not turn the 2 into 0.
  EXPECT_EQ(s->choice, kReplaceRunningInstance);
}

// Closing the plain dialog counts as No, in line with the close mark of the full prompt.
TEST(PromptFallbacks, ChoiceAnswerMapping) {
  EXPECT_EQ(choiceFromFallback(FallbackAnswer::kYes), 2);
  EXPECT_EQ(choiceFromFallback(FallbackAnswer::kNo), 0);
  EXPECT_EQ(choiceFromFallback(FallbackAnswer::kClosed), 0);
  EXPECT_EQ(kChoiceFallbackText,
            "Quobex is already running in the system tray.\n\nChoose Yes to quit the other instance and use "
            "this launch.\nChoose No to quit this launch.");
}

// Keeps the options of each dialog instead of showing it, and answers "OK" at once so that the
// caller does not wait.
class DialogShell : public testing::RecordingShell {
 public:
  Result<std::string> messageDialog(const MessageDialogOptions& o) override {
    shown.push_back(o);
    return std::string("OK");
  }
  std::vector<MessageDialogOptions> shown;
};

// The fallback has no buttons to choose from, so its answer is the default one: no tick, no quit,
// not dismissed, which means minimise.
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

// Returns a fixed number for the choice, even one that no prompt would give.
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

// Without a backend the answer is 0. Any number other than 2 is turned into 0 as well, so 1 and -1
// cannot replace the running instance.
TEST(AskSecondLaunchChoice, GivesOnlyTheTwoAnswers) {
  setDefaultPromptBackend(nullptr);
  EXPECT_EQ(askSecondLaunchChoice(), 0);
  for (auto [given, want] : std::vector<std::pair<int, int>>{{2, 2}, {0, 0}, {1, 0}, {-1, 0}}) {
    setDefaultPromptBackend(std::make_shared<ScriptedBackend>(given));
    EXPECT_EQ(askSecondLaunchChoice(), want) << given;
  }
  // Later tests in the same process would otherwise still be answered by the last scripted
  // backend.
  setDefaultPromptBackend(nullptr);
}

}  // namespace
}  // namespace quobex::app::prompts
