/*
 * Holds the account session in two places: the credentials file, which has the tokens, and state_,
 * which has the user that is shown. Authenticated calls read the file through validAccessToken,
 * may renew it through refreshAccessToken, and reach invalidateSession when the service ends the
 * session. Sign-in, Logout and DeleteStoredSession can change the file while a request is in
 * flight, so the code reloads it after a request and compares tokens before it overwrites or
 * deletes anything. State changes go through the setters at the end, which hand back the State as
 * they left it.
 */
#include "account/manager.h"

#include <unistd.h>

#include "appinfo/appinfo.h"
#include "backend/mode.h"
#include "base/random.h"
#include "base/text.h"

namespace quobex::account {

namespace {

std::string systemHostName() {
  char buf[256] = {};
  // The zeroed buffer and the length of one less keep the last byte zero, so a name cut short is
  // still terminated. A failure gives an empty name, which sessionMetadata replaces with its
  // fallback.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

Manager::Manager(ManagerOptions options)
    : client_(std::move(options.client)),
      store_(NewTokenStore(options.credentialsPath, options.protector)),
      preferences_(NewPreferences(options.preferencesPath, options.now)),
      mode_(std::move(options.mode)),
      now_(std::move(options.now)),
      renewBefore_(options.renewBefore),
      logoutTimeout_(options.logoutTimeout),
      hostName_(options.hostName ? std::move(options.hostName) : systemHostName) {}

Manager::~Manager() {
  // Cancel has to come before close: the sign-out task's context derives from stop_, so a pending
  // request ends early instead of running up to logoutTimeout_.
  stop_.cancel();  // the background sign-out gives up at once
  tasks_.close();
}

std::unique_ptr<Manager> NewManagerForBackend(const std::filesystem::path& credentialsPath,
                                              const std::filesystem::path& preferencesPath,
                                              std::string_view mode) {
  ManagerOptions o;
  o.credentialsPath = credentialsPath;
  o.preferencesPath = preferencesPath;
  o.mode = std::string(mode);
  o.client.baseURL = backend::AccountAPIBaseURL(mode);
  return std::make_unique<Manager>(std::move(o));
}

// Returns a copy taken under the shared lock, so the fields belong to one moment and the caller
// can keep it without locking.
State Manager::Snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

// ---- The credentials file --------------------------------------------------------------------

AccountResult<SessionCredentials> Manager::loadSession() {
  auto raw = store_->Get();
  if (!raw) return failWith(raw.error());
  // An empty or blank file means signed out, not an error; callers test accessToken for that.
  if (text::trimSpace(*raw).empty()) return SessionCredentials{};
  auto decoded = json::decode<SessionCredentials>(*raw);
  if (decoded && !text::trimSpace(decoded->accessToken).empty()) return *decoded;
  // Anything else is a bare access token, kept exactly as stored.
  SessionCredentials bare;
  // A file holding just abc gives the access token abc with no refresh token or expiry. Such a
  // session is used as it is, because SupportsRefresh is false.
  bare.accessToken = *raw;
  return bare;
}

AccountResult<> Manager::saveSession(const SessionCredentials& creds) {
  // A record with a blank access token must not reach the file: loadSession would reject it as a
  // record and return its whole JSON text as a bare token.
  if (text::trimSpace(creds.accessToken).empty()) return failWith(Error("account token is empty"));
  if (auto r = store_->Save(json::encode(creds)); !r) return failWith(r.error());
  return {};
}

// Looks at the file only; neither the expiry nor the service is consulted, so true doesn't mean
// that the token is still accepted.
Result<bool> Manager::HasStoredSession() {
  auto creds = loadSession();
  if (!creds) return fail(creds.error().toError());
  return !text::trimSpace(creds->accessToken).empty();
}

Result<> Manager::DeleteStoredSession() {
  if (auto r = store_->Delete(); !r) return r;
  (void)preferences_->SaveCachedUser(std::nullopt);
  setUser(std::nullopt, std::nullopt, "");
  return {};
}

void Manager::invalidateSession(const std::string& rejectedToken) {
  // A call that left with an old token may come back refused after the user signed out and in
  // again; the new session is not the one the service refused.
  if (auto stored = loadSession();
      stored && !stored->accessToken.empty() && stored->accessToken != rejectedToken) {
    // With token A refused and B stored by a new sign-in, nothing is touched. An empty or
    // unreadable file does not stop here, so the user and the cache are still cleared.
    return;
  }
  (void)store_->Delete();
  (void)preferences_->SaveCachedUser(std::nullopt);
  setUser(std::nullopt, std::nullopt, "");
}

// ---- Tokens ----------------------------------------------------------------------------------

AccountResult<> Manager::WithAccessToken(const Context& ctx, const TokenCall& call) {
  auto token = validAccessToken(ctx);
  if (!token) return failWith(token.error());
  std::string used = *token;
  AccountResult<> result = call(used);
  if (!result && (result.error().code == "access_token_expired" || result.error().code == "invalid_token")) {
    auto renewed = refreshAccessToken(ctx, used);
    if (!renewed) return failWith(renewed.error());
    // Keeps used on the token of the latest attempt. If A expired, B replaced it and B is then
    // refused, invalidateSession must get B; given A it would find B stored and leave the ended
    // session in place.
    used = *renewed;
    result = call(used);
  }
  if (!result && endsSession(result.error())) invalidateSession(used);
  return result;
}

AccountResult<std::string> Manager::validAccessToken(const Context& ctx) {
  auto creds = loadSession();
  if (!creds) return failWith(creds.error());
  if (creds->accessToken.empty()) return failWith(Error(std::string(kNotLoggedIn)));
  // With the default 60 seconds, a token expiring at 12:00:00 is renewed from 11:59:00 on. Without
  // a known expiry nothing is renewed ahead of time, and the retry in WithAccessToken handles a
  // refusal.
  if (creds->SupportsRefresh() && creds->accessTokenExpiresAt &&
      *creds->accessTokenExpiresAt <= now_().add(renewBefore_)) {
    auto renewed = refreshAccessToken(ctx, creds->accessToken);
    if (renewed) return renewed;
    // A token that is still valid is used while the service cannot be reached.
    if (renewed.error().isTransientAPIError() && *creds->accessTokenExpiresAt > now_()) {
      return creds->accessToken;
    }
    return failWith(renewed.error());
  }
  return creds->accessToken;
}

AccountResult<std::string> Manager::refreshAccessToken(const Context& ctx, const std::string& heldToken) {
  // Held through the requests, so callers that wait here reload the file afterwards. If two hold A
  // and the first stores B, the second gets B without sending a request.
  std::lock_guard refreshLock(refreshMu_);
  auto stored = loadSession();
  if (!stored) return failWith(stored.error());
  // Another refresh or a new sign-in has replaced the token already.
  if (!heldToken.empty() && heldToken != stored->accessToken) return stored->accessToken;
  // A refresh token expiring exactly now counts as expired, while one without a known expiry is
  // left for the service to judge. A bare access token also ends here, having no refresh token.
  if (stored->refreshToken.empty() ||
      (stored->refreshTokenExpiresAt && !(*stored->refreshTokenExpiresAt > now_()))) {
    invalidateSession(stored->accessToken);
    // The session-ending code lets every caller see that the user is signed out.
    return failWith(AccountError::coded(std::string(kSessionExpired), "session_expired"));
  }
  // The attempt's identifier is on disk before the request, so a refresh whose reply was lost
  // is repeated as the same attempt.
  if (stored->refreshAttemptId.empty()) {
    // An identifier already in the file is kept, so a later call or a restarted process continues
    // the same attempt.
    stored->refreshAttemptId = random::newUUID();
    if (auto r = saveSession(*stored); !r) return failWith(r.error());
  }
  auto renewed = client_.RefreshSession(ctx, stored->refreshToken, stored->refreshAttemptId);
  if (!renewed && renewed.error().isTransientAPIError()) {
    // One immediate repeat, with the same identifier; a second transient failure goes to the
    // caller and the identifier stays in the file.
    renewed = client_.RefreshSession(ctx, stored->refreshToken, stored->refreshAttemptId);
  }
  // refreshMu_ doesn't cover sign-in or sign-out, so the file may have changed during the request.
  // This check has to precede both the save and the invalidation below, or an old reply could
  // overwrite or end a newer session.
  auto now = loadSession();
  if (!now) return failWith(now.error());
  if (now->refreshToken != stored->refreshToken) {
    // Signed out or in again meanwhile: this result, a refusal included (the sign-out may have
    // ended the session at the service first), belongs to a session that is gone.
    return failWith(AccountError(Error("context canceled", ErrorKind::Cancelled)));
  }
  if (!renewed) {
    if (endsSession(renewed.error())) invalidateSession(stored->accessToken);
    return failWith(renewed.error());
  }
  // The new tokens are stored before one is handed out; if the save fails, the caller gets the
  // error and not the token.
  if (auto r = saveSession(*renewed); !r) return failWith(r.error());
  return renewed->accessToken;
}

// ---- Session lifecycle -----------------------------------------------------------------------

State Manager::LoadExistingSession(const Context& ctx) {
  auto creds = loadSession();
  if (!creds) return setError(creds.error());
  if (creds->accessToken.empty()) {
    (void)preferences_->SaveCachedUser(std::nullopt);
    // A stored user without a token would be shown as signed in, so the cache is cleared along
    // with the state.
    return setUser(std::nullopt, std::nullopt, "");
  }
  User user;
  auto result = WithAccessToken(ctx, [&](const std::string& token) -> AccountResult<> {
    auto u = client_.CurrentUser(ctx, token);
    if (!u) return failWith(u.error());
    user = *u;
    return {};
  });
  if (result) return setConfirmedUser(user, "");
  // The failed call may have ended the session, or the user may have signed out meanwhile. That is
  // shown as plainly signed out, without an error text.
  auto again = loadSession();
  if (!again || again->accessToken.empty()) return setUser(std::nullopt, std::nullopt, "");
  if (result.error().isTransientAPIError()) {
    if (auto cached = preferences_->CachedUser()) {
      // Offline start: the user appears signed in, dated by when the cache was saved, with the
      // failure kept as the error text.
      return setUser(cached->user, cached->savedAt, result.error().message);
    }
  }
  // Shows no user but leaves the credentials file alone, so a later Refresh can still succeed with
  // the same session.
  return setError(result.error());
}

StateOutcome Manager::Logout(const Context&) {
  auto creds = loadSession();
  // Must be read before the delete below, which removes it. If the file can't be read the token is
  // empty, and the sign-out goes ahead locally without a request.
  const std::string refreshToken = creds ? creds->refreshToken : std::string();
  if (auto r = store_->Delete(); !r) return {Snapshot(), failWith(r.error())};
  (void)preferences_->SaveCachedUser(std::nullopt);
  State state = setUser(std::nullopt, std::nullopt, "");
  if (!refreshToken.empty()) {
    // Best effort, independent of the caller, and never longer than its own limit.
    tasks_.start([this, refreshToken] {
      // Derives from stop_ and not from the caller's context, so the request outlives the caller
      // but not the manager.
      Context limited = Context::withTimeout(stop_, logoutTimeout_);
      (void)client_.Logout(limited, refreshToken);
    });
  }
  return {state, {}};
}

AccountResult<SessionMetadata> Manager::sessionMetadata() {
  SessionMetadata meta;
  meta.platform = std::string(appinfo::platform());
  meta.deviceName = hostName_();
  if (text::trimSpace(meta.deviceName).empty()) meta.deviceName = "Quobex Host";
  auto id = preferences_->ClientDeviceID();
  // Without a device identifier there is no metadata, and signIn stops before sending anything.
  if (!id) return failWith(id.error());
  meta.clientDeviceId = *id;
  return meta;
}

// ---- State setters ---------------------------------------------------------------------------

State Manager::setUser(const std::optional<User>& user, const std::optional<Time>& refreshedAt,
                       const std::string& error) {
  std::unique_lock lock(mu_);
  state_.user = user;
  // isSignedIn is derived from user here, so the two can't disagree. isLoading starts true and is
  // cleared by the first setter that runs.
  state_.isSignedIn = user.has_value();
  state_.isLoading = false;
  state_.lastRefreshedAt = refreshedAt;
  state_.lastRefreshError = error;
  state_.lastError = error;
  return state_;
}

State Manager::setConfirmedUser(const std::optional<User>& user, const std::string& error) {
  // This cache is what LoadExistingSession and Refresh fall back on offline; a failed save is
  // ignored, since the confirmed user is still valid.
  if (user) (void)preferences_->SaveCachedUser(user);
  return setUser(user, now_().utc(), error);
}

State Manager::setError(const AccountError& e) { return setUser(std::nullopt, std::nullopt, e.message); }

State Manager::updateCurrentUser(const std::function<void(User&)>& change) {
  // The lock spans reading, changing and saving, so no other setter can slip in between. change
  // must not call back into a method that takes mu_, which is not recursive.
  std::unique_lock lock(mu_);
  if (state_.user) {
    User copy = *state_.user;
    change(copy);
    (void)preferences_->SaveCachedUser(copy);
    state_.user = copy;
    state_.isSignedIn = true;
    state_.lastRefreshError.clear();
    state_.lastError.clear();
  }
  // With no user signed in, this is the only field that changes.
  state_.isLoading = false;
  return state_;
}

}  // namespace quobex::account
