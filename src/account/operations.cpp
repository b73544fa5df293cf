// The account manager's user-facing operations: each checks its input locally first (sending
// nothing when that fails), makes one call to the service, and ends in a State setter.
#include "account/manager.h"
#include "base/text.h"

namespace quobex::account {

namespace {

// Builds the error without a service code, unlike AccountError::coded, so callers have just the
// text to show.
AccountError local(std::string_view message) { return AccountError(Error(std::string(message))); }

constexpr std::string_view kEnterEmail = "enter a valid email address";
constexpr std::string_view kEnterCurrentPassword = "enter your current password";
constexpr std::string_view kEnterNewPassword = "use a new password of 8 to 200 characters";

}  // namespace

bool validEmail(std::string_view email) {
  auto parts = text::split(email, '@');
  return parts.size() == 2 && !parts[0].empty() && parts[1].find('.') != std::string_view::npos;
}

// Both limits are included: sizes 8 and 200 pass, 7 and 201 fail.
bool validNewPassword(std::string_view password) { return password.size() >= 8 && password.size() <= 200; }

bool validSixDigitCode(std::string_view code) {
  if (code.size() != 6) return false;
  // Compares with '0' and '9' directly, so the result doesn't depend on the locale; 012345 passes,
  // 12 456 and +12345 fail.
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

StateOutcome Manager::signIn(const Context& ctx, bool registering, const std::string& rawEmail,
                             const std::string& password) {
  // Only the email is trimmed; spaces in a password are part of it and are sent as typed.
  const std::string email = text::trimmed(rawEmail);
  // The length rule applies to new passwords only. Login asks just for a non-empty one, so whether
  // an existing password fits today's rule is left to the service.
  if (registering) {
    if (!validEmail(email)) return failed(local(kEnterEmail));
    if (!validNewPassword(password)) return failed(local("use a password of 8 to 200 characters"));
  } else if (!validEmail(email) || password.empty()) {
    return failed(local("enter a valid email address and password"));
  }
  auto meta = sessionMetadata();
  if (!meta) return failed(meta.error());
  auto reply = registering ? client_.RegisterSession(ctx, email, password, *meta)
                           : client_.LoginSession(ctx, email, password, *meta);
  if (!reply) return failed(reply.error());
  // The tokens are stored before the state changes. If the save fails, the state stays as it was,
  // and no user is shown as signed in without a session behind it.
  if (auto r = saveSession(reply->Session()); !r) return failed(r.error());
  (void)preferences_->MarkPromptChoiceMade();
  return {setConfirmedUser(reply->user, ""), {}};
}

StateOutcome Manager::Register(const Context& ctx, const std::string& email, const std::string& password) {
  return signIn(ctx, true, email, password);
}

StateOutcome Manager::Login(const Context& ctx, const std::string& email, const std::string& password) {
  return signIn(ctx, false, email, password);
}

StateOutcome Manager::Refresh(const Context& ctx) {
  User user;
  auto r = WithAccessToken(ctx, [&](const std::string& token) -> AccountResult<> {
    auto u = client_.CurrentUser(ctx, token);
    if (!u) return failWith(u.error());
    // A TokenCall returns only success or failure, so the reply leaves through this captured
    // variable. If the call is repeated after a renewal, the second reply replaces the first.
    user = *u;
    return {};
  });
  if (r) return {setConfirmedUser(user, ""), {}};
  if (r.error().isTransientAPIError()) {
    if (auto cached = preferences_->CachedUser()) {
      // Braces evaluate from left to right, so setUser reads the message before r is moved out.
      // Swapping the two members of StateOutcome would break that order.
      return {setUser(cached->user, cached->savedAt, r.error().message), std::move(r)};
    }
  }
  // Unlike LoadExistingSession, this keeps the user already shown when nothing is cached or the
  // refusal is final. If WithAccessToken ended the session, the snapshot is already signed out.
  return {Snapshot(), std::move(r)};
}

AccountResult<> Manager::VerifyCurrentPassword(const Context& ctx, const std::string& password) {
  if (password.empty()) return failWith(local(kEnterCurrentPassword));
  State s = Snapshot();
  // Stored tokens aren't enough: after setError the file can still hold a session while no user is
  // known, and the password would then be checked for an account that the window can't name.
  if (!s.isSignedIn || !s.user) {
    return failWith(
        local("the saved account session could not be identified; connect to the internet and refresh the "
              "account, or "
              "log out and sign in again"));
  }
  return WithAccessToken(
      ctx, [&](const std::string& token) { return client_.VerifyPassword(ctx, token, password); });
}

AccountResult<AccountProfileResponse> Manager::FetchAccountProfile(const Context& ctx) {
  AccountProfileResponse profile;
  auto r = WithAccessToken(ctx, [&](const std::string& token) -> AccountResult<> {
    auto p = client_.FetchAccountProfile(ctx, token);
    if (!p) return failWith(p.error());
    profile = *p;
    return {};
  });
  // The state is neither read nor changed here, though WithAccessToken may still end the session
  // on failure.
  if (!r) return failWith(r.error());
  return profile;
}

StateOutcome Manager::UpdateEmail(const Context& ctx, const std::string& rawEmail) {
  const std::string email = text::trimmed(rawEmail);
  if (!validEmail(email)) return failed(local(kEnterEmail));
  User user;
  auto r = WithAccessToken(ctx, [&](const std::string& token) -> AccountResult<> {
    auto u = client_.UpdateEmail(ctx, token, email);
    if (!u) return failWith(u.error());
    user = *u;
    return {};
  });
  if (!r) return failed(r.error());
  // Takes the user from the reply, not the typed address, so the state and the cache show what the
  // service stored, emailVerified included.
  return {setConfirmedUser(user, ""), {}};
}

StateOutcome Manager::endSessionAfterAccountChange() {
  // The service has accepted the change; the user signs in again, no server sign-out is sent.
  if (auto r = store_->Delete(); !r) return failed(r.error());
  (void)preferences_->SaveCachedUser(std::nullopt);
  // Reached only once the file is deleted. If the delete fails, the caller gets that error with
  // the old state, even though the service has already made the change.
  return {setUser(std::nullopt, std::nullopt, ""), {}};
}

StateOutcome Manager::UpdatePassword(const Context& ctx, const std::string& current,
                                     const std::string& next) {
  // The current password is checked only for being present; the length rule is for the new one.
  if (current.empty()) return failed(local(kEnterCurrentPassword));
  if (!validNewPassword(next)) return failed(local(kEnterNewPassword));
  auto r = WithAccessToken(
      ctx, [&](const std::string& token) { return client_.UpdatePassword(ctx, token, current, next); });
  if (!r) return failed(r.error());
  return endSessionAfterAccountChange();
}

Manager::ResendOutcome Manager::ResendVerificationEmail(const Context& ctx) {
  ResendVerificationResult result;
  auto r = WithAccessToken(ctx, [&](const std::string& token) -> AccountResult<> {
    auto got = client_.ResendVerificationEmail(ctx, token);
    if (!got) return failWith(got.error());
    result = *got;
    return {};
  });
  if (!r) return {Snapshot(), {}, std::move(r)};
  // The service knows more than the local user here, so only that flag is changed, and
  // lastRefreshedAt keeps its value because no full user was fetched.
  if (result.alreadyVerified) {
    return {updateCurrentUser([](User& u) { u.emailVerified = true; }), result, {}};
  }
  return {Snapshot(), result, {}};
}

StateOutcome Manager::VerifyEmail(const Context& ctx, const std::string& rawCode) {
  const std::string code = text::trimmed(rawCode);
  if (!validSixDigitCode(code)) return failed(local("enter the 6-digit verification code"));
  VerifyEmailResult reply;
  auto r = WithAccessToken(ctx, [&](const std::string& token) -> AccountResult<> {
    auto got = client_.VerifyEmail(ctx, token, code);
    if (!got) return failWith(got.error());
    reply = *got;
    return {};
  });
  if (!r) return failed(r.error());
  // A full user in the reply replaces the local one and counts as a refresh; otherwise only the
  // flag below is changed.
  if (!reply.user.id.empty()) return {setConfirmedUser(reply.user, ""), {}};
  // A successful reply without the flag counts as verified, while an explicit false is kept as
  // false.
  const bool verified = reply.hasEmailVerified ? reply.emailVerified : true;
  return {updateCurrentUser([verified](User& u) { u.emailVerified = verified; }), {}};
}

AccountResult<> Manager::RequestPasswordReset(const Context& ctx, const std::string& rawEmail) {
  const std::string email = text::trimmed(rawEmail);
  if (!validEmail(email)) return failWith(local(kEnterEmail));
  // Goes to the client directly and not through WithAccessToken, because a user who forgot the
  // password has no session to use.
  return client_.RequestPasswordReset(ctx, email);
}

AccountResult<> Manager::ResetPassword(const Context& ctx, const std::string& rawEmail,
                                       const std::string& rawCode, const std::string& newPassword) {
  const std::string email = text::trimmed(rawEmail);
  const std::string code = text::trimmed(rawCode);
  if (!validEmail(email)) return failWith(local(kEnterEmail));
  if (!validSixDigitCode(code)) return failWith(local("enter the 6-digit reset code"));
  if (!validNewPassword(newPassword)) return failWith(local(kEnterNewPassword));
  // Leaves any local session and the state alone; the user signs in afterwards with the new
  // password.
  return client_.ResetPassword(ctx, email, code, newPassword);
}

StateOutcome Manager::DeleteAccountWithRequest(const Context& ctx, const std::string& password,
                                               const std::string& reason) {
  if (password.empty()) return failed(local(kEnterCurrentPassword));
  // A reason of spaces only becomes empty, which the request's field table then leaves out.
  const std::string trimmedReason = text::trimmed(reason);
  auto r = WithAccessToken(ctx, [&](const std::string& token) {
    return client_.DeleteAccount(ctx, token, password, trimmedReason);
  });
  if (!r) return failed(r.error());
  // The account is gone at the service, so only local data remains to be cleared.
  return endSessionAfterAccountChange();
}

StateOutcome Manager::DeleteAccount(const Context& ctx, const std::string& password) {
  return DeleteAccountWithRequest(ctx, password, "user_requested");
}

struct PromptState Manager::PromptState() {
  State s = Snapshot();
  // The word struct is needed because inside the class the method of the same name hides the type.
  struct PromptState out;
  out.isLoading = s.isLoading;
  // The state starts out loading, so the prompt stays hidden until the first setter has run, and a
  // user whose session is about to be restored doesn't see it flash up.
  out.shouldShow = !s.isLoading && !s.isSignedIn && !preferences_->HasMadePromptChoice();
  return out;
}

// Sets the same mark as a successful sign-in, so after either one the prompt stays away, even once
// the user signs out.
Result<> Manager::DismissPrompt() { return preferences_->MarkPromptChoiceMade(); }

}  // namespace quobex::account
