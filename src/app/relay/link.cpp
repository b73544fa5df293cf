/*
 * Keeps the relay's manager, the saved settings and the page in step. Settings travel both ways
 * under cloudSettingsMu_, and lastSynced_ tells a record changed elsewhere from one this code
 * saved itself. Offline notices, uploads and approval calls run under a time limit, the background
 * ones on tasks_, and the resulting state is then usually pushed to the page. Construction and
 * teardown depend on order: the relay refers to the host facts and the handlers, so both must
 * exist before it and outlive it. Several entry points check closing() first, so that a late call
 * does not stir a relay being shut down.
 */
#include "app/relay/link.h"

#include <algorithm>

#include "base/json.h"
#include "base/random.h"
#include "base/stdio.h"
#include "base/text.h"
#include "cloud/approval_policy.h"
#include "cloud/snapshot.h"

namespace quobex::app {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Both conversions normalise, so records can be compared with == in syncCloudSettingsFromConfig
// without a difference of form passing for a change.
cloud::Settings toRelay(const config::CloudSettings& c) {
  return cloud::normalisedSettings({.enabled = c.enabled,
                                    .hostId = c.hostId,
                                    .ownerUserId = c.ownerUserId,
                                    .snapshotVersion = c.snapshotVersion,
                                    .commandClaimIntervalSeconds = c.commandClaimIntervalSeconds,
                                    .heartbeatIntervalSeconds = c.heartbeatIntervalSeconds});
}

config::CloudSettings toConfig(cloud::Settings s) {
  // Normalising comes before the casts below, so the intervals are narrowed to int only in their
  // normalised form.
  s = cloud::normalisedSettings(std::move(s));
  return {.enabled = s.enabled,
          .hostId = s.hostId,
          .ownerUserId = s.ownerUserId,
          .snapshotVersion = s.snapshotVersion,
          .commandClaimIntervalSeconds = static_cast<int>(s.commandClaimIntervalSeconds),
          .heartbeatIntervalSeconds = static_cast<int>(s.heartbeatIntervalSeconds)};
}

// True means that ctx fired and the caller should stop; false means that the time simply passed.
bool waitOrCancelled(milliseconds d, const Context& ctx) { return ctx.waitFor(d); }

}  // namespace

// The host facts are filled from d_, not from deps, which has already been moved from. This relies
// on d_ being declared before host_.
RelayLink::RelayLink(Deps deps, AccountForRelay& accountSide)
    : d_(std::move(deps)),
      accountSide_(accountSide),
      host_({.settings = d_.settings,
             .account = d_.account,
             .installations = d_.installations,
             .trustedDevices = d_.trustedDevices,
             .uptimes = d_.uptimes,
             .computerName = d_.options.computerName,
             .notifier = d_.notifier}) {
  const DataPaths& paths = d_.settings->paths();
  // The same pin object goes to the relay and to the removal observer below, so forgetting a phone
  // takes effect in the relay's copy as well.
  relayKeyPins_ = std::make_shared<cloud::RelayKeyPins>(paths.file(data_files::kRelayKeyPins));
  auto seenNonces = std::make_shared<cloud::SeenRequestNonces>(paths.file(data_files::kSeenRequestNonces));
  // Either file unreadable stops what it guards (key provisioning, relayed requests) with its
  // error, so name it.
  if (auto err = relayKeyPins_->loadError()) {
    stderrLine("relay key pin file " + paths.file(data_files::kRelayKeyPins).string() +
               " could not be read, no phone gets the cloud key: " + err->message);
  }
  if (auto err = seenNonces->loadError()) {
    stderrLine("relay request nonce file " + paths.file(data_files::kSeenRequestNonces).string() +
               " could not be read, relayed requests are refused: " + err->message);
  }
  if (d_.trustedDevices) {
    // The observer holds the shared pins and the logger pointer instead of this. A pin that cannot
    // be forgotten is logged and does not stop the removal.
    d_.trustedDevices->setRemovalObserver(
        [pins = relayKeyPins_, logger = d_.logger](const std::string& deviceId) {
          auto forgotten = pins->forget(cloud::PairingIDForClientDevice(deviceId));
          if (!forgotten && logger)
            logger->Log("error", "security", "Pinned cloud key of a removed phone could not be forgotten",
                        {{"deviceId", deviceId}, {"error", forgotten.error().message}});
        });
  }

  // These callbacks reach the manager through relay_, which is still null here, so none may run
  // until the relay has been built below.
  handlers_ = std::make_unique<RelayRequestHandler>(RelayRequestHandler::Services{
      .settings = d_.settings,
      .executor = d_.executor,
      .schedulesPath = paths.schedulesPath,
      .scheduleRuns = d_.scheduleRuns,
      .uploadSnapshotForRequest = [this](const Context& ctx) { uploadCloudSnapshotForRequest(ctx); },
      .uploadSnapshot = [this](const Context& ctx) { return manager().UploadSnapshot(ctx); },
      .scheduleRunCompletion =
          [this](const schedules::RunCompletion& run) { publishScheduleRunNotificationIfNeeded(run); },
      .notifier = d_.notifier});

  // The token and data-key files are named by backend mode, which keeps one mode's secrets apart
  // from another's. The pin, nonce and revocation files take no mode.
  relay_ = std::make_unique<cloud::Relay>(
      host_, *handlers_,
      cloud::Relay::Options{
          .backendMode = std::string(d_.mode),
          .baseURL = d_.options.baseURL.empty() ? backend::CloudAPIBaseURL(d_.mode) : d_.options.baseURL,
          .tokenStore = d_.options.tokenStore
                            ? d_.options.tokenStore
                            : account::NewTokenStore(paths.file(data_files::kCloudHostToken, d_.mode)),
          .keyStore = d_.options.keyStore
                          ? d_.options.keyStore
                          : account::NewTokenStore(paths.file(data_files::kCloudDataKey, d_.mode)),
          .pendingRevocationsFile = paths.file(data_files::kPendingRevocations),
          .relayKeyPins = relayKeyPins_,
          .seenRequestNonces = seenNonces,
          .approvalRetryDelays = d_.options.approvalRetryDelays,
          .wait = d_.options.runtimeWait ? d_.options.runtimeWait : waitOrCancelled,
          .log = [logger = d_.logger](std::string_view level, std::string_view category,
                                      std::string_view message,
                                      const std::map<std::string, std::string>& metadata) {
            if (logger)
              logger->Log(std::string(level), std::string(category), std::string(message), metadata);
          }});

  // Set last, because manager() needs relay_. From here the manager can trigger a save by itself,
  // and the result of that save goes back to it.
  manager().SetEventObservers([this](bool) { accountSide_.relayRuntimeChanged(); },
                              [this](const cloud::Settings&) { return persistCloudSettings(); });
}

RelayLink::~RelayLink() {
  // Taken off first, so that the device store, which is shared and may live longer, keeps no
  // callback from this link.
  if (d_.trustedDevices) d_.trustedDevices->setRemovalObserver({});
  close();
  // The relay's threads call the handlers and the glue, so it goes first.
  relay_.reset();
}

void RelayLink::close() {
  // A false result ends the call, which lets the destructor call close again after an explicit
  // close.
  if (!relay_->beginClose()) return;
  // The monitor loops until its context fires, so it has to be cancelled before tasks_ is closed
  // and its thread joined.
  cancelNetworkRecoveryMonitor();
  tasks_.close();
  relay_->close();
}

bool RelayLink::enabledAndRegistered() {
  // Both flags come from one snapshot, so a change between two reads cannot mix old and new.
  const cloud::State s = manager().Snapshot();
  return s.enabled && s.registered;
}

account::AccountResult<> RelayLink::removeHost() {
  auto r = removeFromCloudAccount();
  if (r) return {};
  // Only an error answered by the relay's API has a code; for others, such as a failed save, the
  // code is empty and the message alone tells the cause.
  const cloud::APIError* api = r.error().api();
  return account::failWith(account::AccountError::coded(r.error().message(), api ? api->code : ""));
}

void RelayLink::refreshApprovalsIfEligible() {
  // The counterpart of refreshWhenNotEligible: for a given eligibility exactly one of the two
  // refreshes, so a caller can pick the case it is responsible for.
  if (eligible()) refreshCloudApprovalsForUI();
}

void RelayLink::refreshWhenNotEligible() {
  if (!eligible()) refreshCloudApprovalsForUI();
}

// ---- Glue ----

void RelayLink::pushState(const cloud::State& s) {
  if (d_.emit) d_.emit(kCloudStateEvent, json::encode(s));
}

void RelayLink::log(std::string_view level, std::string_view message,
                    std::map<std::string, std::string> metadata) {
  if (d_.logger) d_.logger->Log(std::string(level), "cloud", std::string(message), metadata);
}

void RelayLink::syncCloudSettingsFromConfig() {
  // A closing relay takes no new settings, and the file is not even read.
  if (relay_->closing()) return;
  // Held across the load and the hand-over, so that no save comes in between.
  std::lock_guard lock(cloudSettingsMu_);
  // A file that cannot be read leaves the last copy, which is handed over as it is.
  (void)d_.settings->loadConfig();
  auto cfg = d_.settings->current();
  if (!cfg) return;
  const cloud::Settings s = toRelay(cfg->CloudSettingsFor(d_.mode));
  // The record as this glue last saved or handed it over: the manager's own settings are as new
  // or newer (an enable, a registration or a switch-off not saved yet), and handing the file over
  // would revert them. Only a record changed by someone else is handed over.
  if (lastSynced_ && *lastSynced_ == s) {
    (void)manager().Evaluate(Context::background());
    return;
  }
  // Noted before the hand-over, whose result is ignored. The first sync therefore hands the record
  // over, and a second with an unchanged file only re-evaluates.
  lastSynced_ = s;
  relay_->noteHostId(s.hostId);
  (void)manager().UpdateSettings(s);
}

Result<> RelayLink::persistCloudSettings() {
  // The hook runs before the lock is taken, so it may itself call code that needs
  // cloudSettingsMu_.
  if (d_.options.beforeSettingsSaved) d_.options.beforeSettingsSaved();
  std::lock_guard lock(cloudSettingsMu_);
  // The update below needs a loaded copy to change; without one, the load error is returned and
  // nothing is saved.
  if (!d_.settings->current()) {
    if (auto r = d_.settings->loadConfig(); !r) return r;
  }
  // The manager's settings as they are now, read under the lock: a copy taken before a newer
  // change (a snapshot's version taken just before a switch-off) must not be saved over it.
  const config::CloudSettings record = toConfig(manager().currentSettings());
  relay_->noteHostId(record.hostId);
  // Only the record of this backend mode is replaced, so the settings of other modes in the same
  // file survive.
  auto saved = d_.settings->update([this, record](config::Config& c) -> Result<config::Change> {
    c.SetCloudSettingsFor(d_.mode, record);
    return config::Change::Save;
  });
  if (!saved) return std::unexpected(saved.error());
  // Set only after a successful save, and converted back from the saved form, so the next sync
  // finds an equal record and does not hand it over again.
  lastSynced_ = toRelay(record);
  return {};
}

cloud::State RelayLink::evaluateCloud() {
  // Once closed the relay stays stopped.
  if (relay_->closing()) return manager().Snapshot();
  const cloud::State s = manager().Evaluate(Context::background());
  pushState(s);
  return s;
}

// The result is ignored, so a relay that cannot be reached delays a sign-out by about five seconds
// at most but does not stop it.
void RelayLink::sendCloudOfflineNow() {
  (void)manager().SendOffline(Context::withTimeout(Context::background(), seconds(5)));
  pushState(manager().Snapshot());
}

void RelayLink::suspendCloudAfterSignOut() {
  if (relay_->closing()) return;
  // The notice has to go out before Stop, and the evaluation after it works from the signed-out
  // account. The binding is kept, unlike in disconnectCloudAfterSignOut.
  sendCloudOfflineNow();
  manager().Stop();
  pushState(manager().Evaluate(Context::background()));
}

void RelayLink::disconnectCloudAfterSignOut() {
  if (relay_->closing()) return;
  sendCloudOfflineNow();
  // A failure here is only logged: the result cache is still cleared, the settings saved and the
  // state pushed.
  auto [state, r] = manager().ClearAccountBinding(Context::background());
  if (!r) log("error", "Cloud account binding could not be cleared", {{"backend", std::string(d_.mode)}});
  relay_->clearResultCache();
  (void)persistCloudSettings();
  pushState(state);
}

void RelayLink::reconcileCloudAccountBinding(const account::State& state) {
  if (relay_->closing()) return;
  // An empty user alone is ambiguous: nobody is signed in, or the saved session has not been
  // loaded yet. This flag tells the two apart, so that a start-up does not look like a sign-out.
  const bool known = accountSide_.identityKnown();
  const std::string user = state.isSignedIn && state.user ? text::trimmed(state.user->id) : std::string();
  const cloud::Settings current = manager().currentSettings();
  if (!cloud::ShouldClearAccountBinding(d_.mode, known, user, current.ownerUserId,
                                        manager().HasStoredBinding()))
    return;
  auto [cleared, r] = manager().ClearAccountBinding(Context::background());
  relay_->clearResultCache();
  // Settings are saved only once the binding has been cleared. The empty Result counts as success,
  // so a failed clearing is caught by !r below, and after either failure no state is pushed.
  Result<> saved = r ? persistCloudSettings() : Result<>{};
  if (!r || !saved) {
    log("error", "Cloud account binding could not be cleared", {{"backend", std::string(d_.mode)}});
    return;
  }
  pushState(cleared);
}

std::string RelayLink::networkSignature() {
  std::vector<std::string> ips =
      d_.options.localIPv4s ? d_.options.localIPv4s() : diagnostics::LocalIPv4s(d_.interfaces);
  // Sorting and dropping repeats make the text independent of the listing order: b, a, b gives
  // "a|b". No addresses give an empty string, which still counts as a change from a filled one.
  std::ranges::sort(ips);
  ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
  std::string out;
  for (const auto& ip : ips) {
    if (!out.empty()) out += "|";
    out += ip;
  }
  return out;
}

void RelayLink::runNetworkRecoveryMonitor(const Context& ctx) {
  const auto wait = d_.options.monitorWait ? d_.options.monitorWait : waitOrCancelled;
  // The starting addresses are the baseline, so the first look does not report them as a change.
  lastNetworkSignature_ = networkSignature();
  while (!wait(std::chrono::duration_cast<milliseconds>(kNetworkMonitorInterval), ctx)) {
    std::string now = networkSignature();
    if (now == lastNetworkSignature_) continue;
    // Stored before the handling starts, so one change is handled once. The handling gets its own
    // task because it may take 15 seconds, in which this loop would otherwise miss about three
    // looks.
    lastNetworkSignature_ = std::move(now);
    (void)tasks_.start([this, ctx] { handleNetworkChanged(ctx); });
  }
}

void RelayLink::startNetworkRecoveryMonitor() {
  Context ctx = Context::withCancel(Context::background());
  {
    std::lock_guard lock(monitorMu_);
    // Cancelling leaves monitor_ set, so the monitor starts at most once in the life of a link,
    // and a second call does nothing.
    if (monitor_ || relay_->closing()) return;
    monitor_ = ctx;
  }
  (void)tasks_.start([this, ctx] { runNetworkRecoveryMonitor(ctx); });
}

void RelayLink::cancelNetworkRecoveryMonitor() {
  std::lock_guard lock(monitorMu_);
  // The handling of a network change derives its context from this one, so the cancel cuts short a
  // recovery in progress too.
  if (monitor_) monitor_->cancel("network monitor stopped");
}

void RelayLink::handleNetworkChanged(const Context& parent) {
  const Context ctx = Context::withTimeout(parent, seconds(15));
  // Recovery comes first, so that the approvals and state sent to the page afterwards are those it
  // left behind.
  relay_->RecoverNow(ctx);
  emitCloudDevices(manager().CloudApprovals());
  pushState(manager().Snapshot());
}

std::string RelayLink::currentCloudHostID() {
  const cloud::Settings s = manager().currentSettings();
  // A switched-off relay gives an empty ID even while one is still stored.
  return s.enabled ? text::trimmed(s.hostId) : std::string();
}

bool RelayLink::eligible() { return manager().Snapshot().eligible; }

void RelayLink::stopForShutdown(milliseconds limit) {
  // The monitor is stopped before the eligibility check, so that no network change starts a
  // recovery during shutdown. The limit covers the notice, not Stop.
  cancelNetworkRecoveryMonitor();
  if (!eligible()) return;
  (void)manager().SendOffline(Context::withTimeout(Context::background(), limit));
  manager().Stop();
}

// Unlike stopForShutdown this does not ask for eligibility: the notice is tried and the relay
// stopped in every case.
void RelayLink::takeOffline(milliseconds left) {
  (void)manager().SendOffline(Context::withTimeout(Context::background(), left));
  manager().Stop();
}

void RelayLink::uploadCloudSnapshotInBackground() {
  // Checked on the calling thread, so a relay that is not eligible costs no task. The state is
  // pushed after a failed upload as well.
  if (relay_->closing() || !eligible()) return;
  (void)tasks_.start([this] {
    (void)manager().UploadSnapshot(Context::withTimeout(Context::background(), seconds(20)));
    pushState(manager().Snapshot());
  });
}

// Runs on the caller's thread and ends with the request's context or after 15 seconds, whichever
// comes first.
void RelayLink::uploadCloudSnapshotForRequest(const Context& ctx) {
  if (!eligible()) return;
  (void)manager().UploadSnapshot(Context::withTimeout(ctx, seconds(15)));
  pushState(manager().Snapshot());
}

void RelayLink::publishScheduleRunNotificationIfNeeded(const schedules::RunCompletion& run) {
  // A finished run changes what the snapshot shows, so the upload is asked for even when the task
  // wants no phone notification.
  uploadCloudSnapshotInBackground();
  if (!run.Task.notifyOnIOSRun || relay_->closing()) return;
  // Made before the task starts, so the request and both log lines carry the same ID. An empty ID
  // means that none could be generated, and no event is sent.
  const std::string eventId = random::newUUID();
  if (eventId.empty()) {
    if (d_.logger)
      d_.logger->Log("warning", "schedule", "Scheduled task iOS notification failed",
                     {{"error", "could not generate event id"}, {"scheduleId", run.Task.id}});
    return;
  }
  (void)tasks_.start([this, request = cloud::scheduleRunEventFor(run, eventId)] {
    auto r =
        manager().SendScheduleRunEvent(Context::withTimeout(Context::background(), seconds(20)), request);
    if (!d_.logger) return;
    if (!r) {
      d_.logger->Log(
          "warning", "schedule", "Scheduled task iOS notification failed",
          {{"scheduleId", request.scheduleId}, {"eventId", request.eventId}, {"error", r.error().message()}});
      return;
    }
    d_.logger->Log("success", "schedule", "Scheduled task iOS notification queued",
                   {{"scheduleId", request.scheduleId},
                    {"eventId", r->eventId},
                    {"deliveries", std::to_string(r->queued)},
                    {"duplicate", r->duplicate ? "true" : "false"}});
  });
}

std::vector<cloud::CloudDeviceApproval> RelayLink::correlateCloudApprovals(
    std::vector<cloud::CloudDeviceApproval> list) {
  const std::vector<models::TrustedDevice> devices =
      d_.trustedDevices ? d_.trustedDevices->List() : std::vector<models::TrustedDevice>{};
  // An approval's client ID is replaced by the stored ID of the first local phone with the same
  // pairing ID. If the phone stored as "A1" yields pairing p and the approval's identity is p, the
  // page gets "A1". Without a match the relay's value stays.
  for (auto& a : list) {
    if (!text::trimSpace(a.clientDeviceId).empty()) continue;
    const std::string pairing = cloud::approvalIdentity(a);
    if (pairing.empty()) continue;
    for (const auto& device : devices) {
      if (cloud::PairingIDForClientDevice(device.deviceID) == pairing) {
        a.clientDeviceId = device.deviceID;
        break;
      }
    }
  }
  return list;
}

std::vector<cloud::CloudDeviceApproval> RelayLink::cloudApprovals() {
  return correlateCloudApprovals(manager().CloudApprovals());
}

void RelayLink::emitCloudDevices(const std::vector<cloud::CloudDeviceApproval>& list) {
  if (d_.emit) d_.emit(kCloudDevicesEvent, json::encode(correlateCloudApprovals(list)));
}

void RelayLink::refreshCloudApprovalsForUI() {
  auto r = manager().RefreshCloudApprovals(Context::withTimeout(Context::background(), seconds(10)));
  // A failed refresh sends nothing, so the page keeps the list it last received.
  if (!r) return;
  emitCloudDevices(*r);
  pushState(manager().Snapshot());
}

Result<> RelayLink::reconcileLocalTrustedDevice(const std::string& deviceId) {
  // Not being eligible counts as success, so a local decision does not fail for want of a relay.
  if (!eligible()) return {};
  auto r = manager().ReconcileLocalTrustedDevice(Context::withTimeout(Context::background(), seconds(10)),
                                                 deviceId);
  if (!r) return fail(r.error().message());
  return {};
}

Result<> RelayLink::revokeApprovalsForClientDevice(const std::string& deviceId) {
  // Asked whether eligible or not: the manager keeps the phone as a pending revocation until the
  // relay has revoked it, so only an eligible relay's refusal stops the deletion.
  const bool wasEligible = eligible();
  auto r = manager().RevokeApprovalsForClientDevice(Context::withTimeout(Context::background(), seconds(10)),
                                                    deviceId);
  if (!r && wasEligible) return fail(r.error().message());
  return {};
}

cloud::CallResult<> RelayLink::removeFromCloudAccount() {
  auto [state, r] =
      manager().RemoveFromCloudAccount(Context::withTimeout(Context::background(), seconds(15)));
  // The cache is cleared, the settings are saved and the state is pushed even when the removal
  // failed, because the manager may have changed its settings by then.
  relay_->clearResultCache();
  Result<> saved = persistCloudSettings();
  pushState(state);
  // The removal error comes before the save error, so if both fail the caller learns of the
  // removal.
  if (!r) return std::unexpected(cloud::CallError(r.error()));
  if (!saved) return std::unexpected(cloud::CallError(saved.error()));
  return {};
}

}  // namespace quobex::app
