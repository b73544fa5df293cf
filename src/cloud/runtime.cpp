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
  const int64_t doublings = std::min<int64_t>(attempt - 1, 6);
  return std::min(milliseconds(1000LL << doublings), milliseconds(60000));
}

std::string safeHostEventErrorCode(const CallError* err) {
  if (!err) return "connection_closed";
  const APIError* api = err->api();
  if (!api) return "transport_disconnected";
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

Runtime::Runtime(Manager& manager, RuntimeHooks hooks, Options options)
    : manager_(manager), hooks_(std::move(hooks)), options_(std::move(options)) {
  if (!options_.wait) {
    options_.wait = [](std::chrono::milliseconds d, const Context& ctx) { return ctx.WaitFor(d); };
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
    if (!text::TrimSpace(v).empty()) metadata[k] = v;
  };
  if (withMetadata) {
    std::string backend;
    std::string hostId;
    manager_.withRuntimeFields([&](Manager::RuntimeFields& f) {
      backend = f.state.backendMode;
      hostId = f.settings.hostId;
    });
    put("backend", backend);
    put("transport", std::string(kTransport));
    put("hostId", hostId);
  }
  for (const auto& [k, v] : entries) put(k, v);
  if (hooks_.log) {
    hooks_.log(level, category, message, metadata);
  } else {
    diagnostics::DefaultLogger().Log(level, category, message, metadata);
  }
}

void Runtime::eventLoop(const Context& ctx) {
  int64_t attempt = 0;
  for (;;) {
    if (ctx.Done()) return;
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
    bool stopped = false;
    manager_.withRuntimeFields([&](Manager::RuntimeFields& f) { stopped = !f.running; });
    if (ctx.Done() || stopped) return;
    const APIError* api = ended.api();
    const std::string message = api ? api->message : std::string(kStreamDisconnected);
    const std::string code = safeHostEventErrorCode(&ended);
    setEventDisconnected(message, code);
    if (api && api->statusCode == 401) {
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
    const int64_t next = connected ? 0 : attempt + 1;
    manager_.withRuntimeFields([&](Manager::RuntimeFields& f) {
      f.state.eventReconnectCount++;
      f.state.eventReconnectAttempt = next;
      f.state.status = std::string(kStatusReconnecting);
    });
    log("info", "cloud", "Cloud host event stream reconnect scheduled",
        {{"eventType", "transport.disconnected"},
         {"reconnectAttempt", std::to_string(next)},
         {"errorCode", code}});
    if (options_.wait(reconnectDelay(next), ctx)) return;
    attempt = next;
  }
}

void Runtime::setEventDisconnected(std::string_view message, std::string_view code) {
  manager_.withRuntimeFields([&](Manager::RuntimeFields& f) {
    f.state.eventConnected = false;
    f.claimInFlight = false;
    if (!f.running) return;
    f.state.status =
        std::string(f.state.eventConnectionCount > 0 || f.state.eventReconnectCount > 0 ? kStatusReconnecting
                                                                                        : kStatusConnecting);
    f.state.lastError = std::string(message);
    f.state.lastErrorCode = std::string(code);
  });
}

void Runtime::requestEventClaim() {
  bool send = false;
  manager_.withRuntimeFields([&](Manager::RuntimeFields& f) {
    if (f.running && f.state.eventConnected && !f.claimInFlight) {
      f.claimInFlight = true;
      send = true;
    }
  });
  if (!send) return;
  if (!manager_.connector().SendClaim()) {
    manager_.withRuntimeFields([](Manager::RuntimeFields& f) { f.claimInFlight = false; });
  }
}

void Runtime::sendStatisticsIfDue() {
  const auto now = options_.now();
  bool due = false;
  manager_.withRuntimeFields([&](Manager::RuntimeFields& f) {
    auto interval = f.statisticsMinInterval;
    if (interval <= std::chrono::seconds(0)) interval = kDefaultStatisticsInterval;
    if (f.lastStatisticsSentAt && now - *f.lastStatisticsSentAt < interval) return;
    f.lastStatisticsSentAt = now;
    due = true;
  });
  if (!due) return;
  if (!manager_.connector().SendStatistics("online", manager_.host().UptimeSeconds())) {
    manager_.withRuntimeFields([&](Manager::RuntimeFields& f) {
      if (f.lastStatisticsSentAt == now) f.lastStatisticsSentAt.reset();
    });
  }
}

bool Runtime::repairHostRegistration(const Context& ctx) {
  bool already = false;
  manager_.withRuntimeFields([&](Manager::RuntimeFields& f) {
    already = f.repairAttempted;
    f.repairAttempted = true;
  });
  if (already) return false;
  if (!manager_.tokenStore().Delete()) return false;
  log("warning", "cloud", "Cloud host credentials expired; repairing registration", {}, false);
  CallResult<> repaired = hooks_.registerHost
                              ? hooks_.registerHost(ctx)
                              : CallResult<>(std::unexpected(CallError(Error{"no registration"})));
  if (!repaired) {
    log("error", "cloud", "Cloud host registration repair failed", {}, false);
    manager_.Evaluate(Context::Background());
    return false;
  }
  log("success", "cloud", "Cloud host registration repaired", {}, false);
  return true;
}

void Runtime::handleHostEvent(const HostEvent& event) {
  manager_.withRuntimeFields([&](Manager::RuntimeFields& f) {
    f.state.lastEventType = event.type;
    if (!event.errorCode.empty()) f.state.lastErrorCode = event.errorCode;
  });
  const std::string& type = event.type;
  if (type == "pong") return;
  if (type == "error") {
    log("warning", "cloud", "Cloud host event service reported an error",
        {{"eventType", "error"}, {"errorCode", event.errorCode}});
    return;
  }
  if (type == "connected") {
    manager_.withRuntimeFields([](Manager::RuntimeFields& f) {
      f.state.eventConnected = true;
      f.state.eventConnectionCount++;
      f.state.status = std::string(kStatusOnline);
      f.state.lastError.clear();
      f.state.lastErrorCode.clear();
      f.state.eventReconnectAttempt = 0;
      f.repairAttempted = false;
      f.claimInFlight = false;
    });
    requestEventClaim();
    if (hooks_.retrySnapshotIfRequired) tasks_.start([fn = hooks_.retrySnapshotIfRequired] { fn(); });
    log("success", "cloud", "Cloud host event stream connected", {{"eventType", "connected"}});
    return;
  }
  if (type == "request.none") {
    manager_.withRuntimeFields([](Manager::RuntimeFields& f) { f.claimInFlight = false; });
    return;
  }
  if (type == "request.claimed") {
    manager_.withRuntimeFields([](Manager::RuntimeFields& f) { f.claimInFlight = false; });
    const std::string requestType = event.request ? event.request->requestType : "";
    log("info", "remote", "Cloud remote request claimed",
        {{"eventType", "request.claimed"},
         {"requestId", event.request ? event.request->id : event.requestId},
         {"requestType", requestType}});
    if (event.request && hooks_.startClaimedRequest) hooks_.startClaimedRequest(*event.request);
    return;
  }
  if (type == "request.available") {
    requestEventClaim();
    return;
  }
  if (type == "request.cancelled") {
    if (hooks_.cancelHandling) hooks_.cancelHandling(event.requestId);
    return;
  }
  if (type == "approval.requested") {
    // Without a record the handler still runs: it then reconciles with the relay's list.
    if (hooks_.handleApproval) {
      tasks_.start(
          [fn = hooks_.handleApproval, approval = event.approval] { fn(Context::Background(), approval); });
    }
    return;
  }
  if (type == "statistics.request") {
    sendStatisticsIfDue();
    return;
  }
  log("info", "cloud", "Unsupported Cloud host event ignored", {{"eventType", type}});
}

void Runtime::RecoverNow(const Context& ctx) {
  bool busy = false;
  manager_.withRuntimeFields([&](Manager::RuntimeFields& f) {
    busy = f.recoveryRunning;
    f.recoveryRunning = true;
  });
  if (busy) return;
  struct Clear {
    Manager& m;
    ~Clear() {
      m.withRuntimeFields([](Manager::RuntimeFields& f) { f.recoveryRunning = false; });
    }
  } clear{manager_};
  State s = manager_.Evaluate(ctx);
  if (!s.eligible) return;
  manager_.withRuntimeFields([](Manager::RuntimeFields& f) {
    f.state.eventConnected = false;
    f.state.status = std::string(kStatusReconnecting);
    f.state.lastEventType = "network.changed";
    f.state.lastError = "The host network changed; restoring the Cloud event connection.";
    f.state.lastErrorCode = "network_changed";
    if (f.state.eventReconnectAttempt == 0) f.state.eventReconnectAttempt = 1;
  });
  manager_.connector().Disconnect();
}

}  // namespace quobex::cloud
