/*
 * Joins the relay's manager, runtime and request execution to the app's settings, account, trusted
 * devices and page events. The constructor wires them together with callbacks into this object,
 * and the operations registered by bind call the manager under a time limit, save its settings
 * where they may have changed, and push the new state to the page. Settings travel both ways under
 * cloudSettingsMu_: syncCloudSettingsFromConfig hands the file's record to the manager,
 * persistCloudSettings writes the manager's back, and lastSynced_ tells an outside edit from our
 * own save. Background work runs on tasks_. close() stops everything once and must come before the
 * parts are destroyed.
 */
#include "app/relay_glue.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "appinfo/appinfo.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "cloud/approval_policy.h"
#include "cloud/snapshot.h"
#include "schedules/store.h"

namespace quobex::app {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Used by HostName when no settings copy can be had.
constexpr std::string_view kDefaultHostName = "Quobex Host";

// Normalised, so that records compared with lastSynced_ have the same form: a file that differs
// only in a way normalising removes does not count as changed.
cloud::Settings ToRelay(const config::CloudSettings& c) {
  return cloud::NormalisedSettings({.enabled = c.enabled,
                                    .hostId = c.hostId,
                                    .ownerUserId = c.ownerUserId,
                                    .snapshotVersion = c.snapshotVersion,
                                    .commandClaimIntervalSeconds = c.commandClaimIntervalSeconds,
                                    .heartbeatIntervalSeconds = c.heartbeatIntervalSeconds});
}

config::CloudSettings ToConfig(cloud::Settings s) {
  // Normalised before the intervals are narrowed to int below.
  s = cloud::NormalisedSettings(std::move(s));
  return {.enabled = s.enabled,
          .hostId = s.hostId,
          .ownerUserId = s.ownerUserId,
          .snapshotVersion = s.snapshotVersion,
          .commandClaimIntervalSeconds = static_cast<int>(s.commandClaimIntervalSeconds),
          .heartbeatIntervalSeconds = static_cast<int>(s.heartbeatIntervalSeconds)};
}

// An empty name means failure, and DeviceName then falls back to the configured name.
std::string ReadComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer and the length one short of its size keep a terminating null even if the
  // name is cut off.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// Two overloads let the bridge operations write Failed(r.error()) whichever error type a call
// returns; of a CallError only the message is kept.
Result<DashboardData> Failed(const quobex::Error& e) { return std::unexpected(e); }
Result<DashboardData> Failed(const cloud::CallError& e) { return Fail(e.message()); }

// True means cancelled and false means the time has passed; the monitor loop stops on true, so a
// replacement wait must follow the same rule.
bool WaitOrCancelled(milliseconds d, const Context& ctx) { return ctx.WaitFor(d); }

}  // namespace

// The callbacks below capture this, so the object must stay at one address while its parts live.
// The execution and the runtime are built on *manager_, so the manager comes first.
RelayGlue::RelayGlue(Deps deps) : d_(std::move(deps)) {
  const DataPaths& paths = d_.settings->paths();
  // The mode becomes part of these names, which keeps one backend's token and key apart from
  // another's. Stores given in the options replace the files.
  auto file = [&](std::string_view name) { return paths.File(backend::NamespacedPath(d_.mode, name)); };
  std::shared_ptr<cloud::SecretStore> tokens =
      d_.options.tokenStore ? d_.options.tokenStore : account::NewTokenStore(file("cloud-host-token.dat"));
  std::shared_ptr<cloud::SecretStore> keys =
      d_.options.keyStore ? d_.options.keyStore : account::NewTokenStore(file("cloud-data-key.dat"));
  cloud::Manager::Options mo;
  mo.baseURL = d_.options.baseURL.empty() ? backend::CloudAPIBaseURL(d_.mode) : d_.options.baseURL;
  // The manager starts with default settings; the saved record reaches it through
  // syncCloudSettingsFromConfig.
  manager_ = std::make_unique<cloud::Manager>(*this, std::move(tokens), std::move(keys), std::string(d_.mode),
                                              cloud::Settings{}, std::move(mo));
  // This name does not go through NamespacedPath, so the file is not tied to the mode.
  pendingRevocations_ =
      std::make_shared<cloud::PendingRevocations>(paths.File(std::string(cloud::kPendingRevocationsFile)));
  manager_->SetPendingRevocations(pendingRevocations_);
  if (!d_.options.approvalRetryDelays.empty())
    manager_->setApprovalRetryDelays(d_.options.approvalRetryDelays);

  // The two upload callbacks differ: the first skips an ineligible relay and reports nothing, the
  // second returns the manager's own result because "reload_snapshot" answers with it.
  handlers_ = std::make_unique<RelayHandlers>(RelayHandlers::Services{
      .settings = d_.settings,
      .executor = d_.executor,
      .schedulesPath = paths.schedulesPath,
      .uploadSnapshotForRequest = [this](const Context& ctx) { uploadCloudSnapshotForRequest(ctx); },
      .uploadSnapshot = [this](const Context& ctx) { return manager_->UploadSnapshot(ctx); },
      .scheduleRunCompletion =
          [this](const schedules::RunCompletion& run) { publishScheduleRunNotificationIfNeeded(run); },
      .notifier = d_.notifier});

  // Holds its own copy of the logger pointer, so logging from the execution or the runtime does
  // not go through this object.
  auto logTo = [logger = d_.logger](std::string_view level, std::string_view category,
                                    std::string_view message,
                                    const std::map<std::string, std::string>& metadata) {
    if (logger) logger->Log(std::string(level), std::string(category), std::string(message), metadata);
  };
  const auto wait = d_.options.runtimeWait ? d_.options.runtimeWait : WaitOrCancelled;
  cloud::RequestExecution::Options eo;
  // runtime_ is still empty here. It is read when the callback is called, not when it is made, so
  // the callback must not be called before the runtime exists.
  eo.requestEventClaim = [this] { runtime_->requestEventClaim(); };
  eo.wait = wait;
  eo.log = logTo;
  execution_ = std::make_unique<cloud::RequestExecution>(*manager_, *handlers_, std::move(eo));

  cloud::RuntimeHooks hooks;
  hooks.registerHost = [this](const Context& ctx) -> cloud::CallResult<> {
    // A repair must not start the relay again once it has been closed.
    if (closed_) return std::unexpected(cloud::CallError(quobex::Error("relay is closed")));
    auto [state, r] = manager_->RegisterHost(ctx);
    // Noted before the result is checked, so a changed id clears the cached results even when the
    // call as a whole failed.
    noteHostId(state.hostId);
    if (!r) return std::unexpected(cloud::CallError(r.error()));
    return {};
  };
  hooks.retrySnapshotIfRequired = [this] { manager_->retryRequiredSnapshot(); };
  hooks.handleApproval = [this](const Context& ctx, const std::optional<cloud::CloudDeviceApproval>& a) {
    manager_->handleApprovalEvent(ctx, a);
  };
  hooks.startClaimedRequest = [this](const cloud::ClaimedRequest& r) { execution_->startClaimedRequest(r); };
  hooks.cancelHandling = [this](const std::string& id) { return execution_->cancelHandling(id); };
  hooks.log = logTo;
  cloud::Runtime::Options ro;
  ro.wait = wait;
  runtime_ = std::make_unique<cloud::Runtime>(*manager_, std::move(hooks), std::move(ro));
  runtime_->attach();

  // The first observer ignores its argument and only passes on that something changed; the second
  // saves the manager's settings and returns how that went.
  manager_->SetEventObservers(
      [this](bool) {
        if (d_.runtimeChanged) d_.runtimeChanged();
      },
      [this](const cloud::Settings&) { return persistCloudSettings(); });
}

RelayGlue::~RelayGlue() {
  close();
  // The manager's own threads run the runtime's loop and call the execution and the glue, so
  // the manager is joined first.
  manager_.reset();
  // The runtime's hooks call execution_, so the runtime goes first.
  runtime_.reset();
  execution_.reset();
}

void RelayGlue::close() {
  // The exchange lets only the first caller through, so an explicit close followed by the
  // destructor stops things once. The flag is set before anything is stopped, so the registration
  // hook already refuses.
  if (closed_.exchange(true)) return;
  // The monitor loop runs on tasks_, so it is told to stop before tasks_ is closed.
  cancelNetworkRecoveryMonitor();
  tasks_.close();
  manager_->Stop();
  execution_->close();
  runtime_->close();
}

// ---- Host ----

std::string RelayGlue::AppVersion() { return std::string(appinfo::kVersion); }
std::string RelayGlue::BuildNumber() { return std::string(appinfo::kBuildNumber); }

// Empty when there is no account, nobody is signed in or the session has no user; callers treat
// these alike.
std::string RelayGlue::CurrentUserID() {
  if (!d_.account) return {};
  const account::State s = d_.account->Snapshot();
  if (!s.isSignedIn || !s.user) return {};
  return text::Trimmed(s.user->id);
}

bool RelayGlue::IsSignedIn() { return d_.account && d_.account->Snapshot().isSignedIn; }

// The computer's name wins and is returned untrimmed; one that is empty or only blanks gives way
// to HostName.
std::string RelayGlue::DeviceName() {
  const std::string name = d_.options.computerName ? d_.options.computerName() : ReadComputerName();
  if (!text::TrimSpace(name).empty()) return name;
  return HostName();
}

// Loads the settings only when there is no copy yet. The load's own result does not matter, since
// the copy is looked at again afterwards.
std::string RelayGlue::HostName() {
  auto cfg = d_.settings->current();
  if (!cfg) {
    (void)d_.settings->loadConfig();
    cfg = d_.settings->current();
  }
  return cfg ? cfg->name : std::string(kDefaultHostName);
}

std::string RelayGlue::InstallID() {
  if (!d_.installations) return {};
  auto id = d_.installations->InstallID();
  return id ? *id : std::string();
}

std::string RelayGlue::PairingID() { return text::Trimmed(InstallID()); }

// Pairing ids are derived from device ids, so each local device's id is converted and compared
// until one matches. An empty answer means no id, no device list or no match.
std::string RelayGlue::LocalTrustedDeviceStatus(std::string_view pairingId) {
  std::string wanted = text::Trimmed(pairingId);
  if (wanted.empty() || !d_.trustedDevices) return {};
  // Only the wanted id is lower-cased, so a match relies on the derived ids being lower case. The
  // unsigned char parameter matters because tolower is undefined for negative values.
  std::ranges::transform(wanted, wanted.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& device : d_.trustedDevices->List()) {
    if (cloud::PairingIDForClientDevice(device.deviceID) == wanted) return device.status;
  }
  return {};
}

// Runs the call with an access token from the account layer. There are three outcomes: success,
// the relay's own CallError handed back whole, or an account failure turned into a CallError.
cloud::CallResult<> RelayGlue::PerformUserRequest(
    const Context& ctx, const std::function<cloud::CallResult<>(const std::string&)>& call) {
  if (!d_.account)
    return std::unexpected(cloud::CallError(quobex::Error("sign in before using Quobex Cloud")));
  // The relay's own error travels past the account layer unchanged.
  std::optional<cloud::CallError> relayError;
  auto r = d_.account->WithAccessToken(ctx, [&](const std::string& token) -> account::AccountResult<> {
    auto done = call(token);
    if (done) return {};
    relayError = done.error();
    // As a plain error: a relay refusal says nothing about the account session.
    account::AccountError e(quobex::Error(done.error().message()));
    return account::FailWith(e);
  });
  if (r) return {};
  // Set only when the call ran and failed. Without it the failure came from the account layer.
  if (relayError) return std::unexpected(*relayError);
  return std::unexpected(cloud::CallError(r.error().ToError()));
}

int64_t RelayGlue::UptimeSeconds() { return d_.uptimes ? d_.uptimes->appSeconds() : 0; }

// Loads the settings and opens a new schedule store each time, so the snapshot follows the files
// rather than older copies. Settings that cannot be loaded are an error, unlike an unreadable
// schedule file.
Result<cloud::SnapshotContent> RelayGlue::SnapshotPlaintext() {
  if (auto r = d_.settings->loadConfig(); !r) return std::unexpected(r.error());
  auto cfg = d_.settings->current();
  if (!cfg) return Fail("settings are not loaded");
  auto store = schedules::NewStore(d_.settings->paths().schedulesPath);
  (void)store->Load();  // a file that cannot be read gives no tasks
  return cloud::BuildSnapshotContent(cfg->commands, store->List(), Time::Now());
}

// ---- Glue ----

void RelayGlue::pushState(const cloud::State& s) {
  if (d_.emit) d_.emit(kCloudStateEvent, json::Encode(s));
}

void RelayGlue::log(std::string_view level, std::string_view message,
                    std::map<std::string, std::string> metadata) {
  if (d_.logger) d_.logger->Log(std::string(level), "cloud", std::string(message), metadata);
}

// Called wherever a host id may have changed. The id is trimmed first, so a difference in outer
// blanks is no change. The compare and the store share one lock, so two callers with the same new
// id see a single change; the cache is cleared after the lock is released.
void RelayGlue::noteHostId(const std::string& hostId) {
  const std::string id = text::Trimmed(hostId);
  bool changed = false;
  {
    std::lock_guard lock(hostIdMu_);
    changed = id != lastHostId_;
    lastHostId_ = id;
  }
  // A result cached for another registration must never answer this one's requests.
  if (changed) execution_->clearResultCache();
}

void RelayGlue::syncCloudSettingsFromConfig() {
  if (closed_) return;
  // Held across the load and the hand-over, so that no save comes in between.
  std::lock_guard lock(cloudSettingsMu_);
  // A file that cannot be read leaves the last copy, which is handed over as it is.
  (void)d_.settings->loadConfig();
  auto cfg = d_.settings->current();
  if (!cfg) return;
  const cloud::Settings s = ToRelay(cfg->CloudSettingsFor(d_.mode));
  // The record as this glue last saved or handed it over: the manager's own settings are as new
  // or newer (an enable, a registration or a switch-off not saved yet), and handing the file over
  // would revert them. Only a record changed by someone else is handed over.
  if (lastSynced_ && *lastSynced_ == s) {
    (void)manager_->Evaluate(Context::Background());
    return;
  }
  // Recorded before the hand-over, so the next sync of an unchanged file only evaluates.
  lastSynced_ = s;
  noteHostId(s.hostId);
  (void)manager_->UpdateSettings(s);
}

// Writes the manager's settings to the file. The optional callback runs before the lock is taken,
// so it does not hold up a sync.
Result<> RelayGlue::persistCloudSettings() {
  if (d_.options.beforeSettingsSaved) d_.options.beforeSettingsSaved();
  std::lock_guard lock(cloudSettingsMu_);
  // Loaded only when there is no copy; if that fails too, the save ends before anything is
  // written.
  if (!d_.settings->current()) {
    if (auto r = d_.settings->loadConfig(); !r) return r;
  }
  // The manager's settings as they are now, read under the lock: a copy taken before a newer
  // change (a snapshot's version taken just before a switch-off) must not be saved over it.
  const config::CloudSettings record = ToConfig(manager_->CurrentSettings());
  noteHostId(record.hostId);
  auto saved = d_.settings->update([this, record](config::Config& c) -> Result<config::Change> {
    c.SetCloudSettingsFor(d_.mode, record);
    return config::Change::Save;
  });
  if (!saved) return std::unexpected(saved.error());
  // Updated only after a successful save. If the save fails, the file still equals the old
  // lastSynced_, so the next sync leaves the manager's newer settings alone instead of reverting
  // them.
  lastSynced_ = ToRelay(record);
  return {};
}

cloud::State RelayGlue::evaluateCloud() {
  // Once closed the relay stays stopped.
  if (closed_) return manager_->Snapshot();
  const cloud::State s = manager_->Evaluate(Context::Background());
  pushState(s);
  return s;
}

// Takes at most about five seconds. The outcome is ignored: a relay that cannot be reached must
// not hold up a sign-out or a switch-off.
void RelayGlue::sendCloudOfflineNow() {
  (void)manager_->SendOffline(Context::WithTimeout(Context::Background(), seconds(5)));
  pushState(manager_->Snapshot());
}

// Keeps the account binding, unlike disconnectCloudAfterSignOut. The offline message goes out
// before Stop, and the evaluation afterwards gives the page the state without a session.
void RelayGlue::suspendCloudAfterSignOut() {
  if (closed_) return;
  sendCloudOfflineNow();
  manager_->Stop();
  pushState(manager_->Evaluate(Context::Background()));
}

// Also removes the binding to the account. A failure to clear it is logged, but the cache is still
// emptied, the settings saved and the state pushed.
void RelayGlue::disconnectCloudAfterSignOut() {
  if (closed_) return;
  sendCloudOfflineNow();
  auto [state, r] = manager_->ClearAccountBinding(Context::Background());
  if (!r) log("error", "Cloud account binding could not be cleared", {{"backend", std::string(d_.mode)}});
  execution_->clearResultCache();
  (void)persistCloudSettings();
  pushState(state);
}

void RelayGlue::reconcileCloudAccountBinding(const account::State& state) {
  if (closed_) return;
  // Passed along with the user because an empty user alone cannot tell a signed-out account from
  // one that is not known yet.
  const bool known = d_.accountIdentityKnown && d_.accountIdentityKnown();
  const std::string user = state.isSignedIn && state.user ? text::Trimmed(state.user->id) : std::string();
  const cloud::Settings current = manager_->CurrentSettings();
  if (!cloud::ShouldClearAccountBinding(d_.mode, known, user, current.ownerUserId,
                                        manager_->HasStoredBinding()))
    return;
  auto [cleared, r] = manager_->ClearAccountBinding(Context::Background());
  execution_->clearResultCache();
  // Saved only if the clearing worked. After a failure of either step no state is pushed.
  Result<> saved = r ? persistCloudSettings() : Result<>{};
  if (!r || !saved) {
    log("error", "Cloud account binding could not be cleared", {{"backend", std::string(d_.mode)}});
    return;
  }
  pushState(cleared);
}

// Reduces the local addresses to one comparable string. Sorting and removing repeats keep a mere
// change of order from looking like a new network: b, a, b gives "a|b". No addresses give an empty
// string.
std::string RelayGlue::networkSignature() {
  std::vector<std::string> ips =
      d_.options.localIPv4s ? d_.options.localIPv4s() : diagnostics::LocalIPv4s(d_.interfaces);
  std::ranges::sort(ips);
  // std::unique removes only neighbouring repeats, so the sort has to come first.
  ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
  std::string out;
  for (const auto& ip : ips) {
    if (!out.empty()) out += "|";
    out += ip;
  }
  return out;
}

void RelayGlue::runNetworkRecoveryMonitor(const Context& ctx) {
  const auto wait = d_.options.monitorWait ? d_.options.monitorWait : WaitOrCancelled;
  // The first signature is the baseline, so starting the monitor does not trigger a recovery.
  lastNetworkSignature_ = networkSignature();
  while (!wait(std::chrono::duration_cast<milliseconds>(kNetworkMonitorInterval), ctx)) {
    std::string now = networkSignature();
    if (now == lastNetworkSignature_) continue;
    // Stored before the recovery starts, so one change is handled once. The recovery is a task of
    // its own, which lets the loop go on watching; a network that changes and changes back, each
    // seen at a check, starts two.
    lastNetworkSignature_ = std::move(now);
    (void)tasks_.start([this, ctx] { handleNetworkChanged(ctx); });
  }
}

void RelayGlue::startNetworkRecoveryMonitor() {
  Context ctx = Context::WithCancel(Context::Background());
  {
    std::lock_guard lock(monitorMu_);
    // Checked under monitorMu_, while close() sets closed_ before it takes the same lock to
    // cancel. So either this sees closed_, or the cancel finds monitor_ set, and no monitor is
    // left running after a close. Cancelling leaves monitor_ set, so a later start returns here.
    if (monitor_ || closed_) return;
    monitor_ = ctx;
  }
  (void)tasks_.start([this, ctx] { runNetworkRecoveryMonitor(ctx); });
}

void RelayGlue::cancelNetworkRecoveryMonitor() {
  std::lock_guard lock(monitorMu_);
  if (monitor_) monitor_->Cancel("network monitor stopped");
}

void RelayGlue::handleNetworkChanged(const Context& parent) {
  // Derived from the monitor's context, so stopping the monitor also cancels a recovery in
  // progress.
  const Context ctx = Context::WithTimeout(parent, seconds(15));
  runtime_->RecoverNow(ctx);
  emitCloudDevices(manager_->CloudApprovals());
  pushState(manager_->Snapshot());
}

// The manager may still hold an id while the relay is switched off; callers then get an empty
// string.
std::string RelayGlue::currentCloudHostID() {
  const cloud::Settings s = manager_->CurrentSettings();
  return s.enabled ? text::Trimmed(s.hostId) : std::string();
}

bool RelayGlue::eligible() { return manager_->Snapshot().eligible; }

// The limit bounds the offline message, not the whole method. An ineligible relay returns before
// Stop, which close() calls in any case.
void RelayGlue::stopForShutdown(milliseconds limit) {
  cancelNetworkRecoveryMonitor();
  if (!eligible()) return;
  (void)manager_->SendOffline(Context::WithTimeout(Context::Background(), limit));
  manager_->Stop();
}

// Unlike stopForShutdown, this does not ask whether the relay is eligible and leaves the network
// monitor running.
void RelayGlue::takeOffline(milliseconds left) {
  (void)manager_->SendOffline(Context::WithTimeout(Context::Background(), left));
  manager_->Stop();
}

// Returns at once. The upload has its own limit of 20 seconds, and its result is seen only through
// the state pushed afterwards.
void RelayGlue::uploadCloudSnapshotInBackground() {
  if (closed_ || !eligible()) return;
  (void)tasks_.start([this] {
    (void)manager_->UploadSnapshot(Context::WithTimeout(Context::Background(), seconds(20)));
    pushState(manager_->Snapshot());
  });
}

// Runs within the request: the answer waits up to 15 seconds for it, and cancelling the request's
// context cancels the upload.
void RelayGlue::uploadCloudSnapshotForRequest(const Context& ctx) {
  if (!eligible()) return;
  (void)manager_->UploadSnapshot(Context::WithTimeout(ctx, seconds(15)));
  pushState(manager_->Snapshot());
}

// Each finished run refreshes the snapshot, but only tasks with notifyOnIOSRun go on to send an
// event.
void RelayGlue::publishScheduleRunNotificationIfNeeded(const schedules::RunCompletion& run) {
  uploadCloudSnapshotInBackground();
  if (!run.Task.notifyOnIOSRun || closed_) return;
  // Made before the task starts, so the event and the log line of a failed send carry the same id.
  // An empty id means none could be made, and nothing is sent.
  const std::string eventId = random::NewUUID();
  if (eventId.empty()) {
    if (d_.logger)
      d_.logger->Log("warning", "schedule", "Scheduled task iOS notification failed",
                     {{"error", "could not generate event id"}, {"scheduleId", run.Task.id}});
    return;
  }
  (void)tasks_.start([this, request = cloud::ScheduleRunEventFor(run, eventId)] {
    auto r =
        manager_->SendScheduleRunEvent(Context::WithTimeout(Context::Background(), seconds(20)), request);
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

// Fills in the missing client device ids by deriving the pairing id of each local device and
// comparing it with the approval's identity. The list is taken by value, so the caller's stays as
// it was.
std::vector<cloud::CloudDeviceApproval> RelayGlue::correlateCloudApprovals(
    std::vector<cloud::CloudDeviceApproval> list) {
  const std::vector<models::TrustedDevice> devices =
      d_.trustedDevices ? d_.trustedDevices->List() : std::vector<models::TrustedDevice>{};
  for (auto& a : list) {
    // An id that came with the approval is kept. Approvals with no identity or no matching device
    // pass through unchanged.
    if (!text::TrimSpace(a.clientDeviceId).empty()) continue;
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

std::vector<cloud::CloudDeviceApproval> RelayGlue::cloudApprovals() {
  return correlateCloudApprovals(manager_->CloudApprovals());
}

void RelayGlue::emitCloudDevices(const std::vector<cloud::CloudDeviceApproval>& list) {
  if (d_.emit) d_.emit(kCloudDevicesEvent, json::Encode(correlateCloudApprovals(list)));
}

// A failed refresh is silent, and the page keeps the list it has.
void RelayGlue::refreshCloudApprovalsForUI() {
  auto r = manager_->RefreshCloudApprovals(Context::WithTimeout(Context::Background(), seconds(10)));
  if (!r) return;
  emitCloudDevices(*r);
  pushState(manager_->Snapshot());
}

Result<> RelayGlue::reconcileLocalTrustedDevice(const std::string& deviceId) {
  // With an ineligible relay there is nothing to do now, which counts as success.
  if (!eligible()) return {};
  auto r = manager_->ReconcileLocalTrustedDevice(Context::WithTimeout(Context::Background(), seconds(10)),
                                                 deviceId);
  if (!r) return Fail(r.error().message());
  return {};
}

Result<> RelayGlue::revokeApprovalsForClientDevice(const std::string& deviceId) {
  // Asked whether eligible or not: the manager keeps the phone as a pending revocation until the
  // relay has revoked it, so only an eligible relay's refusal stops the deletion.
  const bool wasEligible = eligible();
  auto r = manager_->RevokeApprovalsForClientDevice(Context::WithTimeout(Context::Background(), seconds(10)),
                                                    deviceId);
  // A failure while eligible is returned and stops the deletion; the same failure while ineligible
  // counts as success. Eligibility was read before the call, so a change during it does not alter
  // the decision.
  if (!r && wasEligible) return Fail(r.error().message());
  return {};
}

// ---- Bridge operations ----

cloud::State RelayGlue::afterRegistration(const Context& ctx, std::string_view quotaWarning) {
  // A quota that cannot be refreshed is only a warning: the registration stands, and the approvals
  // are still reconciled.
  if (auto q = manager_->RefreshHostQuota(ctx); !q) log("warning", quotaWarning);
  manager_->ReconcileApprovalsAfterRegistration();
  return manager_->Snapshot();
}

// Switching off, or switching on a host that is already registered, only saves the new setting.
// Switching on without a registration, a token or a key registers the host first, and a failure
// there switches the relay off again.
Result<DashboardData> RelayGlue::SetCloudEnabled(bool on) {
  // Sent before SetEnabled, while the relay is still switched on.
  if (!on) sendCloudOfflineNow();
  const cloud::State state = manager_->SetEnabled(on);
  if (!on || (state.registered && state.hostTokenStored && state.encryptionConfigured)) {
    if (auto r = persistCloudSettings(); !r) return Failed(r.error());
    pushState(state);
    log("info", "Cloud enabled state changed",
        {{"enabled", on ? "true" : "false"}, {"status", state.status}});
    return d_.dashboard();
  }
  // This already saves and pushes the state, so the success branch only logs.
  auto [after, r] = registerAndSave();
  if (r) {
    log("success", "Cloud host registration repaired during enable",
        {{"hostId", after.hostId}, {"status", after.status}});
    return d_.dashboard();
  }
  // Undoes the SetEnabled(true) above and saves that, so a failed registration does not leave the
  // relay marked as on.
  const cloud::State off = manager_->SetEnabled(false);
  (void)persistCloudSettings();
  pushState(off);
  return Failed(r.error());
}

// Shared by RegisterCloudHost and the repair in SetCloudEnabled. The one limit of 15 seconds
// covers both the registration and the quota refresh, and the state is saved, pushed and returned
// on failure too.
std::pair<cloud::State, Result<>> RelayGlue::registerAndSave() {
  const Context ctx = Context::WithTimeout(Context::Background(), seconds(15));
  auto [registered, r] = manager_->RegisterHost(ctx);
  noteHostId(registered.hostId);
  cloud::State after = registered;
  if (r) after = afterRegistration(ctx, "Cloud host quota could not be refreshed after registration");
  // A failure to save is ignored here: the manager keeps its settings and the next change saves.
  (void)persistCloudSettings();
  pushState(after);
  return {after, r};
}

Result<DashboardData> RelayGlue::RegisterCloudHost() {
  auto [after, r] = registerAndSave();
  if (!r) return Failed(r.error());
  log("success", "Cloud host registered", {{"hostId", after.hostId}, {"status", after.status}});
  return d_.dashboard();
}

Result<DashboardData> RelayGlue::UploadCloudSnapshotNow() {
  auto r = manager_->UploadSnapshot(Context::WithTimeout(Context::Background(), seconds(15)));
  // Pushed before the error is looked at, so the page also sees the state a failed upload leaves
  // behind.
  pushState(manager_->Snapshot());
  if (!r) return Failed(r.error());
  return d_.dashboard();
}

Result<DashboardData> RelayGlue::TestCloudConnection() {
  auto r = manager_->TestConnection(Context::WithTimeout(Context::Background(), seconds(10)));
  pushState(manager_->Snapshot());
  if (!r) return Failed(r.error());
  return d_.dashboard();
}

cloud::CallResult<> RelayGlue::removeFromCloudAccount() {
  auto [state, r] =
      manager_->RemoveFromCloudAccount(Context::WithTimeout(Context::Background(), seconds(15)));
  // The cache, the saved settings and the page are brought up to date whatever the relay answered,
  // since the local state may have changed either way.
  execution_->clearResultCache();
  Result<> saved = persistCloudSettings();
  pushState(state);
  // The relay's error is reported ahead of a save error when both occurred.
  if (!r) return std::unexpected(cloud::CallError(r.error()));
  if (!saved) return std::unexpected(cloud::CallError(saved.error()));
  return {};
}

Result<DashboardData> RelayGlue::RemoveCloudHostFromAccount() {
  if (auto r = removeFromCloudAccount(); !r) return Failed(r.error());
  return d_.dashboard();
}

Result<DashboardData> RelayGlue::RefreshCloudDevices() {
  auto r = manager_->RefreshCloudApprovals(Context::WithTimeout(Context::Background(), seconds(10)));
  if (!r) return Failed(r.error());
  emitCloudDevices(manager_->CloudApprovals());
  pushState(manager_->Snapshot());
  return d_.dashboard();
}

Result<DashboardData> RelayGlue::RefreshCloudHostQuota() {
  auto r = manager_->RefreshHostQuota(Context::WithTimeout(Context::Background(), seconds(10)));
  // A failed refresh returns without pushing a state, unlike the upload and the connection test.
  if (!r) return Failed(r.error());
  pushState(manager_->Snapshot());
  return d_.dashboard();
}

Result<DashboardData> RelayGlue::ResolveCloudDeviceApproval(const std::string& approvalId,
                                                            const std::string& decision) {
  auto r = manager_->ResolveApproval(Context::WithTimeout(Context::Background(), seconds(10)), approvalId,
                                     decision);
  if (!r) return Failed(r.error());
  pushState(manager_->Snapshot());
  return d_.dashboard();
}

Result<DashboardData> RelayGlue::DeleteCloudDevice(const std::string& deviceId) {
  auto r = manager_->DeleteDevice(Context::WithTimeout(Context::Background(), seconds(10)), deviceId);
  if (!r) return Failed(r.error());
  pushState(manager_->Snapshot());
  return d_.dashboard();
}

Result<DashboardData> RelayGlue::DisconnectCloudHost() {
  const cloud::State state = manager_->Disconnect(Context::Background());
  execution_->clearResultCache();
  // The manager is already disconnected here; a failed save is returned as an error, and no state
  // is pushed.
  if (auto r = persistCloudSettings(); !r) return Failed(r.error());
  pushState(state);
  log("warning", "Cloud host disconnected");
  return d_.dashboard();
}

Result<cloud::State> RelayGlue::GetCloudState() { return manager_->Snapshot(); }

Result<std::string> RelayGlue::DeviceNameOp() { return DeviceName(); }

// Registers the operations under the names the dispatcher looks them up by, so renaming a string
// breaks its callers. They are bound to a plain this, with keepAlive passed along for its
// lifetime. "DeviceName" goes through DeviceNameOp because the bound operations return a Result
// and DeviceName itself returns a plain string.
void RelayGlue::bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive) {
  bindOp(d, "SetCloudEnabled", this, keepAlive, &RelayGlue::SetCloudEnabled);
  bindOp(d, "RegisterCloudHost", this, keepAlive, &RelayGlue::RegisterCloudHost);
  bindOp(d, "UploadCloudSnapshotNow", this, keepAlive, &RelayGlue::UploadCloudSnapshotNow);
  bindOp(d, "TestCloudConnection", this, keepAlive, &RelayGlue::TestCloudConnection);
  bindOp(d, "RemoveCloudHostFromAccount", this, keepAlive, &RelayGlue::RemoveCloudHostFromAccount);
  bindOp(d, "RefreshCloudDevices", this, keepAlive, &RelayGlue::RefreshCloudDevices);
  bindOp(d, "RefreshCloudHostQuota", this, keepAlive, &RelayGlue::RefreshCloudHostQuota);
  bindOp(d, "ResolveCloudDeviceApproval", this, keepAlive, &RelayGlue::ResolveCloudDeviceApproval);
  bindOp(d, "DeleteCloudDevice", this, keepAlive, &RelayGlue::DeleteCloudDevice);
  bindOp(d, "DisconnectCloudHost", this, keepAlive, &RelayGlue::DisconnectCloudHost);
  bindOp(d, "GetCloudState", this, keepAlive, &RelayGlue::GetCloudState);
  bindOp(d, "DeviceName", this, keepAlive, &RelayGlue::DeviceNameOp);
}

}  // namespace quobex::app
