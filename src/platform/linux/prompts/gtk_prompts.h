// The native prompts on Linux: an undecorated GTK window kept above the others, centred in the
// primary monitor's work area, built of real widgets (labels, buttons, a check button) styled with
// CSS, so the keyboard reaches every control (Tab, Shift+Tab, Space, mnemonics) and a screen reader
// reads each one; what the controls and keys do is the platform-free models' (src/app/prompts/).
// A nested main loop runs on the calling thread until it is answered. When no window can be made,
// the choice asks a Yes/No message dialog and the notice uses the shell's information dialog.
#pragma once

#include "app/prompts/prompt_backend.h"

namespace quobex::platform {

struct GtkPromptOptions {
  // As if no window could be made, so that the fallbacks can be shown (tests).
  bool windowFails = false;
};

class GtkPromptBackend final : public app::prompts::PromptBackend {
 public:
  explicit GtkPromptBackend(GtkPromptOptions options = {}) : options_(options) {}

  // Opens GTK itself when the shell has not (the single-instance check runs first); 0 without a
  // display.
  int chooseSecondInstanceLaunch() override;
  // On the GTK thread; from another thread it is run there and waited for.
  app::prompts::TrayNoticeAnswer showTrayCloseNotice(app::Shell* shell, bool trayShown) override;
  bool trayCloseNoticeActive() override;
  void endOpenPrompts() override;

 private:
  GtkPromptOptions options_;
};

// Ends every open prompt with the answer it holds, from any thread; prompts opened later end at
// once (the application is quitting). The shell calls it when its loop ends.
void endGtkPrompts();

}  // namespace quobex::platform
