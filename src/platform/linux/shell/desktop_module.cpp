// The desktop module's entry (built into quobex-desktop.so only).
#include "platform/linux/shell/desktop_module.h"

#include "platform/linux/prompts/gtk_prompts.h"
#include "platform/linux/tray.h"

namespace quobex::platform {
namespace {

class GtkDesktop final : public Desktop {
 public:
  std::shared_ptr<app::prompts::PromptBackend> newPromptBackend() override {
    return std::make_shared<GtkPromptBackend>();
  }
  std::shared_ptr<app::TrayHost> newTrayHost() override { return std::make_shared<StatusNotifierTray>(); }
  // Blocks for as long as the window's main loop runs; an exit code of 1 can also come back early,
  // when the window cannot be opened.
  int runShell(const app::WindowOptions& options, app::ShellClient& client, app::CallHandler handler,
               const ShellExtras& extras) override {
    return runGtkShell(options, client, std::move(handler), extras);
  }
};

}  // namespace
}  // namespace quobex::platform

// C linkage keeps the symbol unmangled, so it matches kDesktopEntrySymbol. The static object is
// built on the first call and shared afterwards; callers must not delete it.
extern "C" __attribute__((visibility("default"))) quobex::platform::Desktop& quobex_desktop() {
  static quobex::platform::GtkDesktop desktop;
  return desktop;
}
