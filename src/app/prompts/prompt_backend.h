// The two native prompts as the application asks for them. The platform gives the backend (a GTK
// window of real widgets driven by the models in this folder, src/platform/linux/prompts/); without one, the
// choice is "quit this launch" and the notice answers as its fallback does.
#pragma once

#include <memory>

#include "app/prompts/tray_notice.h"
#include "app/shell.h"

namespace quobex::app::prompts {

class PromptBackend {
 public:
  virtual ~PromptBackend() = default;

  // The second-launch choice, before the main window exists: kQuitThisLaunch or
  // kReplaceRunningInstance; kQuitThisLaunch without a display.
  virtual int chooseSecondInstanceLaunch() = 0;
  // The close-to-tray notice, until it is answered. `shell` (null when unset) shows the fallback;
  // `trayShown` false: the notice without a tray (the window is minimised instead).
  virtual TrayNoticeAnswer showTrayCloseNotice(Shell* shell, bool trayShown) = 0;
  // Whether a close-to-tray notice is on screen now; when it is, it is brought to the front first.
  virtual bool trayCloseNoticeActive() = 0;
  // Ends every open prompt with the answer it holds now, from any thread: the application is
  // quitting, so no prompt may keep it.
  virtual void endOpenPrompts() = 0;
};

// The notice's fallback: the shell's information dialog with the notice's title and paragraphs;
// nothing without a shell. It answers as "Minimise to tray" either way.
TrayNoticeAnswer showTrayCloseNoticeFallback(Shell* shell, bool trayShown = true);

// The process's backend, null until the program sets one.
std::shared_ptr<PromptBackend> defaultPromptBackend();
void setDefaultPromptBackend(std::shared_ptr<PromptBackend> backend);

}  // namespace quobex::app::prompts

namespace quobex::app {

// The second-launch choice of the process's prompt backend, for the single-instance check: 2 to
// quit the running instance and use this launch, 0 to quit this launch (always 0 without a backend
// or a display). Call it on the main thread before the shell runs.
int askSecondLaunchChoice();

}  // namespace quobex::app
