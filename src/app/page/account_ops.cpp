/*
 * Runs the page's account calls and brings the other subsystems into line with what each call did
 * to the session. An operation asks the account service, and one of the follow-up helpers reads
 * the outcome to decide what is pushed to the page, whether the cached profile is refreshed or
 * cleared, and what the relay is told. State changes pass through emitAccountState, which settles
 * the relay and the event stream before the page hears of them. Slower side work runs on tasks_
 * under the stop_ context, which close() cancels and then joins. The relay pointer is atomic and
 * may be null, so it is read into a local before use.
 */
#include "app/page/account_ops.h"

#include "base/json.h"
#include "base/stdio.h"

namespace quobex::app {

namespace {

// The page's account calls are bounded by the client's own time-out; nothing cancels them.
Context pageContext() { return Context::background(); }

// A failure gives the error alone and drops the state, so a caller whose failed operation also
// changed the state must emit it before calling this.
Result<account::State> stateResult(const account::StateOutcome& out) {
  if (!out.result) return fail(out.result.error().toError());
  return out.state;
}

Result<> plainResult(const account::AccountResult<>& r) {
  if (!r) return fail(r.error().toError());
  return {};
}

// Stands in for the service's snapshot when there is no account service; loading is marked
// finished because nothing would ever finish it.
account::State emptyState() {
  account::State s;
  s.isLoading = false;
  return s;
}

}  // namespace

// Works on a copy, so only the message changes: a cause reading "timeout" becomes the refusal
// sentence followed by ": timeout".
account::AccountError logoutRefusal(const account::AccountError& cause) {
  account::AccountError e = cause;
  e.message = std::string(kLogoutRefusal) + ": " + cause.message;
  return e;
}

AccountOps::AccountOps(Options options) : o_(std::move(options)) {}

AccountOps::~AccountOps() { close(); }

void AccountOps::close() {
  if (o_.services.events) o_.services.events->Stop();
  // Cancelled before the join: the session load waits on this context with no time limit set here,
  // so joining first could block. The join must end before the members go, as the tasks use this
  // object.
  stop_.cancel();
  tasks_.close();
}

void AccountOps::bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive) {
  bindOp(d, "GetAccountState", this, keepAlive, &AccountOps::GetAccountState);
  bindOp(d, "GetAccountPromptState", this, keepAlive, &AccountOps::GetAccountPromptState);
  bindOp(d, "DismissAccountPrompt", this, keepAlive, &AccountOps::DismissAccountPrompt);
  bindOp(d, "RefreshAccountProfile", this, keepAlive, &AccountOps::RefreshAccountProfile);
  bindOp(d, "RegisterAccount", this, keepAlive, &AccountOps::RegisterAccount);
  bindOp(d, "LoginAccount", this, keepAlive, &AccountOps::LoginAccount);
  bindOp(d, "RefreshAccount", this, keepAlive, &AccountOps::RefreshAccount);
  bindOp(d, "UpdateAccountEmail", this, keepAlive, &AccountOps::UpdateAccountEmail);
  bindOp(d, "ResendVerificationEmail", this, keepAlive, &AccountOps::ResendVerificationEmail);
  bindOp(d, "VerifyAccountEmail", this, keepAlive, &AccountOps::VerifyAccountEmail);
  bindOp(d, "UpdateAccountPassword", this, keepAlive, &AccountOps::UpdateAccountPassword);
  bindOp(d, "DeleteAccount", this, keepAlive, &AccountOps::DeleteAccount);
  bindOp(d, "VerifyAccountDeletionPassword", this, keepAlive, &AccountOps::VerifyAccountDeletionPassword);
  bindOp(d, "RequestPasswordReset", this, keepAlive, &AccountOps::RequestPasswordReset);
  bindOp(d, "ResetPassword", this, keepAlive, &AccountOps::ResetPassword);
  bindOp(d, "LogoutAccount", this, keepAlive, &AccountOps::LogoutAccount);
}

void AccountOps::emit(std::string_view name, std::string payload) const {
  if (o_.emit) o_.emit(name, std::move(payload));
}

account::State AccountOps::accountState() const {
  return o_.services.account ? o_.services.account->Snapshot() : emptyState();
}

account::ProfileState AccountOps::profileState() const {
  return o_.services.profile ? o_.services.profile->Snapshot() : account::ProfileState{};
}

// Pushes on each call, even when the cache was already clear; without a profile manager nothing is
// pushed.
void AccountOps::clearProfile() {
  if (!o_.services.profile) return;
  emit(kAccountProfileEvent, json::encode(o_.services.profile->Clear()));
}

void AccountOps::evaluateCloud() {
  if (RelayForAccount* r = relay_) r->evaluate();
}

// ---- Page operations ----

Result<account::State> AccountOps::GetAccountState() { return accountState(); }

// A missing service gives a default prompt state here, not the error the changing operations give,
// so the page can ask at any time.
Result<account::PromptState> AccountOps::GetAccountPromptState() {
  if (!o_.services.account) return account::PromptState{};
  return o_.services.account->PromptState();
}

Result<> AccountOps::DismissAccountPrompt() {
  if (!o_.services.account) return fail(std::string(kAccountServiceUnavailable));
  return o_.services.account->DismissPrompt();
}

// Does not reject when the refresh fails: the failure goes to the output and the page gets the
// state the profile manager returned with it.
Result<account::ProfileState> AccountOps::RefreshAccountProfile(bool force) {
  return refreshAccountProfile(pageContext(), force);
}

Result<account::State> AccountOps::RegisterAccount(const Credentials& c) {
  if (!o_.services.account) return fail(std::string(kAccountServiceUnavailable));
  return signInFollowUp(o_.services.account->Register(pageContext(), c.email, c.password));
}

Result<account::State> AccountOps::LoginAccount(const Credentials& c) {
  if (!o_.services.account) return fail(std::string(kAccountServiceUnavailable));
  return signInFollowUp(o_.services.account->Login(pageContext(), c.email, c.password));
}

// A failed sign-in emits nothing and returns its error. After a success the state goes out first,
// so the relay's binding is reconciled before evaluateCloud runs; a profile refresh that fails
// does not undo the sign-in.
Result<account::State> AccountOps::signInFollowUp(account::StateOutcome out) {
  if (!out.result) return stateResult(out);
  emitAccountState(out.state);
  (void)refreshAccountProfile(pageContext(), true);
  trackInstallation(installations::ReasonSignIn);
  evaluateCloud();
  return out.state;
}

Result<account::State> AccountOps::RefreshAccount() {
  // Held through the service calls, so a second refresh, or an erase holding this mutex, waits for
  // the whole sequence and not just for one step.
  std::lock_guard lock(refreshMu_);
  if (!o_.services.account) return fail(std::string(kAccountServiceUnavailable));
  account::StateOutcome out = o_.services.account->Refresh(pageContext());
  // Emitted on failure too, since a refresh can fail because the session has ended. Signed out
  // clears the profile, signed in with success refetches it, and signed in with a failure leaves
  // it as it was.
  emitAccountState(out.state);
  if (!out.state.isSignedIn) {
    clearProfile();
  } else if (out.result) {
    (void)refreshAccountProfile(pageContext(), true);
  }
  evaluateCloud();
  return stateResult(out);
}

// A failure that leaves the user signed in reaches the page only as the rejected call; one that
// ended the session gives both the new state and the error.
Result<account::State> AccountOps::emitIfChanged(account::StateOutcome out) {
  if (out.result || !out.state.isSignedIn) emitAccountState(out.state);
  return stateResult(out);
}

Result<account::State> AccountOps::UpdateAccountEmail(const account::EmailUpdate& u) {
  if (!o_.services.account) return fail(std::string(kAccountServiceUnavailable));
  return emitIfChanged(o_.services.account->UpdateEmail(pageContext(), u.email));
}

Result<account::ResendVerificationResult> AccountOps::ResendVerificationEmail() {
  if (!o_.services.account) return fail(std::string(kAccountServiceUnavailable));
  account::Manager::ResendOutcome out = o_.services.account->ResendVerificationEmail(pageContext());
  // Despite its name, out.error tests true on success: it is a result that holds an error only
  // when the call failed.
  if (out.error || !out.state.isSignedIn) emitAccountState(out.state);
  if (!out.error) return fail(out.error.error().toError());
  return out.result;
}

Result<account::State> AccountOps::VerifyAccountEmail(const account::VerificationCodeRequest& r) {
  if (!o_.services.account) return fail(std::string(kAccountServiceUnavailable));
  return emitIfChanged(o_.services.account->VerifyEmail(pageContext(), r.code));
}

// A failure with the session intact changes nothing. A failure that still ended the session is
// cleaned up like a success, yet its error is returned. A success that keeps the user signed in
// only emits the state.
Result<account::State> AccountOps::signOutFollowUp(account::StateOutcome out) {
  if (!out.result && out.state.isSignedIn) return stateResult(out);
  if (!out.state.isSignedIn) {
    clearProfile();
    if (RelayForAccount* r = relay_) r->disconnectAfterSignOut();
  }
  emitAccountState(out.state);
  return stateResult(out);
}

Result<account::State> AccountOps::UpdateAccountPassword(const account::PasswordUpdate& u) {
  if (!o_.services.account) return fail(std::string(kAccountServiceUnavailable));
  return signOutFollowUp(
      o_.services.account->UpdatePassword(pageContext(), u.currentPassword, u.newPassword));
}

Result<account::State> AccountOps::DeleteAccount(const account::DeleteAccountRequest& r) {
  if (!o_.services.account) return fail(std::string(kAccountServiceUnavailable));
  return signOutFollowUp(o_.services.account->DeleteAccountWithRequest(pageContext(), r.password, r.reason));
}

Result<> AccountOps::VerifyAccountDeletionPassword(const std::string& password) {
  if (!o_.services.account) return fail(std::string(kAccountServiceUnavailable));
  return plainResult(o_.services.account->VerifyCurrentPassword(pageContext(), password));
}

Result<> AccountOps::RequestPasswordReset(const account::PasswordResetRequest& r) {
  if (!o_.services.account) return fail(std::string(kAccountServiceUnavailable));
  return plainResult(o_.services.account->RequestPasswordReset(pageContext(), r.email));
}

Result<> AccountOps::ResetPassword(const account::PasswordResetConfirmRequest& r) {
  if (!o_.services.account) return fail(std::string(kAccountServiceUnavailable));
  return plainResult(o_.services.account->ResetPassword(pageContext(), r.email, r.code, r.newPassword));
}

Result<account::State> AccountOps::LogoutAccount() { return stateResult(logout()); }

// Failures return early without emitting. A refused host removal hands back the state taken at the
// start, with the user still signed in, so the log-out can be tried again.
account::StateOutcome AccountOps::logout() {
  const account::State before = accountState();
  RelayForAccount* relay = relay_;
  // The host's relay slot goes first: once signed out, nothing could remove it any more.
  if (relay && relay->enabledAndRegistered()) {
    if (auto removed = relay->removeHost(); !removed)
      return {before, account::failWith(logoutRefusal(removed.error()))};
  }
  if (!o_.services.account)
    return {before, account::failWith(quobex::Error(std::string(kAccountServiceUnavailable)))};
  account::StateOutcome out = o_.services.account->Logout(pageContext());
  if (!out.result) return out;
  clearProfile();
  if (relay) relay->suspendAfterSignOut();
  emitAccountState(out.state);
  return out;
}

// ---- Glue ----

void AccountOps::emitAccountState(const account::State& state) {
  // The relay comes first because the stream's decision below asks whether the relay is already
  // streaming; the page is told last.
  if (RelayForAccount* r = relay_) r->reconcileBinding(state);
  reconcileAccountEventRuntime(state);
  emit(kAccountStateEvent, json::encode(state));
}

// Runs on every emitted state and whenever the relay reports a change, so Start and Stop must both
// bear being repeated.
void AccountOps::reconcileAccountEventRuntime(const account::State& state) {
  account::EventRuntime* events = o_.services.events;
  if (!events) return;
  // Stopping the relay during an erase calls back here; the stream must not come back then.
  if (shuttingDown() || erasing()) {
    events->Stop();
    return;
  }
  RelayForAccount* relay = relay_;
  // The account stream gives way to the relay's full one, so that only one is wanted at a time.
  // With mode "cloudflare", a signed-in user and no relay it starts; once the relay streams fully,
  // the same state stops it.
  const bool relayStreams = relay && relay->fullEventStreamActive();
  if (o_.backendMode == "cloudflare" && state.isSignedIn && state.user && !relayStreams) {
    events->Start();
  } else {
    events->Stop();
  }
}

account::ProfileState AccountOps::refreshAccountProfile(const Context& ctx, bool force) {
  account::ProfileManager* profile = o_.services.profile;
  if (!profile) return {};
  // During an erase the cached profile is returned with no request made and nothing pushed.
  if (erasing()) return profile->Snapshot();
  account::ProfileRefresh r = profile->RefreshIfNeeded(ctx, force);
  // As with the other results, r.error tests true on success. The state is pushed either way.
  if (!r.error) stdoutLine("Account profile refresh failed: " + r.error.error().message);
  emit(kAccountProfileEvent, json::encode(r.state));
  return r.state;
}

// Best effort: the work runs in the background and its outcome is dropped, so neither sign-in nor
// startup waits for it or fails with it.
void AccountOps::trackInstallation(installations::Reason reason) {
  installations::Tracker* tracker = o_.services.installations;
  if (!tracker) return;
  (void)tasks_.start([this, tracker, reason] {
    // Checked inside the task, because an erase may have begun between queueing and running.
    if (erasing()) return;
    // Derived from stop_, so close() ends the call before the five seconds are up.
    const Context ctx = Context::withTimeout(stop_, std::chrono::seconds(5));
    if (reason == installations::ReasonSignIn && o_.services.account) {
      (void)o_.services.account->WithAccessToken(
          ctx, [&](const std::string& token) -> account::AccountResult<> {
            // The tracker's error is turned into an account error so that WithAccessToken sees the
            // failure of the call it supplied the token for.
            if (auto r = tracker->UpsertIfNeeded(ctx, reason, token); !r) return account::failWith(r.error());
            return {};
          });
      return;
    }
    (void)tracker->UpsertIfNeeded(ctx, reason, "");
  });
}

void AccountOps::handleAccountEvent(const std::string& type, const std::optional<Time>& version) {
  if (type == "pong") return;
  // A fresh connection is handled like a profile change, so a newer version it reports is picked
  // up even if the change came while the stream was down.
  if (type == "connected" || type == "account.profile_changed") {
    reconcileAccountProfileVersion(version);
    return;
  }
  if (o_.logger) o_.logger->Log("info", "cloud", "Unsupported account event ignored", {{"type", type}});
}

// Without a version there is nothing to compare with, so no task is started.
void AccountOps::reconcileAccountProfileVersion(const std::optional<Time>& version) {
  account::ProfileManager* profile = o_.services.profile;
  if (!profile || !version) return;
  (void)tasks_.start([this, profile, version] {
    const Context ctx = Context::withTimeout(stop_, std::chrono::seconds(20));
    account::ProfileRefresh r = profile->RefreshIfRemoteVersionIsNewer(ctx, version);
    if (!r.error) {
      if (o_.logger) o_.logger->Log("warning", "account", "Cloud account profile reconciliation failed");
      return;
    }
    // Pushed only on a real change, so an event repeating a known version does not disturb the
    // page.
    if (r.changed) emit(kAccountProfileEvent, json::encode(r.state));
  });
}

// Takes a new snapshot instead of assuming a sign-out; if it does show one, emitting it also stops
// the event stream.
void AccountOps::handleTerminalEvent() {
  emitAccountState(accountState());
  evaluateCloud();
}

void AccountOps::loadSession() {
  // Shutdown cancels a load still waiting on the service.
  const account::State state =
      o_.services.account ? o_.services.account->LoadExistingSession(stop_) : emptyState();
  // Set before the state is emitted, since the relay calls that follow may ask identityKnown(). It
  // holds even when no session was found.
  identityKnown_ = true;
  emitAccountState(state);
  trackInstallation(installations::ReasonStartup);
  if (state.isSignedIn) {
    (void)refreshAccountProfile(stop_, false);
  } else {
    clearProfile();
  }
  evaluateCloud();
  if (RelayForAccount* r = relay_) r->refreshApprovalsIfEligible();
}

bool AccountOps::startSessionLoader() {
  return tasks_.start([this] { loadSession(); });
}

}  // namespace quobex::app
