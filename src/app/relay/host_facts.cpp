/*
 * Answers the relay's questions about this computer and its user by reading the App's own objects
 * when asked, so a sign-in, a rename or a device decision shows in the next answer. Settings must
 * be present; another source that is missing leads to an empty, zero or fallback answer, or to an
 * error where a signed-in user is needed. Phones are found by deriving the pairing ID from each
 * stored device ID and comparing it with the one the relay gives. PerformUserRequest lends the
 * account's access token to a relay call and carries the relay's error around the account layer.
 */
#include "app/relay/host_facts.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "appinfo/appinfo.h"
#include "base/text.h"
#include "cloud/approval_policy.h"
#include "cloud/snapshot.h"
#include "schedules/store.h"

namespace quobex::app {

namespace {

constexpr std::string_view kDefaultHostName = "Quobex Host";

std::string readComputerName() {
  // The size passed is one less than the zeroed buffer, so the last byte stays zero and even a
  // cut-off name is terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

notify::Notice relayKeyChangedNotice(std::string_view phoneName) {
  const std::string_view trimmed = text::trimSpace(phoneName);
  // A name of " Kitchen phone " appears trimmed and in curly quotes, while a blank one becomes "a
  // phone" without quotes.
  const std::string name = trimmed.empty() ? std::string("a phone") : "\u201c" + std::string(trimmed) + "\u201d";
  return {"Phone key changed.",
          "The relay sent a new key for " + name +
              ", approved on this computer. It gets no relay access with that key. To trust the new key, "
              "remove the phone under Connected Devices and approve it again."};
}

std::string RelayHostFacts::AppVersion() { return std::string(appinfo::kVersion); }
std::string RelayHostFacts::BuildNumber() { return std::string(appinfo::kBuildNumber); }

std::string RelayHostFacts::CurrentUserID() {
  if (!s_.account) return {};
  // One snapshot serves both checks and the ID, so the flag and the user belong to the same
  // moment.
  const account::State s = s_.account->Snapshot();
  if (!s.isSignedIn || !s.user) return {};
  return text::trimmed(s.user->id);
}

bool RelayHostFacts::IsSignedIn() { return s_.account && s_.account->Snapshot().isSignedIn; }

std::string RelayHostFacts::DeviceName() {
  const std::string name = s_.computerName ? s_.computerName() : readComputerName();
  // Trimming is only for the blank test: a usable name is returned with its spaces, a blank one
  // gives way to the configured name.
  if (!text::trimSpace(name).empty()) return name;
  return HostName();
}

std::string RelayHostFacts::HostName() {
  auto cfg = s_.settings->current();
  // Settings are loaded on demand; if that fails too, the built-in default name is the answer.
  if (!cfg) {
    (void)s_.settings->loadConfig();
    cfg = s_.settings->current();
  }
  return cfg ? cfg->name : std::string(kDefaultHostName);
}

std::string RelayHostFacts::InstallID() {
  if (!s_.installations) return {};
  auto id = s_.installations->InstallID();
  return id ? *id : std::string();
}

std::string RelayHostFacts::PairingID() { return text::trimmed(InstallID()); }

std::string RelayHostFacts::LocalTrustedDeviceStatus(std::string_view pairingId) {
  std::string wanted = text::trimmed(pairingId);
  // A blank ID is turned away before the search, so it cannot match a device.
  if (wanted.empty() || !s_.trustedDevices) return {};
  // The comparison below is exact, so case is folded first. The unsigned char parameter matters
  // because tolower is undefined for negative values.
  std::ranges::transform(wanted, wanted.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& device : s_.trustedDevices->List()) {
    if (cloud::PairingIDForClientDevice(device.deviceID) == wanted) return device.status;
  }
  return {};
}

cloud::CallResult<> RelayHostFacts::PerformUserRequest(
    const Context& ctx, const std::function<cloud::CallResult<>(const std::string&)>& call) {
  if (!s_.account)
    return std::unexpected(cloud::CallError(quobex::Error("sign in before using Quobex Cloud")));
  // The relay's own error travels past the account layer unchanged.
  std::optional<cloud::CallError> relayError;
  // The lambda reports a refusal twice: whole in relayError for the caller, and as plain text to
  // the account layer.
  auto r = s_.account->WithAccessToken(ctx, [&](const std::string& token) -> account::AccountResult<> {
    auto done = call(token);
    if (done) return {};
    relayError = done.error();
    // As a plain error: a relay refusal says nothing about the account session.
    account::AccountError e(quobex::Error(done.error().message()));
    return account::failWith(e);
  });
  // Success is tested first, so an error kept from an earlier run of the lambda could not hide a
  // later success. With neither, the account layer itself failed.
  if (r) return {};
  if (relayError) return std::unexpected(*relayError);
  return std::unexpected(cloud::CallError(r.error().toError()));
}

int64_t RelayHostFacts::UptimeSeconds() { return s_.uptimes ? s_.uptimes->appSeconds() : 0; }

Result<cloud::SnapshotContent> RelayHostFacts::SnapshotPlaintext() {
  // Unlike HostName, a failed load ends the snapshot even when an older copy is in memory.
  if (auto r = s_.settings->loadConfig(); !r) return std::unexpected(r.error());
  auto cfg = s_.settings->current();
  if (!cfg) return fail("settings are not loaded");
  auto store = schedules::NewStore(s_.settings->paths().schedulesPath);
  (void)store->Load();  // a file that cannot be read gives no tasks
  return cloud::buildSnapshotContent(cfg->commands, store->List(), Time::now());
}

void RelayHostFacts::RelayKeyChanged(std::string_view pairingId) {
  std::string name;
  if (s_.trustedDevices) {
    const std::string wanted = text::toLower(text::trimSpace(pairingId));
    for (const auto& device : s_.trustedDevices->List()) {
      if (cloud::PairingIDForClientDevice(device.deviceID) != wanted) continue;
      // The device ID stands in for an empty name; with no match the name stays empty and the
      // notice speaks of "a phone".
      name = device.name.empty() ? device.deviceID : device.name;
      break;
    }
  }
  const std::shared_ptr<notify::Notifier> notifier = s_.notifier ? s_.notifier : notify::defaultNotifier();
  // A notice that cannot be shown leaves the log's security warning as the record.
  (void)notifier->show(relayKeyChangedNotice(name));
}

}  // namespace quobex::app
