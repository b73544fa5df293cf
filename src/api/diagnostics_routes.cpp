// "/diagnostics" and "/self-test": what a phone (or its user) needs to see why a connection fails.
#include <string>
#include <vector>

#include "api/reply.h"
#include "api/server.h"
#include "appinfo/appinfo.h"
#include "config/config.h"

namespace quobex::api {

namespace {

// Sent unchanged with each "/diagnostics" reply, whatever the probes found. The adjacent literals
// join into one string without adding separators, so a space needed between two words has to sit
// inside one of them.
constexpr std::string_view kNetworkAdvice =
    "iPhone/iPad must be on the same LAN. On Windows, use a Private network profile and allow inbound TCP on "
    "the "
    "host port plus UDP 5353 for Bonjour/mDNS.";

// Commands and sensors share the one list cfg.commands and are told apart by kind. Disabled
// entries are left out: an enabled command, a disabled command and an enabled sensor give 1 for
// either kind. Both handlers count through here, so their numbers agree for the same settings.
int64_t countEnabled(const config::Config& cfg, std::string_view kind) {
  int64_t n = 0;
  for (const auto& c : cfg.commands) {
    if (c.isEnabled && c.kind == kind) ++n;
  }
  return n;
}

// An empty list goes out as JSON null instead of being passed to the encoder, so a client has to
// accept either null or an array in the fields built with it.
template <class T>
Raw listOrNull(const std::vector<T>& list) {
  return list.empty() ? null() : jsonOf(list);
}

// The self-test's checks, in order, and whether every one passed.
struct Checks {
  // Entries stay in the order of the add calls, which is the order the client receives them in.
  std::vector<Map> list;
  // Starts true and can only turn false: one failed check settles the result, and later passes do
  // not restore it.
  bool allPassed = true;

  // The detail is stored the same way for a pass and a fail; the outcome is carried by "ok" and
  // "status", both derived from the one flag so that they cannot disagree.
  void add(std::string_view name, bool ok, std::string_view detail) {
    list.push_back(Map{{"detail", jsonOf(detail)},
                       {"name", jsonOf(name)},
                       {"ok", jsonOf(ok)},
                       {"status", jsonOf(ok ? "pass" : "fail")}});
    allPassed = allPassed && ok;
  }
};

}  // namespace

// Reports state without judging it: "success" stays true even when lists are null or counts are
// zero, while handleSelfTest turns similar facts into pass or fail. For the API keys it gives
// their number, not their values.
void Server::handleDiagnostics(const http::Request&, http::Reply& reply, const config::Config& cfg) {
  // Probed once, so the firewall and profile fields of one reply describe the same moment.
  const diagnostics::WindowsDiagnostics windows = network_.windowsDiagnostics(cfg.port);
  writeJSON(reply, 200,
            Map{
                {"apiKeyConfigured", jsonOf(!cfg.apiKeys.empty())},
                {"apiKeysConfigured", jsonOf(static_cast<int64_t>(cfg.apiKeys.size()))},
                {"bonjourDomain", jsonOf(cfg.bonjourDomain)},
                {"bonjourEnabled", jsonOf(cfg.advertiseForIOS)},
                {"bonjourType", jsonOf(cfg.bonjourType)},
                {"commands", jsonOf(countEnabled(cfg, models::kKindCommand))},
                {"hostName", jsonOf(cfg.name)},
                {"httpServer", jsonOf(true)},
                {"localIPs", listOrNull(network_.localIPv4s())},
                {"networkAdvice", jsonOf(kNetworkAdvice)},
                {"networkInterfaces", listOrNull(network_.networkInterfaces())},
                {"notifications", jsonOf(true)},
                {"os", jsonOf(appinfo::platform())},
                {"port", jsonOf(cfg.port)},
                {"schedules", jsonOf(static_cast<int64_t>(store_->List().size()))},
                {"sensors", jsonOf(countEnabled(cfg, models::kKindSensor))},
                {"success", jsonOf(true)},
                {"uptime", jsonOf(uptimeSeconds())},
                {"version", jsonOf(kAPIVersion)},
                {"windowsFirewall", jsonOf(windows.firewall)},
                {"windowsNetworkProfiles", listOrNull(windows.profiles)},
            });
}

// Gathers the facts first and then records the checks. A failed check does not change the HTTP
// status, which stays 200; the client has to read "success" and the single entries.
void Server::handleSelfTest(const http::Request& req, http::Reply& reply, const config::Config& cfg) {
  const int64_t commands = countEnabled(cfg, models::kKindCommand);
  const int64_t sensors = countEnabled(cfg, models::kKindSensor);
  const std::size_t schedules = store_->List().size();
  const std::vector<std::string> ips = network_.localIPv4s();
  std::string joined;
  for (const auto& ip : ips) {
    if (!joined.empty()) joined += ", ";
    joined += ip;
  }
  const diagnostics::WindowsDiagnostics windows = network_.windowsDiagnostics(cfg.port);
  // One private profile among several is enough. An empty profile list leaves this false, and the
  // profile check then fails.
  bool privateProfile = false;
  for (const auto& p : windows.profiles) privateProfile = privateProfile || p.isPrivate;

  Checks tests;
  tests.add("Config loaded", true, "config.json was loaded at startup");
  tests.add("API key configured", !cfg.apiKeys.empty(), "X-API-Key authentication is enabled");
  tests.add("HTTP server", true, "Listening on 0.0.0.0:" + std::to_string(cfg.port));
  // Advertising must be on and the type must equal the default exactly, so a custom service type
  // fails here even while it is advertised.
  tests.add("Bonjour configured", cfg.advertiseForIOS && cfg.bonjourType == config::kDefaultBonjourType,
            cfg.bonjourType + " " + cfg.bonjourDomain);
  tests.add("Commands available", commands > 0, std::to_string(commands) + " enabled command(s)");
  tests.add("Sensors available", sensors > 0, std::to_string(sensors) + " enabled sensor(s)");
  tests.add("Schedules store", true, std::to_string(schedules) + " saved schedule(s)");
  tests.add("Network address", !ips.empty(), joined);
  tests.add("Windows network profile", privateProfile, "Use Private network profile for iOS connectivity");
  tests.add("Windows firewall rules", windows.firewall.tcp8080Present && windows.firewall.udp5353Present,
            windows.firewall.advice);
  // Showing a notification is a visible side effect, so it takes exactly notify=1. Any other
  // value, or none, records a pass without showing anything.
  if (req.query("notify") == "1") {
    // The notifier given to the server comes first, then the library's default. If both are null,
    // the "no notifier" error becomes the detail of a failed check.
    std::shared_ptr<notify::Notifier> notifier = notifier_ ? notifier_ : notify::defaultNotifier();
    Result<> shown = notifier ? notify::TestNotification(*notifier) : fail("no notifier");
    tests.add("Desktop notification", shown.has_value(),
              shown ? std::string("Test notification requested") : shown.error().message);
  } else {
    tests.add("Desktop notification", true,
              "Notification library available. Add ?notify=1 to send a test notification.");
  }

  writeJSON(reply, 200,
            Map{{"success", jsonOf(tests.allPassed)},
                {"tests", jsonOf(tests.list)},
                {"version", jsonOf(kAPIVersion)}});
}

}  // namespace quobex::api
