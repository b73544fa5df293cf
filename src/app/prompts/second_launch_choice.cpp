/*
 * Maps each input of the second-launch prompt to an answer in its state and tells the window what
 * to do next. Only replacing needs a deliberate yes; the other endings quit this launch.
 */
#include "app/prompts/second_launch_choice.h"

namespace quobex::app::prompts {

int choiceFromFallback(FallbackAnswer answer) {
  // Closing the fallback question counts as No.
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
      // The choice is left alone: it holds the answer already given, or the initial
      // kQuitThisLaunch when the window went away unanswered.
      s.done = true;
      return Reaction::kHandled;
    case InputKind::kClose:
    case InputKind::kKeyEscape:
      return answer(kQuitThisLaunch);
    case InputKind::kKeyEnter:
      return answer(kReplaceRunningInstance);
    case InputKind::kPress:
      switch (in.control) {
        case Control::kPrimary:
          return answer(kReplaceRunningInstance);
        case Control::kSecondary:
        case Control::kCloseMark:
          return answer(kQuitThisLaunch);
        case Control::kCheckbox:  // the choice has none
          return Reaction::kDefault;
      }
      return Reaction::kDefault;
  }
  return Reaction::kDefault;
}

PromptSlot<SecondLaunchChoiceState>& secondLaunchChoiceSlot() {
  static PromptSlot<SecondLaunchChoiceState> slot;
  return slot;
}

}  // namespace quobex::app::prompts
