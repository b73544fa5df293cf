// The program's entry: builds the application object and runs the desktop shell around it.
#include <memory>

#include "app/app.h"
#include "app/bridge.h"
#include "app/shell/gtk_shell.h"
#include "runner/executor.h"

int main() {
  using namespace quobex;

  // The post-exit clean-up mode and a pending local data erase are handled here once that
  // feature exists; the single-instance check comes after NewApp.
  auto app = app::App::NewApp();

  // Built now so that stale terminal workspaces are swept at start.
  (void)runner::SharedDefaultExecutor();

  // Shared with the page's call threads, which may still be finishing when the loop ends.
  auto dispatcher = std::make_shared<app::Dispatcher>();
  app->BindOperations(*dispatcher);

  app::ShellHooks hooks;
  hooks.startup = [app](app::Shell& shell) { app->startup(shell); };
  hooks.shutdown = [app] { app->shutdown(); };
  hooks.beforeClose = [app] { return app->beforeClose(); };

  int rc = app::shell::RunShell(app::MainWindowOptions(), hooks,
                                [dispatcher](std::string_view name, std::string_view args) {
                                  return dispatcher->Call(name, args);
                                });
  // The shell has already written why it could not run.
  return rc == 0 ? 0 : 1;
}
