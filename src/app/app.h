// The one application object: it owns the stores and services, runs start-up and shutdown, starts
// and stops the host services (the local HTTP API with its schedule runner and advertisement) and
// keeps the settings copy. The page's operations live in small groups of their own in page/
// (command_ops, schedule_ops, device_ops, developer_ops, update_ops), which the App builds and binds.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/event_runtime.h"
#include "account/manager.h"
#include "account/profile.h"
#include "api/server.h"
#include "app/library/command_library.h"
#include "app/local_data/erase.h"
#include "app/local_data/paths.h"
#include "app/page/account_ops.h"
#include "app/page/bridge.h"
#include "app/page/clipboard_ops.h"
#include "app/page/command_ops.h"
#include "app/page/dashboard.h"
#include "app/page/developer_ops.h"
#include "app/page/device_ops.h"
#include "app/page/relay_ops.h"
#include "app/page/schedule_ops.h"
#include "app/page/transfer_ops.h"
#include "app/page/update_ops.h"
#include "app/prompts/prompt_backend.h"
#include "app/relay/link.h"
#include "app/server_status.h"
#include "app/settings_copy.h"
#include "app/shell.h"
#include "app/shell_link.h"
#include "app/single_instance/instance.h"
#include "app/tray/close_notice.h"
#include "app/tray/restart.h"
#include "app/tray/tray.h"
#include "app/uptimes.h"
#include "backend/mode.h"
#include "base/thread_owner.h"
#include "base/time.h"
#include "bonjour/advertiser.h"
#include "devices/store.h"
#include "diagnostics/logger.h"
#include "diagnostics/network.h"
#include "http/server.h"
#include "installations/tracker.h"
#include "runner/executor.h"
#include "schedules/running_tasks.h"

namespace quobex::app {

inline constexpr std::string_view kWindowTitle = "Quobex Host";
// The name the App's own threads carry (approval prompts, servers retired by a restart).
inline constexpr std::string_view kAppThreadName = "quobex-app";

// The window the program opens.
WindowOptions mainWindowOptions();

// What the program and tests give the application. The platform's facilities (responder, notifier,
// interface source, the executor's terminal starter) come from the program; the core knows no
// desktop, so each unset one is absent: no advertisement, notices not shown, no interfaces, no
// terminal windows. Every other unset member takes the default.
struct AppOptions {
  std::optional<DataPaths> paths;              // resolveDataPaths
  std::string listenAddress = "0.0.0.0";       // all IPv4 interfaces
  bonjour::StartFn startAdvertiser;            // none: the host is not advertised
  diagnostics::InterfaceSource interfaces;     // none: the diagnostics list no interfaces
  api::ServerOptions api;                      // notifier, network view, clock of the runner
  std::shared_ptr<runner::Executor> executor;  // the process's, whose launcher opens no windows
  diagnostics::Logger* logger = nullptr;       // the process's log
  http::ServerOptions http;
  // How long requests in progress may go on once their server stops, at the final stop and for a
  // server that a restart retired; then they are closed. Scheduled runs are not bound by it: they
  // end under their own time limit.
  std::chrono::milliseconds shutdownLimit{20'000};
  // The clock of the two uptimes; Time::Now when empty.
  std::function<Time()> clock;
  // The single-instance check: the process probe, the second-launch choice and its waits.
  SingleInstanceOptions singleInstance;
  // The close-to-tray notice; the process's backend (prompts::defaultPromptBackend) when null.
  std::shared_ptr<prompts::PromptBackend> prompts;
  // The tray icon; none: no tray (closing the window minimises it).
  std::shared_ptr<TrayHost> trayHost;
  // The installed applications the command library offers; the XDG desktop entries when unset.
  std::shared_ptr<InstalledAppSource> installedApps;
  std::chrono::nanoseconds installedAppScanLimit = kInstalledAppScanLimit;
  // The local data erase: the steps through the account and the relay, and its seams.
  LocalDataEraseOptions erase;
  // The relay's address, secret stores and the seams of its waits.
  RelayLinkOptions relay;
};

class App : public std::enable_shared_from_this<App>, public ShellClient {
  struct Token {};

 public:
  App(Token, backend::Mode mode, AppOptions options);
  ~App() override;

  static std::shared_ptr<App> NewApp(AppOptions options = {});
  static std::shared_ptr<App> newAppForBackend(backend::Mode mode, AppOptions options = {});

  // Start-up without the window: loads the settings and starts the host services. Runs once; the
  // program calls it before the shell exists, so phones are answered while the window is built.
  void start();
  // The window exists: events reach the page from now on (those raised before were dropped), and
  // the tray starts.
  void attachShell(Shell& shell) override;
  // The shell's start-up hook for a program that does both at once: attachShell, then start.
  void startup(Shell& shell);
  // The final stop: host services (retired ones included) and the tray, then the schedule runs in
  // progress, which end under their own time limit, then every thread of the App. Only the first
  // call does anything.
  void shutdown() override;
  // The shell's before-close hook: true keeps the window (hidden to the tray, minimised where no
  // tray shows the icon, or open while the close-to-tray notice is up or was dismissed); false lets
  // it close and the application end.
  bool beforeClose() override;
  // The window gained the focus: the command library looks for newly installed applications.
  void windowFocused() override;

  // One instance per data folder. True when this launch holds the lock and runs; false when it
  // must end (another instance runs and stays, or it could not be replaced). args: the command
  // line without the program.
  bool ensureSingleInstance(const std::vector<std::string>& args);
  std::filesystem::path singleInstanceLockPath() const;
  // Gives the lock up; the lock file goes only while it still holds this instance's token.
  void releaseSingleInstance();
  // A later launch asked this instance to quit in its favour.
  bool quitAllowed();

  // The tray: its thread and icon, and its quit operation, which runs at most once.
  void startTray();
  void stopTray();
  // Shows, unminimises and raises the window, then tells the page; nothing without a shell.
  void showMainWindow();
  // One restart at a time; a second while one runs does nothing.
  void restartServerFromTray();
  // The tray's "Quit": marks the App as quitting, ends the tray, then allowQuitAndQuit.
  void quitFromTray();
  // A real quit (the tray's Quit, a launch that replaces this one, the local data erase): allows
  // quitting, ends any open prompt (whose window would otherwise keep the window), and asks the
  // shell to quit; the before-close hook then lets the window close.
  void allowQuitAndQuit();
  std::filesystem::path trayCloseNoticePath() const;
  bool trayCloseNoticeDontShowAgain() const;
  Result<> saveTrayCloseNoticeDontShowAgain(bool dontShowAgain);

  // Host services.
  Result<DashboardData> RestartHostServices();
  LocalServerStatus GetServerStatus() const;
  // The port the local API listens on now; none while it does not.
  std::optional<uint16_t> listeningPort();
  Result<DashboardData> GetDashboard();
  DashboardData dashboardData();

  // Shows the window and opens the approval prompt on the page; nothing while no shell is
  // attached. The local API's calls come through an owned thread (see startHostServices).
  void requestDeviceApproval(const models::TrustedDevice& device);
  // Pushes an event to the page once the shell is attached; dropped before that.
  void emit(std::string_view name, std::string payloadJSON = {});

  // Every command and task in the portable format, and the merge of a whole file, without a
  // dialog (the page uses the selecting forms).
  Result<std::string> ExportData() { return transferOps_.ExportData(); }
  Result<DashboardData> ImportData(const std::string& data) { return transferOps_.ImportData(data); }

  // Binds every page operation into d; the bindings keep the App alive.
  void bindOperations(Dispatcher& d);

  // The local data erase (page/local_data_erase_ops.cpp).
  Result<bool> RequiresLocalDataErasePassword();
  Result<> VerifyLocalDataErasePassword(const std::string& password);
  Result<> EraseAllLocalDataAndQuit();
  std::vector<localDataItem> localDataItems() const;
  std::vector<std::filesystem::path> postExitCleanupPaths() const;
  // While an erase runs every writer of a data file does nothing; writers outside the App (the
  // command library's cache) ask this.
  bool localDataEraseInProgress() const { return erasing_->load(); }
  std::function<bool()> dataWritesSuspended() const;

  // ---- Account ----
  // The page's account operations and their glue.
  AccountOps& accountOps() { return *accountOps_; }
  // The installation's ID, "" when it cannot be read.
  std::string InstallID();

  // ---- Relay ----
  RelayLink& relay() { return *relay_; }

 private:
  Result<> startHostServices();
  // The final stop: requests in progress get limit.
  void stopHostServices(std::chrono::milliseconds limit, std::string state);
  // A restart's stop: the HTTP server stops accepting at once and its requests in progress finish
  // on an owned thread, bounded by the shutdown limit, while the new services start. Its scheduled
  // runs go on in scheduleRuns_.
  void retireHostServices();
  // The DNS-SD advertisement of a start, as the settings ask; its stop.
  void startAdvertisement(const config::Config& cfg);
  void stopAdvertisement();
  // The account manager, profile cache, installation tracker, event stream and their glue.
  void buildAccount(backend::Mode mode);
  // The relay manager with its runtime and handlers, and its hooks into the account glue and the
  // device operations.
  void buildRelay(backend::Mode mode);
  // Acts on the launches forwarded to this instance, one at a time in arrival order, on a thread
  // of its own; entries that came before wait in the queue.
  void startSingleInstanceMessageHandling();
  void handleSecondInstanceLaunch(const secondInstanceData& launch);
  std::string currentCloudHostID() const;
  void handleTrayAction(TrayAction action);
  // Whether a tray shows the icon now.
  bool trayPresent();
  // The tooltip's status line, after each change of the server's status.
  void updateTrayStatus();
  std::string configuredHostName() const;
  std::string PairingID() const;

  EraseLocations eraseLocations() const;
  std::chrono::steady_clock::time_point eraseNow() const;

  // Set while a local data erase runs (written under mu_); shared with the writers that outlive a
  // call (scheduled runs), so first.
  std::shared_ptr<std::atomic<bool>> erasing_ = std::make_shared<std::atomic<bool>>(false);
  // The runs of "schedules.json" in progress, shared by every runner over it (the host services',
  // those a restart retired, run now from the page and the relay), so none starts a task another
  // is running. Scheduled runs outlive a restart on its threads; the final stop joins them.
  std::shared_ptr<schedules::RunningTasks> scheduleRuns_ = std::make_shared<schedules::RunningTasks>();
  AppOptions options_;
  ShellLink shell_;
  std::mutex mu_;  // the lifecycle lock
  SettingsCopy settings_;

  std::unique_ptr<http::Server> server_;
  localServerStatusTracker serverStatus_;
  std::shared_ptr<api::Server> apiServer_;
  std::unique_ptr<bonjour::Advertiser> advertiser_;
  AdvertisementTracker advertisement_;  // what the Diagnostics tab shows of advertiser_
  // Servers retired by a restart whose thread could not be started; the final stop ends them.
  std::vector<std::shared_ptr<http::Server>> retiring_;
  Uptimes uptimes_;

  std::shared_ptr<devices::Store> trustedDevices_;
  backend::Mode backendMode_;
  bool started_ = false;           // under mu_
  bool allowQuit_ = false;         // under mu_: the next close request closes the window
  bool shutdownRan_ = false;       // under mu_
  bool handlingLaunches_ = false;  // under mu_
  // When the account password was last verified for an erase; under mu_.
  std::optional<std::chrono::steady_clock::time_point> localEraseAuthorizedAt_;
  // Serialises user-requested account refreshes; the erase holds it while it deletes.
  std::mutex accountRefreshMu_;
  // Set before the shell starts and given up after it has ended.
  std::unique_ptr<singleInstanceLock> instanceLock_;
  // Set under mu_ by shutdown and the tray's "Quit"; read without it.
  std::atomic<bool> shuttingDown_{false};
  std::shared_ptr<prompts::PromptBackend> prompts_;
  std::mutex trayMu_;
  std::unique_ptr<Tray> tray_;  // under trayMu_
  class TrayRestartHost;
  trayServerRestartRunner trayRestart_;
  std::shared_ptr<runner::Executor> commandExecutor_;
  diagnostics::Logger* logger_;

  // The groups of page operations.
  CommandOps commandOps_;
  ScheduleOps scheduleOps_;
  std::unique_ptr<DeviceOps> deviceOps_;  // built with the relay it reports to
  DeveloperOps developerOps_;
  UpdateOps updateOps_;
  TransferOps transferOps_;
  ClipboardOps clipboardOps_;
  CommandLibrary library_;

  // ---- Account ----
  std::unique_ptr<account::Manager> account_;
  std::unique_ptr<account::ProfileManager> accountProfile_;
  std::unique_ptr<installations::Tracker> installations_;
  std::unique_ptr<account::EventRuntime> accountEvents_;
  std::unique_ptr<AccountOps> accountOps_;
  // After the account members it reads; closed before they go.
  std::unique_ptr<RelayLink> relay_;
  std::unique_ptr<RelayOps> relayOps_;
  // The erase's steps: the options' own, else through the members above.
  std::shared_ptr<EraseAccount> eraseAccount_;
  std::shared_ptr<LocalDataEraseSteps> eraseSteps_;

  // Last, so that it is joined before anything its threads use goes away.
  ThreadOwner threads_{std::string(kAppThreadName)};
};

}  // namespace quobex::app
