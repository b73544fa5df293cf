// Keeps one account event connection up while started: reconnects with back-off (1, 2, 4 … 60 s;
// 1 s again after a connection that reached "connected"), and ends for good when the session is
// gone, calling the terminal handler, so the window learns the user is signed out. Each run has an
// ID; events and the end of an older run never change the state of a newer one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/errors.h"
#include "account/events.h"
#include "account/manager.h"
#include "base/context.h"
#include "base/thread_owner.h"

namespace quobex::account {

// The account manager as the runtime uses it.
class AccessTokenProvider {
 public:
  virtual ~AccessTokenProvider() = default;
  virtual AccountResult<> WithAccessToken(const Context& ctx, const Manager::TokenCall& call) = 0;
  // Whether a user is still signed in; a session ended locally while getting a token is terminal.
  virtual bool IsSignedIn() const = 0;
};

// The provider over a Manager that outlives it.
std::shared_ptr<AccessTokenProvider> managerTokenProvider(Manager& manager);

using AccountEventCallback = std::function<void(const std::string& type, const std::optional<Time>& version)>;
using ReconnectDelayFn = std::function<std::chrono::nanoseconds(int attempt)>;

class EventRuntime {
 public:
  EventRuntime(std::shared_ptr<AccessTokenProvider> tokens, std::shared_ptr<AccountEventConnector> connector,
               std::function<std::string()> installID, AccountEventCallback onEvent,
               ReconnectDelayFn delay = AccountEventReconnectDelay);
  ~EventRuntime();
  EventRuntime(const EventRuntime&) = delete;
  EventRuntime& operator=(const EventRuntime&) = delete;

  void SetTerminalHandler(std::function<void(const AccountError&)> handler);
  bool Start();
  bool Stop();
  bool running() const;
  uint64_t RunID() const;
  // Run loops not yet finished (an old run may still be ending after Stop).
  std::size_t loopsAlive() const { return threads_.live(); }

 private:
  void loop(Context ctx, uint64_t runID);
  bool isSessionEnding(const AccountError& e, bool tried) const;

  mutable std::mutex mu_;
  std::shared_ptr<AccessTokenProvider> tokens_;
  std::shared_ptr<AccountEventConnector> connector_;
  std::function<std::string()> installID_;
  AccountEventCallback onEvent_;
  ReconnectDelayFn delay_;
  std::function<void(const AccountError&)> terminal_;
  std::optional<Context> cancel_;
  uint64_t runID_ = 0;
  bool running_ = false;
  ThreadOwner threads_{"account-events"};
};

}  // namespace quobex::account
