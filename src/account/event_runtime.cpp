/*
 * Runs a reconnect loop on a thread of its own: a round reads the installation ID, borrows an
 * access token and stays inside the connector until the connection ends, then judges the error to
 * stop or to wait and retry. Start gives the run a new ID and a cancellable context; Stop cancels
 * that context and returns without waiting for the loop. One mutex guards the run state, and the
 * event and terminal callbacks are called with it released.
 */
#include "account/event_runtime.h"

#include "base/text.h"

namespace quobex::account {

namespace {

class ManagerTokens : public AccessTokenProvider {
 public:
  explicit ManagerTokens(Manager& m) : m_(m) {}
  AccountResult<> WithAccessToken(const Context& ctx, const Manager::TokenCall& call) override {
    return m_.WithAccessToken(ctx, call);
  }
  bool IsSignedIn() const override { return m_.Snapshot().isSignedIn; }

 private:
  Manager& m_;
};

}  // namespace

std::shared_ptr<AccessTokenProvider> managerTokenProvider(Manager& manager) {
  return std::make_shared<ManagerTokens>(manager);
}

EventRuntime::EventRuntime(std::shared_ptr<AccessTokenProvider> tokens,
                           std::shared_ptr<AccountEventConnector> connector,
                           std::function<std::string()> installID, AccountEventCallback onEvent,
                           ReconnectDelayFn delay)
    : tokens_(std::move(tokens)),
      connector_(std::move(connector)),
      installID_(std::move(installID)),
      onEvent_(std::move(onEvent)),
      delay_(delay ? std::move(delay) : ReconnectDelayFn(AccountEventReconnectDelay)) {}

EventRuntime::~EventRuntime() {
  // Cancel first: a loop that was not told to stop would go on reconnecting.
  Stop();
  threads_.close();
}

void EventRuntime::SetTerminalHandler(std::function<void(const AccountError&)> handler) {
  std::lock_guard lock(mu_);
  terminal_ = std::move(handler);
}

bool EventRuntime::Start() {
  Context ctx;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (!tokens_ || !connector_ || !installID_) return false;
    if (running_) return false;
    ctx = Context::withCancel(Context::background());
    cancel_ = ctx;
    id = ++runID_;
    running_ = true;
  }
  if (!threads_.start([this, ctx, id] { loop(ctx, id); })) {
    std::lock_guard lock(mu_);
    // A Stop and another Start may have come in since the lock was released, so the state is
    // rolled back only if this run is still the latest.
    if (runID_ == id) {
      running_ = false;
      cancel_.reset();
    }
    return false;
  }
  return true;
}

bool EventRuntime::Stop() {
  std::optional<Context> cancel;
  bool wasRunning = false;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    cancel_.reset();
    wasRunning = running_;
    running_ = false;
  }
  if (cancel) cancel->cancel();
  return wasRunning;
}

bool EventRuntime::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

uint64_t EventRuntime::RunID() const {
  std::lock_guard lock(mu_);
  return runID_;
}

bool EventRuntime::isSessionEnding(const AccountError& e, bool tried) const {
  if (endsSession(e)) return true;
  // The token step ended the session here (no refresh token, say) without a service code.
  return !tried && !tokens_->IsSignedIn();
}

void EventRuntime::loop(Context ctx, uint64_t runID) {
  int attempt = 0;
  std::optional<AccountError> terminalError;
  while (!ctx.done()) {
    bool tried = false;
    bool connected = false;
    AccountError err;
    const std::string id = text::trimmed(installID_ ? installID_() : std::string());
    if (id.empty()) {
      err = Error("installation ID is unavailable");
    } else {
      auto handler = [&](const AccountEvent& ev) {
        AccountEventCallback cb;
        {
          std::lock_guard lock(mu_);
          // Drops a late event of a stopped or superseded run. The callback is copied under the
          // lock but called after it, so it may itself call Stop or Start.
          if (runID_ != runID || !running_ || ctx.done()) return;
          if (ev.Type == "connected") connected = true;
          cb = onEvent_;
        }
        if (cb) cb(ev.Type, ev.ProfileUpdatedAt);
      };
      auto r = tokens_->WithAccessToken(ctx, [&](const std::string& token) -> AccountResult<> {
        tried = true;
        return failWith(connector_->Connect(ctx, token, id, handler));
      });
      if (r) {
        err = Error("account event stream ended");
      } else {
        err = r.error();
      }
    }
    if (ctx.done()) break;
    if (id.empty() ? false : isSessionEnding(err, tried)) {
      terminalError = err;
      break;
    }
    // Connect was never reached, so only a transient API error from the token step is worth a
    // retry. A blank installation ID also ends the run here, without the terminal handler.
    if (!tried && !err.isTransientAPIError()) break;
    // Three failures in a row give attempts 1, 2, 3; a connection that reached "connected" sets 0,
    // which the next line raises to 1, the shortest default wait.
    attempt = connected ? 0 : attempt + 1;
    if (ctx.waitFor(delay_(std::max(attempt, 1)))) break;
  }

  std::function<void(const AccountError&)> terminal;
  {
    std::lock_guard lock(mu_);
    if (runID_ == runID) {
      cancel_.reset();
      running_ = false;
    }
    terminal = terminal_;
  }
  if (terminalError && terminal) terminal(*terminalError);
}

}  // namespace quobex::account
