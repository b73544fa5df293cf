// The desktop module: the window, its web view, the native prompts and the tray, built as a
// loadable module (quobex-desktop.so) so that the program maps GTK and WebKit only once its
// listener answers. The module takes the core's symbols from the program that loads it, so there
// is one copy of the core's state. Its one entry is a C function giving the Desktop below.
#pragma once

#include <memory>

#include "app/prompts/prompt_backend.h"
#include "app/shell.h"
#include "app/tray/tray.h"
#include "platform/linux/shell/gtk_shell.h"

namespace quobex::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The GTK prompts (the second-launch choice, the close-to-tray notice).
  virtual std::shared_ptr<app::prompts::PromptBackend> newPromptBackend() = 0;
  // The StatusNotifierItem tray.
  virtual std::shared_ptr<app::TrayHost> newTrayHost() = 0;
  // RunShell.
  virtual int runShell(const app::WindowOptions& options, app::ShellClient& client, app::CallHandler handler,
                       const ShellExtras& extras) = 0;
};

// The module's file name, and the symbol of its entry: `Desktop& quobex_desktop()`.
inline constexpr char kDesktopModuleFile[] = "quobex-desktop.so";
inline constexpr char kDesktopEntrySymbol[] = "quobex_desktop";
using DesktopEntry = Desktop& (*)();

}  // namespace quobex::platform
