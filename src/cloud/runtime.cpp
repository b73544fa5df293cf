/*
 * Keeps the host's event connection going. eventLoop stays in Connect, which passes each event to
 * handleHostEvent; once the connection ends, the loop stops the manager, repairs the registration
 * or waits and connects again. Claims go out one at a time: requestEventClaim raises
 * claimInFlight_, an answer, a failed send or a disconnect lowers it, and the callback handed to
 * the request sink asks for the next one. mu_ guards these flags and the statistics time, and is
 * released before a claim or statistics are sent.
 */
#include "cloud/runtime.h"

#include <algorithm>

#include "base/text.h"
#include "diagnostics/logger.h"

namespace quobex::cloud {

namespace {

constexpr std::string_view kRegistrationUnavailable = "Cloud host registration is unavailable.";
constexpr std::string_view kStreamDisconnected = "Cloud host event stream disconnected.";
constexpr std::chrono::seconds kDefaultStatisticsInterval{300};

}  // namespace

std::chrono::milliseconds reconnectDelay(int64_t attempt) {
  using std::chrono::milliseconds;
  if (attempt <= 1) return milliseconds(1000);
  // Attempt 4 gives 3 doublings, so 8000 ms; attempt 7 gives 6, so 64000 ms, which the cap below
  // cuts to 60000. Limiting the doublings also keeps the shift in range for large attempts.
  const int64_t doublings = std::min<int64_t>(attempt - 1, 6);
  return std::min(milliseconds(1000LL << doublings), milliseconds(60000));
}

std::string safeHostEventErrorCode(const CallError* err) {
  if (!err) return "connection_closed";
  const APIError* api = err->api();
  if (!api) return "transport_disconnected";
  // A code that stableErrorCode accepts wins over the status; the mapping below is used only when
  // it gives an empty one.
  if (std::string code = stableErrorCode(api->code); !code.empty()) return code;
  switch (api->statusCode) {
    case 400:
      return "bad_request";
    case 401:
      return "invalid_host_token";
    case 404:
      return "not_found";
    default:
      break;
  }
  if (api->statusCode >= 500) return "service_unavailable";
  return "transport_disconnected";
}

bool isTerminalHostEventError(const CallError& err) {
  const APIError* api = err.api();
  if (!api) return false;
  const int s = api->statusCode;
  return s == 400 || s == 401 || s == 403 || s == 404;
}

Runtime::Runtime(Manager& manager, ClaimedRequestSink& requests, Options options)
    : manager_(manager), requests_(requests), options_(std::move(options)) {
  if (!options_.wait) {
    options_.wait = [](std::chrono::milliseconds d, const Context& ctx) { return ctx.waitFor(d); };
  }
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
}

Runtime::~Runtime() { close(); }

void Runtime::close() { tasks_.close(); }

void Runtime::attach() {
  manager_.setEventLoop([this](Manager&, const Context& ctx) { eventLoop(ctx); });
}

void Runtime::log(std::string_view level, std::string_view category, std::string_view message,
                  std::initializer_list<std::pair<std::string, std::string>> entries, bool withMetadata) {
  std::map<std::string, std::string> metadata;
  auto put = [&](const std::string& k, const std::string& v) {
    // Blank values are dropped, so an event without an error code logs no empty errorCode field.
    // The caller's entries are put last and replace a common field of the same key.
    if (!text::trimSpace(v).empty()) metadata[k] = v;
  };
  if (withMetadata) {
    put("backend", manager_.backendMode());
    put("transport", std::string(kTransport));
    put("hostId", manager_.currentSettings().hostId);
  }
  for (const auto& [k, v] : entries) put(k, v);
  if (options_.log) {
    options_.log(level, category, message, metadata);
  } else {
    diagnostics::defaultLogger().Log(level, category, message, metadata);
  }
}

void Runtime::eventLoop(const Context& ctx) {
  int64_t attempt = 0;
  for (;;) {
    if (ctx.done()) return;
    auto creds = manager_.credentials();
    if (!creds) {
      setEventDisconnected(kRegistrationUnavailable, "registration_unavailable");
      // Without a stop the manager would stay marked running with no loop, and no later
      // evaluation could start one.
      manager_.stopRuntime(ctx);
      return;
    }
    bool connected = false;
    CallError ended =
        manager_.connector().Connect(ctx, creds->hostId, creds->hostToken, [&](const HostEvent& event) {
          if (event.type == "connected") connected = true;
          handleHostEvent(event);
        });
    // A stop closes the connection (1000) before it cancels this loop: that close is no drop
    // to reconnect after.
    if (ctx.done() || !manager_.running()) return;
    const APIError* api = ended.api();
    const std::string message = api ? api->message : std::string(kStreamDisconnected);
    const std::string code = safeHostEventErrorCode(&ended);
    setEventDisconnected(message, code);
    if (api && api->statusCode == 401) {
      // After a repair the loop goes round without a wait, and its top reads the credentials
      // again, so the next connection uses what the repair stored. A second 401 before any
      // "connected" event finds the repair already used and stops the manager.
      if (repairHostRegistration(ctx)) {
        attempt = 0;
        continue;
      }
      manager_.stopRuntime(ctx);
      return;
    }
    if (isTerminalHostEventError(ended)) {
      manager_.stopRuntime(ctx);
      return;
    }
    // A connection that got as far as "connected" restarts the count: next is 0 and the wait 1 s.
    // Failures without it count up from 1, waiting 1 s, 2 s, 4 s and so on.
    const int64_t next = connected ? 0 : attempt + 1;
    manager_.noteReconnectScheduled(next);
    log("info", "cloud", "Cloud host event stream reconnect scheduled",
        {{"eventType", "transport.disconnected"},
         {"reconnectAttempt", std::to_string(next)},
         {"errorCode", code}});
    if (options_.wait(reconnectDelay(next), ctx)) return;
    attempt = next;
  }
}

void Runtime::setEventDisconnected(std::string_view message, std::string_view code) {
  std::lock_guard lock(mu_);
  // The answer to a claim sent on the lost connection is no longer awaited, so the flag must not
  // hold back later claims.
  claimInFlight_ = false;
  manager_.noteEventDisconnected(message, code);
}

void Runtime::requestEventClaim() {
  {
    std::lock_guard lock(mu_);
    if (claimInFlight_ || !manager_.eventClaimable()) return;
    // Raised before the send, while the lock is still held: a request that ends on another thread
    // at this moment sees the flag and returns instead of sending a second claim.
    claimInFlight_ = true;
  }
  if (!manager_.connector().SendClaim()) {
    std::lock_guard lock(mu_);
    claimInFlight_ = false;
  }
}

void Runtime::sendStatisticsIfDue() {
  const auto now = options_.now();
  {
    std::lock_guard lock(mu_);
    auto interval = statisticsMinInterval_;
    if (interval <= std::chrono::seconds(0)) interval = kDefaultStatisticsInterval;
    // With the 300 s interval, a request 299 s after the last send is ignored and one at 300 s is
    // answered. The first has no earlier time and goes through.
    if (lastStatisticsSentAt_ && now - *lastStatisticsSentAt_ < interval) return;
    lastStatisticsSentAt_ = now;
  }
  if (!manager_.connector().SendStatistics("online", manager_.host().UptimeSeconds())) {
    std::lock_guard lock(mu_);
    // A failed send gives its slot back so the next request can try at once, but only while the
    // stored time is still this call's; a later call's time stays.
    if (lastStatisticsSentAt_ == now) lastStatisticsSentAt_.reset();
  }
}

bool Runtime::repairHostRegistration(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // The flag goes up before the outcome is known and comes down only on "connected". A host
    // whose new token is refused as well therefore gets one repair, not an endless round of
    // registrations.
    if (std::exchange(repairAttempted_, true)) return false;
  }
  if (!manager_.tokenStore().Delete()) return false;
  log("warning", "cloud", "Cloud host credentials expired; repairing registration", {}, false);
  if (!options_.repairRegistration || !options_.repairRegistration(ctx)) {
    log("error", "cloud", "Cloud host registration repair failed", {}, false);
    manager_.Evaluate(Context::background());
    return false;
  }
  log("success", "cloud", "Cloud host registration repaired", {}, false);
  return true;
}

void Runtime::handleHostEvent(const HostEvent& event) {
  manager_.noteEvent(event.type, event.errorCode);
  const std::string& type = event.type;
  if (type == "pong") return;
  if (type == "error") {
    log("warning", "cloud", "Cloud host event service reported an error",
        {{"eventType", "error"}, {"errorCode", event.errorCode}});
    return;
  }
  if (type == "connected") {
    {
      std::lock_guard lock(mu_);
      repairAttempted_ = false;
      claimInFlight_ = false;
      manager_.noteEventConnected();
    }
    // Called after the block above has released mu_, because requestEventClaim locks the same
    // non-recursive mutex.
    requestEventClaim();
    tasks_.start([this] { manager_.retryRequiredSnapshot(); });
    log("success", "cloud", "Cloud host event stream connected", {{"eventType", "connected"}});
    return;
  }
  if (type == "request.none") {
    std::lock_guard lock(mu_);
    claimInFlight_ = false;
    return;
  }
  if (type == "request.claimed") {
    {
      std::lock_guard lock(mu_);
      // Lowered before the request is handed over: its ended callback calls requestEventClaim,
      // which would return without claiming if the flag were still up.
      claimInFlight_ = false;
    }
    const std::string requestType = event.request ? event.request->requestType : "";
    log("info", "remote", "Cloud remote request claimed",
        {{"eventType", "request.claimed"},
         {"requestId", event.request ? event.request->id : event.requestId},
         {"requestType", requestType}});
    if (event.request) requests_.startClaimedRequest(*event.request, [this] { requestEventClaim(); });
    return;
  }
  if (type == "request.available") {
    requestEventClaim();
    return;
  }
  if (type == "request.cancelled") {
    requests_.cancelHandling(event.requestId);
    return;
  }
  if (type == "approval.requested") {
    // Without a record the handler still runs: it then reconciles with the relay's list.
    tasks_.start(
        [this, approval = event.approval] { manager_.handleApprovalEvent(Context::background(), approval); });
    return;
  }
  if (type == "statistics.request") {
    sendStatisticsIfDue();
    return;
  }
  log("info", "cloud", "Unsupported Cloud host event ignored", {{"eventType", type}});
}

void Runtime::RecoverNow(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (std::exchange(recoveryRunning_, true)) return;
  }
  // Declared after the early return, so only the call that raised recoveryRunning_ lowers it, on
  // each way out, including the return for an ineligible host.
  struct Clear {
    Runtime& r;
    ~Clear() {
      std::lock_guard lock(r.mu_);
      r.recoveryRunning_ = false;
    }
  } clear{*this};
  State s = manager_.Evaluate(ctx);
  if (!s.eligible) return;
  manager_.noteNetworkChanged();
  manager_.connector().Disconnect();
}

}  // namespace quobex::cloud
