// The program's entry: builds the application object and runs the desktop shell around it.
#include <cstdlib>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/bridge.h"
#include "app/shell/gtk_shell.h"
#include "base/files.h"
#include "base/json.h"
#include "runner/executor.h"

namespace {

// Opt-in smoke mode for the window test and the start-up benchmark; without QUOBEX_UI_SMOKE_DIR
// nothing changes. With it, the page reports what it rendered from its first dashboard answer,
// and the shell writes that report and a snapshot into the folder and quits (with
// QUOBEX_UI_SMOKE_KEEP_OPEN=1 it stays open, for a signal to end the run); after shutdown the
// final server status is written there as "exit-status.json".
constexpr char kSmokeDirVariable[] = "QUOBEX_UI_SMOKE_DIR";
constexpr char kSmokeKeepOpenVariable[] = "QUOBEX_UI_SMOKE_KEEP_OPEN";

// Waits until the page shows a dashboard answer (or its error), lets it paint, then reports.
std::string SmokeReportScript() {
  return std::string(R"js((() => {
  let sent = false;
  const text = (id) => document.getElementById(id)?.textContent ?? '';
  const check = () => {
    const state = document.body ? document.body.dataset.state : '';
    if (sent || (state !== 'ready' && state !== 'error')) return;
    sent = true;
    const report = { state, hostName: text('host-name'), version: text('version'),
                     serverState: text('server-state'), status: text('status'), title: document.title };
    requestAnimationFrame(() => requestAnimationFrame(() => window.quobex.call(')js") +
         quobex::app::shell::kSmokeReportCall + R"js(', report)));
  };
  new MutationObserver(check).observe(document.documentElement, { attributes: true, subtree: true, childList: true });
  check();
})();)js";
}

}  // namespace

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

  app::shell::ShellExtras extras;
  const char* smokeDir = std::getenv(kSmokeDirVariable);
  if (smokeDir != nullptr && *smokeDir != '\0') {
    const char* keepOpen = std::getenv(kSmokeKeepOpenVariable);
    extras = {.userScript = SmokeReportScript(),
              .reportDir = smokeDir,
              .stayAfterReport = keepOpen != nullptr && std::string(keepOpen) == "1"};
  }

  int rc = app::shell::RunShell(
      app::MainWindowOptions(), hooks,
      [dispatcher](std::string_view name, std::string_view args) { return dispatcher->Call(name, args); },
      extras);
  if (!extras.reportDir.empty()) {
    (void)files::WriteAtomic(extras.reportDir + "/exit-status.json", json::Encode(app->GetServerStatus()),
                             {.mode = 0644, .create_dir = true, .dir_mode = 0755});
  }
  // The shell has already written why it could not run.
  return rc == 0 ? 0 : 1;
}
