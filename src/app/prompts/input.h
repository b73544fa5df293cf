// Input to a prompt's window, as its window procedure sees it, and what the window does next.
#pragma once

#include <cstdint>

namespace quobex::app::prompts {

enum class InputKind {
  kDestroy,  // the window went away, however it was ended
  kClose,    // the window manager asks it to close (Alt+F4)
  kKeyEnter,
  kKeyEscape,
  kKeyOther,
  kClick,  // the primary button released at (x, y)
  kOther,  // anything else the window receives
};

struct Input {
  InputKind kind = InputKind::kOther;
  int32_t x = 0, y = 0;

  // The click position travels as two unsigned 16-bit words, so a position left of or above the
  // window reads as a large one.
  static Input click(int32_t x, int32_t y) {
    return {InputKind::kClick, static_cast<int32_t>(static_cast<uint16_t>(x)),
            static_cast<int32_t>(static_cast<uint16_t>(y))};
  }
};

enum class Reaction {
  kDefault,  // not the prompt's: the toolkit's default handling applies
  kHandled,  // taken, nothing else to do
  kRepaint,  // taken; repaint the whole window
  kDestroy,  // taken and answered; destroy the window
};

}  // namespace quobex::app::prompts
