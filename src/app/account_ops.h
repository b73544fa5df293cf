// The App's account side: the page's account operations and the glue that keeps the page, the
// profile cache, the account event stream, the installation report and the relay in step with the
// account state. Each operation calls one account Manager operation and then does the follow-up
// its result asks for.
//
// The relay is reached only through RelayHooks, which the relay glue fills in; an empty hook is
// skipped, as when there is no relay manager.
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
#include "app/ops_common.h"
#include "app/requests.h"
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

struct RelayHooks {
  // Clears a relay binding that belongs to another user than the state's.
  std::function<void(const account::State&)> reconcileBinding;
  // Re-evaluates the relay and pushes its state.
  std::function<void()> evaluate;
  // The relay is both enabled and registered (its host holds a slot in the user's relay account).
  std::function<bool()> enabledAndRegistered;
  // Removes this host from the user's relay account.
  std::function<account::AccountResult<>()> removeHost;
  // After a log-out: offline notice, relay stopped and re-evaluated, its state pushed.
  std::function<void()> suspendAfterSignOut;
  // After a password change or deletion ended the session: offline notice, binding cleared and saved.
  std::function<void()> disconnectAfterSignOut;
  // The relay's own event stream runs (it carries the account events then).
  std::function<bool()> fullEventStreamActive;
  // After the session loader's relay evaluation: the relay's device approvals for the page, when
  // the relay is eligible.
  std::function<void()> refreshApprovalsIfEligible;
};

inline constexpr std::string_view kAccountStateEvent = "account-state-changed";
inline constexpr std::string_view kAccountProfileEvent = "account-profile-changed";
inline constexpr std::string_view kAccountServiceUnavailable = "account service is unavailable";
inline constexpr std::string_view kLogoutRefusal =
    "this host could not be removed from your Cloud account, so you are still logged in and its Cloud "
    "host slot is unchanged";

// The refusal of a log-out whose relay host removal failed: the sentence with the cause's text
// after the colon; the cause's code and service reply stay on the error.
account::AccountError LogoutRefusal(const account::AccountError& cause);

class AccountOps {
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
  ~AccountOps();
  AccountOps(const AccountOps&) = delete;
  AccountOps& operator=(const AccountOps&) = delete;

  void setRelayHooks(RelayHooks hooks);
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

  // ---- Glue ----
  void emitAccountState(const account::State& state);
  void reconcileAccountEventRuntime(const account::State& state);
  account::ProfileState refreshAccountProfile(const Context& ctx, bool force);
  void trackInstallation(installations::Reason reason);
  void handleAccountEvent(const std::string& type, const std::optional<Time>& version);
  void reconcileAccountProfileVersion(const std::optional<Time>& version);
  // The event stream ended for good (the session is gone).
  void handleTerminalEvent();
  // The session loader's steps, on the calling thread; identityKnown runs once the saved session
  // has been loaded.
  void loadSession(const std::function<void()>& identityKnown);
  // The session loader on a task of its own.
  bool startSessionLoader(std::function<void()> identityKnown);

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
  RelayHooks relay() const;

  Options o_;
  mutable std::mutex hooksMu_;
  RelayHooks hooks_;  // under hooksMu_
  std::mutex refreshMu_;
  Context stop_ = Context::WithCancel(Context::Background());
  ThreadOwner tasks_{"account-glue"};
};

}  // namespace quobex::app
