// Input to a prompt's window, as its handlers see it, and what the window does next. The toolkit
// gives the keyboard's own rules (Tab moves between the controls, Space and Enter press the focused
// one); these are what the prompt adds.
#pragma once

namespace quobex::app::prompts {

// The prompt's controls, by their place: the primary and the secondary button of the footer, the
// check box (the notice's) and the close mark of the header.
enum class Control { kPrimary, kSecondary, kCheckbox, kCloseMark };

enum class InputKind {
  kDestroy,  // the window went away, however it was ended
  kClose,    // the window manager asks it to close (Alt+F4)
  kKeyEscape,
  kKeyEnter,  // Enter while no control has the keyboard focus; with one, the toolkit presses it
  kPress,     // a control was pressed (clicked, or Space/Enter/its mnemonic while focused)
};

struct Input {
  InputKind kind = InputKind::kDestroy;
  Control control = Control::kPrimary;  // for kPress

  static Input press(Control c) { return {InputKind::kPress, c}; }
};

enum class Reaction {
  kDefault,  // not the prompt's: the toolkit's default handling applies
  kHandled,  // taken, the prompt stays open
  kDestroy,  // taken and answered; destroy the window
};

}  // namespace quobex::app::prompts
