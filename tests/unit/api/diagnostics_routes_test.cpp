/*
 * Checks what the server reports about itself and its network, using a fake network and a fake
 * notifier. The setup does not start the server: each test first makes the config changes it
 * needs, then calls Start() and approve() before its first request. The diagnostics route gives
 * plain facts, while the self-test route gives eleven checks in a fixed order, which the tests
 * address by position. The fakes may change while the server runs, and the next request must show
 * it.
 */
#include "unit/api/api_fixture.h"

namespace quobex::api::testing {
namespace {

class DiagnosticsRoutes : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Differs from the 8080 of the default firewall advice, so the configured port can be told
    // from a built-in one.
    cfg.port = 9090;
  }

  // A host that passes every check.
  void healthyNetwork() {
    // The server may already be running when this is called, so the fake is changed under its
    // mutex.
    std::lock_guard lock(network.mu);
    network.ips = {"10.0.0.7", "192.168.1.20"};
    network.interfaces = {
        {.name = "eth0", .flags = "up|broadcast|multicast|running", .ipv4 = {"10.0.0.7"}, .isUp = true}};
    network.windows.profiles = {
        {.name = "Home", .interfaceAlias = "Wi-Fi", .networkCategory = "Private", .isPrivate = true}};
    // No advice is set here, and the firewall check's detail is then empty.
    network.windows.firewall = {.tcp8080Present = true, .udp5353Present = true};
  }

  struct CheckRow {
    std::string name, detail, status;
    bool ok;
  };
  // Returns the checks in the order sent. The keys are compared with EXPECT because ASSERT works
  // only in a function that returns void.
  static std::vector<CheckRow> checkRows(const http::Reply& r) {
    std::vector<CheckRow> out;
    const boost::json::object body = json(r);
    for (const auto& t : body.at("tests").as_array()) {
      const auto& o = t.as_object();
      std::vector<std::string> keys;
      for (const auto& kv : o) keys.emplace_back(kv.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"detail", "name", "ok", "status"}));
      out.push_back({std::string(o.at("name").as_string()), std::string(o.at("detail").as_string()),
                     std::string(o.at("status").as_string()), o.at("ok").as_bool()});
    }
    return out;
  }
};

TEST_F(DiagnosticsRoutes, DiagnosticsReply) {
  healthyNetwork();
  Start();
  approve();
  // Put into the store directly, not through a request, so that there is one schedule to count.
  ASSERT_TRUE(server->scheduleStore()
                  .Upsert(models::ScheduledTask{.id = "a", .commandID = "hello", .scheduleType = "daily"},
                          cfg.commands)
                  .saved);
  http::Reply r = authed("PUT", "/diagnostics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"apiKeyConfigured",
                                               "apiKeysConfigured",
                                               "bonjourDomain",
                                               "bonjourEnabled",
                                               "bonjourType",
                                               "commands",
                                               "hostName",
                                               "httpServer",
                                               "localIPs",
                                               "networkAdvice",
                                               "networkInterfaces",
                                               "notifications",
                                               "os",
                                               "port",
                                               "schedules",
                                               "sensors",
                                               "success",
                                               "uptime",
                                               "version",
                                               "windowsFirewall",
                                               "windowsNetworkProfiles"}));
  auto d = json(r);
  EXPECT_EQ(d.at("apiKeyConfigured"), true);
  EXPECT_EQ(d.at("apiKeysConfigured").as_int64(), 2);
  EXPECT_EQ(d.at("commands").as_int64(), 3);  // hello, echo, fail; the disabled one and the sensor not
  EXPECT_EQ(d.at("sensors").as_int64(), 1);
  EXPECT_EQ(d.at("schedules").as_int64(), 1);
  EXPECT_EQ(d.at("os"), "linux");
  EXPECT_EQ(d.at("port").as_int64(), 9090);
  EXPECT_EQ(d.at("version"), "0.1.8");
  EXPECT_EQ(d.at("networkAdvice"),
            "iPhone/iPad must be on the same LAN. On Windows, use a Private network profile and allow "
            "inbound TCP on "
            "the host port plus UDP 5353 for Bonjour/mDNS.");
  // Records inside the map keep their own field order.
  EXPECT_NE(
      r.body.find(
          R"("networkInterfaces":[{"name":"eth0","flags":"up|broadcast|multicast|running","ipv4":["10.0.0.7"],"isUp":true,"isLoopback":false}])"),
      std::string::npos);
  EXPECT_NE(
      r.body.find(
          R"("windowsFirewall":{"tcp8080Present":true,"udp5353Present":true},"windowsNetworkProfiles":[{"name":"Home","interfaceAlias":"Wi-Fi","networkCategory":"Private","isPrivate":true}])"),
      std::string::npos);
  std::lock_guard lock(network.mu);
  // A single entry: the fake was asked once, with the configured port.
  EXPECT_EQ(network.portsAsked, std::vector<int>{9090});
}

// Empty lists are sent as null and not as [], while the firewall stays an object with its flags
// false.
TEST_F(DiagnosticsRoutes, EmptyNetworkShowsAsNull) {
  Start();
  approve();
  auto d = json(authed("GET", "/diagnostics"));
  EXPECT_TRUE(d.at("localIPs").is_null());
  EXPECT_TRUE(d.at("networkInterfaces").is_null());
  EXPECT_TRUE(d.at("windowsNetworkProfiles").is_null());
  EXPECT_EQ(d.at("windowsFirewall").at("tcp8080Present"), false);
}

TEST_F(DiagnosticsRoutes, SelfTestBeforeAndAfterTheWindowsSample) {
  Start();
  approve();
  // Before the first sample: no profiles, no rules, the default advice.
  http::Reply first = authed("GET", "/self-test");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(keys(first), (std::vector<std::string>{"success", "tests", "version"}));
  EXPECT_EQ(json(first).at("success"), false);
  auto checks = checkRows(first);
  // ASSERT, because rows up to index 10 are read below and a shorter list would be read past its
  // end.
  ASSERT_EQ(checks.size(), 11u);
  std::vector<std::string> names;
  for (const auto& c : checks) names.push_back(c.name);
  // The indexes used in these tests rest on this order: a check added in the middle shifts those
  // after it.
  EXPECT_EQ(names, (std::vector<std::string>{"Config loaded", "API key configured", "HTTP server",
                                             "Bonjour configured", "Commands available", "Sensors available",
                                             "Schedules store", "Network address", "Windows network profile",
                                             "Windows firewall rules", "Desktop notification"}));
  EXPECT_EQ(checks[2].detail, "Listening on 0.0.0.0:9090");
  EXPECT_EQ(checks[3].detail, "_quobex._tcp local.");
  EXPECT_EQ(checks[4].detail, "3 enabled command(s)");
  EXPECT_EQ(checks[5].detail, "1 enabled sensor(s)");
  EXPECT_EQ(checks[6].detail, "0 saved schedule(s)");
  EXPECT_FALSE(checks[7].ok);
  EXPECT_EQ(checks[7].detail, "");
  EXPECT_EQ(checks[7].status, "fail");
  EXPECT_FALSE(checks[8].ok);
  EXPECT_FALSE(checks[9].ok);
  EXPECT_EQ(checks[9].detail, diagnostics::defaultWindowsFirewallStatus(8080).advice);
  EXPECT_TRUE(checks[10].ok);
  EXPECT_EQ(checks[10].detail, "Notification library available. Add ?notify=1 to send a test notification.");

  // Changed after Start(), so the second request has to pick up new values instead of repeating
  // the first answer.
  healthyNetwork();
  http::Reply later = authed("GET", "/self-test");
  EXPECT_EQ(json(later).at("success"), true);
  checks = checkRows(later);
  EXPECT_EQ(checks[7].detail, "10.0.0.7, 192.168.1.20");
  EXPECT_EQ(checks[9].detail, "");
  for (const auto& c : checks) EXPECT_EQ(c.status, "pass") << c.name;
  EXPECT_EQ(notifier->count(), 0u);
}

TEST_F(DiagnosticsRoutes, BonjourCheckWantsTheDefaultType) {
  healthyNetwork();
  cfg.bonjourType = "_other._tcp";
  Start();
  approve();
  auto checks = checkRows(authed("GET", "/self-test"));
  // The detail shows the type as configured; it is ok that tells it is not the wanted one.
  EXPECT_FALSE(checks[3].ok);
  EXPECT_EQ(checks[3].detail, "_other._tcp local.");
  // Switched off with the default type: fails too.
  ASSERT_TRUE(config::Update(dir / "config.json", [](config::Config& c) -> Result<config::Change> {
    // The default type is put back so that only the switched-off advertising can fail the check.
    c.bonjourType = "_quobex._tcp";
    c.advertiseForIOS = false;
    return config::Change::Save;
  }));
  EXPECT_FALSE(checkRows(authed("GET", "/self-test"))[3].ok);
}

TEST_F(DiagnosticsRoutes, TestNotificationOnlyForNotifyOne) {
  healthyNetwork();
  Start();
  approve();
  // Only the exact text 1 asks for a notification, so "true" and "01" send nothing. When the key
  // is given twice the first value is used: in ?notify=2&notify=1 that is 2.
  for (const char* q : {"?notify=true", "?notify=01", "?notify=", "?other=1", "?notify=2&notify=1"}) {
    auto checks = checkRows(authed("GET", std::string("/self-test") + q));
    EXPECT_TRUE(checks[10].ok) << q;
    EXPECT_EQ(checks[10].detail, "Notification library available. Add ?notify=1 to send a test notification.")
        << q;
  }
  EXPECT_EQ(notifier->count(), 0u);

  auto checks = checkRows(authed("GET", "/self-test?notify=1"));
  EXPECT_TRUE(checks[10].ok);
  EXPECT_EQ(checks[10].detail, "Test notification requested");
  // ASSERT, since the first notice is read next and must exist.
  ASSERT_EQ(notifier->count(), 1u);
  EXPECT_EQ(notifier->notices()[0],
            (notify::Notice{"Notification test", "Desktop notifications are working."}));

  // From here the fake notifier fails, and its error text becomes the check's detail.
  notifier->failWith("no notification service");
  http::Reply failed = authed("GET", "/self-test?notify=1");
  checks = checkRows(failed);
  EXPECT_FALSE(checks[10].ok);
  EXPECT_EQ(checks[10].detail, "no notification service");
  // The other ten checks pass on a healthy network, so one failed check is enough to make the
  // overall success false.
  EXPECT_EQ(json(failed).at("success"), false);
}

}  // namespace
}  // namespace quobex::api::testing
