// The account manager: the user's sign-in for the whole process. It keeps the State the window
// shows and reaches the session's tokens only through the protected credentials file. Every
// authenticated call goes through WithAccessToken, which renews the token shortly before it
// expires, renews and retries once when the service says it expired, and ends the local session
// when the service says the session is gone.
//
// Locks: mu_ guards state_ only (no request or file access under it, except the cached-user save
// of updateCurrentUser: mu_, then the Preferences lock). refreshMu_ lets one refresh run at a time
// for the whole process, its requests included.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "account/client.h"
#include "account/errors.h"
#include "account/models.h"
#include "account/preferences.h"
#include "account/token_store.h"
#include "base/context.h"
#include "base/thread_owner.h"

namespace quobex::account {

struct State {
  std::optional<User> user;
  bool isSignedIn = false;
  bool isLoading = true;
  std::optional<Time> lastRefreshedAt;
  std::string lastRefreshError;
  std::string lastError;
};

constexpr auto jsonFields(std::type_identity<State>) {
  using json::Emit;
  using json::field;
  return std::tuple{field("user", &State::user, Emit::NotEmpty),
                    field("isSignedIn", &State::isSignedIn),
                    field("isLoading", &State::isLoading),
                    field("lastRefreshedAt", &State::lastRefreshedAt, Emit::NotEmpty),
                    field("lastRefreshError", &State::lastRefreshError, Emit::NotEmpty),
                    field("lastError", &State::lastError, Emit::NotEmpty)};
}

struct PromptState {
  bool shouldShow = false;
  bool isLoading = false;
};

constexpr auto jsonFields(std::type_identity<PromptState>) {
  return std::tuple{json::field("shouldShow", &PromptState::shouldShow),
                    json::field("isLoading", &PromptState::isLoading)};
}

// An operation's State together with its outcome; on failure the State is a fresh snapshot.
struct StateOutcome {
  State state;
  AccountResult<> result;
};

inline constexpr std::string_view kNotLoggedIn = "you are not logged in";
inline constexpr std::string_view kSessionExpired = "your account session has expired; please log in again";

struct ManagerOptions {
  std::filesystem::path credentialsPath;  // "account-token.cloudflare.dat"
  std::filesystem::path preferencesPath;  // "account-preferences.cloudflare.json"
  std::string mode = "cloudflare";
  ClientOptions client;                              // base address, time-out, transport
  std::shared_ptr<const SecretProtector> protector;  // the process's default when unset
  NowFn now = Time::now;
  // Renewal this long before the access token expires.
  std::chrono::seconds renewBefore{60};
  // The limit of the server-side sign-out that Logout sends in the background.
  std::chrono::nanoseconds logoutTimeout = std::chrono::seconds(5);
  // The computer's name for the session description; the system's host name when unset.
  std::function<std::string()> hostName;
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  State Snapshot() const;
  Result<bool> HasStoredSession();
  // Deletes the credentials file, clears the cached user and signs out; a failed delete changes
  // nothing.
  Result<> DeleteStoredSession();
  State LoadExistingSession(const Context& ctx);
  using TokenCall = std::function<AccountResult<>(const std::string& accessToken)>;
  AccountResult<> WithAccessToken(const Context& ctx, const TokenCall& call);
  StateOutcome Logout(const Context& ctx);

  // ---- Operations ----
  StateOutcome Register(const Context& ctx, const std::string& email, const std::string& password);
  StateOutcome Login(const Context& ctx, const std::string& email, const std::string& password);
  StateOutcome Refresh(const Context& ctx);
  AccountResult<> VerifyCurrentPassword(const Context& ctx, const std::string& password);
  AccountResult<AccountProfileResponse> FetchAccountProfile(const Context& ctx);
  StateOutcome UpdateEmail(const Context& ctx, const std::string& email);
  StateOutcome UpdatePassword(const Context& ctx, const std::string& current, const std::string& next);
  struct ResendOutcome {
    State state;
    ResendVerificationResult result;
    AccountResult<> error;
  };
  ResendOutcome ResendVerificationEmail(const Context& ctx);
  StateOutcome VerifyEmail(const Context& ctx, const std::string& code);
  AccountResult<> RequestPasswordReset(const Context& ctx, const std::string& email);
  AccountResult<> ResetPassword(const Context& ctx, const std::string& email, const std::string& code,
                                const std::string& newPassword);
  StateOutcome DeleteAccountWithRequest(const Context& ctx, const std::string& password,
                                        const std::string& reason);
  StateOutcome DeleteAccount(const Context& ctx, const std::string& password);
  struct PromptState PromptState();
  Result<> DismissPrompt();

  const Client& client() const { return client_; }
  Preferences& preferences() { return *preferences_; }

 private:
  AccountResult<SessionCredentials> loadSession();
  AccountResult<> saveSession(const SessionCredentials& creds);
  AccountResult<std::string> validAccessToken(const Context& ctx);
  AccountResult<std::string> refreshAccessToken(const Context& ctx, const std::string& heldToken);
  // Ends the local session after the service refused rejectedToken; a session stored meanwhile
  // under another token (a new sign-in) is left alone.
  void invalidateSession(const std::string& rejectedToken);
  AccountResult<SessionMetadata> sessionMetadata();
  StateOutcome signIn(const Context& ctx, bool registering, const std::string& email,
                      const std::string& password);
  StateOutcome endSessionAfterAccountChange();
  StateOutcome failed(AccountError e) const { return {Snapshot(), failWith(std::move(e))}; }

  State setUser(const std::optional<User>& user, const std::optional<Time>& refreshedAt,
                const std::string& error);
  State setConfirmedUser(const std::optional<User>& user, const std::string& error);
  State setError(const AccountError& e);
  State updateCurrentUser(const std::function<void(User&)>& change);

  mutable std::shared_mutex mu_;
  Client client_;
  std::shared_ptr<TokenStore> store_;
  std::shared_ptr<Preferences> preferences_;
  std::string mode_;
  State state_;
  std::mutex refreshMu_;

  NowFn now_;
  std::chrono::seconds renewBefore_;
  std::chrono::nanoseconds logoutTimeout_;
  std::function<std::string()> hostName_;
  Context stop_ = Context::withCancel(Context::background());
  ThreadOwner tasks_{"account-tasks"};
};

// The application's manager: the account service at the installation's base address for the
// backend mode, the process's secret protector, the real clock. Reads no file.
std::unique_ptr<Manager> NewManagerForBackend(const std::filesystem::path& credentialsPath,
                                              const std::filesystem::path& preferencesPath,
                                              std::string_view mode);

// The checks the operations run before sending anything.
bool validEmail(std::string_view trimmedEmail);
bool validNewPassword(std::string_view password);
bool validSixDigitCode(std::string_view trimmedCode);

}  // namespace quobex::account
