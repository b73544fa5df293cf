// The App's side of the relay: it owns the relay Manager with its event runtime, request execution
// and request handlers, answers the manager as its Host, hands the relay settings over from
// "config.json" and writes them back, follows sign-outs and account changes, watches the PC's IPv4
// addresses, and carries out the page's relay operations with their time limits.
//
// It reaches the rest of the App only through the narrow handles of Deps.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/manager.h"
#include "app/dashboard.h"
#include "app/ops_common.h"
#include "app/relay_handlers.h"
#include "app/settings_copy.h"
#include "app/uptimes.h"
#include "backend/mode.h"
#include "base/context.h"
#include "base/thread_owner.h"
#include "cloud/approval_pending_revocations.h"
#include "cloud/manager.h"
#include "cloud/request.h"
#include "cloud/runtime.h"
#include "devices/store.h"
#include "diagnostics/logger.h"
#include "diagnostics/network.h"
#include "installations/tracker.h"
#include "schedules/runner.h"

namespace quobex::app {

inline constexpr std::string_view kCloudStateEvent = "cloud-state-changed";
inline constexpr std::string_view kCloudDevicesEvent = "cloud-devices-changed";
inline constexpr std::chrono::seconds kNetworkMonitorInterval{5};

// What the program leaves unset and tests set: where the relay is and the seams of its waits.
struct RelayGlueOptions {
  // The relay's address; the mode's service address when empty.
  std::string baseURL;
  // The host-token and data-key stores; the protected files in the data folder when null.
  std::shared_ptr<cloud::SecretStore> tokenStore;
  std::shared_ptr<cloud::SecretStore> keyStore;
  // The computer's name; gethostname when empty.
  std::function<std::string()> computerName;
  // The PC's IPv4 addresses in the order the system lists them; from the interface source when
  // empty. The signature sorts them.
  std::function<std::vector<std::string>()> localIPv4s;
  // The monitor's wait between two looks: waits d unless ctx fires first, true when it fired.
  std::function<bool(std::chrono::milliseconds, const Context&)> monitorWait;
  // The event runtime's and the result upload's waits (back-off, retry delays).
  std::function<bool(std::chrono::milliseconds, const Context&)> runtimeWait;
  // The delayed approval reconciliation's delays; the manager's own when empty.
  std::vector<std::chrono::milliseconds> approvalRetryDelays;
  // Called before each save of the relay settings, outside every lock of the glue.
  std::function<void()> beforeSettingsSaved;
};

class RelayGlue final : public cloud::Host {
 public:
  using EmitFn = std::function<void(std::string_view name, std::string payloadJSON)>;
  struct Deps {
    backend::Mode mode;
    SettingsCopy* settings = nullptr;
    account::Manager* account = nullptr;
    installations::Tracker* installations = nullptr;
    std::shared_ptr<devices::Store> trustedDevices;
    const Uptimes* uptimes = nullptr;
    std::shared_ptr<runner::Executor> executor;
    std::shared_ptr<notify::Notifier> notifier;
    diagnostics::Logger* logger = nullptr;
    diagnostics::InterfaceSource interfaces;
    EmitFn emit;
    // Reads the App's accountIdentityKnown under its lifecycle lock.
    std::function<bool()> accountIdentityKnown;
    // The relay's runtime started or stopped: the account stream follows.
    std::function<void()> runtimeChanged;
    // GetDashboard of the App.
    DashboardFn dashboard;
    RelayGlueOptions options;
  };

  explicit RelayGlue(Deps deps);
  ~RelayGlue() override;
  RelayGlue(const RelayGlue&) = delete;
  RelayGlue& operator=(const RelayGlue&) = delete;

  cloud::Manager& manager() { return *manager_; }

  // ---- Host ----
  std::string AppVersion() override;
  std::string BuildNumber() override;
  std::string CurrentUserID() override;
  std::string DeviceName() override;
  std::string HostName() override;
  std::string InstallID() override;
  bool IsSignedIn() override;
  std::string LocalTrustedDeviceStatus(std::string_view pairingId) override;
  std::string PairingID() override;
  cloud::CallResult<> PerformUserRequest(
      const Context& ctx, const std::function<cloud::CallResult<>(const std::string&)>& call) override;
  int64_t UptimeSeconds() override;
  Result<cloud::SnapshotContent> SnapshotPlaintext() override;

  // ---- Glue ----
  void syncCloudSettingsFromConfig();
  // Saves the manager's current relay settings into "config.json".
  Result<> persistCloudSettings();
  cloud::State evaluateCloud();
  void sendCloudOfflineNow();
  void suspendCloudAfterSignOut();
  void disconnectCloudAfterSignOut();
  void reconcileCloudAccountBinding(const account::State& state);
  // Runs until ctx fires; startMonitor runs it on a thread of the glue's own.
  void runNetworkRecoveryMonitor(const Context& ctx);
  void startNetworkRecoveryMonitor();
  void cancelNetworkRecoveryMonitor();
  void handleNetworkChanged(const Context& parent);
  std::string currentCloudHostID();
  std::string networkSignature();
  // The shutdown's relay step: offline notice and stop, only while eligible.
  void stopForShutdown(std::chrono::milliseconds limit);
  // The erase's relay step: offline notice within left, then the relay stopped.
  void takeOffline(std::chrono::milliseconds left);
  // Stops the relay and joins every thread of the glue (monitor, runtime, requests).
  void close();

  // Background and in-request snapshot uploads, and the schedule runners' completion handler.
  void uploadCloudSnapshotInBackground();
  void uploadCloudSnapshotForRequest(const Context& ctx);
  void publishScheduleRunNotificationIfNeeded(const schedules::RunCompletion& run);

  // Approvals as the page sees them.
  std::vector<cloud::CloudDeviceApproval> correlateCloudApprovals(
      std::vector<cloud::CloudDeviceApproval> list);
  std::vector<cloud::CloudDeviceApproval> cloudApprovals();
  void emitCloudDevices(const std::vector<cloud::CloudDeviceApproval>& list);
  void refreshCloudApprovalsForUI();
  // The local decisions about one phone (device ID as stored).
  Result<> reconcileLocalTrustedDevice(const std::string& deviceId);
  Result<> revokeApprovalsForClientDevice(const std::string& deviceId);
  bool eligible();
  // RemoveCloudHostFromAccount without the dashboard, its error as the manager gave it.
  cloud::CallResult<> removeFromCloudAccount();

  // ---- Bridge operations ----
  Result<DashboardData> SetCloudEnabled(bool on);
  Result<DashboardData> RegisterCloudHost();
  Result<DashboardData> UploadCloudSnapshotNow();
  Result<DashboardData> TestCloudConnection();
  Result<DashboardData> RemoveCloudHostFromAccount();
  Result<DashboardData> RefreshCloudDevices();
  Result<DashboardData> RefreshCloudHostQuota();
  Result<DashboardData> ResolveCloudDeviceApproval(const std::string& approvalId,
                                                   const std::string& decision);
  Result<DashboardData> DeleteCloudDevice(const std::string& deviceId);
  Result<DashboardData> DisconnectCloudHost();
  Result<cloud::State> GetCloudState();
  Result<std::string> DeviceNameOp();
  void bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive);

 private:
  void pushState(const cloud::State& s);
  void log(std::string_view level, std::string_view message,
           std::map<std::string, std::string> metadata = {});
  // After a registration succeeded: quota, fresh state, the delayed approval reconciliation.
  cloud::State afterRegistration(const Context& ctx, std::string_view quotaWarning);
  // Registers within 15 s (then the quota and the approvals), saves the settings and pushes the
  // state: the state after it and the registration's result.
  std::pair<cloud::State, Result<>> registerAndSave();
  // The result cache follows the host ID and the binding.
  void noteHostId(const std::string& hostId);

  Deps d_;
  // Serialises the writing of the relay settings into "config.json".
  std::mutex cloudSettingsMu_;
  // The relay record last saved or handed over; under cloudSettingsMu_.
  std::optional<cloud::Settings> lastSynced_;
  std::mutex hostIdMu_;
  std::string lastHostId_;            // under hostIdMu_
  std::string lastNetworkSignature_;  // the monitor's task only
  std::shared_ptr<cloud::PendingRevocations> pendingRevocations_;
  std::unique_ptr<RelayHandlers> handlers_;
  std::unique_ptr<cloud::Manager> manager_;
  std::unique_ptr<cloud::RequestExecution> execution_;
  std::unique_ptr<cloud::Runtime> runtime_;
  std::mutex monitorMu_;
  std::optional<Context> monitor_;  // under monitorMu_
  std::atomic<bool> closed_{false};
  ThreadOwner tasks_{"relay-glue"};
};

}  // namespace quobex::app
