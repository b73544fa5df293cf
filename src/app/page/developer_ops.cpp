/*
 * Answers the page's requests about diagnostics and the diagnostic log. Requests load the
 * settings, and the const builders developerState() and diagnosticsMap() then work from the
 * current copy without loading, so they have to cope with there being none. Changes to the log are
 * also announced to the shell as an event carrying the flag as text. Edits of the relay's
 * intervals end in a refusal whatever they contain.
 */
#include "app/page/developer_ops.h"

#include <boost/json/parse.hpp>

#include "app/local_data/paths.h"
#include "appinfo/appinfo.h"
#include "diagnostics/network.h"
#include "diagnostics/windows_diagnostics.h"
#include "schedules/store.h"

namespace quobex::app {

namespace {

// A record in its JSON form, for the map.
template <class T>
boost::json::value asJSON(const T& v) {
  // Encoding and parsing again lets the map reuse the records' own JSON form. This parse overload
  // throws on malformed text, so it relies on encode() writing valid JSON.
  return boost::json::parse(json::encode(v));
}

std::string loggingFlag(bool on) { return on ? "true" : "false"; }

}  // namespace

// The flag is false on every path and only the reason differs. The order decides which reason is
// told: missing settings come before a missing relay.
std::pair<bool, std::string> DeveloperOps::canEditDeveloperRuntime() const {
  if (!settings_.current()) return {false, "Settings are not loaded."};
  if (!relaySync_) return {false, "Cloud service is unavailable."};
  return {false, "Cloudflare uses an event connection and has no polling intervals."};
}

DeveloperState DeveloperOps::developerState() const {
  DeveloperState d;
  auto log = logger_.State();
  d.loggingEnabled = log.enabled;
  d.logs = std::move(log.entries);
  auto cfg = settings_.current();
  // Without a settings copy the default record is used, and its intervals pass through the same
  // checks as saved ones.
  config::CloudSettings cloud = cfg ? cfg->CloudSettingsFor(mode_) : config::CloudSettings{};
  // An interval that fails the check is shown as 2, and the one below as 30; the settings
  // themselves are not corrected.
  d.commandClaimIntervalSeconds = config::ValidCloudCommandClaimInterval(cloud.commandClaimIntervalSeconds)
                                      ? cloud.commandClaimIntervalSeconds
                                      : 2;
  d.heartbeatIntervalSeconds = config::ValidCloudHeartbeatInterval(cloud.heartbeatIntervalSeconds)
                                   ? cloud.heartbeatIntervalSeconds
                                   : 30;
  d.canEditRuntime = false;
  d.runtimeDisabledReason = canEditDeveloperRuntime().second;
  return d;
}

Result<DeveloperState> DeveloperOps::GetDeveloperState() {
  if (auto r = settings_.loadConfig(); !r) return std::unexpected(r.error());
  // Runs after the load, so the hand-over follows fresh settings. Switching and clearing the log
  // end in this method, so they trigger it too.
  if (relaySync_) relaySync_();
  return developerState();
}

Result<DeveloperState> DeveloperOps::SetDiagnosticsLoggingEnabled(bool on) {
  // The switch happens even when the settings then fail to load.
  const bool wasOn = logger_.State().enabled;
  // The old state had to be read before this call. Going from off to on checks the folder below; a
  // repeated "on" does not, so the warning is not logged twice.
  auto state = logger_.SetEnabled(on);
  // The log is off at every start, so a data folder that others could replace (told on stderr at
  // start-up) is told here, once the person looks.
  if (on && !wasOn) {
    const auto dir = settings_.paths().dir();
    if (auto why = dataFolderExposure(dir)) {
      logger_.Log(diagnostics::kLevelWarning, diagnostics::kCategorySecurity,
                  "Data folder can be changed by another user", {{"folder", dir.string()}, {"reason", *why}});
    }
  }
  // Sends the state the logger reports, not the one asked for, and does so before the settings
  // load, so the event goes out even when that load fails.
  shell_.emit("diagnostics-logging-state-changed", loggingFlag(state.enabled));
  return GetDeveloperState();
}

Result<DeveloperState> DeveloperOps::ClearDiagnosticsLogs() {
  auto state = logger_.Clear();
  shell_.emit("diagnostics-logging-state-changed", loggingFlag(state.enabled));
  return GetDeveloperState();
}

Result<DashboardData> DeveloperOps::SaveDeveloperRuntimeSettings(const DeveloperRuntimeSettingsRequest&) {
  if (auto r = settings_.loadConfig(); !r) return std::unexpected(r.error());
  // The same reason that developerState() puts in runtimeDisabledReason, so the refusal and the
  // page agree.
  return fail(canEditDeveloperRuntime().second);
}

Result<DashboardData> DeveloperOps::ResetDeveloperDefaults() {
  if (auto r = settings_.loadConfig(); !r) return std::unexpected(r.error());
  // Switched off before the clear: in the other order an entry logged between the two calls could
  // stay behind. Both come after the load, so a failed load leaves the log as it was.
  logger_.SetEnabled(false);
  logger_.Clear();
  shell_.emit("diagnostics-logging-state-changed", loggingFlag(false));
  return dashboard_();
}

Result<boost::json::object> DeveloperOps::GetDiagnostics() {
  if (auto r = settings_.loadConfig(); !r) return std::unexpected(r.error());
  return diagnosticsMap();
}

boost::json::object DeveloperOps::diagnosticsMap() const {
  auto cfg = settings_.current();
  if (!cfg) return boost::json::object{{"success", false}};

  int64_t commands = 0;
  int64_t sensors = 0;
  for (const auto& c : cfg->commands) {
    if (!c.isEnabled) continue;
    // The conditional yields the counter itself, which is then incremented. One enabled sensor,
    // one enabled command and one disabled command give sensors 1 and commands 1; any kind other
    // than sensor counts as a command.
    ++(c.kind == models::kKindSensor ? sensors : commands);
  }

  auto store = schedules::NewStore(settings_.paths().schedulesPath);
  (void)store->Load();  // what could be read is counted
  // Counts whatever the freshly loaded store lists, with no check for enabled ones, unlike the two
  // counts above.
  const int64_t scheduleCount = static_cast<int64_t>(store->List().size());

  // Answered from the cache; a stale sample or another port starts a background refresh.
  diagnostics::WindowsDiagnostics windows = diagnostics::WindowsNetworkDiagnostics(cfg->port);

  boost::json::object m;
  m["success"] = true;
  m["version"] = std::string(appinfo::kVersion);
  m["buildNumber"] = std::string(appinfo::kBuildNumber);
  m["hostName"] = cfg->name;
  m["os"] = std::string(appinfo::platform());
  m["port"] = cfg->port;
  m["uptime"] = uptimes_.serverSeconds();
  m["appUptime"] = uptimes_.appSeconds();
  m["bonjourEnabled"] = cfg->advertiseForIOS;
  m["bonjourType"] = cfg->bonjourType;
  // Switched on and yet not advertised: why, for the "Bonjour for iOS" line.
  if (cfg->advertiseForIOS && advertisement_) {
    // The key is left out when advertising is off, when no state callback is set or when the
    // service is registered. When present it is never empty, because a missing cause gets a fixed
    // text.
    if (bonjour::AdvertisementState state = advertisement_(); !state.registered) {
      m["bonjourNotAdvertised"] = state.cause.empty() ? std::string("the cause is unknown") : state.cause;
    }
  }
  m["localIPs"] = asJSON(diagnostics::LocalIPv4s(interfaces_));
  m["networkInterfaces"] = asJSON(diagnostics::NetworkInterfaces(interfaces_));
  m["commands"] = commands;
  m["sensors"] = sensors;
  m["schedules"] = scheduleCount;
  m["windowsNetworkProfiles"] = asJSON(windows.profiles);
  m["windowsFirewall"] = asJSON(windows.firewall);
  // Where the Linux check stands in for the Windows one, what it found.
  if (windows.linuxNetwork) m["linuxNetwork"] = asJSON(*windows.linuxNetwork);
  return m;
}

void DeveloperOps::bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive) {
  // The map is written as a JSON object, keys in ascending byte order.
  d.bind("GetDiagnostics",
         std::function<Result<boost::json::value>()>([this, keepAlive]() -> Result<boost::json::value> {
           // The captured keepAlive is not used in the body. Holding it keeps its object alive as
           // long as the dispatcher keeps this function, which the bare this relies on.
           auto m = GetDiagnostics();
           if (!m) return std::unexpected(m.error());
           return boost::json::value(std::move(*m));
         }));
  bindOp(d, "GetDeveloperState", this, keepAlive, &DeveloperOps::GetDeveloperState);
  bindOp(d, "SetDiagnosticsLoggingEnabled", this, keepAlive, &DeveloperOps::SetDiagnosticsLoggingEnabled);
  bindOp(d, "ClearDiagnosticsLogs", this, keepAlive, &DeveloperOps::ClearDiagnosticsLogs);
  bindOp(d, "SaveDeveloperRuntimeSettings", this, keepAlive, &DeveloperOps::SaveDeveloperRuntimeSettings);
  bindOp(d, "ResetDeveloperDefaults", this, keepAlive, &DeveloperOps::ResetDeveloperDefaults);
}

}  // namespace quobex::app
