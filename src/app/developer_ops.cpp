// The Diagnostics tab and the Developer page: the diagnostics map the page polls, and switching,
// clearing and reading the diagnostic log. The relay's polling intervals are shown but never
// edited: this host talks to the relay over its event connection.
#include <boost/json/parse.hpp>

#include <string>
#include <utility>

#include "app/app.h"
#include "appinfo/appinfo.h"
#include "diagnostics/network.h"
#include "diagnostics/windows_diagnostics.h"
#include "schedules/store.h"

namespace quobex::app {

namespace {

// A record in its JSON form, for the map.
template <class T>
boost::json::value AsJSON(const T& v) {
  // Goes through text: the record is encoded to a string and parsed back into a value that the map
  // can hold.
  return boost::json::parse(json::Encode(v));
}

std::string LoggingFlag(bool on) { return on ? "true" : "false"; }

}  // namespace

// Both branches answer false; only the reason differs. developerState and the two callers that
// need a message take the second member.
std::pair<bool, std::string> App::canEditDeveloperRuntime() const {
  if (!currentConfig()) return {false, "Settings are not loaded."};
  // No relay manager is part of this build; with one, the reason is that the event connection
  // has no polling intervals.
  return {false, "Cloud service is unavailable."};
}

// Works from whatever settings are loaded and does not load them itself, which is why
// GetDeveloperState calls loadConfig first. With none loaded, a default CloudSettings stands in.
DeveloperState App::developerState() const {
  DeveloperState d;
  auto log = logger().State();
  d.loggingEnabled = log.enabled;
  // log is a local result whose flag has already been read, so its entries can be moved out
  // instead of copied.
  d.logs = std::move(log.entries);
  auto cfg = currentConfig();
  config::CloudSettings cloud = cfg ? cfg->CloudSettingsFor(backendMode()) : config::CloudSettings{};
  // An interval that fails its check is shown as 2 seconds, or as 30 for the heartbeat below. Only
  // the displayed value changes, not the stored setting.
  d.commandClaimIntervalSeconds = config::ValidCloudCommandClaimInterval(cloud.commandClaimIntervalSeconds)
                                      ? cloud.commandClaimIntervalSeconds
                                      : 2;
  d.heartbeatIntervalSeconds = config::ValidCloudHeartbeatInterval(cloud.heartbeatIntervalSeconds)
                                   ? cloud.heartbeatIntervalSeconds
                                   : 30;
  // Must agree with the first member of canEditDeveloperRuntime, which is false in both of its
  // branches.
  d.canEditRuntime = false;
  d.runtimeDisabledReason = canEditDeveloperRuntime().second;
  return d;
}

Result<DeveloperState> App::GetDeveloperState() {
  if (auto r = loadConfig(); !r) return std::unexpected(r.error());
  return developerState();
}

Result<DeveloperState> App::SetDiagnosticsLoggingEnabled(bool on) {
  // The switch happens even when the settings then fail to load.
  auto state = logger().SetEnabled(on);
  // Sends the state the logger reports back, not the argument, and does so before the settings
  // load, so listeners hear of the switch even when this call returns an error.
  emit("diagnostics-logging-state-changed", LoggingFlag(state.enabled));
  return GetDeveloperState();
}

Result<DeveloperState> App::ClearDiagnosticsLogs() {
  auto state = logger().Clear();
  emit("diagnostics-logging-state-changed", LoggingFlag(state.enabled));
  return GetDeveloperState();
}

// Refuses every request, so the request itself is not read. A failure to load the settings is
// reported ahead of the refusal.
Result<DashboardData> App::SaveDeveloperRuntimeSettings(const DeveloperRuntimeSettingsRequest&) {
  if (auto r = loadConfig(); !r) return std::unexpected(r.error());
  return Fail(canEditDeveloperRuntime().second);
}

Result<DashboardData> App::ResetDeveloperDefaults() {
  // Unlike the logging switch above, a failed load returns here with the log and its flag
  // untouched.
  if (auto r = loadConfig(); !r) return std::unexpected(r.error());
  logger().SetEnabled(false);
  logger().Clear();
  emit("diagnostics-logging-state-changed", LoggingFlag(false));
  return GetDashboard();
}

Result<boost::json::object> App::GetDiagnostics() {
  if (auto r = loadConfig(); !r) return std::unexpected(r.error());
  return diagnosticsMap();
}

// With no settings loaded the map holds nothing but success = false. GetDiagnostics loads them
// first and returns an error instead if that fails.
boost::json::object App::diagnosticsMap() {
  auto cfg = currentConfig();
  if (!cfg) return boost::json::object{{"success", false}};

  int64_t commands = 0;
  int64_t sensors = 0;
  for (const auto& c : cfg->commands) {
    if (!c.isEnabled) continue;
    // Whatever is not a sensor counts as a command, and disabled items count as neither: two
    // enabled commands, one enabled sensor and one disabled sensor give 2 and 1.
    ++(c.kind == models::kKindSensor ? sensors : commands);
  }

  // A new store is built from the schedules file on each call, so the count follows what that file
  // holds at this moment.
  auto store = schedules::NewStore(paths().schedulesPath);
  (void)store->Load();  // what could be read is counted
  const int64_t scheduleCount = static_cast<int64_t>(store->List().size());

  // Answered from the cache; a stale sample or another port starts a background refresh.
  diagnostics::WindowsDiagnostics windows = diagnostics::WindowsNetworkDiagnostics(cfg->port);

  boost::json::object m;
  m["success"] = true;
  m["version"] = std::string(appinfo::kVersion);
  m["buildNumber"] = std::string(appinfo::kBuildNumber);
  m["hostName"] = cfg->name;
  m["os"] = std::string(appinfo::Platform());
  m["port"] = cfg->port;
  m["uptime"] = WholeSecondsSince(serverStartedAtNanos_.load());
  m["appUptime"] = WholeSecondsSince(startedAtNanos_.load());
  m["bonjourEnabled"] = cfg->advertiseForIOS;
  m["bonjourType"] = cfg->bonjourType;
  m["localIPs"] = AsJSON(diagnostics::LocalIPv4s(options_.interfaces));
  m["networkInterfaces"] = AsJSON(diagnostics::NetworkInterfaces(options_.interfaces));
  m["commands"] = commands;
  m["sensors"] = sensors;
  m["schedules"] = scheduleCount;
  m["windowsNetworkProfiles"] = AsJSON(windows.profiles);
  m["windowsFirewall"] = AsJSON(windows.firewall);
  return m;
}

void App::bindDeveloperOperations(Dispatcher& d) {
  // The handlers below each hold this pointer, which keeps the App alive as long as they exist.
  // The App must already be owned by a shared_ptr, otherwise shared_from_this throws.
  auto self = shared_from_this();
  d.Bind("GetDiagnostics",
         std::function<Result<boost::json::value>()>([self]() -> Result<boost::json::value> {
           // The handler's result type is a JSON value, so the object is wrapped on success and an
           // error is passed on unchanged.
           auto m = self->GetDiagnostics();
           if (!m) return std::unexpected(m.error());
           return boost::json::value(std::move(*m));
         }));
  d.Bind("GetDeveloperState",
         std::function<Result<DeveloperState>()>([self] { return self->GetDeveloperState(); }));
  d.Bind("SetDiagnosticsLoggingEnabled", std::function<Result<DeveloperState>(bool)>([self](bool on) {
           return self->SetDiagnosticsLoggingEnabled(on);
         }));
  d.Bind("ClearDiagnosticsLogs",
         std::function<Result<DeveloperState>()>([self] { return self->ClearDiagnosticsLogs(); }));
  d.Bind("SaveDeveloperRuntimeSettings",
         std::function<Result<DashboardData>(const DeveloperRuntimeSettingsRequest&)>(
             [self](const DeveloperRuntimeSettingsRequest& r) {
               return self->SaveDeveloperRuntimeSettings(r);
             }));
  d.Bind("ResetDeveloperDefaults",
         std::function<Result<DashboardData>()>([self] { return self->ResetDeveloperDefaults(); }));
}

}  // namespace quobex::app
