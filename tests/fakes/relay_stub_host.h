// A host as the relay manager sees it, for tests: signed in as "user-1" (a test may sign it out or
// change the user), install and pairing ID "install-1", device "desk"; a user request runs at once
// with the access token, "access-1" unless the test sets another. A phone is approved here when
// the test gives a trusted-device store that says so. The uptime is the test's, and so is the
// snapshot when one is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/manager.h"
#include "cloud/approval_policy.h"
#include "devices/store.h"

namespace quobex::testing {

class StubHost : public cloud::Host {
 public:
  explicit StubHost(int64_t uptime = 5, std::function<Result<cloud::SnapshotContent>()> snapshot = {})
      : snapshot(std::move(snapshot)), uptime_(uptime) {}

  std::string AppVersion() override { return "1.0.2"; }
  std::string BuildNumber() override { return "1"; }
  std::string CurrentUserID() override {
    std::lock_guard lock(mu_);
    return userId_;
  }
  std::string DeviceName() override { return "desk"; }
  std::string HostName() override { return "Quobex Host"; }
  std::string InstallID() override { return "install-1"; }
  bool IsSignedIn() override { return signedIn; }
  std::string LocalTrustedDeviceStatus(std::string_view identity) override {
    return devices ? cloud::localTrustedDeviceStatusIn(*devices, identity) : std::string();
  }
  std::string PairingID() override { return "install-1"; }
  cloud::CallResult<> PerformUserRequest(
      const Context&, const std::function<cloud::CallResult<>(const std::string&)>& call) override {
    return call(accessToken);
  }
  int64_t UptimeSeconds() override { return uptime_; }
  Result<cloud::SnapshotContent> SnapshotPlaintext() override {
    return snapshot ? snapshot() : Host::SnapshotPlaintext();
  }

  void setUser(std::string id) {
    std::lock_guard lock(mu_);
    userId_ = std::move(id);
  }

  // Set before the manager runs.
  std::atomic<bool> signedIn{true};
  std::string accessToken = "access-1";
  std::shared_ptr<devices::Store> devices;
  std::function<Result<cloud::SnapshotContent>()> snapshot;

 private:
  const int64_t uptime_;
  std::mutex mu_;
  std::string userId_ = "user-1";
};

}  // namespace quobex::testing
