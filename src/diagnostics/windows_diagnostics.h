// The Windows view of the network: the connection profiles and the two inbound firewall rules a
// phone on the local network needs, collected by a hidden PowerShell run in the background and
// cached for 60 s per port. Callers are answered from the cache at once and never wait for
// PowerShell. A build for another platform collects the Linux stand-in instead (linux_network.h):
// no profiles, the firewall status as the Linux firewall has it, and the Linux findings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "diagnostics/linux_network.h"

namespace quobex::diagnostics {

struct WindowsNetworkProfile {
  std::string name;
  std::string interfaceAlias;
  std::string networkCategory;
  bool isPrivate = false;
  std::string advice;
  std::string raw;  // the profile's compact JSON as read
  std::string error;
};

constexpr auto jsonFields(std::type_identity<WindowsNetworkProfile>) {
  using json::Emit;
  using json::field;
  using P = WindowsNetworkProfile;
  return std::tuple{
      field("name", &P::name, Emit::NotEmpty),
      field("interfaceAlias", &P::interfaceAlias, Emit::NotEmpty),
      field("networkCategory", &P::networkCategory, Emit::NotEmpty),
      field("isPrivate", &P::isPrivate),
      field("advice", &P::advice, Emit::NotEmpty),
      field("raw", &P::raw, Emit::NotEmpty),
      field("error", &P::error, Emit::NotEmpty),
  };
}

struct WindowsFirewallRuleStatus {
  // The key keeps the number 8080 whatever the API port is.
  bool tcp8080Present = false;
  bool udp5353Present = false;
  bool isRefreshing = false;
  std::string advice;
  std::string error;
};

constexpr auto jsonFields(std::type_identity<WindowsFirewallRuleStatus>) {
  using json::Emit;
  using json::field;
  using S = WindowsFirewallRuleStatus;
  return std::tuple{
      field("tcp8080Present", &S::tcp8080Present),
      field("udp5353Present", &S::udp5353Present),
      field("isRefreshing", &S::isRefreshing, Emit::NotEmpty),
      field("advice", &S::advice, Emit::NotEmpty),
      field("error", &S::error, Emit::NotEmpty),
  };
}

// One answer: the profiles and the firewall status; on Linux also what the Linux check found.
struct WindowsDiagnostics {
  std::vector<WindowsNetworkProfile> profiles;
  WindowsFirewallRuleStatus firewall;
  std::optional<LinuxNetworkCheck> linuxNetwork;
};

inline constexpr std::string_view kPowerShellFailureAdvice =
    "Run PowerShell as Administrator and set the active network to Private if iOS devices cannot "
    "connect.";
inline constexpr std::string_view kInvalidDiagnosticsData =
    "PowerShell returned invalid Windows diagnostics data";
inline constexpr std::chrono::seconds kWindowsDiagnosticsMaxAge{60};
inline constexpr std::chrono::seconds kPowerShellTimeout{10};

// Runs one PowerShell script and gives its standard output, or the run's error.
using PowerShellRunner = std::function<Result<std::string>(const Context&, std::string_view script)>;
using DiagnosticsClock = std::function<Time()>;

// Both rules absent, not refreshing, and the commands that create both rules for the port.
WindowsFirewallRuleStatus defaultWindowsFirewallStatus(int port);

// The script that lists the profiles and looks up the two rules, printing one compact JSON object.
std::string windowsDiagnosticsScript();

// Starts "powershell -NoProfile -ExecutionPolicy Bypass -Command SCRIPT" with a 10 s deadline.
// A failure carries the trimmed error output, or the run's own error text when there is none.
Result<std::string> runPowerShell(const Context& ctx, std::string_view script);

// One collection through the runner; a failed run or unreadable output becomes data.
WindowsDiagnostics collectWindowsNetworkDiagnostics(const Context& ctx, int port,
                                                    const PowerShellRunner& runner);

// How a platform's view is collected, and what is answered for a port before its first sample.
struct NetworkCollection {
  std::function<WindowsDiagnostics(const Context&, int port)> collect;
  std::function<WindowsDiagnostics(int port)> placeholder;
};

// PowerShell's: the placeholder is the default firewall status.
NetworkCollection powerShellCollection(PowerShellRunner runner = runPowerShell);
// The Linux check's: its rule flags say what the firewall lets in (both true without an active
// firewall), its advice is the check's; the placeholder carries only the port.
NetworkCollection linuxCollection(LinuxProbe probe);
// The platform's, for the platform identity ("windows" collects with PowerShell).
NetworkCollection collectionFor(std::string_view platform);

struct WindowsDiagnosticsSnapshot {
  std::vector<WindowsNetworkProfile> profiles;
  WindowsFirewallRuleStatus firewall;
  std::optional<LinuxNetworkCheck> linuxNetwork;
  int port = 0;
  Time takenAt;  // zero before the first sample
  bool taken = false;
};

// The cache. Refreshes run one at a time on the collector's own worker thread, started on first
// need; destroying the collector cancels a running PowerShell and waits for the worker.
class WindowsDiagnosticsCollector {
 public:
  explicit WindowsDiagnosticsCollector(DiagnosticsClock clock = Time::now,
                                       PowerShellRunner runner = runPowerShell);
  WindowsDiagnosticsCollector(DiagnosticsClock clock, NetworkCollection collection);
  ~WindowsDiagnosticsCollector();
  WindowsDiagnosticsCollector(const WindowsDiagnosticsCollector&) = delete;
  WindowsDiagnosticsCollector& operator=(const WindowsDiagnosticsCollector&) = delete;

  // The cached answer for the port; starts a refresh when the sample is stale or for another port
  // and none is running. Never waits for PowerShell.
  WindowsDiagnostics WindowsNetworkDiagnostics(int port);

  // Drops the cached sample and starts collecting one for the port now: what the old one saw (no
  // listener before the server started, another port) no longer holds. A collection still
  // running began before the change, so its result is not kept.
  void startFreshSample(int port);

 private:
  void workerLoop(std::stop_token stop);
  void requestRefresh(int port);  // with mu_ held

  std::mutex mu_;
  std::condition_variable_any wake_;
  WindowsDiagnosticsSnapshot sample_;
  bool refreshing_ = false;
  std::optional<int> pendingPort_;  // a refresh asked for and not yet picked up
  uint64_t generation_ = 0;         // raised by startFreshSample; older collections are dropped
  DiagnosticsClock clock_;
  NetworkCollection collection_;
  Context life_ = Context::withCancel(Context::background());
  std::jthread worker_;
};

// The process's one collector, for this build's platform.
WindowsDiagnosticsCollector& defaultWindowsDiagnosticsCollector();

// The process collector's cached answer for the port.
WindowsDiagnostics WindowsNetworkDiagnostics(int port);

// The process collector's startFreshSample: called once the server listens on the port, and
// after a start that failed to.
void startFreshNetworkSample(int port);

}  // namespace quobex::diagnostics
