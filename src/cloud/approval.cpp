// The relay Manager's device approvals: the cache, the decision of each approval from the local
// trusted-device store, key provisioning, the delayed reconciliation and pending revocations.
#include <algorithm>

#include "base/text.h"
#include "cloud/approval_pending_revocations.h"
#include "cloud/approval_policy.h"
#include "cloud/base64.h"
#include "cloud/crypto.h"
#include "cloud/manager.h"
#include "cloud/relay_key_pins.h"
#include "diagnostics/logger.h"

namespace quobex::cloud {

namespace {

// One "security" line of the approval flow, with the approval's own keys.
void logApproval(std::string_view level, std::string_view message, diagnostics::Metadata metadata) {
  diagnostics::defaultLogger().Log(level, diagnostics::kCategorySecurity, message, std::move(metadata));
}

}  // namespace

namespace {

bool isPending(const CloudDeviceApproval& a) { return a.status == "pending"; }

// An error made on this side: its api() is null, so callers can tell it from a relay refusal.
CallError plain(std::string text) { return CallError(Error(std::move(text))); }

}  // namespace

// Work already under way keeps the shared_ptr it copied and finishes with the earlier store; later
// calls see the new one.
void Manager::setPendingRevocations(std::shared_ptr<PendingRevocations> store) {
  std::lock_guard lock(mu_);
  pendingRevocations_ = std::move(store);
}

// With no store set, keyMatchesPin creates a default one at its first use.
void Manager::setRelayKeyPins(std::shared_ptr<RelayKeyPins> pins) {
  std::lock_guard lock(mu_);
  relayKeyPins_ = std::move(pins);
}

void Manager::setApprovalRetryDelays(std::vector<std::chrono::milliseconds> delays) {
  std::lock_guard lock(mu_);
  approvalRetryDelays_ = std::move(delays);
}

// The caller holds mu_. Ids are compared trimmed, so " a1 " replaces the entry "a1". An entry is
// replaced whole, and when the list names an id twice the later one stays. Entries without an id
// are skipped because nothing could match them again.
void Manager::mergeApprovalsLocked(const std::vector<CloudDeviceApproval>& list) {
  for (const auto& a : list) {
    const std::string id = text::trimmed(a.id);
    if (id.empty()) continue;
    auto it = std::ranges::find_if(approvals_,
                                   [&](const CloudDeviceApproval& c) { return text::trimmed(c.id) == id; });
    if (it != approvals_.end()) {
      *it = a;
    } else {
      approvals_.push_back(a);
    }
  }
}

// The caller holds mu_. Merging and recounting under the same lock keeps the pending count in
// state_ in step with the cached list.
void Manager::cacheApprovalLocked(const CloudDeviceApproval& a) {
  mergeApprovalsLocked({a});
  state_.pendingApprovalCount = std::ranges::count_if(
      approvals_, [](const CloudDeviceApproval& c) { return text::equalFoldASCII(c.status, "pending"); });
}

// Ends the claim on an approval id that ResolveApproval or processApprovals made in
// resolvingApprovals_. Every claim must come to this call, or later approvals of that id are
// turned away and a revoke waits until its context ends. All waiters are woken because they share
// one condition variable while waiting for different ids. mu_ must not be held by the caller.
void Manager::finishResolving(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    resolvingApprovals_.erase(id);
  }
  resolvingDone_.notify_all();
}

int Manager::revokesWaiting() {
  std::lock_guard lock(mu_);
  return revokesWaiting_;
}

std::vector<CloudDeviceApproval> Manager::CloudApprovals() {
  std::lock_guard lock(mu_);
  const std::string host = text::trimmed(settings_.hostId);
  std::vector<CloudDeviceApproval> out;
  for (const auto& a : approvals_) {
    // Before a host id is configured the filter lets everything through; afterwards only this
    // host's approvals are returned.
    if (host.empty() || text::trimmed(a.hostId) == host) out.push_back(a);
  }
  return out;
}

// Brings the relay's approvals in line with the local trusted devices in two phases. Under mu_ it
// updates the cache and sorts the list into decisions to send and keys to upload; then, with mu_
// released, it makes the relay calls, since those paths lock mu_ themselves. The first failure
// ends the run, and the remaining items wait for a later pass. Callers pass prune with a full
// listing and leave it off for a partial list.
CallResult<> Manager::processApprovals(const Context& ctx, const std::vector<CloudDeviceApproval>& list,
                                       bool prune) {
  std::vector<std::pair<CloudDeviceApproval, std::string>> resolve;
  std::vector<CloudDeviceApproval> provision;
  {
    std::lock_guard lock(mu_);
    if (prune) {
      const std::string host = text::trimmed(settings_.hostId);
      // Drops what was cached for another host registration. Without a configured host id the
      // whole cache goes.
      std::erase_if(approvals_, [&](const CloudDeviceApproval& a) {
        return host.empty() || text::trimmed(a.hostId) != host;
      });
    }
    mergeApprovalsLocked(list);
    state_.pendingApprovalCount = std::ranges::count_if(approvals_, isPending);
    state_.lastError.clear();
    for (const auto& a : list) {
      if (text::trimSpace(a.id).empty()) continue;
      // The host is asked while mu_ is held, so its status lookup must not call back into a
      // Manager method that locks mu_.
      const std::string_view action =
          LocalApprovalCloudAction(host_.LocalTrustedDeviceStatus(approvalIdentity(a)), a.status);
      if (!action.empty()) {
        // A decision goes before a key upload: ResolveApproval uploads the key itself after an
        // approve. Only an approval that needs no decision, such as status "approved" with an
        // empty key status, is put on the provisioning list.
        resolve.emplace_back(a, std::string(action));
      } else if (text::equalFoldASCII(a.status, "approved") &&
                 !text::equalFoldASCII(a.keyProvisioningStatus, "ready")) {
        provision.push_back(a);
      }
    }
  }
  for (const auto& [a, action] : resolve) {
    logApproval(diagnostics::kLevelInfo, "Cloud device decision matched local trusted device",
                {{"approvalId", text::trimmed(a.id)}, {"deviceId", a.deviceId}, {"action", action}});
    auto r = ResolveApproval(ctx, a.id, action);
    if (!r) return std::unexpected(r.error());
  }
  for (auto a : provision) {
    const std::string id = text::trimmed(a.id);
    {
      std::lock_guard lock(mu_);
      // Another thread is already resolving or provisioning this approval, so it is left to that
      // thread. The claim also makes a revoke of the same id wait until the upload has ended.
      if (!resolvingApprovals_.insert(id).second) continue;
    }
    // The lambda gathers the credential error and the provisioning error into one result, so that
    // neither can return before finishResolving has given up the claim.
    CallResult<KeyProvisioning> done = [&]() -> CallResult<KeyProvisioning> {
      auto creds = credentials();
      if (!creds) return std::unexpected(CallError(creds.error()));
      return provisionDeviceKey(ctx, *creds, a);
    }();
    // A withheld key leaves the approval as the relay sent it, so its key status does not become
    // "ready" and a later pass looks at it again.
    if (done && *done != KeyProvisioning::Withheld) {
      a.keyProvisioningStatus = "ready";
      a.hostKeyVersion = kHostKeyVersion;
      std::lock_guard lock(mu_);
      cacheApprovalLocked(a);
    }
    finishResolving(id);
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

// Lists the host's approvals, applies the local decisions, then the pending revocations, and
// returns the resulting cache. The order matters: applyPendingRevocations looks up its approvals
// in the cache that processApprovals has just filled.
CallResult<std::vector<CloudDeviceApproval>> Manager::RefreshCloudApprovals(const Context& ctx) {
  auto creds = credentials();
  if (!creds) return std::unexpected(CallError(creds.error()));
  auto listed = client_->ListApprovals(ctx, creds->hostId, creds->hostToken);
  if (!listed) {
    handleCloudError(listed.error());
    return std::unexpected(listed.error());
  }
  if (auto r = processApprovals(ctx, listed->approvals, true); !r) {
    // When the reconciliation thread itself is the caller, this returns false without starting
    // another, because approvalReconciling_ is still set; that thread's own loop makes the next
    // try.
    scheduleApprovalReconciliation();
    return std::unexpected(r.error());
  }
  if (auto r = applyPendingRevocations(ctx); !r) return std::unexpected(r.error());
  return CloudApprovals();
}

// Sends one approve, deny or revoke to the relay and caches the answer. The id is claimed in
// resolvingApprovals_ for the whole call, so two actions on one approval do not overlap. Approve
// and deny give way to work in progress, while revoke waits for it. An approve also provisions the
// device key before the result is cached.
CallResult<CloudDeviceApproval> Manager::ResolveApproval(const Context& ctx, std::string_view approvalId,
                                                         std::string_view action) {
  auto creds = credentials();
  if (!creds) return std::unexpected(CallError(creds.error()));
  const std::string id = text::trimmed(approvalId);
  const std::string verb = text::toLower(text::trimSpace(action));
  // Registered before mu_ is taken: the callback takes mu_ and may run at once.
  auto wake = ctx.onCancel([this] {
    std::lock_guard l(mu_);
    resolvingDone_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    if (resolvingApprovals_.contains(id)) {
      if (verb != kActionRevoke) {
        // An approve or deny that finds the id busy sends nothing and succeeds with the cached
        // copy, or with an empty approval when none is cached. The caller must not read this
        // success as its own action having been carried out.
        auto it = std::ranges::find_if(
            approvals_, [&](const CloudDeviceApproval& a) { return text::trimmed(a.id) == id; });
        return it != approvals_.end() ? *it : CloudDeviceApproval{};
      }
      // A revoke must not be lost behind an approve or a key upload in progress: it waits for
      // that to end and then revokes.
      ++revokesWaiting_;
      // The wait releases mu_, which finishResolving needs to clear the claim. The context is part
      // of the condition so that a cancelled call wakes up; it is checked again below because
      // cancellation ends the wait even with the id still claimed.
      resolvingDone_.wait(lock, [&] { return !resolvingApprovals_.contains(id) || ctx.done(); });
      --revokesWaiting_;
      if (ctx.done()) return std::unexpected(CallError(*ctx.err()));
    }
    resolvingApprovals_.insert(id);
  }
  // Gives up the claim on every return below. The locks taken later are destroyed before this
  // object, so mu_ is free when finishResolving locks it.
  struct Release {
    Manager* m;
    std::string id;
    ~Release() { m->finishResolving(id); }
  } release{this, id};

  {
    std::lock_guard lock(mu_);
    auto it = std::ranges::find_if(approvals_,
                                   [&](const CloudDeviceApproval& a) { return text::trimmed(a.id) == id; });
    // Only a cached entry can show that the approval belongs to another host; an id missing from
    // the cache goes on to the relay.
    if (it != approvals_.end() && text::trimmed(it->hostId) != creds->hostId) {
      return std::unexpected(
          plain("cloud device approval belongs to a previous host registration; refresh cloud devices"));
    }
  }
  // Starts as the error for an unknown action, which the last branch returns before anything is
  // sent.
  CallResult<ApprovalResponse> reply = std::unexpected(plain("unsupported cloud approval action"));
  if (verb == kActionApprove) {
    reply = client_->ApproveDevice(ctx, creds->hostId, creds->hostToken, id);
  } else if (verb == kActionDeny) {
    reply = client_->DenyDevice(ctx, creds->hostId, creds->hostToken, id);
  } else if (verb == kActionRevoke) {
    reply = client_->RevokeDevice(ctx, creds->hostId, creds->hostToken, id);
  } else {
    return std::unexpected(reply.error());
  }
  if (!reply) {
    handleCloudError(reply.error());
    return std::unexpected(reply.error());
  }
  CloudDeviceApproval approval = std::move(reply->approval);
  if (verb == kActionApprove) {
    auto p = provisionDeviceKey(ctx, *creds, approval);
    // The relay has already approved by now, but the cache keeps its earlier entry. The next
    // listing can show the approval as approved without a ready key, and processApprovals then
    // tries the upload again.
    if (!p) return std::unexpected(p.error());
    if (*p != KeyProvisioning::Withheld) {
      approval.keyProvisioningStatus = "ready";
      approval.hostKeyVersion = kHostKeyVersion;
    }
  }
  logApproval(diagnostics::kLevelInfo, "Cloud device approval resolved", {{"approvalId", id}, {"action", verb}});
  std::lock_guard lock(mu_);
  cacheApprovalLocked(approval);
  return approval;
}

// Only the exact local status "approved" passes. An unknown phone has an empty status, which is
// logged as "unknown" and refused like any other.
bool Manager::approvedLocally(const CloudDeviceApproval& a) {
  const std::string local = host_.LocalTrustedDeviceStatus(approvalIdentity(a));
  if (local == "approved") return true;
  diagnostics::Metadata metadata{{"approvalId", text::trimmed(a.id)},
                                 {"deviceId", a.deviceId},
                                 {"localStatus", local.empty() ? "unknown" : local}};
  logApproval(diagnostics::kLevelWarning, "Cloud device key withheld from a phone not approved on this computer",
              std::move(metadata));
  return false;
}

// Compares the key's fingerprint with the one pinned for the phone, pinning it when there is none
// yet. True means that the key may be used, false that it differs from the pin; an error means
// that the check could not be made, and the caller uploads nothing.
Result<bool> Manager::keyMatchesPin(const CloudDeviceApproval& a, std::string_view keyBytes) {
  std::shared_ptr<RelayKeyPins> pins;
  {
    std::lock_guard lock(mu_);
    if (!relayKeyPins_) relayKeyPins_ = std::make_shared<RelayKeyPins>();
    // The copy keeps the store alive and lets it be used with mu_ released, even if
    // setRelayKeyPins replaces it meanwhile.
    pins = relayKeyPins_;
  }
  const std::string pairingId = approvalIdentity(a);
  const std::string fingerprint = relayKeyFingerprint(keyBytes);
  auto check = pins->pinOrMatch(pairingId, fingerprint);
  if (!check) return std::unexpected(check.error());
  if (*check == RelayKeyPins::Check::PinnedNow) {
    // A new pin (the old one was forgotten): a later change of key is told again.
    std::lock_guard lock(mu_);
    std::erase_if(keyChangesTold_, [&](const std::string& k) { return k.starts_with(pairingId); });
  }
  if (*check != RelayKeyPins::Check::Differs) return true;
  logApproval(diagnostics::kLevelWarning,
              "Cloud device key withheld: the relay named another public key for a phone approved on this "
              "computer",
              {{"approvalId", text::trimmed(a.id)}, {"deviceId", a.deviceId}, {"keyFingerprint", fingerprint}});
  bool tell = false;
  {
    std::lock_guard lock(mu_);
    // The entry is pairing id plus fingerprint, so repeated passes with the same differing key
    // tell the host once, while a third key is told anew. The id comes first because the cleanup
    // above finds a phone's entries by that prefix.
    tell = keyChangesTold_.insert(pairingId + fingerprint).second;
  }
  // Called with mu_ released, so the host may call back into the Manager.
  if (tell) host_.RelayKeyChanged(pairingId);
  return false;
}

// Wraps this host's data key for the phone's public key and uploads it. The checks run from local
// approval through the wrap to the pin, and the upload comes last, so a failed or refused check
// sends nothing. Withheld is a result and not an error: callers carry on but do not mark the key
// as ready.
CallResult<Manager::KeyProvisioning> Manager::provisionDeviceKey(const Context& ctx, const Credentials& creds,
                                                                 const CloudDeviceApproval& a) {
  if (a.status != "approved") return KeyProvisioning::NotNeeded;
  // The relay's word that a phone is approved is not enough: a key wrapped for any public key it
  // names would let the relay (or whoever holds that key) read and seal this host's requests.
  if (!approvedLocally(a)) return KeyProvisioning::Withheld;
  if (text::trimSpace(a.publicKey).empty() || text::trimSpace(a.publicKeyAlgorithm) != "P-256") {
    return std::unexpected(plain("cloud device public key is missing"));
  }
  auto key = LoadKeyBytes(*keyStore_);
  if (!key) return std::unexpected(CallError(key.error()));
  auto wrapped = WrapCloudDataKeyForDevice(*key, text::trimSpace(a.publicKey));
  if (!wrapped) return std::unexpected(CallError(wrapped.error()));
  // The wrap has read the key as a P-256 point, so only a usable key is ever pinned. The pin is
  // saved before the upload: a key once sent is the phone's until it is removed here.
  auto matches = keyMatchesPin(a, base64Decode(text::trimSpace(a.publicKey)).value_or(""));
  if (!matches) return std::unexpected(CallError(matches.error()));
  if (!*matches) return KeyProvisioning::Withheld;
  UploadDeviceKeyRequest req;
  req.setWrappedKey(*wrapped);
  req.deviceId = a.deviceId;
  auto sent = client_->UploadDeviceKey(ctx, creds.hostId, creds.hostToken, text::trimmed(a.id), req);
  const diagnostics::Metadata keys{{"approvalId", text::trimmed(a.id)}, {"deviceId", a.deviceId}};
  if (!sent) {
    handleCloudError(sent.error());
    logApproval(diagnostics::kLevelError, "Cloud device key provisioning failed", keys);
    return std::unexpected(sent.error());
  }
  logApproval(diagnostics::kLevelSuccess, "Cloud device key provisioned", keys);
  return KeyProvisioning::Uploaded;
}

// Finds this host's approvals for one phone, in the cache first. The relay is asked only when the
// cache has no match and fetch is set, so a hit may be older than the relay's state. An empty
// result is a success.
CallResult<std::vector<CloudDeviceApproval>> Manager::approvalsForClientDevice(
    const Context& ctx, std::string_view clientDeviceId, bool fetch) {
  auto creds = credentials();
  if (!creds) return std::unexpected(CallError(creds.error()));
  auto select = [&](const std::vector<CloudDeviceApproval>& list) {
    std::vector<CloudDeviceApproval> out;
    for (const auto& a : list) {
      if (text::trimmed(a.hostId) == creds->hostId && approvalMatchesClientDevice(a, clientDeviceId))
        out.push_back(a);
    }
    return out;
  };
  std::vector<CloudDeviceApproval> cached;
  {
    std::lock_guard lock(mu_);
    // Works on a copy, so that the matching runs without mu_.
    cached = approvals_;
  }
  auto found = select(cached);
  if (!found.empty() || !fetch) return found;
  auto listed = client_->ListApprovals(ctx, creds->hostId, creds->hostToken);
  if (!listed) {
    handleCloudError(listed.error());
    return std::unexpected(listed.error());
  }
  {
    std::lock_guard lock(mu_);
    const std::string host = text::trimmed(settings_.hostId);
    std::erase_if(approvals_, [&](const CloudDeviceApproval& a) {
      return host.empty() || text::trimmed(a.hostId) != host;
    });
    mergeApprovalsLocked(listed->approvals);
  }
  // Selects from the reply and not from the cache, which another thread may have changed since the
  // lock was released.
  return select(listed->approvals);
}

CallResult<> Manager::ReconcileLocalTrustedDevice(const Context& ctx, std::string_view clientDeviceId) {
  const std::string id = text::trimmed(clientDeviceId);
  if (id.empty()) return std::unexpected(plain("client device id is required"));
  auto approvals = approvalsForClientDevice(ctx, id, true);
  if (!approvals) return std::unexpected(approvals.error());
  // The relay knows no approval for this phone, so there is nothing to bring in line.
  if (approvals->empty()) return {};
  if (auto r = processApprovals(ctx, *approvals, false); !r) {
    scheduleApprovalReconciliation();
    return r;
  }
  return {};
}

// Revokes each of the phone's approvals at the relay. The pending record spans the whole attempt:
// it is written before the first relay call and removed after the last revoke succeeded, so a
// failure in between leaves it for applyPendingRevocations. Approvals already revoked are skipped,
// which lets a repeated call finish what an earlier one began.
CallResult<> Manager::RevokeApprovalsForClientDevice(const Context& ctx, std::string_view clientDeviceId) {
  const std::string id = text::trimmed(clientDeviceId);
  if (id.empty()) return std::unexpected(plain("client device id is required"));
  std::shared_ptr<PendingRevocations> pending;
  {
    std::lock_guard lock(mu_);
    pending = pendingRevocations_;
  }
  const std::string pairingId = PairingIDForClientDevice(id);
  // Recorded first: when the relay cannot be told now, the next listing revokes. A record that
  // cannot be written does not keep the revoke from being tried now.
  Result<> recorded = pending ? pending->add(pairingId) : Result<>{};
  auto approvals = approvalsForClientDevice(ctx, id, true);
  if (!approvals) {
    if (!recorded)
      return std::unexpected(CallError(Error(approvals.error().message() + "; " + recorded.error().message)));
    return std::unexpected(approvals.error());
  }
  for (const auto& a : *approvals) {
    if (text::equalFoldASCII(text::trimSpace(a.status), "revoked") || text::trimSpace(a.id).empty()) continue;
    if (auto r = ResolveApproval(ctx, a.id, kActionRevoke); !r) return std::unexpected(r.error());
  }
  if (pending) (void)pending->remove(pairingId);
  return {};
}

// Carries out the revokes that RevokeApprovalsForClientDevice recorded but could not finish. It
// reads only the cache, so it belongs after a listing. A failed revoke returns at once and keeps
// its record and those after it for the next refresh.
CallResult<> Manager::applyPendingRevocations(const Context& ctx) {
  std::shared_ptr<PendingRevocations> pending;
  {
    std::lock_guard lock(mu_);
    pending = pendingRevocations_;
  }
  if (!pending) return {};
  for (const std::string& pairingId : pending->List()) {
    // Ids are collected under mu_ and revoked after its release, since ResolveApproval locks mu_
    // itself.
    std::vector<std::string> toRevoke;
    bool knownAgain = false;
    {
      std::lock_guard lock(mu_);
      // A phone that checked in again since has a local decision of its own, which the policy follows.
      knownAgain = !host_.LocalTrustedDeviceStatus(pairingId).empty();
      const std::string host = text::trimmed(settings_.hostId);
      for (const auto& a : approvals_) {
        if (approvalIdentity(a) != pairingId || text::trimmed(a.hostId) != host) continue;
        if (text::equalFoldASCII(text::trimSpace(a.status), "revoked") || text::trimSpace(a.id).empty())
          continue;
        toRevoke.push_back(a.id);
      }
    }
    // A phone with a local status again is not revoked here, and its record is dropped all the
    // same, so the old revoke cannot hit the newer decision later.
    if (!knownAgain) {
      for (const auto& approvalId : toRevoke) {
        if (auto r = ResolveApproval(ctx, approvalId, kActionRevoke); !r) return std::unexpected(r.error());
      }
    }
    (void)pending->remove(pairingId);
  }
  return {};
}

// Uses the signed-in user's token instead of the host's credentials, hence the sign-in check. The
// cache changes only after the relay has accepted the deletion.
CallResult<> Manager::DeleteDevice(const Context& ctx, std::string_view deviceId) {
  const std::string id = text::trimmed(deviceId);
  if (id.empty()) return std::unexpected(plain("cloud device id is required"));
  if (!host_.IsSignedIn()) return std::unexpected(plain("sign in before deleting a cloud device"));
  auto r = host_.PerformUserRequest(
      ctx, [&](const std::string& token) { return client_->DeleteDevice(ctx, token, id); });
  if (!r) {
    handleCloudError(r.error());
    return r;
  }
  std::lock_guard lock(mu_);
  // One device can have several approvals, so all entries with its id go, and the pending count is
  // taken again under the same lock.
  std::erase_if(approvals_, [&](const CloudDeviceApproval& a) { return a.deviceId == id; });
  state_.pendingApprovalCount = std::ranges::count_if(approvals_, isPending);
  return {};
}

// An event that carries an approval is applied directly. One without an approval or id, or one
// whose processing fails, leads to a full listing through the reconciliation thread.
void Manager::handleApprovalEvent(const Context& ctx, const std::optional<CloudDeviceApproval>& approval) {
  if (approval && !text::trimSpace(approval->id).empty() && processApprovals(ctx, {*approval}, false)) return;
  scheduleApprovalReconciliation();
}

bool Manager::approvalReconciliationRunning() {
  std::lock_guard lock(mu_);
  return approvalReconciling_;
}

// Starts a background thread that retries RefreshCloudApprovals, one delay before each try, until
// one succeeds. With delays of 0 and 5000 ms it refreshes at once and, if that fails, again five
// seconds later. False means that no thread was started: one is already running, the Manager is
// not running, or the start failed.
bool Manager::scheduleApprovalReconciliation() {
  std::vector<std::chrono::milliseconds> delays;
  Context runtime;
  {
    std::lock_guard lock(mu_);
    if (approvalReconciling_ || !running_ || !cancel_) return false;
    // Set under the same lock as the check, so two callers cannot both start a thread.
    approvalReconciling_ = true;
    delays = approvalRetryDelays_;
    runtime = *cancel_;
  }
  const bool started = approvalThreads_.start([this, delays, runtime] {
    for (auto delay : delays) {
      // The wait ends early when the Manager's run is cancelled, and the loop stops without
      // another try.
      if (delay.count() > 0 && runtime.waitFor(delay)) break;
      if (!running() || runtime.done()) break;
      if (RefreshCloudApprovals(Context::withTimeout(Context::background(), std::chrono::seconds(20)))) break;
    }
    // Each way out of the loop comes through here; with the flag left set, no later reconciliation
    // could start.
    std::lock_guard lock(mu_);
    approvalReconciling_ = false;
  });
  // The thread that would have cleared the flag does not exist, so it is cleared here.
  if (!started) {
    std::lock_guard lock(mu_);
    approvalReconciling_ = false;
  }
  return started;
}

}  // namespace quobex::cloud
