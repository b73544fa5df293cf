/*
 * Keeps the process's one prompt backend behind a mutex and supplies the answers for when there is
 * none.
 */
#include "app/prompts/prompt_backend.h"

#include <mutex>
#include <string>

#include "app/prompts/second_launch_choice.h"

namespace quobex::app::prompts {

namespace {

// The mutex and the pointer are function-local statics, made on first use, so they are ready even
// for a call during static initialisation.
std::mutex& backendMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<PromptBackend>& backend() {
  static std::shared_ptr<PromptBackend> b;
  return b;
}

}  // namespace

TrayNoticeAnswer showTrayCloseNoticeFallback(Shell* shell, bool trayShown) {
  if (shell != nullptr) {
    MessageDialogOptions o;
    o.type = "info";
    o.title = std::string(kNoticeTitle);
    o.message = noticeBody("\n\n", trayShown);
    (void)shell->messageDialog(o);
  }
  return {};
}

std::shared_ptr<PromptBackend> defaultPromptBackend() {
  std::lock_guard lock(backendMu());
  // The caller gets its own shared reference, so the backend outlives a replacement made while a
  // prompt is open, and no lock is held meanwhile.
  return backend();
}

void setDefaultPromptBackend(std::shared_ptr<PromptBackend> b) {
  std::lock_guard lock(backendMu());
  backend() = std::move(b);
}

}  // namespace quobex::app::prompts

namespace quobex::app {

int askSecondLaunchChoice() {
  auto b = prompts::defaultPromptBackend();
  if (!b) return prompts::kQuitThisLaunch;
  // Only the two documented answers leave here.
  return b->chooseSecondInstanceLaunch() == prompts::kReplaceRunningInstance
             ? prompts::kReplaceRunningInstance
             : prompts::kQuitThisLaunch;
}

}  // namespace quobex::app
