// The relay Manager: the one object of the host's relay side. It holds the relay settings, the
// state the page shows, the REST client, the event connector, the two secret stores and the Host
// through which it reaches the application, decides eligibility and starts or stops the event
// runtime to match.
//
// Locks: mu_ guards every field; the snapshot batch has a lock of its own, never taken under mu_. While
// holding mu_ the manager calls only the Host's IsSignedIn, CurrentUserID and LocalTrustedDeviceStatus and
// Get of its stores. evaluateMu_ serialises each decision with the start or stop that carries it out, so the
// runtime always matches the last decision; observers run under it and must not call back into Evaluate,
// UpdateSettings, SetEnabled, Stop or SendOffline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/thread_owner.h"
#include "base/time.h"
#include "cloud/api_error.h"
#include "cloud/client.h"
#include "cloud/host_event_client.h"
#include "cloud/models.h"
#include "cloud/secret_store.h"
#include "cloud/snapshot.h"
#include "cloud/upload_batch.h"

namespace quobex::cloud {

inline constexpr std::string_view kBackendMode = "cloudflare";
inline constexpr std::string_view kTransport = "event";

inline constexpr std::string_view kStatusSignedOut = "Signed out";
inline constexpr std::string_view kStatusDisabled = "Disabled";
inline constexpr std::string_view kStatusNotRegistered = "Not registered";
inline constexpr std::string_view kStatusNoEncryption = "Encryption not configured";
inline constexpr std::string_view kStatusOnline = "Online";
inline constexpr std::string_view kStatusConnecting = "Connecting";
inline constexpr std::string_view kStatusReconnecting = "Reconnecting";
inline constexpr std::string_view kStatusOffline = "Offline";
inline constexpr std::string_view kStatusError = "Error";

struct Settings {
  bool enabled = false;
  std::string hostId;
  std::string ownerUserId;
  int64_t snapshotVersion = 0;
  int64_t commandClaimIntervalSeconds = 0;  // one of 2, 5, 10, 15, 30
  int64_t heartbeatIntervalSeconds = 0;     // one of 30, 60, 120, 300
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct State {
  std::string status;
  bool enabled = false;
  bool eligible = false;
  std::string hostId;
  std::string ownerUserId;
  bool registrationOwnedByCurrentUser = false;
  std::string backendMode;
  std::string transport;
  bool registered = false;
  bool hostTokenStored = false;
  bool encryptionConfigured = false;
  bool signedIn = false;
  OptionalTime lastSnapshotUpload;
  OptionalTime lastRequestHandled;
  std::string lastError;
  std::string lastRequestId;
  int64_t lastSnapshotVersion = 0;
  int64_t pendingApprovalCount = 0;
  bool eventConnected = false;
  int64_t eventConnectionCount = 0;
  int64_t eventReconnectCount = 0;
  int64_t eventReconnectAttempt = 0;
  std::string lastEventType;
  std::string lastErrorCode;
  std::optional<HostQuota> hostQuota;
};
constexpr auto jsonFields(std::type_identity<State>) {
  using json::field, json::Emit;
  using R = State;
  return std::tuple{field("status", &R::status),
                    field("enabled", &R::enabled),
                    field("eligible", &R::eligible),
                    field("hostId", &R::hostId, Emit::NotEmpty),
                    field("ownerUserId", &R::ownerUserId, Emit::NotEmpty),
                    field("registrationOwnedByCurrentUser", &R::registrationOwnedByCurrentUser),
                    field("backendMode", &R::backendMode),
                    field("transport", &R::transport),
                    field("registered", &R::registered),
                    field("hostTokenStored", &R::hostTokenStored),
                    field("encryptionConfigured", &R::encryptionConfigured),
                    field("signedIn", &R::signedIn),
                    field("lastSnapshotUpload", &R::lastSnapshotUpload, Emit::NotEmpty),
                    field("lastRequestHandled", &R::lastRequestHandled, Emit::NotEmpty),
                    field("lastError", &R::lastError, Emit::NotEmpty),
                    field("lastRequestId", &R::lastRequestId, Emit::NotEmpty),
                    field("lastSnapshotVersion", &R::lastSnapshotVersion, Emit::NotEmpty),
                    field("pendingApprovalCount", &R::pendingApprovalCount, Emit::NotEmpty),
                    field("eventConnected", &R::eventConnected, Emit::NotEmpty),
                    field("eventConnectionCount", &R::eventConnectionCount, Emit::NotEmpty),
                    field("eventReconnectCount", &R::eventReconnectCount, Emit::NotEmpty),
                    field("eventReconnectAttempt", &R::eventReconnectAttempt, Emit::NotEmpty),
                    field("lastEventType", &R::lastEventType, Emit::NotEmpty),
                    field("lastErrorCode", &R::lastErrorCode, Emit::NotEmpty),
                    field("hostQuota", &R::hostQuota, Emit::NotEmpty)};
}

// What the manager needs of the application.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::string AppVersion() = 0;
  virtual std::string BuildNumber() = 0;
  // Called while the manager's lock is held: must not call the manager.
  virtual std::string CurrentUserID() = 0;
  virtual std::string DeviceName() = 0;
  virtual std::string HostName() = 0;
  virtual std::string InstallID() = 0;
  // Called while the manager's lock is held: must not call the manager.
  virtual bool IsSignedIn() = 0;
  // Called while the manager's lock is held: must not call the manager.
  virtual std::string LocalTrustedDeviceStatus(std::string_view pairingId) = 0;
  virtual std::string PairingID() = 0;
  // Runs call with a valid access token of the signed-in user; gives the call's error.
  virtual CallResult<> PerformUserRequest(const Context& ctx,
                                          const std::function<CallResult<>(const std::string&)>& call) = 0;
  virtual int64_t UptimeSeconds() = 0;
  // The snapshot's content without its version; called with no relay lock held. A host that has
  // none to give fails every upload with this error.
  virtual Result<SnapshotContent> SnapshotPlaintext() {
    return fail("cloud snapshot content is unavailable");
  }
  // A phone approved here was withheld the data key because the relay named another public key
  // than the one pinned for it; the person is told how to trust the new key. Called with no relay
  // lock held, once per phone and key while the manager lives.
  virtual void RelayKeyChanged(std::string_view pairingId) { (void)pairingId; }
};

class PendingRevocations;
class RelayKeyPins;

class Manager {
 public:
  // The event runtime of a started relay, run on a thread of its own until its Context fires.
  using EventLoop = std::function<void(Manager&, const Context&)>;

  struct Options {
    // The REST client; one on the mode's base address when null.
    std::shared_ptr<const Client> client;
    // The event connector; a HostEventClient on the client's base address when null.
    std::shared_ptr<HostEventConnector> connector;
    // The runtime's loop; until the event runtime exists, one that waits for its Context.
    EventLoop eventLoop;
    std::string baseURL;  // used when no client is given
  };

  Manager(Host& host, std::shared_ptr<SecretStore> tokenStore, std::shared_ptr<SecretStore> keyStore,
          std::string backendMode, Settings initial, Options options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  using RuntimeObserver = std::function<void(bool active)>;
  using SettingsObserver = std::function<Result<>(const Settings&)>;
  void SetEventObservers(RuntimeObserver onEventRuntimeChanged, SettingsObserver onSettingsChanged);

  Settings currentSettings();
  State UpdateSettings(Settings s);
  State SetEnabled(bool enabled);
  State Snapshot();
  State Evaluate(const Context& ctx);
  bool FullEventStreamActive();
  bool HasStoredBinding();
  Result<> EnsureEncryptionKey();
  void Stop();
  Result<> SendOffline(const Context& ctx);
  Result<> TestConnection(const Context& ctx);

  // ---- Steps the relay's other parts build on ----------------------------------------------

  struct Credentials {
    std::string hostId;
    std::string hostToken;
  };
  Result<Credentials> credentials();
  bool hostTokenAvailable();
  State setStatus(std::string_view status, std::string_view lastError);
  void handleCloudError(const CallError& err);
  Result<> notifySettingsChanged();
  // Sets or clears eventConnected directly (an event loop of its own, as the tests give).
  void setEventConnected(bool connected);
  // Registers a relayed request's cancel function, which stop calls; false (and nothing kept)
  // when the ID is tracked already.
  bool trackRequest(const std::string& requestId, std::function<void()> cancel);
  // Forgets a relayed request; gives its cancel function (empty when it was not tracked).
  std::function<void()> untrackRequest(const std::string& requestId);
  // The cancel function of a tracked request; empty when it is not tracked.
  std::function<void()> requestCancel(const std::string& requestId);
  // Replaces the cached approvals (pendingApprovalCount follows the pending ones).
  void setApprovals(std::vector<CloudDeviceApproval> approvals);
  std::size_t cachedApprovals();
  bool running();

  // ---- Registration and the account binding (registration.cpp) ------------------------------

  // Registers this host for the signed-in user (reusing a known host ID), stores the host token
  // and the binding, evaluates and starts a background snapshot upload. The runtime's repair after
  // a refused host token calls it.
  std::pair<State, Result<>> RegisterHost(const Context& ctx);
  CallResult<HostQuota> RefreshHostQuota(const Context& ctx);
  // Revokes the host at the relay, then clears the binding and the secrets.
  std::pair<State, Result<>> RemoveFromCloudAccount(const Context& ctx);
  // The local end of the binding: the host token goes, the data key stays, the relay is not asked.
  State Disconnect(const Context& ctx);
  // Another user's binding: host ID, owner and both secrets go; enabled stays.
  std::pair<State, Result<>> ClearAccountBinding(const Context& ctx);
  // Deletes the host token and the data key; one error joining both failures' texts.
  Result<> DeleteSecrets();
  // After a successful registration: the delayed approval reconciliation.
  void ReconcileApprovalsAfterRegistration() { scheduleApprovalReconciliation(); }

  // ---- Snapshot upload and schedule-run events (snapshot.cpp) -------------------------------

  // Asks for an upload and waits for its outcome or for ctx. Uploads never overlap; every request
  // made while one runs is served by one more upload. A caller that gives up leaves it running.
  Result<> UploadSnapshot(const Context& ctx) { return snapshots_.Request(ctx); }
  // Uploads once more when the last drained upload failed; the runtime starts it as a task after
  // every "connected".
  void retryRequiredSnapshot() { snapshots_.retryIfRequired(); }
  CallResult<ScheduleRunEventResponse> SendScheduleRunEvent(const Context& ctx,
                                                            const ScheduleRunEventRequest& request);

  // ---- Device approvals and key provisioning (approval.cpp) ---------------------------------

  CallResult<std::vector<CloudDeviceApproval>> RefreshCloudApprovals(const Context& ctx);
  std::vector<CloudDeviceApproval> CloudApprovals();
  // An "approve" uploads the data key only for a phone approved on this computer.
  CallResult<CloudDeviceApproval> ResolveApproval(const Context& ctx, std::string_view approvalId,
                                                  std::string_view action);
  // Applies the local decision about one phone to its approvals (after approve, reject, remove).
  CallResult<> ReconcileLocalTrustedDevice(const Context& ctx, std::string_view clientDeviceId);
  // Revokes every approval of one phone; App calls it before it deletes the trusted device,
  // eligible or not. The phone is first recorded as a pending revocation, which is kept (across
  // restarts, when a store is set) until its approvals are revoked at the relay.
  CallResult<> RevokeApprovalsForClientDevice(const Context& ctx, std::string_view clientDeviceId);
  CallResult<> DeleteDevice(const Context& ctx, std::string_view deviceId);
  // The "approval.requested" handler, run by the runtime on a task of its own.
  void handleApprovalEvent(const Context& ctx, const std::optional<CloudDeviceApproval>& approval);
  // Tries a refresh at once, then after 2 s and 5 s, while the runtime runs; one at a time. Gives
  // whether it started one.
  bool scheduleApprovalReconciliation();
  bool approvalReconciliationRunning();
  // Revokes the approvals of phones deleted locally while the relay could not be told. Every
  // refresh runs it; it needs the approvals listed in the cache.
  CallResult<> applyPendingRevocations(const Context& ctx);
  // Where pending revocations survive restarts; without one they live only in memory.
  void setPendingRevocations(std::shared_ptr<PendingRevocations> store);
  // Where each phone's first provisioned public key is pinned; without one the pins live only
  // in memory. App forgets a phone's pin when the phone is removed or deleted here.
  void setRelayKeyPins(std::shared_ptr<RelayKeyPins> pins);
  // Test seams: the reconciliation's delays, and how many revokes wait behind an action.
  void setApprovalRetryDelays(std::vector<std::chrono::milliseconds> delays);
  int revokesWaiting();
  // Upload requests waiting for the next upload to start.
  std::size_t snapshotRequestsWaiting() { return snapshots_.waiting(); }

  // ---- What the event runtime and the request execution report ---------------------------

  const std::string& backendMode() const { return backendMode_; }
  // True while running with the event connection up: a claim may be sent.
  bool eventClaimable();
  // An event arrived: its type, and its error code when it has one.
  void noteEvent(std::string_view type, std::string_view errorCode);
  // "connected": online, the last error and the reconnect attempt cleared, one more connection.
  void noteEventConnected();
  // The connection ended; a running relay shows Connecting or Reconnecting with the error.
  void noteEventDisconnected(std::string_view message, std::string_view code);
  // A reconnect after a drop is scheduled as attempt `attempt`.
  void noteReconnectScheduled(int64_t attempt);
  // The PC's addresses changed: the connection is dropped on purpose and comes back.
  void noteNetworkChanged();
  // A relayed request's result reached the relay.
  void noteRequestHandled(const std::string& requestId);

  // Replaces the event loop; for the owner that builds the runtime after the manager.
  void setEventLoop(EventLoop loop);
  // Stops the runtime whose cancellation is ctx, unless a later stop already replaced it.
  void stopRuntime(const Context& ctx);
  SecretStore& tokenStore() { return *tokenStore_; }
  SecretStore& keyStore() { return *keyStore_; }
  Host& host() { return host_; }

  const Client& client() const { return *client_; }
  HostEventConnector& connector() { return *connector_; }

 private:
  void start();
  void stop();
  // Registration, snapshot and approval helpers.
  void dropRegistrationCachesLocked();
  Result<> uploadSnapshotOnce(const Context& ctx);
  CallResult<> processApprovals(const Context& ctx, const std::vector<CloudDeviceApproval>& list, bool prune);
  // What a provisioning did: uploaded the wrapped data key, had nothing to do (not "approved" at the
  // relay), or withheld the key because the phone is not approved on this computer.
  enum class KeyProvisioning { Uploaded, NotNeeded, Withheld };
  CallResult<KeyProvisioning> provisionDeviceKey(const Context& ctx, const Credentials& creds,
                                                 const CloudDeviceApproval& a);
  // Whether the user approved the approval's phone here; logs a security warning when not.
  bool approvedLocally(const CloudDeviceApproval& a);
  // Pins the approval's key for its phone, or compares it with the pin; false (with a security
  // warning, and the Host told once) when the phone's pin names another key.
  Result<bool> keyMatchesPin(const CloudDeviceApproval& a, std::string_view keyBytes);
  CallResult<std::vector<CloudDeviceApproval>> approvalsForClientDevice(const Context& ctx,
                                                                        std::string_view clientDeviceId,
                                                                        bool fetch);
  void cacheApprovalLocked(const CloudDeviceApproval& a);
  void mergeApprovalsLocked(const std::vector<CloudDeviceApproval>& list);
  void finishResolving(const std::string& id);
  bool ownedLocked();
  bool hostTokenStoredLocked();
  bool encryptionConfiguredLocked();
  void refreshFactsLocked();

  Host& host_;
  std::shared_ptr<const Client> client_;
  std::shared_ptr<HostEventConnector> connector_;
  std::shared_ptr<SecretStore> tokenStore_;
  std::shared_ptr<SecretStore> keyStore_;
  EventLoop eventLoop_;

  std::mutex evaluateMu_;  // one decision and its start or stop at a time
  std::mutex mu_;
  UploadBatch snapshots_{[this](const Context& ctx) { return uploadSnapshotOnce(ctx); },
                         std::chrono::seconds(20), "relay-snapshot"};

  Settings settings_;
  std::string backendMode_;
  State state_;
  std::optional<Context> cancel_;
  bool running_ = false;
  // The relayed requests being handled, by ID, with their cancel functions.
  std::map<std::string, std::function<void()>> requestCancels_;
  std::set<std::string> resolvingApprovals_;
  std::condition_variable resolvingDone_;  // with mu_: an ID left resolvingApprovals_
  int revokesWaiting_ = 0;                 // revokes held behind an action in progress
  std::shared_ptr<PendingRevocations> pendingRevocations_;
  std::shared_ptr<RelayKeyPins> relayKeyPins_;
  std::set<std::string> keyChangesTold_;  // pairing ID + fingerprint, told to the Host once
  ThreadOwner approvalThreads_{"relay-approvals"};
  std::vector<CloudDeviceApproval> approvals_;
  int64_t snapshotVersion_ = 0;
  bool fullEventStreamActive_ = false;
  bool approvalReconciling_ = false;
  std::vector<std::chrono::milliseconds> approvalRetryDelays_;
  RuntimeObserver onEventRuntimeChanged_;
  SettingsObserver onSettingsChanged_;

  ThreadOwner runtimeThreads_{"relay-runtime"};
};

// True when a stored binding belongs to someone other than the signed-in user (an empty stored
// owner counts as another user): mode "cloudflare", identity known, a binding stored, and the
// trimmed signed-in ID non-empty and different from the trimmed stored owner.
bool ShouldClearAccountBinding(std::string_view backendMode, bool identityKnown,
                               std::string_view signedInUserId, std::string_view storedOwnerUserId,
                               bool storedBindingExists);

// Claim intervals other than 2, 5, 10, 15, 30 become 2; heartbeats other than 30, 60, 120, 300
// become 30; a negative snapshot version becomes 0; host and owner IDs are trimmed.
Settings normalisedSettings(Settings s);

}  // namespace quobex::cloud
