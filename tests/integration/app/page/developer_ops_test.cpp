// The developer page's operations and the diagnostics map, through the dispatcher of a started App.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/page/developer_ops.h"
#include "fakes/app_options.h"
#include "fakes/recording_advertiser.h"
#include "fakes/recording_notifier.h"
#include "fakes/recording_shell.h"
#include "fakes/test_support.h"

namespace quobex::app {
namespace {

using namespace std::chrono_literals;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

constexpr const char* kItems = R"([
  {"id":"c1","name":"On","command":"echo","kind":"command","isEnabled":true},
  {"id":"c2","name":"Off","command":"echo","kind":"command","isEnabled":false},
  {"id":"s1","name":"Sensor on","command":"echo","kind":"sensor","isEnabled":true},
  {"id":"s2","name":"Sensor off","command":"echo","kind":"sensor","isEnabled":false}
])";

class DeveloperOps : public ::testing::Test {
 protected:
  void SetUp() override {
    port = reserved.port();
    data = dataFolder();
    writeAll(
        data / "config.json",
        R"({"name":"Desk PC","apiKeys":["key-1"],"advertiseForIOS":true,"bonjourType":"_quobex._tcp","port":)" +
            std::to_string(port) +
            R"(,"cloudflare":{"enabled":false,"commandClaimIntervalSeconds":10,"heartbeatIntervalSeconds":7},)"
            R"("commands":)" +
            kItems + "}");
    writeAll(data / "schedules.json", R"([{"id":"t1","name":"One"},{"id":"t2","name":"Two"}])");
    app = App::NewApp(options());
    app->startup(shell);
    app->bindOperations(d);
  }
  void TearDown() override { app->shutdown(); }

  virtual std::filesystem::path dataFolder() { return dir.path(); }

  AppOptions options() {
    AppOptions o = testing::loopbackAppOptions(data, &advertisers);
    o.logger = &log;
    o.executor = std::make_shared<runner::Executor>(std::make_shared<runner::UnavailableTerminalLauncher>());
    return o;
  }

  boost::json::value call(std::string_view op, std::string_view args = "[]") {
    auto r = d.call(op, args);
    if (!r) {
      ADD_FAILURE() << op << " failed: " << r.error().message;
      return nullptr;
    }
    return boost::json::parse(*r);
  }

  std::vector<std::string> loggingEvents() {
    std::vector<std::string> out;
    for (const auto& e : shell.eventsNamed("diagnostics-logging-state-changed")) out.push_back(e.payload);
    return out;
  }

  TempDir dir;
  std::filesystem::path data;  // the data folder: dir unless a test puts it elsewhere
  testing::ReservedPort reserved;
  int port = 0;
  diagnostics::Logger log;
  testing::RecordingAdvertisers advertisers;
  testing::RecordingShell shell;
  std::shared_ptr<App> app;
  Dispatcher d;
};

TEST_F(DeveloperOps, SwitchClearAndResetPushTheLoggingState) {
  auto on = call("SetDiagnosticsLoggingEnabled", "[true]");
  EXPECT_TRUE(on.at("loggingEnabled").as_bool());
  log.Log("info", "command", "first");
  // Switching on when already on keeps the entries.
  on = call("SetDiagnosticsLoggingEnabled", "[true]");
  std::vector<std::string> messages;
  for (const auto& e : on.at("logs").as_array()) messages.emplace_back(e.at("message").as_string());
  EXPECT_EQ(messages, (std::vector<std::string>{"Diagnostics logging enabled", "first"}));

  auto cleared = call("ClearDiagnosticsLogs");
  EXPECT_TRUE(cleared.at("loggingEnabled").as_bool());
  EXPECT_TRUE(cleared.at("logs").as_array().empty());

  log.Log("info", "command", "second");
  auto dash = call("ResetDeveloperDefaults");
  EXPECT_FALSE(dash.at("developer").at("loggingEnabled").as_bool());
  EXPECT_TRUE(dash.at("developer").at("logs").as_array().empty());
  EXPECT_FALSE(log.State().enabled);
  EXPECT_TRUE(log.State().entries.empty());

  EXPECT_EQ(loggingEvents(), (std::vector<std::string>{"true", "true", "true", "false"}));

  // Switching off from off still pushes the state.
  auto off = call("SetDiagnosticsLoggingEnabled", "[false]");
  EXPECT_FALSE(off.at("loggingEnabled").as_bool());
  EXPECT_EQ(loggingEvents().back(), "false");
}

// The log is off at every start: a data folder that someone else could replace is told when the
// person switches it on, once per switching on.
class DeveloperOpsUnderASharedFolder : public DeveloperOps {
 protected:
  std::filesystem::path dataFolder() override {
    std::filesystem::create_directories(dir / "shared" / "data");
    EXPECT_EQ(::chmod((dir / "shared").c_str(), 0777), 0);
    return dir / "shared" / "data";
  }
};

TEST_F(DeveloperOpsUnderASharedFolder, SwitchingTheLogOnWarnsOfIt) {
  auto on = call("SetDiagnosticsLoggingEnabled", "[true]");
  const auto& logs = on.at("logs").as_array();
  ASSERT_EQ(logs.size(), 2u) << boost::json::serialize(logs);
  EXPECT_EQ(logs[0].at("message").as_string(), "Diagnostics logging enabled");
  EXPECT_EQ(logs[1].at("level").as_string(), "warning");
  EXPECT_EQ(logs[1].at("category").as_string(), "security");
  EXPECT_EQ(logs[1].at("message").as_string(), "Data folder can be changed by another user");
  // As the log stores every text: redacted (a folder's name might hold a word it hides).
  EXPECT_EQ(logs[1].at("metadata").at("folder").as_string(), diagnostics::Redact(data.string()));
  EXPECT_EQ(
      logs[1].at("metadata").at("reason").as_string(),
      diagnostics::Redact("a folder above it, " + (dir / "shared").string() + ", is writable by others"));
  // Already on: nothing more.
  on = call("SetDiagnosticsLoggingEnabled", "[true]");
  EXPECT_EQ(on.at("logs").as_array().size(), 2u);
  // Mended, and switched off and on again: nothing to warn of.
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 0755), 0);
  call("SetDiagnosticsLoggingEnabled", "[false]");
  on = call("SetDiagnosticsLoggingEnabled", "[true]");
  ASSERT_EQ(on.at("logs").as_array().size(), 1u);
  EXPECT_EQ(on.at("logs").as_array()[0].at("message").as_string(), "Diagnostics logging enabled");
}

TEST_F(DeveloperOps, ASwitchHappensEvenWhenTheSettingsThenFailToLoad) {
  writeAll(dir / "config.json", "{broken");
  auto r = d.call("SetDiagnosticsLoggingEnabled", "[true]");
  EXPECT_FALSE(r);
  EXPECT_TRUE(log.State().enabled);
  EXPECT_EQ(loggingEvents(), (std::vector<std::string>{"true"}));
  EXPECT_FALSE(d.call("ResetDeveloperDefaults", "[]"));
  // The reset refuses before it touches the log.
  EXPECT_TRUE(log.State().enabled);
  EXPECT_FALSE(d.call("GetDiagnostics", "[]"));
}

TEST_F(DeveloperOps, RuntimeSettingsAreShownAndNeverSaved) {
  auto state = call("GetDeveloperState");
  EXPECT_EQ(
      boost::json::serialize(state),
      R"({"loggingEnabled":false,"logs":[],"commandClaimIntervalSeconds":10,"heartbeatIntervalSeconds":30,)"
      R"("canEditRuntime":false,"runtimeDisabledReason":"Cloudflare uses an event connection and has no polling intervals."})");

  const std::string before = readAll(dir / "config.json");
  for (const char* args :
       {R"([{"commandClaimIntervalSeconds":5,"heartbeatIntervalSeconds":60}])", R"([{}])"}) {
    auto r = d.call("SaveDeveloperRuntimeSettings", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Cloudflare uses an event connection and has no polling intervals.");
  }
  EXPECT_EQ(readAll(dir / "config.json"), before);

  // Before any settings are loaded.
  TempDir other;
  SettingsCopy unloaded(dataPathsIn(other.path()));
  ShellLink noShell;
  Uptimes uptimes;
  ::quobex::app::DeveloperOps fresh(unloaded, log, noShell, uptimes, backend::kCloudflare, {},
                                    [] { return Result<DashboardData>(DashboardData{}); });
  DeveloperState ds = fresh.developerState();
  EXPECT_EQ(ds.runtimeDisabledReason, "Settings are not loaded.");
  EXPECT_EQ(ds.commandClaimIntervalSeconds, 2);
  EXPECT_EQ(ds.heartbeatIntervalSeconds, 30);
  EXPECT_EQ(boost::json::serialize(fresh.diagnosticsMap()), R"({"success":false})");

  // Loaded, without a relay, then with one: the state hands the relay settings over first.
  ASSERT_TRUE(unloaded.loadConfig());
  EXPECT_EQ(fresh.developerState().runtimeDisabledReason, "Cloud service is unavailable.");
  int handOvers = 0;
  fresh.setRelaySync([&] { ++handOvers; });
  auto withRelay = fresh.GetDeveloperState();
  ASSERT_TRUE(withRelay);
  EXPECT_EQ(withRelay->runtimeDisabledReason,
            "Cloudflare uses an event connection and has no polling intervals.");
  EXPECT_EQ(handOvers, 1);
}

TEST_F(DeveloperOps, DiagnosticsMapHasItsSeventeenKeysAndTheLinuxCheck) {
  auto m = call("GetDiagnostics");
  ASSERT_TRUE(m.is_object());
  std::set<std::string> keys;
  for (const auto& kv : m.as_object()) keys.insert(std::string(kv.key()));
  EXPECT_EQ(keys, (std::set<std::string>{"success", "version", "buildNumber", "hostName", "os", "port",
                                         "uptime", "appUptime", "bonjourEnabled", "bonjourType", "localIPs",
                                         "networkInterfaces", "commands", "sensors", "schedules",
                                         "windowsNetworkProfiles", "windowsFirewall", "linuxNetwork"}));
  // Written in ascending byte order.
  auto raw = d.call("GetDiagnostics", "[]");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->starts_with(R"({"appUptime":)")) << *raw;

  EXPECT_EQ(m.at("success"), true);
  EXPECT_EQ(m.at("version"), "1.0.2");
  EXPECT_EQ(m.at("buildNumber"), "1");
  EXPECT_EQ(m.at("hostName"), "Desk PC");
  EXPECT_EQ(m.at("os"), "linux");
  EXPECT_EQ(m.at("port").as_int64(), port);
  EXPECT_EQ(m.at("bonjourEnabled"), true);
  EXPECT_EQ(m.at("bonjourType"), "_quobex._tcp");
  EXPECT_EQ(m.at("commands").as_int64(), 1);  // disabled items count in neither
  EXPECT_EQ(m.at("sensors").as_int64(), 1);
  EXPECT_EQ(m.at("schedules").as_int64(), 2);
  EXPECT_TRUE(m.at("localIPs").is_array());
  EXPECT_TRUE(m.at("networkInterfaces").is_array());
  EXPECT_TRUE(m.at("windowsNetworkProfiles").is_array());
  ASSERT_TRUE(m.at("windowsFirewall").is_object());
  EXPECT_TRUE(m.at("windowsFirewall").as_object().contains("tcp8080Present"));
  // This build stands the Linux check in for the Windows one.
  ASSERT_TRUE(m.at("linuxNetwork").is_object());
  EXPECT_EQ(m.at("linuxNetwork").as_object().at("port").as_int64(), port);
  EXPECT_GE(m.at("uptime").as_int64(), 0);
  EXPECT_LE(m.at("uptime").as_int64(), 1);
}

// Switched on and not advertised, the map says why (the page's "Bonjour for iOS" line reads it):
// a registration lost after the start, a start that failed, a setting not yet taken up. The log
// and standard error name a failed start's cause once, however many restarts fail the same way.
TEST_F(DeveloperOps, TheMapSaysWhyNothingIsAdvertisedAndTheLogNamesTheCauseOnce) {
  auto notAdvertised = [&]() -> std::string {
    auto m = call("GetDiagnostics");
    if (!m.is_object()) return "(no map)";
    const auto* v = m.as_object().if_contains("bonjourNotAdvertised");
    return v ? std::string(v->as_string()) : "";
  };
  auto logged = [&] {
    std::vector<std::string> causes;
    for (const auto& e : log.State().entries) {
      if (e.message == "Bonjour advertisement not registered") causes.push_back(e.metadata.at("error"));
    }
    return causes;
  };
  auto restart = [&] {
    auto r = app->RestartHostServices();
    ASSERT_TRUE(r) << r.error().message;
  };
  log.SetEnabled(true);
  const std::string noDaemon = "the Avahi daemon is not running";
  const std::string taken = R"(the name "Desk PC" is already taken on the network)";

  EXPECT_EQ(notAdvertised(), "");  // registered: the line reads "Enabled (_quobex._tcp)"
  advertisers.reportState({.registered = false, .cause = "the Avahi daemon stopped"});
  EXPECT_EQ(notAdvertised(), "the Avahi daemon stopped");
  advertisers.reportState({.registered = true, .cause = {}});
  EXPECT_EQ(notAdvertised(), "");

  std::string err;
  {
    testing::CapturedOutput captured(2);
    advertisers.failStartsWith(noDaemon);
    for (int i = 0; i < 3; ++i) {
      restart();
      EXPECT_EQ(notAdvertised(), noDaemon);
    }
    advertisers.failStartsWith(taken);
    restart();
    EXPECT_EQ(notAdvertised(), taken);
    err = captured.text();
  }
  EXPECT_EQ(logged(), (std::vector<std::string>{noDaemon, taken}));
  EXPECT_NE(err.find("Bonjour advertising not started: " + noDaemon + "\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(noDaemon), err.rfind(noDaemon)) << err;

  // Registered again; a later failure for a cause named before is named again.
  advertisers.failStartsWith(std::nullopt);
  restart();
  EXPECT_EQ(notAdvertised(), "");
  advertisers.failStartsWith(noDaemon);
  restart();
  EXPECT_EQ(logged(), (std::vector<std::string>{noDaemon, taken, noDaemon}));
  advertisers.failStartsWith(std::nullopt);

  // Switched off: nothing to say. Switched on and saved, it waits for the next restart.
  std::string on = readAll(dir / "config.json");
  std::string off = on;
  off.replace(off.find(R"("advertiseForIOS":true)"), 22, R"("advertiseForIOS":false)");
  writeAll(dir / "config.json", off);
  restart();
  EXPECT_EQ(notAdvertised(), "");
  writeAll(dir / "config.json", on);
  EXPECT_EQ(notAdvertised(), "the setting takes effect when the Quobex server restarts");
  restart();
  EXPECT_EQ(notAdvertised(), "");
}

TEST_F(DeveloperOps, UptimeRestartsWithTheHostServicesWhileAppUptimeCounts) {
  // An App of its own whose clock the test moves on.
  app->shutdown();
  auto ahead = std::make_shared<std::atomic<int64_t>>(0);
  AppOptions o = options();
  o.clock = [ahead] { return Time::now().add(std::chrono::seconds(ahead->load())); };
  app = App::NewApp(o);
  d = Dispatcher();
  app->bindOperations(d);
  app->startup(shell);
  // Each pair: whole seconds the clock moves on, then whether the services restart; the uptimes
  // expected (a real second may pass on a slow machine, so one more is allowed).
  struct Step {
    int64_t advance;
    bool restart;
    int64_t appUptime, uptime;
  };
  for (const Step& step : {Step{5, false, 5, 5}, Step{0, true, 5, 0}, Step{2, false, 7, 2}}) {
    ahead->fetch_add(step.advance);
    if (step.restart) {
      ASSERT_TRUE(call("RestartHostServices").is_object());
    }
    auto m = call("GetDiagnostics");
    EXPECT_GE(m.at("appUptime").as_int64(), step.appUptime);
    EXPECT_LE(m.at("appUptime").as_int64(), step.appUptime + 1);
    EXPECT_GE(m.at("uptime").as_int64(), step.uptime);
    EXPECT_LE(m.at("uptime").as_int64(), step.uptime + 1);
  }
}

}  // namespace
}  // namespace quobex::app
