// The installation tracker: this installation's lasting ID (also its pairing ID and the ID the
// account event stream and the relay send), reported to the account service anonymously at most
// once a day at start-up and with the user's token after every sign-in.
//
// Everything lives in "installation-preferences.json"; the tracker keeps only its settings. The
// file goes through the atomic writer, so a torn write never leaves a file that no longer parses
// (a corrupt file still fails every call and is never written over).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "base/time_json.h"
#include "http/client.h"

namespace quobex::installations {

enum Reason : int {
  ReasonStartup = 0,  // anonymous, throttled to once per 24 h
  ReasonSignIn = 1,   // with the user's token, never throttled
};

inline constexpr std::chrono::hours kUpsertInterval{24};
inline constexpr std::size_t kMaxReplyBytes = 256 * 1024;
inline constexpr std::string_view kInvalidResponse = "installation upsert returned an invalid response";

// The file's record. The two unprefixed stamps are kept as read; this host never sets them.
struct InstallationPreferences {
  std::string installId;
  std::optional<Time> lastAnonymousUpsertAt;
  std::optional<Time> lastAuthenticatedUpsertAt;
  std::optional<Time> cloudflareLastAnonymousUpsertAt;
  std::optional<Time> cloudflareLastAuthenticatedUpsertAt;
};

constexpr auto jsonFields(std::type_identity<InstallationPreferences>) {
  using json::Emit;
  using json::field;
  using R = InstallationPreferences;
  return std::tuple{
      field("installId", &R::installId),
      field("lastAnonymousUpsertAt", &R::lastAnonymousUpsertAt, Emit::NotEmpty),
      field("lastAuthenticatedUpsertAt", &R::lastAuthenticatedUpsertAt, Emit::NotEmpty),
      field("cloudflareLastAnonymousUpsertAt", &R::cloudflareLastAnonymousUpsertAt, Emit::NotEmpty),
      field("cloudflareLastAuthenticatedUpsertAt", &R::cloudflareLastAuthenticatedUpsertAt, Emit::NotEmpty)};
}

// The report body.
struct Metadata {
  std::string installId;
  std::string platform;
  std::string distribution;
  std::string appVersion;
  std::string buildNumber;
  std::string osVersion;
  std::string deviceModel;
  std::string locale;
  std::string timeZone;
};

constexpr auto jsonFields(std::type_identity<Metadata>) {
  using json::Emit;
  using json::field;
  using R = Metadata;
  return std::tuple{field("installId", &R::installId),
                    field("platform", &R::platform),
                    field("distribution", &R::distribution),
                    field("appVersion", &R::appVersion, Emit::NotEmpty),
                    field("buildNumber", &R::buildNumber, Emit::NotEmpty),
                    field("osVersion", &R::osVersion, Emit::NotEmpty),
                    field("deviceModel", &R::deviceModel, Emit::NotEmpty),
                    field("locale", &R::locale, Emit::NotEmpty),
                    field("timeZone", &R::timeZone, Emit::NotEmpty)};
}

struct TrackerOptions {
  std::filesystem::path path;  // "installation-preferences.json"
  std::string baseURL;
  std::string appVersion;
  std::string buildNumber;
  std::string mode = "cloudflare";
  // This build's platform identity; the Windows build reports "windows".
  std::string platform;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  // The transport; the process's default client when unset.
  std::shared_ptr<const http::Client> http;
  std::function<Time()> now = Time::now;
  std::function<Result<std::string>(const std::filesystem::path&)> readFile;
  std::function<std::string(const char* name)> getenv;
  std::function<std::string()> timeZone;
};

class Tracker {
 public:
  explicit Tracker(TrackerOptions options);

  Result<std::string> InstallID();
  // Reports when the throttle allows; a skipped report is no error. The slot is stamped and
  // written before the send, so a failed report still counts for the next 24 h.
  Result<> UpsertIfNeeded(const Context& ctx, Reason reason, std::string_view accessToken);

  // The body a report would carry for id.
  Metadata reportBody(const std::string& id) const;

 private:
  Result<InstallationPreferences> readLocked() const;
  Result<> writeLocked(const InstallationPreferences& prefs) const;

  std::mutex mu_;
  TrackerOptions o_;
};

// The tracker of the installation's account service for this build's version and build number.
std::unique_ptr<Tracker> NewForBackend(const std::filesystem::path& path, std::string_view appVersion,
                                       std::string_view buildNumber, std::string_view mode);

// "de_DE.UTF-8" gives "de-DE"; "C" and "POSIX" give "".
std::string localeFromEnvironment(const std::function<std::string(const char*)>& getenv);
// The local zone's name: TZ when set, else the zone /etc/localtime names, else "UTC".
std::string localTimeZoneName();
// The first max code points of s.
std::string firstRunes(std::string_view s, std::size_t max);

}  // namespace quobex::installations
