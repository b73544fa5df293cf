// The App's account side: the page's account operations and the glue that keeps the page, the
// profile cache, the account event stream, the installation report and the relay in step with the
// account state. Each operation calls one account Manager operation and then does the follow-up
// its result asks for.
//
// The relay is reached only through RelayForAccount, which the App connects once the relay exists;
// until then there is no relay to follow. The relay reaches back through AccountForRelay.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/event_runtime.h"
#include "account/manager.h"
#include "account/profile.h"
#include "app/page/ops_common.h"
#include "app/page/requests.h"
#include "app/relay/account_links.h"
#include "base/context.h"
#include "base/thread_owner.h"
#include "diagnostics/logger.h"
#include "installations/tracker.h"

namespace quobex::app {

// The App's account members; each may be null (that subsystem is then skipped).
struct AccountServices {
  account::Manager* account = nullptr;
  account::ProfileManager* profile = nullptr;
  account::EventRuntime* events = nullptr;
  installations::Tracker* installations = nullptr;
};

inline constexpr std::string_view kAccountStateEvent = "account-state-changed";
inline constexpr std::string_view kAccountProfileEvent = "account-profile-changed";
inline constexpr std::string_view kAccountServiceUnavailable = "account service is unavailable";
inline constexpr std::string_view kLogoutRefusal =
    "this host could not be removed from your Cloud account, so you are still logged in and its Cloud "
    "host slot is unchanged";

// The refusal of a log-out whose relay host removal failed: the sentence with the cause's text
// after the colon; the cause's code and service reply stay on the error.
account::AccountError logoutRefusal(const account::AccountError& cause);

class AccountOps final : public AccountForRelay {
 public:
  using EmitFn = std::function<void(std::string_view name, std::string payloadJSON)>;
  struct Options {
    AccountServices services;
    std::string backendMode;
    // Read without a lock: the relay calls the stream's reconciliation from inside its starts and
    // stops, which may run while the App's lifecycle lock is held.
    const std::atomic<bool>* shuttingDown = nullptr;
    const std::atomic<bool>* erasingLocalData = nullptr;
    EmitFn emit;
    diagnostics::Logger* logger = nullptr;
  };

  explicit AccountOps(Options options);
  ~AccountOps() override;
  AccountOps(const AccountOps&) = delete;
  AccountOps& operator=(const AccountOps&) = delete;

  // Connects the relay; set once, before the session loader starts.
  void connectRelay(RelayForAccount& relay) { relay_ = &relay; }
  // The event stream is built over the glue's handlers, so it comes after; set before any use.
  void setEvents(account::EventRuntime* events) { o_.services.events = events; }
  void bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive);

  // ---- Page operations ----
  Result<account::State> GetAccountState();
  Result<account::PromptState> GetAccountPromptState();
  Result<> DismissAccountPrompt();
  Result<account::ProfileState> RefreshAccountProfile(bool force);
  Result<account::State> RegisterAccount(const Credentials& c);
  Result<account::State> LoginAccount(const Credentials& c);
  Result<account::State> RefreshAccount();
  Result<account::State> UpdateAccountEmail(const account::EmailUpdate& u);
  Result<account::ResendVerificationResult> ResendVerificationEmail();
  Result<account::State> VerifyAccountEmail(const account::VerificationCodeRequest& r);
  Result<account::State> UpdateAccountPassword(const account::PasswordUpdate& u);
  Result<account::State> DeleteAccount(const account::DeleteAccountRequest& r);
  Result<> VerifyAccountDeletionPassword(const std::string& password);
  Result<> RequestPasswordReset(const account::PasswordResetRequest& r);
  Result<> ResetPassword(const account::PasswordResetConfirmRequest& r);
  Result<account::State> LogoutAccount();

  // The log-out with its whole outcome (the refusal keeps its cause's code).
  account::StateOutcome logout();

  // ---- AccountForRelay ----
  bool identityKnown() const override { return identityKnown_; }
  void relayRuntimeChanged() override { reconcileAccountEventRuntime(accountState()); }

  // ---- Glue ----
  void emitAccountState(const account::State& state);
  void reconcileAccountEventRuntime(const account::State& state);
  account::ProfileState refreshAccountProfile(const Context& ctx, bool force);
  void trackInstallation(installations::Reason reason);
  void handleAccountEvent(const std::string& type, const std::optional<Time>& version);
  void reconcileAccountProfileVersion(const std::optional<Time>& version);
  // The event stream ended for good (the session is gone).
  void handleTerminalEvent();
  // The session loader's steps, on the calling thread; identityKnown holds once the saved session
  // has been loaded.
  void loadSession();
  // The session loader on a task of its own.
  bool startSessionLoader();

  account::State accountState() const;
  account::ProfileState profileState() const;
  // Serialises the page's account refreshes; the local data erase holds it while it deletes.
  std::mutex& refreshMutex() { return refreshMu_; }

  // Stops the account event stream, cancels the background work and joins it.
  void close();

 private:
  bool erasing() const { return o_.erasingLocalData && o_.erasingLocalData->load(); }
  bool shuttingDown() const { return o_.shuttingDown && o_.shuttingDown->load(); }
  void emit(std::string_view name, std::string payload) const;
  // Clears the profile cache and pushes the cleared profile.
  void clearProfile();
  void evaluateCloud();
  Result<account::State> signInFollowUp(account::StateOutcome out);
  Result<account::State> signOutFollowUp(account::StateOutcome out);
  // Emits the state when the operation succeeded or the user is signed out.
  Result<account::State> emitIfChanged(account::StateOutcome out);
  Options o_;
  // The relay; null until connectRelay, when nothing relay-side exists to follow.
  std::atomic<RelayForAccount*> relay_{nullptr};
  // The session loader has loaded the saved session.
  std::atomic<bool> identityKnown_{false};
  std::mutex refreshMu_;
  Context stop_ = Context::withCancel(Context::background());
  ThreadOwner tasks_{"account-glue"};
};

}  // namespace quobex::app
