/*
 * Decides whether the host's cloud relay runs and keeps the State that describes it. Changed
 * settings lead to Evaluate, which refreshes the facts, picks a status and calls start or stop;
 * start runs the event loop on a thread with a cancellable context, and stop disconnects and
 * cancels it. evaluateMu_ serialises these decisions and is taken before mu_, which guards
 * settings, state, approvals and request cancels. mu_ is released before observers, cancel
 * functions and the connector are called. The note methods write the event loop's progress into
 * the same State.
 */
#include "cloud/manager.h"

#include <algorithm>

#include "base/text.h"
#include "cloud/crypto.h"

namespace quobex::cloud {

namespace {

template <class T>
bool oneOf(T v, std::initializer_list<T> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

}  // namespace

// An interval outside its list falls back to the shortest one, not to the nearest: a claim
// interval of 7 becomes 2 and a heartbeat of 45 becomes 30.
Settings normalisedSettings(Settings s) {
  s.hostId = text::trimmed(s.hostId);
  s.ownerUserId = text::trimmed(s.ownerUserId);
  if (s.snapshotVersion < 0) s.snapshotVersion = 0;
  if (!oneOf<int64_t>(s.commandClaimIntervalSeconds, {2, 5, 10, 15, 30})) s.commandClaimIntervalSeconds = 2;
  if (!oneOf<int64_t>(s.heartbeatIntervalSeconds, {30, 60, 120, 300})) s.heartbeatIntervalSeconds = 30;
  return s;
}

Manager::Manager(Host& host, std::shared_ptr<SecretStore> tokenStore, std::shared_ptr<SecretStore> keyStore,
                 std::string backendMode, Settings initial, Options options)
    : host_(host),
      client_(std::move(options.client)),
      connector_(std::move(options.connector)),
      tokenStore_(std::move(tokenStore)),
      keyStore_(std::move(keyStore)),
      eventLoop_(std::move(options.eventLoop)),
      settings_(std::move(initial)),
      backendMode_(std::move(backendMode)) {
  // The client comes first because the default connector takes its base URL from it.
  if (!client_) client_ = std::make_shared<Client>(options.baseURL);
  if (!connector_) connector_ = std::make_shared<HostEventClient>(client_->baseURL());
  // The default loop handles no events; it only holds the runtime thread until stop cancels the
  // context.
  if (!eventLoop_) eventLoop_ = [](Manager&, const Context& ctx) { ctx.wait(); };
  approvalRetryDelays_ = {std::chrono::milliseconds(0), std::chrono::seconds(2), std::chrono::seconds(5)};
  // The initial settings are stored as given, without normalisedSettings, so a negative version is
  // raised to 0 here. Readers of the IDs trim them for the same reason.
  snapshotVersion_ = std::max<int64_t>(settings_.snapshotVersion, 0);
  state_.status = std::string(kStatusSignedOut);
  state_.enabled = settings_.enabled;
  state_.hostId = settings_.hostId;
  state_.backendMode = backendMode_;
  state_.transport = std::string(kTransport);
}

Manager::~Manager() {
  // Cancels the runtime's context and the tracked requests before the thread groups are closed, so
  // that their work has been told to end.
  stop();
  runtimeThreads_.close();
  snapshots_.close();
  approvalThreads_.close();
}

void Manager::SetEventObservers(RuntimeObserver onEventRuntimeChanged, SettingsObserver onSettingsChanged) {
  std::lock_guard lock(mu_);
  onEventRuntimeChanged_ = std::move(onEventRuntimeChanged);
  onSettingsChanged_ = std::move(onSettingsChanged);
}

Settings Manager::currentSettings() {
  std::lock_guard lock(mu_);
  return settings_;
}

State Manager::UpdateSettings(Settings s) {
  {
    std::lock_guard lock(mu_);
    // Compared in trimmed form, because the initial settings may hold spaces that the normalised
    // ones do not. A difference in spaces alone then keeps the approvals.
    const std::string oldHost = text::trimmed(settings_.hostId);
    const std::string oldOwner = text::trimmed(settings_.ownerUserId);
    settings_ = normalisedSettings(std::move(s));
    // The version in use never goes back: with 7 in use, settings that carry 5 leave it at 7.
    snapshotVersion_ = std::max(snapshotVersion_, settings_.snapshotVersion);
    if (settings_.hostId != oldHost || settings_.ownerUserId != oldOwner) {
      // The cached approvals belong to the previous host or owner.
      approvals_.clear();
      state_.pendingApprovalCount = 0;
    }
  }
  // Called after the block has released mu_, since Evaluate locks it again.
  return Evaluate(Context::background());
}

State Manager::SetEnabled(bool enabled) {
  {
    std::lock_guard lock(mu_);
    settings_.enabled = enabled;
  }
  return Evaluate(Context::background());
}

// The caller holds mu_, as for the other methods ending in Locked. An empty user is refused first,
// so that a missing user and an unset owner do not count as a match.
bool Manager::ownedLocked() {
  const std::string user = text::trimmed(host_.CurrentUserID());
  return !user.empty() && user == text::trimmed(settings_.ownerUserId);
}

// A store that cannot be read counts as having no token; its error is not kept in the state.
bool Manager::hostTokenStoredLocked() {
  auto token = tokenStore_->Get();
  return token && !text::trimSpace(*token).empty();
}

// Uses LoadKeyBytes rather than LoadOrCreateCrypto, so asking for the state cannot create a key.
bool Manager::encryptionConfiguredLocked() { return LoadKeyBytes(*keyStore_).has_value(); }

// Reads both secret stores and the current user again. It leaves signedIn, eligible and status
// alone, so a Snapshot can show that a token is gone while the status still dates from the last
// decision.
void Manager::refreshFactsLocked() {
  state_.enabled = settings_.enabled;
  state_.hostId = settings_.hostId;
  state_.ownerUserId = settings_.ownerUserId;
  state_.registered = !text::trimSpace(settings_.hostId).empty();
  state_.registrationOwnedByCurrentUser = ownedLocked();
  state_.hostTokenStored = hostTokenStoredLocked();
  state_.encryptionConfigured = encryptionConfiguredLocked();
  state_.backendMode = backendMode_;
  state_.transport = std::string(kTransport);
}

State Manager::Snapshot() {
  std::lock_guard lock(mu_);
  refreshFactsLocked();
  return state_;
}

State Manager::Evaluate(const Context& ctx) {
  (void)ctx;
  // Held through start or stop, so that two evaluations cannot mix and act on each other's
  // outdated decision.
  std::lock_guard decide(evaluateMu_);
  bool eligible = false;
  {
    std::lock_guard lock(mu_);
    refreshFactsLocked();
    state_.signedIn = host_.IsSignedIn();
    eligible = state_.signedIn && state_.enabled && state_.registered &&
               state_.registrationOwnedByCurrentUser && state_.hostTokenStored && state_.encryptionConfigured;
    state_.eligible = eligible;
    // The first unmet condition names the status. With neither a token nor a key stored, the host
    // shows as not registered, and the missing encryption appears only once a token is there.
    if (!state_.signedIn) {
      state_.status = std::string(kStatusSignedOut);
    } else if (!state_.enabled) {
      state_.status = std::string(kStatusDisabled);
    } else if (!state_.registered || !state_.registrationOwnedByCurrentUser || !state_.hostTokenStored) {
      state_.status = std::string(kStatusNotRegistered);
    } else if (!state_.encryptionConfigured) {
      state_.status = std::string(kStatusNoEncryption);
    } else if (state_.eventConnected) {
      state_.status = std::string(kStatusOnline);
    } else {
      // Also replaces an earlier reconnecting, offline or error status when the host is eligible
      // but has no connection.
      state_.status = std::string(kStatusConnecting);
    }
  }
  if (eligible) {
    // Does nothing while a runtime exists, so repeated evaluations do not restart it.
    start();
  } else {
    stop();
  }
  return Snapshot();
}

void Manager::start() {
  Context runtime;
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    runtime = Context::withCancel(Context::background());
    // Copies of a Context share one cancellation: stop cancels this copy, and the loop sees it
    // through the one its thread holds.
    cancel_ = runtime;
    running_ = true;
    state_.status = std::string(kStatusConnecting);
    state_.eventConnected = false;
  }
  RuntimeObserver observer;
  {
    std::lock_guard lock(mu_);
    // The observer hears only of a change from inactive to active.
    if (!fullEventStreamActive_) observer = onEventRuntimeChanged_;
    fullEventStreamActive_ = true;
  }
  // Runs without mu_, so the observer can query the manager's state, and before the loop thread
  // starts, so it is told ahead of the first event. evaluateMu_ is still held by Evaluate.
  if (observer) observer(true);
  // eventLoop_ is read without mu_; evaluateMu_ protects it, as setEventLoop takes that lock too.
  // The thread gets its own copy of the loop.
  runtimeThreads_.start([this, runtime, loop = eventLoop_] { loop(*this, runtime); });
}

void Manager::stop() {
  std::optional<Context> cancel;
  std::shared_ptr<HostEventConnector> connector;
  std::vector<std::function<void()>> requestCancels;
  RuntimeObserver observer;
  {
    std::lock_guard lock(mu_);
    cancel = std::exchange(cancel_, std::nullopt);
    connector = connector_;
    const bool wasActive = fullEventStreamActive_;
    // Cleared before the connection is closed, so that the ending loop's noteEventDisconnected
    // finds no runtime and leaves the status alone.
    running_ = false;
    state_.eventConnected = false;
    fullEventStreamActive_ = false;
    // Copied and called after the lock is released, because a cancelled request may come back
    // through untrackRequest, which takes mu_. The entries stay until they are untracked.
    for (const auto& [id, fn] : requestCancels_) requestCancels.push_back(fn);
    if (wasActive) observer = onEventRuntimeChanged_;
  }
  // Before the cancellation on purpose: HostEventClient then closes with 1000 and its shutdown
  // reason, while a cancelled context would close the connection with 1001 and none.
  connector->Disconnect();
  if (cancel) cancel->cancel("relay stopped");
  for (auto& fn : requestCancels) fn();
  if (observer) observer(false);
}

bool Manager::FullEventStreamActive() {
  std::lock_guard lock(mu_);
  return fullEventStreamActive_;
}

bool Manager::running() {
  std::lock_guard lock(mu_);
  return running_;
}

// Any one of host ID, owner or token is enough, so a half-removed binding still counts.
bool Manager::HasStoredBinding() {
  {
    std::lock_guard lock(mu_);
    if (!text::trimSpace(settings_.hostId).empty() || !text::trimSpace(settings_.ownerUserId).empty())
      return true;
  }
  return hostTokenAvailable();
}

// Succeeds for a key that already exists as well as for a new one; the created flag is dropped.
Result<> Manager::EnsureEncryptionKey() {
  auto loaded = LoadOrCreateCrypto(*keyStore_);
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

void Manager::Stop() {
  std::lock_guard decide(evaluateMu_);
  stop();
}

Result<> Manager::SendOffline(const Context& ctx) {
  (void)ctx;
  std::lock_guard decide(evaluateMu_);
  // stop takes mu_ itself and sets no status, so the lock and the offline status follow it.
  stop();
  std::lock_guard lock(mu_);
  state_.status = std::string(kStatusOffline);
  state_.eventConnected = false;
  return {};
}

Result<> Manager::TestConnection(const Context& ctx) {
  (void)ctx;
  std::lock_guard lock(mu_);
  // Answers from the recorded state and sends nothing to the relay.
  if (state_.eventConnected) return {};
  return fail(std::string(kNotConnected));
}

Result<Manager::Credentials> Manager::credentials() {
  std::string hostId;
  {
    std::lock_guard lock(mu_);
    hostId = text::trimmed(settings_.hostId);
  }
  if (hostId.empty()) return fail("cloud host is not registered");
  // The store is read after mu_ is released. The token is trimmed only for the emptiness test and
  // returned as stored.
  auto token = tokenStore_->Get();
  if (!token) return std::unexpected(token.error());
  if (text::trimSpace(*token).empty()) return fail("cloud host token is missing");
  return Credentials{hostId, *token};
}

bool Manager::hostTokenAvailable() {
  auto token = tokenStore_->Get();
  return token && !text::trimSpace(*token).empty();
}

State Manager::setStatus(std::string_view status, std::string_view lastError) {
  std::lock_guard lock(mu_);
  state_.status = std::string(status);
  state_.lastError = std::string(lastError);
  return state_;
}

void Manager::handleCloudError(const CallError& err) {
  const APIError* api = err.api();
  // Only a token reported as invalid, and not as forbidden, closes the event connection; other
  // errors just change the status.
  if (api && api->invalidToken && !api->forbidden) {
    std::shared_ptr<HostEventConnector> connector;
    {
      std::lock_guard lock(mu_);
      connector = connector_;
    }
    connector->Disconnect();
  }
  // An API error that is not transient shows as an error. A transient one, or a failure without an
  // API reply, shows as offline.
  setStatus(api && !api->transient ? kStatusError : kStatusOffline, err.message());
}

Result<> Manager::notifySettingsChanged() {
  Settings copy;
  SettingsObserver observer;
  {
    std::lock_guard lock(mu_);
    copy = settings_;
    observer = onSettingsChanged_;
  }
  // Having no observer counts as success; otherwise the observer's own result is returned. It runs
  // without mu_ on a copy of the settings.
  if (!observer) return {};
  return observer(copy);
}

void Manager::setEventConnected(bool connected) {
  std::lock_guard lock(mu_);
  state_.eventConnected = connected;
}

bool Manager::trackRequest(const std::string& requestId, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  // False when the ID is already tracked. The first cancel function then stays in place, so a
  // request delivered twice can be recognised.
  return requestCancels_.try_emplace(requestId, std::move(cancel)).second;
}

std::function<void()> Manager::untrackRequest(const std::string& requestId) {
  std::lock_guard lock(mu_);
  // Taking the entry out under the lock means that just one caller receives the function. An
  // unknown ID gives an empty one, which must be tested before it is called.
  auto node = requestCancels_.extract(requestId);
  return node ? std::move(node.mapped()) : std::function<void()>();
}

// Gives a copy and leaves the entry tracked, unlike untrackRequest.
std::function<void()> Manager::requestCancel(const std::string& requestId) {
  std::lock_guard lock(mu_);
  auto it = requestCancels_.find(requestId);
  return it == requestCancels_.end() ? std::function<void()>() : it->second;
}

void Manager::setApprovals(std::vector<CloudDeviceApproval> approvals) {
  std::lock_guard lock(mu_);
  approvals_ = std::move(approvals);
  // The list may hold approvals in other states: three entries with one "pending" give a count of
  // 1.
  state_.pendingApprovalCount =
      std::ranges::count_if(approvals_, [](const CloudDeviceApproval& a) { return a.status == "pending"; });
}

std::size_t Manager::cachedApprovals() {
  std::lock_guard lock(mu_);
  return approvals_.size();
}

// ---- Event runtime and relayed requests ---------------------------------------------------------

bool Manager::eventClaimable() {
  std::lock_guard lock(mu_);
  return running_ && state_.eventConnected;
}

void Manager::noteEvent(std::string_view type, std::string_view errorCode) {
  std::lock_guard lock(mu_);
  state_.lastEventType = std::string(type);
  // An event without a code keeps the previous one, so the last error stays visible until the next
  // connection clears it.
  if (!errorCode.empty()) state_.lastErrorCode = std::string(errorCode);
}

void Manager::noteEventConnected() {
  std::lock_guard lock(mu_);
  state_.eventConnected = true;
  // Grows over the manager's life, while the reconnect attempt below starts again at 0 with each
  // connection.
  state_.eventConnectionCount++;
  state_.status = std::string(kStatusOnline);
  state_.lastError.clear();
  state_.lastErrorCode.clear();
  state_.eventReconnectAttempt = 0;
}

void Manager::noteEventDisconnected(std::string_view message, std::string_view code) {
  std::lock_guard lock(mu_);
  state_.eventConnected = false;
  // After a stop the status has been decided elsewhere and must not turn into reconnecting.
  if (!running_) return;
  // Until a connection has succeeded or a retry has been scheduled, a failure still counts as the
  // first attempt and shows as connecting.
  state_.status =
      std::string(state_.eventConnectionCount > 0 || state_.eventReconnectCount > 0 ? kStatusReconnecting
                                                                                    : kStatusConnecting);
  state_.lastError = std::string(message);
  state_.lastErrorCode = std::string(code);
}

void Manager::noteReconnectScheduled(int64_t attempt) {
  std::lock_guard lock(mu_);
  state_.eventReconnectCount++;
  state_.eventReconnectAttempt = attempt;
  state_.status = std::string(kStatusReconnecting);
}

void Manager::noteNetworkChanged() {
  std::lock_guard lock(mu_);
  state_.eventConnected = false;
  state_.status = std::string(kStatusReconnecting);
  state_.lastEventType = "network.changed";
  state_.lastError = "The host network changed; restoring the Cloud event connection.";
  state_.lastErrorCode = "network_changed";
  // Shows at least a first attempt and leaves a series already under way at its higher number.
  if (state_.eventReconnectAttempt == 0) state_.eventReconnectAttempt = 1;
}

void Manager::noteRequestHandled(const std::string& requestId) {
  std::lock_guard lock(mu_);
  state_.lastRequestHandled = Time::now();
  state_.lastRequestId = requestId;
}

void Manager::setEventLoop(EventLoop loop) {
  std::lock_guard decide(evaluateMu_);
  std::lock_guard lock(mu_);
  // Takes effect at the next start; a running thread keeps the copy it was given.
  eventLoop_ = std::move(loop);
}

void Manager::stopRuntime(const Context& ctx) {
  // Waiting for this lock may take until another decision has stopped or replaced the runtime. The
  // context is tested only afterwards, so an old runtime cannot stop its successor.
  std::lock_guard decide(evaluateMu_);
  // stop cancels the current runtime's context, so a context still live is the current one.
  if (ctx.done()) return;
  stop();
}

}  // namespace quobex::cloud
