// A signed-in host as the relay manager sees it, for tests: user "user-1", install and pairing ID
// "install-1", device "desk"; a user request runs at once with the access token "access-1". The
// uptime is the test's, and so is the snapshot when one is given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/manager.h"

namespace quobex::testing {

class SignedInHost : public cloud::Host {
 public:
  explicit SignedInHost(int64_t uptime, std::function<Result<cloud::SnapshotContent>()> snapshot = {})
      : uptime_(uptime), snapshot_(std::move(snapshot)) {}

  std::string AppVersion() override { return "1.0.2"; }
  std::string BuildNumber() override { return "1"; }
  std::string CurrentUserID() override { return "user-1"; }
  std::string DeviceName() override { return "desk"; }
  std::string HostName() override { return "Quobex Host"; }
  std::string InstallID() override { return "install-1"; }
  bool IsSignedIn() override { return true; }
  std::string LocalTrustedDeviceStatus(std::string_view) override { return {}; }
  std::string PairingID() override { return "install-1"; }
  cloud::CallResult<> PerformUserRequest(
      const Context&, const std::function<cloud::CallResult<>(const std::string&)>& call) override {
    return call("access-1");
  }
  int64_t UptimeSeconds() override { return uptime_; }
  Result<cloud::SnapshotContent> SnapshotPlaintext() override {
    return snapshot_ ? snapshot_() : Host::SnapshotPlaintext();
  }

 private:
  const int64_t uptime_;
  const std::function<Result<cloud::SnapshotContent>()> snapshot_;
};

}  // namespace quobex::testing
