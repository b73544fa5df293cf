// The program's entry: builds the platform's facilities, hands them to the application object and
// runs the desktop shell around it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/bridge.h"
#include "app/local_data_erase.h"
#include "appinfo/appinfo.h"
#include "base/files.h"
#include "base/json.h"
#include "base/stdio.h"
#include "http/server.h"
#include "platform/linux/advertiser.h"
#include "platform/linux/network_interfaces.h"
#include "platform/linux/notifier.h"
#include "platform/linux/prompts/gtk_prompts.h"
#include "platform/linux/shell/gtk_shell.h"
#include "platform/linux/terminal_programs.h"
#include "platform/linux/tray.h"
#include "runner/executor.h"
#include "runner/terminal_launcher.h"

namespace {

// Opt-in smoke mode for the window test and the start-up benchmark; without QUOBEX_UI_SMOKE_DIR
// nothing changes. With it, the page reports what it rendered from its first dashboard answer,
// and the shell writes that report and a snapshot into the folder and quits (with
// QUOBEX_UI_SMOKE_KEEP_OPEN=1 it stays open, for a signal to end the run); after shutdown the
// final server status is written there as "exit-status.json". With QUOBEX_UI_SMOKE_RESTART=1 the
// page first restarts the host services through the bound operation its settings use, once the
// web view's processes run, and the report says how that went ("restarted").
constexpr char kSmokeDirVariable[] = "QUOBEX_UI_SMOKE_DIR";
constexpr char kSmokeKeepOpenVariable[] = "QUOBEX_UI_SMOKE_KEEP_OPEN";
constexpr char kSmokeRestartVariable[] = "QUOBEX_UI_SMOKE_RESTART";

bool EnvironmentSaysYes(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string(value) == "1";
}

// Waits until the page shows a dashboard answer (or its error), lets it paint, then reports. It
// knows the page only by what any version of it has: the placeholder's data-state, tabs marked
// with data-tab or role="tab" once they are on screen and uncovered, or the lone <pre> of a failed
// first dashboard; the report carries the page's text and input values for the checks.
std::string SmokeReportScript(bool restartFirst) {
  const std::string restart =
      restartFirst ? R"js(Promise.resolve(window.quobex.call('RestartHostServices')).then(
      (d) => ({ ok: true, state: d?.serverStatus?.state ?? '', error: d?.serverStatus?.error ?? '' }),
      (e) => ({ ok: false, error: String(e?.message ?? e) })))js"
                   : "Promise.resolve(null)";
  return std::string(R"js((() => {
  let sent = false;
  const restart = () => )js") + restart + R"js(;
  const text = (id) => document.getElementById(id)?.textContent ?? '';
  // The host line's title names the host and its version: "NAME · Quobex VERSION".
  const about = () => document.querySelector('[data-role="host-line"]')?.title ?? '';
  const aboutPart = (i) => {
    const t = about(), cut = t.lastIndexOf(' \u00b7 Quobex ');
    return cut < 0 ? '' : i === 0 ? t.slice(0, cut) : t.slice(cut + ' \u00b7 Quobex '.length);
  };
  const onTop = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && (hit === el || el.contains(hit));
  };
  const tabs = () => [...document.querySelectorAll('[data-tab], [role="tab"]')].filter(onTop);
  const shown = () => [document.body.innerText, ...[...document.querySelectorAll('input, textarea')].map((e) => e.value)].join('\n');
  // Where the start-up went, in milliseconds since the page's navigation began (at origin, in
  // milliseconds since 1970): the page's marks and its first paint.
  const timing = () => {
    const at = (list) => Object.fromEntries(list.map((e) => [e.name, Math.round(e.startTime)]));
    const nav = performance.getEntriesByType('navigation')[0];
    return { origin: performance.timeOrigin, now: Math.round(performance.now()),
             marks: at(performance.getEntriesByType('mark')), paint: at(performance.getEntriesByType('paint')),
             page: nav ? { responseEnd: Math.round(nav.responseEnd), domInteractive: Math.round(nav.domInteractive) } : null };
  };
  const check = () => {
    if (sent || !document.body) return;
    const lonePre = document.body.children.length === 1 && document.body.firstElementChild.tagName === 'PRE';
    const marked = document.body.dataset.state;
    // A page with tabs is ready once they are uncovered (a splash has left).
    const hasTabs = document.querySelector('[data-tab], [role="tab"]') !== null;
    const state = hasTabs ? (tabs().length > 0 ? 'ready' : '')
                : marked === 'ready' || marked === 'error' ? marked : lonePre ? 'error' : '';
    if (state !== 'ready' && state !== 'error') return;
    sent = true;
    requestAnimationFrame(() => requestAnimationFrame(() => restart().then((restarted) => {
      const pill = document.querySelector('[data-role="server-pill"]');
      const report = { state, hostName: text('host-name') || aboutPart(0), version: text('version') || aboutPart(1),
                       serverState: pill ? pill.dataset.serverState : text('server-state'),
                       status: text('status') || (document.querySelector('pre')?.textContent ?? ''), title: document.title,
                       tabs: tabs().map((t) => (t.dataset.tab || t.textContent || '').trim()), text: shown(),
                       timing: timing(), restarted };
      window.quobex.call(')js" +
         quobex::platform::kSmokeReportCall + R"js(', report);
    })));
  };
  new MutationObserver(check).observe(document.documentElement, { attributes: true, subtree: true, childList: true });
  // A splash may leave by an animation alone.
  document.addEventListener('animationend', check, true);
  document.addEventListener('transitionend', check, true);
  check();
})();)js";
}

constexpr char kUsage[] =
    "Usage: quobex-host [--help | --version]\n"
    "\n"
    "Quobex Host runs the command lines you saved on this computer when your phone asks: over the\n"
    "local network, through the relay, from its own window and on a schedule.\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and build and exit\n"
    "\n"
    "Without options it opens its window, or hands the launch to the instance already running.\n";

// --help and --version answer on the standard output and end before anything else starts, so
// they need no display and touch no data.
std::optional<int> answerInformationOption(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  const std::string_view option = argv[1];
  if (option == "--help") {
    std::fputs(kUsage, stdout);
  } else if (option == "--version") {
    std::printf("Quobex Host %.*s (build %.*s)\n", static_cast<int>(quobex::appinfo::kVersion.size()),
                quobex::appinfo::kVersion.data(), static_cast<int>(quobex::appinfo::kBuildNumber.size()),
                quobex::appinfo::kBuildNumber.data());
  } else {
    return std::nullopt;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quobex;

  if (auto rc = answerInformationOption(argc, argv)) return *rc;

  // Before anything of the application: the clean-up process after a local data erase ends here,
  // and an erase cut short is finished (a start that cannot finish it ends).
  if (app::runPostExitCleanupMode(std::vector<std::string>(argv, argv + argc))) return 0;
  if (auto pending = app::resumePendingLocalDataErase(); pending.attempted && !pending.result) {
    StderrLine("Quobex could not finish pending local data erasure: " + pending.result.error().message);
    return 0;
  }
  // Each phone's connection is a descriptor; the usual soft limit of 1,024 is far below the hard one.
  (void)http::raiseDescriptorLimit();

  app::AppOptions options;
  options.startAdvertiser = platform::AvahiStartFn();
  options.interfaces = platform::SystemInterfaces;
  options.api.notifier = std::make_shared<platform::LibnotifyNotifier>();
  // Its launcher sweeps stale terminal workspaces as it is built, so at start.
  options.executor = std::make_shared<runner::Executor>(
      runner::newTerminalLauncher(std::make_shared<platform::TerminalProgramStarter>()));
  // The native prompts (the second-launch choice, the close-to-tray notice) and the tray icon.
  app::prompts::SetDefaultPromptBackend(std::make_shared<platform::GtkPromptBackend>());
  options.trayHost = std::make_shared<platform::StatusNotifierTray>();
  options.singleInstance.chooseLaunch = [] { return app::AskSecondLaunchChoice(); };
  auto app = app::App::NewApp(std::move(options));

  // One instance per data folder: a launch that must not run ends here, before any window or
  // background work.
  if (!app->ensureSingleInstance(std::vector<std::string>(argv + std::min(argc, 1), argv + argc))) return 0;

  // Shared with the page's call threads, which RunShell joins before it returns.
  auto dispatcher = std::make_shared<app::Dispatcher>();
  app->BindOperations(*dispatcher);

  // The local API answers while the toolkit, the web view and the window are still starting; what
  // needs the window waits for it, and events before it are dropped as before the page loads.
  app->start();

  app::ShellHooks hooks;
  hooks.startup = [app](app::Shell& shell) { app->attachShell(shell); };
  hooks.shutdown = [app] { app->shutdown(); };
  hooks.beforeClose = [app] { return app->beforeClose(); };
  hooks.focus = [app] { app->windowFocused(); };

  platform::ShellExtras extras;
  const char* smokeDir = std::getenv(kSmokeDirVariable);
  if (smokeDir != nullptr && *smokeDir != '\0') {
    extras = {.userScript = SmokeReportScript(EnvironmentSaysYes(kSmokeRestartVariable)),
              .reportDir = smokeDir,
              .stayAfterReport = EnvironmentSaysYes(kSmokeKeepOpenVariable)};
  }

  int rc = platform::RunShell(
      app::MainWindowOptions(), hooks,
      [dispatcher](std::string_view name, std::string_view args) { return dispatcher->Call(name, args); },
      extras);
  // Does nothing after the shell's own call; stops the services when the shell never ran.
  app->shutdown();
  if (!extras.reportDir.empty()) {
    (void)files::WriteAtomic(extras.reportDir + "/exit-status.json", json::Encode(app->GetServerStatus()),
                             {.mode = 0644, .createDir = true, .dirMode = 0755});
  }
  // Also after a shell that could not run, so the next launch finds no lock to judge.
  app->releaseSingleInstance();
  // The shell has already written why it could not run.
  return rc == 0 ? 0 : 1;
}
