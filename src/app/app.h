// The one application object: it owns the stores and services, runs start-up and shutdown, starts
// and stops the host services (the local HTTP API with its schedule runner and advertisement), and
// its public operations are what the page calls.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/server.h"
#include "app/bridge.h"
#include "app/dashboard.h"
#include "app/requests.h"
#include "app/data_paths.h"
#include "app/server_status.h"
#include "app/shell.h"
#include "backend/mode.h"
#include "base/time.h"
#include "bonjour/advertiser.h"
#include "config/config.h"
#include "devices/store.h"
#include "diagnostics/logger.h"
#include "diagnostics/network.h"
#include "http/server.h"
#include "runner/executor.h"

namespace quobex::app {

inline constexpr std::string_view kWindowTitle = "Quobex Host";

int64_t UnixNanos(const Time& t);
// Whole seconds since a moment in Unix nanoseconds, truncated; 0 for a moment not yet set.
int64_t WholeSecondsSince(int64_t startNanos);

// The window the program opens.
WindowOptions MainWindowOptions();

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
  // How long the final stop waits for requests in progress before closing them.
  std::chrono::milliseconds shutdownLimit{20'000};
};

class App : public std::enable_shared_from_this<App> {
  struct Token {};

 public:
  App(Token, backend::Mode mode, AppOptions options);
  ~App();

  static std::shared_ptr<App> NewApp(AppOptions options = {});
  static std::shared_ptr<App> newAppForBackend(backend::Mode mode, AppOptions options = {});

  // The shell's hooks.
  void startup(Shell& shell);
  void shutdown();
  bool beforeClose();

  // The settings copy: loaded, published whole, never changed in place.
  Result<> loadConfig();
  Result<> saveConfig();
  std::shared_ptr<const config::Config> currentConfig() const;
  // One settings update; the saved record becomes the App's copy.
  Result<config::Config> updateConfig(const config::ChangeFn& change);

  // Host services.
  Result<> startHostServices();
  void stopHostServices(std::chrono::milliseconds limit, std::string state);
  Result<DashboardData> RestartHostServices();
  LocalServerStatus GetServerStatus() const;
  Result<DashboardData> GetDashboard();
  DashboardData dashboardData();
  DeveloperState developerState() const;

  // The local API's callbacks. requestDeviceApproval is defined with the trusted-device operations.
  void requestDeviceApproval(const models::TrustedDevice& device);
  std::string currentCloudHostID() const;
  std::string PairingID() const;

  // Pushes an event to the page once the shell's handle is set; dropped before that.
  void emit(std::string_view name, std::string payloadJSON = {});

  // Binds the page's operations.
  void BindOperations(Dispatcher& d);

  // ---- Command and settings operations (command_ops.cpp) ----
  void bindCommandOperations(Dispatcher& d);
  Result<DashboardData> SaveCommand(const CommandSaveRequest& request);
  Result<DashboardData> DeleteCommand(const std::string& id);
  Result<DashboardData> MoveCommand(const std::string& id, int offset);
  Result<RunResult> RunCommand(const std::string& id);
  Result<RunResult> RunCommandWithParameters(const std::string& id, const std::string& parameters);
  Result<RunResult> TestCommand(const CommandTestRequest& request);
  Result<DashboardData> SaveSettings(const SettingsSaveRequest& request);
  // Runs any saved item (sensors and disabled ones too) and records the run.
  Result<RunResult> runCommand(const std::string& id, const std::string& parameters);
  // Writes the run data to the command with this ID as the settings stand now; a command that has
  // gone gets nothing, and a failed save is ignored.
  void recordCommandRun(const std::string& id, const runner::RunOutcome& result);
  // ---- end of command and settings operations ----

  // ---- Developer page and diagnostics map (developer_ops.cpp) ----
  void bindDeveloperOperations(Dispatcher& d);
  Result<boost::json::object> GetDiagnostics();
  Result<DeveloperState> GetDeveloperState();
  Result<DeveloperState> SetDiagnosticsLoggingEnabled(bool on);
  Result<DeveloperState> ClearDiagnosticsLogs();
  // Always refused: the relay's intervals only matter to a transport this host does not use.
  Result<DashboardData> SaveDeveloperRuntimeSettings(const DeveloperRuntimeSettingsRequest& request);
  Result<DashboardData> ResetDeveloperDefaults();
  // Whether the relay's intervals can be edited, and why not.
  std::pair<bool, std::string> canEditDeveloperRuntime() const;
  // The diagnostics map of the current settings copy; {"success": false} without one.
  boost::json::object diagnosticsMap();
  // ---- end of developer operations ----

  // ---- Schedule and trusted-device operations (schedule_ops.cpp, device_ops.cpp) ----
  void bindScheduleAndDeviceOperations(Dispatcher& d);
  // Each works on a schedule store opened afresh over "schedules.json" for its one step.
  std::vector<models::ScheduledTask> GetSchedules();
  Result<DashboardData> SaveSchedule(const models::ScheduledTask& task);
  Result<DashboardData> DeleteSchedule(const std::string& id);
  Result<RunResult> RunSchedule(const std::string& id);
  Result<DashboardData> RemoveTrustedDevice(const std::string& deviceID);
  Result<DashboardData> DeleteTrustedDevice(const std::string& deviceID);
  Result<DashboardData> RequestTrustedDeviceReapproval(const std::string& deviceID);
  Result<DashboardData> ResolveTrustedDeviceApproval(const std::string& deviceID, bool approve);
  // ---- end of schedule and trusted-device operations ----

  // ---- Update check, support mail and website link (app_updates.cpp, support_email.cpp) ----
  void bindUpdateOperations(Dispatcher& d);
  // The update service's reply and the result of CheckForUpdate.
  struct UpdateCheckResponse {
    bool updateAvailable = false;
    std::string latestVersion;
    std::optional<int64_t> latestBuild;  // absent and 0 differ
    std::string action;
    std::string actionUrl;

    friend constexpr auto json_fields(std::type_identity<UpdateCheckResponse>) {
      using json::field;
      using R = UpdateCheckResponse;
      return std::tuple{
          field("updateAvailable", &R::updateAvailable),
          field("latestVersion", &R::latestVersion, json::Emit::NotEmpty),
          field("latestBuild", &R::latestBuild, json::Emit::NotEmpty),
          field("action", &R::action, json::Emit::NotEmpty),
          field("actionUrl", &R::actionUrl, json::Emit::NotEmpty),
      };
    }
  };
  // Everything one update check depends on; CheckForUpdate fills it from the build and the
  // installation's settings.
  struct UpdateCheckTarget {
    std::string serviceBaseURL;
    std::string websiteURL;
    std::string installedVersion;
    std::string installedBuild;
    std::string platform;
    std::chrono::nanoseconds timeout{std::chrono::seconds(10)};  // over the whole exchange
  };
  Result<UpdateCheckResponse> CheckForUpdate();
  Result<> OpenAvailableUpdate(const std::string& downloadURL);
  Result<> OpenQuobexWebsite(const std::string& address);
  Result<> OpenSupportEmail(const std::string& body);
  Result<> openQuobexWebsite(std::string_view address);
  Result<> openSupportEmail(std::string_view body);
  // Tests shorten the update check's deadline.
  void setUpdateCheckTimeout(std::chrono::nanoseconds timeout);
  static Result<UpdateCheckResponse> checkForUpdate(const UpdateCheckTarget& target);
  // The parts of a version text ("1.0.2" → 1, 0, 2); nothing when it is no version.
  static std::optional<std::vector<uint64_t>> parseUpdateVersion(std::string_view version);
  static bool isNewerRelease(std::string_view offeredVersion, std::optional<int64_t> offeredBuild,
                             std::string_view installedVersion, int64_t installedBuild);
  static bool isAllowedUpdateURL(std::string_view url, std::string_view platform, std::string_view websiteURL,
                                 std::string_view serviceBaseURL);
  // The web site's download page for an update of the platform.
  static std::string updateDownloadPageURL(std::string_view websiteURL, std::string_view platform);
  static std::string supportEmailURL(std::string_view mailbox, std::string_view body);
  // ---- end of update operations ----

  const DataPaths& paths() const { return paths_; }
  backend::Mode backendMode() const { return backendMode_; }
  devices::Store& trustedDevices() { return *trustedDevices_; }
  std::shared_ptr<runner::Executor> commandExecutor() const { return commandExecutor_; }
  diagnostics::Logger& logger() const { return *logger_; }

 private:
  void runServing(http::Server* server);

  AppOptions options_;
  std::atomic<Shell*> ctx_{nullptr};
  std::mutex mu_;  // the lifecycle lock

  mutable std::mutex cfgMu_;
  std::shared_ptr<const config::Config> cfg_;

  std::unique_ptr<http::Server> server_;
  localServerStatusTracker serverStatus_;
  std::shared_ptr<api::Server> apiServer_;
  std::unique_ptr<bonjour::Advertiser> advertiser_;
  // Unix nanoseconds of start-up and of the last start of the host services (0: not yet).
  std::atomic<int64_t> startedAtNanos_{0};
  std::atomic<int64_t> serverStartedAtNanos_{0};

  DataPaths paths_;
  std::shared_ptr<devices::Store> trustedDevices_;
  backend::Mode backendMode_;
  std::atomic<bool> allowQuit_{false};
  std::atomic<bool> shuttingDown_{false};
  std::shared_ptr<runner::Executor> commandExecutor_;
  diagnostics::Logger* logger_;

  // Members added by the operation files go in their own blocks below.
  // ---- members of the operation files ----
  std::atomic<std::chrono::nanoseconds> updateCheckTimeout_{std::chrono::seconds(10)};
  // ---- end of members of the operation files ----
};

}  // namespace quobex::app
