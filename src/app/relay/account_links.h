// The App's account side and its relay side call each other: the account side asks the relay to
// follow sign-ins and sign-outs, the relay tells the account side when its own event stream starts
// or stops. Each direction is one small interface, so the calls show in the includes and a missing
// one does not compile.
#pragma once

#include "account/manager.h"

namespace quobex::app {

// What the account side asks of the relay; the relay glue implements it.
class RelayForAccount {
 public:
  virtual ~RelayForAccount() = default;
  // Clears a relay binding that belongs to another user than the state's.
  virtual void reconcileBinding(const account::State& state) = 0;
  // Re-evaluates the relay and pushes its state.
  virtual void evaluate() = 0;
  // The relay is both enabled and registered (its host holds a slot in the user's relay account).
  virtual bool enabledAndRegistered() = 0;
  // Removes this host from the user's relay account.
  virtual account::AccountResult<> removeHost() = 0;
  // After a log-out: offline notice, relay stopped and re-evaluated, its state pushed.
  virtual void suspendAfterSignOut() = 0;
  // After a password change or deletion ended the session: offline notice, binding cleared and saved.
  virtual void disconnectAfterSignOut() = 0;
  // The relay's own event stream runs (it carries the account events then).
  virtual bool fullEventStreamActive() = 0;
  // After the session loader's relay evaluation: the relay's device approvals for the page, when
  // the relay is eligible.
  virtual void refreshApprovalsIfEligible() = 0;
};

// What the relay asks of the account side; the account operations implement it.
class AccountForRelay {
 public:
  virtual ~AccountForRelay() = default;
  // The saved session has been loaded, so the signed-in user (or none) is known.
  virtual bool identityKnown() const = 0;
  // The relay's event runtime started or stopped: the account event stream follows. Called from
  // inside the relay's starts and stops.
  virtual void relayRuntimeChanged() = 0;
};

}  // namespace quobex::app
