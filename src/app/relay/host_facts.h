// What the relay needs to know of the App (cloud::Host): versions, names, the signed-in user, the
// install ID, the local decisions about phones, the uptime and the snapshot's content; and the
// desktop notice when the relay names another key for a phone approved here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "account/manager.h"
#include "app/settings_copy.h"
#include "app/uptimes.h"
#include "cloud/manager.h"
#include "devices/store.h"
#include "installations/tracker.h"
#include "notify/notify.h"

namespace quobex::app {

// The desktop notice of a phone withheld the data key because the relay named a new key for it.
notify::Notice relayKeyChangedNotice(std::string_view phoneName);

class RelayHostFacts final : public cloud::Host {
 public:
  struct Sources {
    SettingsCopy* settings = nullptr;  // required
    account::Manager* account = nullptr;
    installations::Tracker* installations = nullptr;
    std::shared_ptr<devices::Store> trustedDevices;
    const Uptimes* uptimes = nullptr;
    // The computer's name; gethostname when empty.
    std::function<std::string()> computerName;
    // Where the notice of a changed phone key goes; the process's notifier when null.
    std::shared_ptr<notify::Notifier> notifier;
  };
  explicit RelayHostFacts(Sources sources) : s_(std::move(sources)) {}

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
  void RelayKeyChanged(std::string_view pairingId) override;

 private:
  Sources s_;
};

}  // namespace quobex::app
