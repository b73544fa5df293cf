// Loads the desktop module (src/platform/linux/shell/desktop_module.h) into the program, once,
// when it is first needed: after the host services run, or earlier for the second-launch choice.
// The App is built before that, so it gets the prompts and the tray as stand-ins that reach the
// module's once it is loaded.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "app/prompts/prompt_backend.h"
#include "app/tray/tray.h"
#include "base/error.h"
#include "platform/linux/shell/desktop_module.h"

namespace quobex::platform {

// Where the module is looked for, beside the program at `exe`: under the installed library folder
// (relative to the program's, fixed when building), else beside it (the build tree). The first
// file that exists, or the installed place when neither does.
std::filesystem::path desktopModulePath(const std::filesystem::path& exe);

class DesktopLoader {
 public:
  // The module from desktopModulePath(/proc/self/exe). The first call loads it and, when that
  // fails, writes one line naming the file and the loader's reason to standard error; every call
  // gives the first one's answer. From any thread.
  Result<Desktop*> load();
  // True once a load has failed.
  bool failed();

  // Stand-ins for the App. Before the module is loaded the prompts show nothing (the second-launch
  // choice loads it) and the tray is absent.
  std::shared_ptr<app::prompts::PromptBackend> prompts();
  std::shared_ptr<app::TrayHost> trayHost();

  // The module's own facilities; null before a successful load.
  std::shared_ptr<app::prompts::PromptBackend> loadedPrompts();
  std::shared_ptr<app::TrayHost> loadedTrayHost();

 private:
  std::mutex mu_;
  std::optional<Result<Desktop*>> loaded_;  // under mu_
  std::shared_ptr<app::prompts::PromptBackend> prompts_;
  std::shared_ptr<app::TrayHost> tray_;
};

}  // namespace quobex::platform
