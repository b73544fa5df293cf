// The program's entry: builds the platform's facilities, hands them to the application object,
// starts the host services, then loads the desktop module and runs its shell around the App.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/launch_options.h"
#include "app/local_data/erase.h"
#include "app/page/bridge.h"
#include "appinfo/appinfo.h"
#include "base/files.h"
#include "base/json.h"
#include "base/stdio.h"
#include "http/server.h"
#include "platform/linux/advertiser.h"
#include "platform/linux/desktop_loader.h"
#include "platform/linux/network_interfaces.h"
#include "platform/linux/notifier.h"
#include "platform/linux/terminal_programs.h"
#include "runner/executor.h"
#include "runner/terminal_launcher.h"

namespace {

// Opt-in smoke mode for the window test and the start-up benchmarks; without QUOBEX_UI_SMOKE_DIR
// nothing changes. With it, the script in the file QUOBEX_UI_SMOKE_SCRIPT names (the tests keep
// it: tests/ui/smoke_report.js) runs in the page and reports what it rendered from its first
// dashboard answer, and the shell writes that report and a snapshot into the folder and quits
// (with QUOBEX_UI_SMOKE_KEEP_OPEN=1 it stays open, for a signal to end the run); after shutdown
// the final server status is written there as "exit-status.json". With QUOBEX_UI_SMOKE_RESTART=1
// the page first restarts the host services, once the web view's processes run.
constexpr char kSmokeDirVariable[] = "QUOBEX_UI_SMOKE_DIR";
constexpr char kSmokeScriptVariable[] = "QUOBEX_UI_SMOKE_SCRIPT";
constexpr char kSmokeKeepOpenVariable[] = "QUOBEX_UI_SMOKE_KEEP_OPEN";
constexpr char kSmokeRestartVariable[] = "QUOBEX_UI_SMOKE_RESTART";

bool environmentSaysYes(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string(value) == "1";
}

struct SmokeArguments {
  std::string reportCall;
  bool restart = false;
};
constexpr auto jsonFields(std::type_identity<SmokeArguments>) {
  using quobex::json::field;
  return std::tuple{field("reportCall", &SmokeArguments::reportCall), field("restart", &SmokeArguments::restart)};
}

// The smoke mode's extras; none outside it. The script file holds one function expression, called
// here with the report's call name and whether to restart first.
quobex::Result<quobex::platform::ShellExtras> smokeExtras() {
  using namespace quobex;
  const char* dir = std::getenv(kSmokeDirVariable);
  if (dir == nullptr || *dir == '\0') return platform::ShellExtras{};
  const char* scriptFile = std::getenv(kSmokeScriptVariable);
  if (scriptFile == nullptr || *scriptFile == '\0')
    return fail(std::string(kSmokeScriptVariable) + " is not set");
  auto script = files::readFile(scriptFile);
  if (!script) return std::unexpected(script.error());
  const SmokeArguments arguments{.reportCall = platform::kSmokeReportCall,
                                 .restart = environmentSaysYes(kSmokeRestartVariable)};
  return platform::ShellExtras{.userScript = *script + "(" + json::encode(arguments) + ");",
                               .reportDir = dir,
                               .stayAfterReport = environmentSaysYes(kSmokeKeepOpenVariable)};
}

// Asks the program's own listener for GET / on the loopback and waits (up to two seconds) for the
// answer, so that the local API has answered once before the desktop module is mapped: loading
// GTK and WebKit beside the first requests would hold them up. Gives whether it answered.
bool listenerAnswers(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr std::string_view request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool answered = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  char reply[512];
  answered = answered && read(fd, reply, sizeof reply) > 0;
  close(fd);
  return answered;
}

constexpr char kUsage[] =
    "Usage: quobex-host [--help | --version | --show-window]\n"
    "\n"
    "Quobex Host runs the command lines you saved on this computer when your phone asks: over the\n"
    "local network, through the relay, from its own window and on a schedule.\n"
    "\n"
    "  --help         print this help and exit\n"
    "  --version      print the version and build and exit\n"
    "  --show-window  show the window of the instance already running, also when it is in the\n"
    "                 tray, without asking; with none running, start as usual\n"
    "\n"
    "Without options it opens its window, or asks whether to replace the instance already running.\n";

// --help and --version answer on the standard output and end before anything else starts, so
// they need no display and touch no data.
std::optional<int> answerInformationOption(const quobex::app::LaunchOptions& launch) {
  using Information = quobex::app::LaunchOptions::Information;
  if (launch.information == Information::Help) {
    std::fputs(kUsage, stdout);
  } else if (launch.information == Information::Version) {
    std::printf("Quobex Host %.*s (build %.*s)\n", static_cast<int>(quobex::appinfo::kVersion.size()),
                quobex::appinfo::kVersion.data(), static_cast<int>(quobex::appinfo::kBuildNumber.size()),
                quobex::appinfo::kBuildNumber.data());
  } else {
    return std::nullopt;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

// Without a GPU render node WebKit's DMABuf renderer draws through software GL at about a tenth of
// a second a frame, so an open window that ticks once a second costs a tenth of a core at rest;
// its shared-memory path draws the same at a fraction of that. Set before any thread starts, and
// never over the person's own choice.
void preferSharedMemoryRenderingWithoutGpu() {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD") && access(entry.path().c_str(), R_OK | W_OK) == 0) {
      return;
    }
  }
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

int main(int argc, char** argv) {
  using namespace quobex;

  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (auto rc = answerInformationOption(app::parseLaunchOptions(args))) return *rc;
  preferSharedMemoryRenderingWithoutGpu();

  // Before anything of the application: the clean-up process after a local data erase ends here,
  // and an erase cut short is finished (a start that cannot finish it ends).
  if (app::runPostExitCleanupMode(std::vector<std::string>(argv, argv + argc))) return 0;
  if (auto pending = app::resumePendingLocalDataErase(); pending.attempted && !pending.result) {
    stderrLine("Quobex could not finish pending local data erasure: " + pending.result.error().message);
    return 0;
  }
  // Each phone's connection is a descriptor; the usual soft limit of 1,024 is far below the hard one.
  (void)http::raiseDescriptorLimit();

  // The smoke mode's script is read before anything starts, so that a mistake ends the run at once.
  auto extras = smokeExtras();
  if (!extras) {
    stderrLine("Quobex could not start its smoke mode: " + extras.error().message);
    return 1;
  }

  // GTK and WebKit are mapped only once the local API answers: the App gets the prompts and the
  // tray as stand-ins for those of the desktop module, loaded below (or by the second-launch
  // choice). Declared first, so that it outlives the App.
  platform::DesktopLoader desktop;
  app::AppOptions options;
  options.startAdvertiser = platform::avahiStartFn();
  options.interfaces = platform::systemInterfaces;
  options.api.notifier = std::make_shared<platform::LibnotifyNotifier>();
  // Its launcher sweeps stale terminal workspaces as it is built, so at start.
  options.executor = std::make_shared<runner::Executor>(
      runner::newTerminalLauncher(std::make_shared<platform::TerminalProgramStarter>()));
  // The native prompts (the second-launch choice, the close-to-tray notice) and the tray icon.
  options.prompts = desktop.prompts();
  app::prompts::setDefaultPromptBackend(options.prompts);
  options.trayHost = desktop.trayHost();
  options.singleInstance.chooseLaunch = [] { return app::askSecondLaunchChoice(); };
  auto app = app::App::NewApp(std::move(options));

  // One instance per data folder: a launch that must not run ends here, before any window or
  // background work.
  if (!app->ensureSingleInstance(args)) {
    return desktop.failed() ? 1 : 0;
  }

  // Shared with the page's call threads, which the shell joins before it returns.
  auto dispatcher = std::make_shared<app::Dispatcher>();
  app->bindOperations(*dispatcher);

  // The local API answers while the toolkit, the web view and the window are still starting; what
  // needs the window waits for it, and events before it are dropped as before the page loads.
  app->start();

  if (auto port = app->listeningPort()) (void)listenerAnswers(*port);
  int rc = 1;
  if (auto loaded = desktop.load()) {
    rc = (*loaded)->runShell(
        app::mainWindowOptions(), *app,
        [dispatcher](std::string_view name, std::string_view args) { return dispatcher->call(name, args); },
        *extras);
  }
  // Does nothing after the shell's own call; stops the services when the shell never ran.
  app->shutdown();
  if (!extras->reportDir.empty()) {
    (void)files::writeAtomic(extras->reportDir + "/exit-status.json", json::encode(app->GetServerStatus()),
                             {.mode = 0644, .createDir = true, .dirMode = files::kPrivateDirMode});
  }
  // Also after a shell that could not run, so the next launch finds no lock to judge.
  app->releaseSingleInstance();
  // The shell or the loader has already written why it could not run.
  return rc == 0 ? 0 : 1;
}
