// The update check and the links the host opens: the web site, its download page and the support
// mail.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/page/ops_common.h"
#include "app/shell_link.h"
#include "base/json.h"

namespace quobex::app {

// The update service's reply and the result of CheckForUpdate.
struct UpdateCheckResponse {
  bool updateAvailable = false;
  std::string latestVersion;
  std::optional<int64_t> latestBuild;  // absent and 0 differ
  std::string action;
  std::string actionUrl;

  friend constexpr auto jsonFields(std::type_identity<UpdateCheckResponse>) {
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

class UpdateOps {
 public:
  // checkTimeout: the update check's one deadline over the whole exchange.
  explicit UpdateOps(const ShellLink& shell, std::chrono::nanoseconds checkTimeout = std::chrono::seconds(10))
      : shell_(shell), checkTimeout_(checkTimeout) {}

  void bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive);

  Result<UpdateCheckResponse> CheckForUpdate();
  Result<> OpenAvailableUpdate(const std::string& downloadURL);
  Result<> OpenQuobexWebsite(const std::string& address);
  Result<> OpenSupportEmail(const std::string& body);

  // One check against an explicit service, build and platform.
  static Result<UpdateCheckResponse> checkUpdateService(const UpdateCheckTarget& target);
  // The parts of a version text ("1.0.2" → 1, 0, 2); nothing when it is no version.
  static std::optional<std::vector<uint64_t>> parseUpdateVersion(std::string_view version);
  static bool isNewerRelease(std::string_view offeredVersion, std::optional<int64_t> offeredBuild,
                             std::string_view installedVersion, int64_t installedBuild);
  static bool isAllowedUpdateURL(std::string_view url, std::string_view platform, std::string_view websiteURL,
                                 std::string_view serviceBaseURL);
  // The web site's download page for an update of the platform.
  static std::string updateDownloadPageURL(std::string_view websiteURL, std::string_view platform);
  static std::string supportEmailURL(std::string_view mailbox, std::string_view body);

 private:
  const ShellLink& shell_;
  const std::chrono::nanoseconds checkTimeout_;
};

}  // namespace quobex::app
