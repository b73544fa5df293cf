// The App's link to the relay (RelayLink): it builds the cloud::Relay over the App's facts
// (RelayHostFacts, host_facts.h) and the handlers of a phone's relayed requests
// (RelayRequestHandler, requests.h), hands the relay settings over from "config.json" and
// writes them back, follows sign-outs and account changes (RelayForAccount), the local decisions
// about phones (RelayForDevices) and the PC's IPv4 addresses, and pushes the relay's state to the
// page. The page's relay operations are RelayOps (page/relay_ops.h).
//
// It reaches the rest of the App only through the narrow handles of Deps and AccountForRelay.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/manager.h"
#include "app/relay/account_links.h"
#include "app/relay/device_links.h"
#include "app/relay/host_facts.h"
#include "app/relay/requests.h"
#include "app/settings_copy.h"
#include "app/uptimes.h"
#include "backend/mode.h"
#include "base/context.h"
#include "base/thread_owner.h"
#include "cloud/relay.h"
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
struct RelayLinkOptions {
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

class RelayLink final : public RelayForAccount, public RelayForDevices {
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
    // The runs of "schedules.json" in progress, shared with the other runners over it.
    std::shared_ptr<schedules::RunningTasks> scheduleRuns;
    std::shared_ptr<notify::Notifier> notifier;
    diagnostics::Logger* logger = nullptr;
    diagnostics::InterfaceSource interfaces;
    EmitFn emit;
    RelayLinkOptions options;
  };

  RelayLink(Deps deps, AccountForRelay& accountSide);
  ~RelayLink() override;
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  cloud::Relay& relay() { return *relay_; }
  cloud::Manager& manager() { return relay_->manager(); }
  RelayHostFacts& host() { return host_; }

  // ---- RelayForAccount ----
  void reconcileBinding(const account::State& state) override { reconcileCloudAccountBinding(state); }
  void evaluate() override { (void)evaluateCloud(); }
  bool enabledAndRegistered() override;
  account::AccountResult<> removeHost() override;
  void suspendAfterSignOut() override { suspendCloudAfterSignOut(); }
  void disconnectAfterSignOut() override { disconnectCloudAfterSignOut(); }
  bool fullEventStreamActive() override { return manager().FullEventStreamActive(); }
  void refreshApprovalsIfEligible() override;

  // ---- RelayForDevices ----
  Result<> reconcile(const std::string& deviceID) override { return reconcileLocalTrustedDevice(deviceID); }
  Result<> revoke(const std::string& deviceID) override { return revokeApprovalsForClientDevice(deviceID); }
  void refreshWhenNotEligible() override;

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
  // Removes the host from the relay account, its error as the manager gave it.
  cloud::CallResult<> removeFromCloudAccount();

  void pushState(const cloud::State& s);
  void log(std::string_view level, std::string_view message,
           std::map<std::string, std::string> metadata = {});

 private:
  Deps d_;
  AccountForRelay& accountSide_;
  // The phones' pinned relay keys, shared with the manager; a phone removed or deleted in the
  // trusted-device store loses its pin (the store's removal observer).
  std::shared_ptr<cloud::RelayKeyPins> relayKeyPins_;
  RelayHostFacts host_;
  // Serialises the writing of the relay settings into "config.json".
  std::mutex cloudSettingsMu_;
  // The relay record last saved or handed over; under cloudSettingsMu_.
  std::optional<cloud::Settings> lastSynced_;
  std::string lastNetworkSignature_;  // the monitor's task only
  std::unique_ptr<RelayRequestHandler> handlers_;
  std::unique_ptr<cloud::Relay> relay_;
  std::mutex monitorMu_;
  std::optional<Context> monitor_;  // under monitorMu_
  ThreadOwner tasks_{"relay-glue"};
};

}  // namespace quobex::app
