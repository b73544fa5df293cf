/*
 * Builds the close-to-tray notice's texts and records in its state how the user ended it. The
 * check box only changes the state, while the buttons and the ways to dismiss also end the prompt.
 */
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

std::string_view noticeMinimiseLabel(bool trayShown) {
  return trayShown ? kNoticeMinimiseLabel : kNoticeNoTrayMinimiseLabel;
}

Reaction handleTrayNoticeInput(TrayNoticeState& s, const Input& in) {
  auto end = [&s] {
    s.done = true;
    return Reaction::kDestroy;
  };
  switch (in.kind) {
    case InputKind::kDestroy:
      // The other fields stay as they are, so an answer recorded before the window went away is
      // kept.
      s.done = true;
      return Reaction::kHandled;
    case InputKind::kClose:
    case InputKind::kKeyEscape:
      // Marks an end without a button, which the primary button leaves unset. A tick in the check
      // box is not cleared by it.
      s.dismissed = true;
      return end();
    case InputKind::kKeyEnter:  // Enter does nothing here
      return Reaction::kHandled;
    case InputKind::kPress:
      switch (in.control) {
        case Control::kCheckbox:
          s.dontShowAgain = !s.dontShowAgain;
          return Reaction::kHandled;
        case Control::kPrimary:
          return end();
        case Control::kSecondary:
          s.fullyQuit = true;
          return end();
        case Control::kCloseMark:
          s.dismissed = true;
          return end();
      }
      return Reaction::kDefault;
  }
  return Reaction::kDefault;
}

PromptSlot<TrayNoticeState>& trayNoticeSlot() {
  static PromptSlot<TrayNoticeState> slot;
  return slot;
}

}  // namespace quobex::app::prompts
