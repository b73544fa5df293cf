// The relay Manager's registration and account binding: the host ID and owner in the settings,
// the host token and data key in their stores, and the operations that create and end them.
#include <utility>

#include "appinfo/appinfo.h"
#include "base/text.h"
#include "cloud/crypto.h"
#include "cloud/manager.h"

namespace quobex::cloud {

namespace {

constexpr std::string_view kSignInFirst = "sign in before registering cloud";
constexpr std::string_view kIncompleteRegistration =
    "Quobex Cloud returned an incomplete registration response";

}  // namespace

bool ShouldClearAccountBinding(std::string_view backendMode, bool identityKnown,
                               std::string_view signedInUserId, std::string_view storedOwnerUserId,
                               bool storedBindingExists) {
  if (backendMode != kBackendMode || !identityKnown || !storedBindingExists) return false;
  const std::string_view user = text::trimSpace(signedInUserId);
  return !user.empty() && user != text::trimSpace(storedOwnerUserId);
}

void Manager::dropRegistrationCachesLocked() {
  settings_.snapshotVersion = 0;
  snapshotVersion_ = 0;
  approvals_.clear();
  state_.pendingApprovalCount = 0;
}

std::pair<State, Result<>> Manager::RegisterHost(const Context& ctx) {
  const bool signedIn = host_.IsSignedIn();
  const std::string userId = text::trimmed(host_.CurrentUserID());
  if (!signedIn || userId.empty())
    return {setStatus(kStatusSignedOut, kSignInFirst), fail(std::string(kSignInFirst))};

  if (HasStoredBinding()) {
    std::string owner;
    {
      std::lock_guard lock(mu_);
      owner = settings_.ownerUserId;
    }
    if (ShouldClearAccountBinding(backendMode_, true, userId, owner, true)) {
      auto [state, cleared] = ClearAccountBinding(ctx);
      if (!cleared) return {setStatus(kStatusError, cleared.error().message), cleared};
    }
  }

  if (auto crypto = LoadOrCreateCrypto(*keyStore_); !crypto) {
    return {setStatus(kStatusNoEncryption, crypto.error().message), std::unexpected(crypto.error())};
  }

  RegisterHostRequest req;
  {
    std::lock_guard lock(mu_);
    req.hostId = text::trimmed(settings_.hostId);
  }
  req.installId = host_.InstallID();
  req.pairingId = host_.PairingID();
  req.platform = std::string(appinfo::platform());
  req.hostName = host_.HostName();
  req.deviceName = host_.DeviceName();
  req.appVersion = host_.AppVersion();
  req.buildNumber = host_.BuildNumber();
  req.hasHostToken = hostTokenAvailable();

  RegisterHostResponse reply;
  auto sent = host_.PerformUserRequest(ctx, [&](const std::string& accessToken) -> CallResult<> {
    auto r = client_->RegisterHost(ctx, accessToken, req);
    if (!r) return std::unexpected(r.error());
    reply = std::move(*r);
    return {};
  });
  if (!sent) return {setStatus(kStatusError, sent.error().message()), fail(sent.error().message())};

  const std::string hostId = text::trimmed(reply.host.id);
  if (hostId.empty()) {
    return {setStatus(kStatusError, kIncompleteRegistration), fail(std::string(kIncompleteRegistration))};
  }
  if (!text::trimSpace(reply.hostToken).empty()) {
    if (auto saved = tokenStore_->Save(reply.hostToken); !saved) {
      return {setStatus(kStatusError, saved.error().message), saved};
    }
  }

  bool wasUnregistered = false;
  {
    std::lock_guard lock(mu_);
    const std::string oldHost = text::trimmed(settings_.hostId);
    wasUnregistered = oldHost.empty();
    settings_.hostId = hostId;
    settings_.enabled = true;
    settings_.ownerUserId = userId;
    if (oldHost != hostId) dropRegistrationCachesLocked();
  }
  (void)notifySettingsChanged();  // App saves the settings again after the operation
  {
    std::lock_guard lock(mu_);
    if (state_.hostQuota && wasUnregistered) {
      HostQuota& q = *state_.hostQuota;
      q.remaining = std::max<int64_t>(q.limit - q.used - 1, 0);
      q.used += 1;
    }
  }
  State state = Evaluate(Context::background());
  snapshots_.requestInBackground();
  return {state, {}};
}

CallResult<HostQuota> Manager::RefreshHostQuota(const Context& ctx) {
  ListHostsResponse reply;
  auto sent = host_.PerformUserRequest(ctx, [&](const std::string& accessToken) -> CallResult<> {
    auto r = client_->ListHosts(ctx, accessToken);
    if (!r) return std::unexpected(r.error());
    reply = std::move(*r);
    return {};
  });
  if (!sent) return std::unexpected(sent.error());
  const HostQuota quota = ResolvedQuota(reply);
  std::lock_guard lock(mu_);
  state_.hostQuota = quota;
  return quota;
}

std::pair<State, Result<>> Manager::RemoveFromCloudAccount(const Context& ctx) {
  std::string hostId;
  {
    std::lock_guard lock(mu_);
    hostId = text::trimmed(settings_.hostId);
  }
  if (hostId.empty()) return {Snapshot(), fail("cloud host is not registered")};
  (void)SendOffline(ctx);
  Stop();
  auto revoked = host_.PerformUserRequest(
      ctx, [&](const std::string& accessToken) { return client_->RevokeHost(ctx, accessToken, hostId); });
  if (!revoked) return {Evaluate(Context::background()), fail(revoked.error().message())};
  {
    std::lock_guard lock(mu_);
    settings_.enabled = false;
    if (state_.hostQuota) {
      HostQuota& q = *state_.hostQuota;
      q.used = std::max<int64_t>(q.used - 1, 0);
      q.remaining = std::max<int64_t>(q.limit - q.used, 0);
    }
  }
  auto [state, cleared] = ClearAccountBinding(ctx);
  (void)notifySettingsChanged();
  if (RefreshHostQuota(ctx)) state = Snapshot();
  return {state, cleared};
}

State Manager::Disconnect(const Context& ctx) {
  (void)SendOffline(ctx);
  Stop();
  (void)tokenStore_->Delete();
  {
    std::lock_guard lock(mu_);
    settings_.enabled = false;
    settings_.hostId.clear();
    settings_.ownerUserId.clear();
    dropRegistrationCachesLocked();
  }
  return Evaluate(ctx);
}

std::pair<State, Result<>> Manager::ClearAccountBinding(const Context& ctx) {
  Stop();
  Result<> deleted = DeleteSecrets();
  {
    std::lock_guard lock(mu_);
    settings_.hostId.clear();
    settings_.ownerUserId.clear();
    dropRegistrationCachesLocked();
  }
  return {Evaluate(ctx), deleted};
}

Result<> Manager::DeleteSecrets() {
  std::string failures;
  for (SecretStore* store : {tokenStore_.get(), keyStore_.get()}) {
    if (auto r = store->Delete(); !r) {
      if (!failures.empty()) failures += "\n";
      failures += r.error().message;
    }
  }
  if (failures.empty()) return {};
  return fail(failures);
}

}  // namespace quobex::cloud
