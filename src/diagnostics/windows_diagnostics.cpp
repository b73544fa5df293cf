/*
 * Collects a view of the network and keeps it in a cache that one background thread refreshes. A
 * NetworkCollection supplies two functions: one does the slow collecting, the other makes the
 * answer for a port without a sample. WindowsNetworkDiagnostics copies the cached sample or the
 * placeholder under the mutex and, when needed, leaves a port in pendingPort_; workerLoop takes
 * it, collects with the mutex released and stores the result. A failed PowerShell run or
 * unreadable JSON travels as an error text inside the result, so the cache holds it like a
 * success.
 */
#include "diagnostics/windows_diagnostics.h"

#include <cerrno>
#include <utility>

#include "appinfo/appinfo.h"
#include "base/process.h"
#include "base/text.h"

namespace quobex::diagnostics {

namespace {

// The three fields read from each profile, also the form "raw" is written in.
struct ProfileRecord {
  std::string name;
  std::string interfaceAlias;
  std::string networkCategory;
};

// These keys must match the property names that windowsDiagnosticsScript builds; the same table
// serves decoding and the encoding of raw.
constexpr auto jsonFields(std::type_identity<ProfileRecord>) {
  using json::field;
  return std::tuple{
      field("Name", &ProfileRecord::name),
      field("InterfaceAlias", &ProfileRecord::interfaceAlias),
      field("NetworkCategory", &ProfileRecord::networkCategory),
  };
}

struct ScriptOutput {
  std::vector<ProfileRecord> profiles;
  // Kept as plain JSON values because only whether the list is empty matters.
  std::vector<boost::json::value> tcpRules;
  std::vector<boost::json::value> udpRules;
};

constexpr auto jsonFields(std::type_identity<ScriptOutput>) {
  using json::field;
  return std::tuple{
      field("Profiles", &ScriptOutput::profiles),
      field("TCPRules", &ScriptOutput::tcpRules),
      field("UDPRules", &ScriptOutput::udpRules),
  };
}

// Turns a failure into an ordinary answer: one nameless profile with the error and advice, and the
// default firewall status with the same error.
WindowsDiagnostics failedCollection(int port, const std::string& error, std::string advice) {
  WindowsDiagnostics d;
  WindowsNetworkProfile p;
  p.error = error;
  p.advice = std::move(advice);
  d.profiles.push_back(std::move(p));
  d.firewall = defaultWindowsFirewallStatus(port);
  d.firewall.error = error;
  return d;
}

}  // namespace

// The display names must keep the beginnings that windowsDiagnosticsScript searches for, or a rule
// made with these commands would not be found. For port 9000 the first rule is named "Quobex Host
// TCP 9000" and opens local port 9000.
WindowsFirewallRuleStatus defaultWindowsFirewallStatus(int port) {
  const std::string p = std::to_string(port);
  WindowsFirewallRuleStatus s;
  s.advice =
      "Recommended Administrator PowerShell commands: New-NetFirewallRule -DisplayName "
      "\"Quobex Host TCP " +
      p + "\"" + " -Direction Inbound -Protocol TCP -LocalPort " + p +
      " -Action Allow -Profile Private ; New-NetFirewallRule -DisplayName "
      "\"Quobex Host mDNS UDP 5353\""
      " -Direction Inbound -Protocol UDP -LocalPort 5353 -Action Allow -Profile Private";
  return s;
}

std::string windowsDiagnosticsScript() {
  // The @(...) wrappers keep each list a JSON array even with no or one element, which decoding
  // into vectors relies on. The [string] casts write NetworkCategory as a word rather than an enum
  // number. A missing rule gives an empty list, as SilentlyContinue suppresses the lookup error.
  return "$profiles = @(Get-NetConnectionProfile | ForEach-Object { [pscustomobject]@{ "
         "Name = [string]$_.Name; InterfaceAlias = [string]$_.InterfaceAlias; "
         "NetworkCategory = [string]$_.NetworkCategory } }); "
         "$tcp = @(Get-NetFirewallRule -DisplayName 'Quobex Host TCP*' -ErrorAction "
         "SilentlyContinue | Select-Object -First 1 -Property DisplayName, Enabled, Direction, "
         "Action); "
         "$udp = @(Get-NetFirewallRule -DisplayName 'Quobex Host mDNS UDP 5353*' -ErrorAction "
         "SilentlyContinue | Select-Object -First 1 -Property DisplayName, Enabled, Direction, "
         "Action); "
         "[pscustomobject]@{ Profiles = $profiles; TCPRules = $tcp; UDPRules = $udp } | "
         "ConvertTo-Json -Compress -Depth 4";
}

Result<std::string> runPowerShell(const Context& ctx, std::string_view script) {
  process::Invocation invocation;
  invocation.program = "powershell";
  invocation.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::string(script)};
  // Derived from the caller's Context, so the run ends at the caller's cancellation or after 10 s,
  // whichever comes first.
  Context run_ctx = Context::withTimeout(ctx, kPowerShellTimeout);
  process::Outcome o = process::run(run_ctx, invocation);

  std::string own_error;
  // The first matching cause wins: exit code 1 gives "exit status 1" before signal or killed is
  // looked at. Exit code 0 with no signal and no kill leaves own_error empty, which means success.
  if (!o.started) {
    own_error = o.startError;
  } else if (o.exitCode && *o.exitCode != 0) {
    own_error = "exit status " + std::to_string(*o.exitCode);
  } else if (o.signal != 0) {
    own_error = process::signalText(o.signal);
  } else if (o.killed) {
    own_error = run_ctx.err() ? run_ctx.err()->message : "signal: killed";
  } else if (!o.exitCode) {
    own_error = "wait: " + errnoText(ECHILD);
  }
  if (own_error.empty()) return std::move(o.output);

  // The runner gives one stream for both outputs, so the error text is taken from all of it.
  std::string err(text::trimSpace(o.output));
  return fail(err.empty() ? own_error : err);
}

WindowsDiagnostics collectWindowsNetworkDiagnostics(const Context& ctx, int port,
                                                    const PowerShellRunner& runner) {
  Result<std::string> out = runner(ctx, windowsDiagnosticsScript());
  if (!out) return failedCollection(port, out.error().message, std::string(kPowerShellFailureAdvice));

  Result<ScriptOutput> decoded = json::decode<ScriptOutput>(*out);
  if (!decoded) return failedCollection(port, std::string(kInvalidDiagnosticsData), "");

  WindowsDiagnostics d;
  for (const ProfileRecord& r : decoded->profiles) {
    WindowsNetworkProfile p;
    p.name = r.name;
    p.interfaceAlias = r.interfaceAlias;
    p.networkCategory = r.networkCategory;
    p.isPrivate = text::equalFold(r.networkCategory, "Private");
    // Other categories, such as DomainAuthenticated, get neither isPrivate nor advice.
    if (text::equalFold(r.networkCategory, "Public")) {
      p.advice = "This network is Public. Run: Set-NetConnectionProfile -InterfaceAlias \"" +
                 r.interfaceAlias + "\" -NetworkCategory Private";
    }
    p.raw = json::encode(r);
    d.profiles.push_back(std::move(p));
  }
  d.firewall = defaultWindowsFirewallStatus(port);
  d.firewall.tcp8080Present = !decoded->tcpRules.empty();
  d.firewall.udp5353Present = !decoded->udpRules.empty();
  // The default advice holds both commands, so it stays whole when even one rule is missing.
  if (d.firewall.tcp8080Present && d.firewall.udp5353Present) d.firewall.advice.clear();
  return d;
}

NetworkCollection powerShellCollection(PowerShellRunner runner) {
  return {[runner = std::move(runner)](const Context& ctx, int port) {
            return collectWindowsNetworkDiagnostics(ctx, port, runner);
          },
          [](int port) {
            return WindowsDiagnostics{{}, defaultWindowsFirewallStatus(port), std::nullopt};
          }};
}

NetworkCollection linuxCollection(LinuxProbe probe) {
  return {[probe = std::move(probe)](const Context& ctx, int port) {
            WindowsDiagnostics d;
            d.linuxNetwork = checkLinuxNetwork(ctx, port, probe);
            const LinuxNetworkCheck& c = *d.linuxNetwork;
            // An empty firewall name means nothing blocks, so both flags are true; otherwise each
            // needs its own rule to equal kRuleAllowed.
            d.firewall.tcp8080Present = c.firewall.empty() || c.portRule == kRuleAllowed;
            d.firewall.udp5353Present = c.firewall.empty() || c.mdnsRule == kRuleAllowed;
            d.firewall.advice = c.advice;
            return d;
          },
          [](int port) {
            WindowsDiagnostics d;
            d.linuxNetwork = LinuxNetworkCheck{.port = port};
            return d;
          }};
}

NetworkCollection collectionFor(std::string_view platform) {
  return platform == "windows" ? powerShellCollection() : linuxCollection(machineProbe());
}

WindowsDiagnosticsCollector::WindowsDiagnosticsCollector(DiagnosticsClock clock, PowerShellRunner runner)
    : WindowsDiagnosticsCollector(std::move(clock), powerShellCollection(std::move(runner))) {}

WindowsDiagnosticsCollector::WindowsDiagnosticsCollector(DiagnosticsClock clock, NetworkCollection collection)
    : clock_(std::move(clock)), collection_(std::move(collection)) {}

WindowsDiagnosticsCollector::~WindowsDiagnosticsCollector() {
  // Cancelling first tells a collection in progress to end; request_stop then wakes a worker that
  // waits for work. The join runs without mu_, which the worker needs to finish its round.
  life_.cancel("diagnostics collector stopped");
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

WindowsDiagnostics WindowsDiagnosticsCollector::WindowsNetworkDiagnostics(int port) {
  std::lock_guard lock(mu_);
  const Time now = clock_();
  const bool counts = sample_.taken && sample_.port == port;
  // A sample taken at second 100 is fresh at 159 and stale at 160. A stale one is still returned
  // below while its replacement is collected.
  const bool stale = !counts || now.since(sample_.takenAt) >= kWindowsDiagnosticsMaxAge;

  WindowsDiagnostics answer;
  if (counts) {
    answer.profiles = sample_.profiles;
    answer.firewall = sample_.firewall;
    answer.linuxNetwork = sample_.linuxNetwork;
  } else {
    answer = collection_.placeholder(port);
    answer.firewall.isRefreshing = true;  // nothing collected yet for this port
  }

  // While a refresh is under way, a call for another port queues nothing; a later call has to ask
  // again.
  if (stale && !refreshing_) requestRefresh(port);
  return answer;
}

void WindowsDiagnosticsCollector::startFreshSample(int port) {
  std::lock_guard lock(mu_);
  sample_ = WindowsDiagnosticsSnapshot{};
  // A collection already running compares this number when it finishes and drops its result if it
  // has changed.
  ++generation_;
  requestRefresh(port);
}

void WindowsDiagnosticsCollector::requestRefresh(int port) {
  refreshing_ = true;
  // There is one slot, so a newer port replaces one the worker has not picked up yet.
  pendingPort_ = port;
  if (!worker_.joinable()) {
    // The new thread first blocks on mu_, which the caller holds, and finds the pending port once
    // the caller lets go.
    worker_ = std::jthread([this](std::stop_token stop) { workerLoop(stop); });
  }
  wake_.notify_one();
}

void WindowsDiagnosticsCollector::workerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // The wait gives false only when a stop was requested and no port is pending.
    if (!wake_.wait(lock, stop, [&] { return pendingPort_.has_value(); })) return;
    const int port = *pendingPort_;
    // Read under the same lock as the port, so both belong to the same request.
    const uint64_t generation = generation_;
    pendingPort_.reset();
    lock.unlock();

    WindowsDiagnostics d = collection_.collect(life_, port);

    lock.lock();
    // A fresh sample was asked for meanwhile; its request is pending and is picked up next.
    if (generation != generation_) continue;
    sample_.profiles = std::move(d.profiles);
    sample_.firewall = std::move(d.firewall);
    sample_.linuxNetwork = std::move(d.linuxNetwork);
    sample_.firewall.isRefreshing = false;
    sample_.port = port;
    // The age counts from the end of the collection, not from its start.
    sample_.takenAt = clock_();
    sample_.taken = true;
    refreshing_ = false;
  }
}

WindowsDiagnosticsCollector& defaultWindowsDiagnosticsCollector() {
  // At exit its destructor cancels a refresh still running and joins the worker.
  static WindowsDiagnosticsCollector collector(Time::now, collectionFor(appinfo::platform()));
  return collector;
}

WindowsDiagnostics WindowsNetworkDiagnostics(int port) {
  return defaultWindowsDiagnosticsCollector().WindowsNetworkDiagnostics(port);
}

void startFreshNetworkSample(int port) { defaultWindowsDiagnosticsCollector().startFreshSample(port); }

}  // namespace quobex::diagnostics
