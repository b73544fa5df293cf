// A prompt backend whose answers the test sets: it counts what it was asked, and can hold the
// notice open (as a nested loop would) until the application ends the open prompts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/prompts/prompt_backend.h"

namespace quobex::testing {

class ScriptedPrompts : public app::prompts::PromptBackend {
 public:
  int chooseSecondInstanceLaunch() override;
  app::prompts::TrayNoticeAnswer showTrayCloseNotice(app::Shell* shell, bool trayShown) override;
  bool trayCloseNoticeActive() override;
  void endOpenPrompts() override;

  // What the next notices answer (and whether the notice is "on screen" for the raise check).
  void setChoice(int choice);
  void setNoticeAnswer(app::prompts::TrayNoticeAnswer answer);
  void setNoticeActive(bool active);
  // While held, a notice stays open until endOpenPrompts, then answers what it holds.
  void holdNotice();
  bool waitForOpenNotice(std::chrono::milliseconds limit);

  int noticesShown() const;
  // Whether the last notice was told that a tray shows the icon.
  bool lastNoticeTrayShown() const;
  int raises() const;
  int ends() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int choice_ = 0;
  app::prompts::TrayNoticeAnswer answer_;
  bool active_ = false;
  bool hold_ = false;
  bool open_ = false;
  bool lastTrayShown_ = true;
  int shown_ = 0, raises_ = 0, ends_ = 0;
};

}  // namespace quobex::testing
