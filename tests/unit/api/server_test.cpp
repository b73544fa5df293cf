/*
 * Sends requests to the API server and checks the status, body and headers that come back,
 * together with what each request leaves in the log, the device store and the settings file. Most
 * tests share a fixture: settings such as the host name are changed first, Start() brings the
 * server up, approve() admits the test phone, and call() or authed() sends a request without or
 * with that phone's credentials. Later tests run the server's head check and the full handler on
 * one request and compare the two. A few plain tests cover header cleaning, address parsing and
 * device status texts without a server.
 */
#include "api/server.h"

#include "api/request_info.h"
#include "unit/api/api_fixture.h"

namespace quobex::api::testing {
namespace {

// No device is approved here, so a request with a key would also be refused if it got past the
// preflight. "/run" would otherwise redirect and "/no/such/path" would reach the index, yet each
// answers 204 with the same headers.
TEST_F(ApiTest, OptionsIsAnsweredBeforeAnyRouteOrKeyCheck) {
  Start();
  for (const char* path : {"/", "/status", "/run/hello", "/api/device/check-in", "/no/such/path", "/run"}) {
    for (bool withKey : {false, true}) {
      Headers h;
      if (withKey) h = {{"X-API-Key", kKey}, {"X-Device-ID", kPhone}};
      http::Reply r = call("OPTIONS", path, h);
      SCOPED_TRACE(path);
      EXPECT_EQ(r.status, 204);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"),
                "Content-Type, X-API-Key, X-Device-ID, X-Device-Name, X-Device-Model, X-Device-System, "
                "X-Device-System-Version, X-App-Version, X-Device-Approval-Request, X-Quobex-Capabilities");
      EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS, POST, PUT, DELETE");
    }
  }
  // Lower-case "options" is not the preflight: it goes to the routes.
  EXPECT_EQ(call("options", "/status").status, 401);
}

// The reply is 200, not 404, whatever the method. "/statusx" shows that "/status" matches the
// whole path and not a prefix, and "/api/device" shows that the parent of the check-in path is no
// route.
TEST_F(ApiTest, IndexAnswersEveryUnmatchedPathWithoutAKey) {
  Start();
  // The first element names std::pair because the list's type is deduced from it; the bare braces
  // that follow are then converted to that type.
  for (auto [method, path] : {std::pair{"GET", "/"},
                              {"POST", "/"},
                              {"GET", "/nothing/here"},
                              {"DELETE", "/statusx"},
                              {"GET", "/api/device"}}) {
    http::Reply r = call(method, path);
    SCOPED_TRACE(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        "Quobex Host is running. API endpoints: /status, /commands, /run/{id}, /sensor/{id}, /schedules, "
        "/schedule/{id}, /schedule/{id}/run");
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
  }
}

// The requests carry no key, so a 301 here also proves that the redirect comes before the key
// check. A query survives the redirect: "/sensor?x=1" goes to "/sensor/?x=1". Dot segments and
// doubled slashes are resolved first, so "/run/../status" becomes "/status".
TEST_F(ApiTest, SubtreeRootsAndUncleanPathsAreRedirected) {
  Start();
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/run", "/run/"},           {"/sensor?x=1", "/sensor/?x=1"},
      {"/schedule", "/schedule/"}, {"/run/../status", "/status"},
      {"//status", "/status"},
  };
  for (const auto& c : cases) {
    http::Reply r = call("GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.headers.Get("Location"), c.location) << c.target;
  }
  // "/schedules" is a route of its own, not a redirect to "/schedules/".
  EXPECT_EQ(call("GET", "/schedules").status, 401);
}

// Each refusal must read the same on six protected routes. The key cases use the approved phone,
// so the key is the one thing wrong with them; the device cases use a good key for the same
// reason.
TEST_F(ApiTest, RefusalsCarryTheirExactBodies) {
  Start();
  approve();
  // A first check-in leaves the device pending, which is why this one gets no SetStatus call while
  // the others do.
  ASSERT_TRUE(devices->CheckIn({.deviceID = "pending-1"}, "1.2.3.4", "", false, Time::now()));
  ASSERT_TRUE(devices->CheckIn({.deviceID = "rejected-1"}, "1.2.3.4", "", false, Time::now()));
  ASSERT_TRUE(devices->SetStatus("rejected-1", "rejected"));
  ASSERT_TRUE(devices->CheckIn({.deviceID = "removed-1"}, "1.2.3.4", "", false, Time::now()));
  ASSERT_TRUE(devices->SetStatus("removed-1", "removed"));
  ASSERT_TRUE(devices->CheckIn({.deviceID = "odd-1"}, "1.2.3.4", "", false, Time::now()));
  // The store takes a status that the server has no text for. The reply then passes the status on
  // as it is, "frozen", with the general "not approved" message.
  ASSERT_TRUE(devices->SetStatus("odd-1", "frozen"));

  const std::string badKey =
      R"({"message":"Invalid or missing API key.","status":"invalid_api_key","success":false})"
      "\n";
  // An empty body means that the text is not compared, just the status and content type. The
  // expected bodies end in a newline, which is part of the reply.
  struct Case {
    const char* name;
    Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"no key", {{"X-Device-ID", kPhone}}, 401, badKey},
      {"key in other case", {{"X-API-Key", "KEY-ONE-0123456789"}, {"X-Device-ID", kPhone}}, 401, badKey},
      {"blank key", {{"X-API-Key", "   "}, {"X-Device-ID", kPhone}}, 401, badKey},
      {"no device",
       {{"X-API-Key", kKey}},
       400,
       R"({"message":"A device identifier is required.","status":"missing_device_id","success":false})"
       "\n"},
      {"blank device",
       {{"X-API-Key", kKey}, {"X-Device-ID", " %20 "}},
       400,
       R"({"message":"A device identifier is required.","status":"missing_device_id","success":false})"
       "\n"},
      {"unknown device",
       {{"X-API-Key", kKey}, {"X-Device-ID", "stranger"}},
       403,
       R"({"message":"This device must check in and be approved before it can access the host.","status":"unknown_device","success":false})"
       "\n"},
      {"pending",
       {{"X-API-Key", kKey}, {"X-Device-ID", "pending-1"}},
       403,
       R"({"message":"This device is pending approval on the host.","status":"pending_approval","success":false})"
       "\n"},
      {"rejected",
       {{"X-API-Key", kKey}, {"X-Device-ID", "rejected-1"}},
       403,
       R"({"message":"This device was rejected by the host.","status":"rejected","success":false})"
       "\n"},
      {"removed",
       {{"X-API-Key", kKey}, {"X-Device-ID", "removed-1"}},
       403,
       R"({"message":"This device was removed from the host.","status":"removed","success":false})"
       "\n"},
      {"other status",
       {{"X-API-Key", kKey}, {"X-Device-ID", "odd-1"}},
       403,
       R"({"message":"This device is not approved.","status":"frozen","success":false})"
       "\n"},
      {"device ID in other case", {{"X-API-Key", kKey}, {"X-Device-ID", "PHONE-1"}}, 403, ""},
  };
  // Logging is switched on right before the loop, because the count of security warnings further
  // down relies on one entry for each refusal made here.
  log.SetEnabled(true);
  for (const auto& c : cases) {
    for (const char* path :
         {"/status", "/commands", "/run/hello", "/schedules", "/schedule/x", "/diagnostics"}) {
      http::Reply r = call("GET", path, c.headers);
      SCOPED_TRACE(std::string(c.name) + " " + path);
      EXPECT_EQ(r.status, c.status);
      if (!c.body.empty()) {
        EXPECT_EQ(r.body, c.body);
      }
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    }
  }
  // The key may come with blanks around it.
  EXPECT_EQ(call("GET", "/status", {{"X-API-Key", "  key-two-abcdefghij\t"}, {"X-Device-ID", kPhone}}).status,
            200);
  // Nothing was counted and nothing ran.
  EXPECT_EQ(json(authed("GET", "/status")).at("totalRequests").as_int64(), 0);

  // Every refusal is logged as a security warning with its reason (the log redacts the message, which
  // names authorization).
  auto entries = log.State().entries;
  auto refused = std::count_if(entries.begin(), entries.end(), [](const diagnostics::LogEntry& e) {
    return e.category == "security" && e.level == "warning";
  });
  // 11 cases on 6 paths give 66 warnings. The two admitted requests after the loop must add none,
  // and the log has to hold at least that many entries for the count to come out.
  EXPECT_EQ(refused, static_cast<long>(std::size(cases) * 6));
  auto pending = std::find_if(entries.begin(), entries.end(), [](const diagnostics::LogEntry& e) {
    // contains() has to come first, since entries without a device ID are in the list too and at()
    // would throw on them.
    return e.metadata.contains("deviceId") && e.metadata.at("deviceId") == "pending-1";
  });
  ASSERT_NE(pending, entries.end());
  EXPECT_EQ(pending->metadata.at("reason"), "pending_approval");
  EXPECT_EQ(pending->metadata.at("ip"), "127.0.0.1");
  // The search returns the earliest entry for this device, and "/status" is the first path in the
  // inner loop. Reordering the paths would change the expected value.
  EXPECT_EQ(pending->metadata.at("path"), "/status");
}

// The test edits the file on disk while the server runs. The fixture's cfg keeps the old values,
// so its command count serves as the "before" figure.
TEST_F(ApiTest, EachProtectedRequestReloadsTheSettingsFile) {
  Start();
  approve();
  // A key added to the file works at once; a key removed stops working at once.
  ASSERT_TRUE(config::Update(dir / "config.json", [](config::Config& c) -> Result<config::Change> {
    c.apiKeys = {"fresh-key"};
    c.commands.pop_back();
    return config::Change::Save;
  }));
  EXPECT_EQ(call("GET", "/status", {{"X-API-Key", "fresh-key"}, {"X-Device-ID", kPhone}}).status, 200);
  // authed() still sends the original key, which the edit has just dropped from the file.
  EXPECT_EQ(authed("GET", "/status").status, 401);
  // The runner was handed the reloaded command list.
  EXPECT_EQ(server->scheduleRunner().Commands().size(), cfg.commands.size() - 1);

  // An unreadable file fails protected requests and check-ins, and the runner keeps its commands.
  std::filesystem::remove(dir / "config.json");
  // A folder under the file's name makes reading fail even for a user whom file permissions would
  // not stop. The old file must go first, as the name has to be free.
  std::filesystem::create_directory(dir / "config.json");
  for (const char* path : {"/status", "/api/device/check-in"}) {
    http::Reply r = call("GET", path, {{"X-API-Key", "fresh-key"}, {"X-Device-ID", kPhone}});
    EXPECT_EQ(r.status, 500) << path;
    auto body = json(r);
    EXPECT_EQ(keys(r), (std::vector<std::string>{"error", "message", "success"}));
    EXPECT_EQ(body.at("error"), "Config could not be loaded");
    // The message is only checked for being present, because its wording depends on the underlying
    // error.
    EXPECT_FALSE(body.at("message").as_string().empty());
  }
  // The failed reload must not replace the runner's list with an empty one; it keeps the list from
  // the last good load.
  EXPECT_EQ(server->scheduleRunner().Commands().size(), cfg.commands.size() - 1);
}

// Even a plain "/status" request records activity for the device, so a store that cannot write
// turns an otherwise good request into a 500.
TEST_F(ApiTest, ActivityThatCannotBeSavedFailsTheRequest) {
  Start();
  approve();
  // The device file's place taken by a folder: the store cannot replace it.
  std::filesystem::remove(dir / "trusted-devices.json");
  std::filesystem::create_directory(dir / "trusted-devices.json");
  // With an entry inside, the folder cannot be deleted by a plain remove or replaced by a rename.
  std::filesystem::create_directory(dir / "trusted-devices.json" / "keep");
  http::Reply r = authed("GET", "/status");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"error", "message", "success"}));
  EXPECT_EQ(json(r).at("error"), "Trusted device activity could not be saved");
}

// Follows one phone through pending, rejected, pending again and approved, and counts the prompts
// on the way. The steps build on each other: each relies on the status and the prompt count left
// by the one before.
TEST_F(ApiTest, CheckInFlow) {
  Start();
  Headers phone{{"X-API-Key", kKey},
                {"X-Device-ID", "new-phone"},
                {"X-Device-Name", " Anna%27s phone "},
                {"X-Device-Model", "iPhone16,2"},
                {"X-App-Version", "2.0"}};

  // First check-in: stored as pending, one prompt, the phone told to wait.
  http::Reply first = call("GET", "/api/device/check-in", phone);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(
      first.body,
      R"({"hostName":"Test Host","message":"This device is pending approval on the host.","remoteHostID":"install-1","status":"pending_approval","success":true})"
      "\n");
  ASSERT_TRUE(probe->waitCalls(1));
  // The first callback must have returned before the next check-in. Otherwise a missing second
  // prompt could be due to the first one still running, and not to the absent approval request.
  ASSERT_TRUE(probe->waitIdle());
  auto stored = devices->Get("new-phone");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "pending");
  // The header " Anna%27s phone " was decoded and trimmed before it was stored.
  EXPECT_EQ(stored->name, "Anna's phone");
  // The name comes from the key's place in the settings list, counted from 1. The second key sent
  // below is therefore recorded as "API Key 2".
  EXPECT_EQ(stored->apiKeyName, "API Key 1");
  EXPECT_EQ(stored->lastIPAddress, "127.0.0.1");

  // Again without the approval request: nobody is asked.
  EXPECT_EQ(call("HEAD", "/api/device/check-in", phone).status, 200);
  // A call that should not happen cannot be waited for, so this gives a wrongly started callback
  // time to show up in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probe->callCount(), 1);

  // A rejected phone asking again (TRUE in capitals) is pending once more and the user is asked.
  ASSERT_TRUE(devices->SetStatus("new-phone", "rejected"));
  Headers again = phone;
  again.push_back({"X-Device-Approval-Request", " TRUE "});
  // Element 0 is X-API-Key, so that header has to stay first in the phone list above.
  again[0].second = kSecondKey;
  http::Reply asked = call("GET", "/api/device/check-in", again);
  EXPECT_EQ(json(asked).at("status"), "pending_approval");
  ASSERT_TRUE(probe->waitCalls(2));
  EXPECT_EQ(devices->Get("new-phone")->status, "pending");
  EXPECT_EQ(devices->Get("new-phone")->apiKeyName, "API Key 2");

  // Approved: the reply says so, with the relay host ID when the provider gives one.
  ASSERT_TRUE(probe->waitIdle());
  ASSERT_TRUE(devices->SetStatus("new-phone", "approved"));
  http::Reply approved = call("GET", "/api/device/check-in", again);
  // No relay host ID is available here, and the check-in reply leaves the field out. "/status"
  // differs: it sends cloudHostId as an empty string.
  EXPECT_EQ(
      approved.body,
      R"({"hostName":"Test Host","message":"This device is approved.","remoteHostID":"install-1","status":"approved","success":true})"
      "\n");
  std::this_thread::sleep_for(50ms);
  // The headers still ask for approval, but an approved device raises no prompt, so the count
  // stays at 2.
  EXPECT_EQ(probe->callCount(), 2);
}

// Both routes must agree on whether a key is good, and the name recorded for the device must agree
// with them. A sent key is trimmed and may match a stored key either as sent or after
// percent-decoding: "%41" is "A", so "ab%41cd" matches "abAcd". Letter case counts.
TEST_F(ApiTest, AKeyIsMatchedAlikeByTheCheckInAndTheOtherRoutes) {
  Start();
  approve();
  struct Case {
    std::vector<std::string> stored;
    const char* sent;
    const char* keyName;  // "" when the key is refused
  } cases[] = {
      {{"other", "ab%41cd"}, " ab%41cd ", "API Key 2"},  // a stored key that holds "%", sent as stored
      {{"abAcd"}, "ab%41cd", "API Key 1"},               // sent escaped
      {{"abAcd", "ab%41cd"}, "ab%41cd", "API Key 1"},    // both forms stored: the first
      {{"abAcd"}, "ab%42cd", ""},
      {{"abAcd"}, "abacd", ""},
      {{"abAcd"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    cfg.apiKeys = c.stored;
    // No restart is needed between cases, because the keys are read again from the file on each
    // protected request and check-in.
    writeConfig();
    // Tests for an empty name, which marks the cases where the key is refused.
    const bool good = *c.keyName != 0;
    http::Reply checkIn =
        call("GET", "/api/device/check-in", {{"X-API-Key", c.sent}, {"X-Device-ID", kPhone}});
    http::Reply status = call("GET", "/status", {{"X-API-Key", c.sent}, {"X-Device-ID", kPhone}});
    EXPECT_EQ(checkIn.status, good ? 200 : 401) << checkIn.bodyText();
    EXPECT_EQ(status.status, good ? 200 : 401) << status.bodyText();
    EXPECT_EQ(apiKeyName(savedConfig(), c.sent), c.keyName);
    if (good) {
      EXPECT_EQ(devices->Get(kPhone)->apiKeyName, c.keyName);
    }
  }
}

// The three cases follow the order of the checks: method, then key, then device ID. In the last
// one "%2D" decodes to "-", so the key is accepted and the missing device ID is what gets
// reported.
TEST_F(ApiTest, CheckInRefusals) {
  Start();
  struct Case {
    const char* method;
    Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"POST",
       {{"X-API-Key", kKey}, {"X-Device-ID", "a"}},
       405,
       R"({"error":"Method Not Allowed","success":false})"
       "\n"},
      {"GET",
       {{"X-API-Key", "nope"}, {"X-Device-ID", "a"}},
       401,
       R"({"message":"Invalid or missing API key.","status":"invalid_api_key","success":false})"
       "\n"},
      // The check-in decodes the key header first.
      {"GET",
       {{"X-API-Key", "key%2Done-0123456789"}},
       400,
       R"({"message":"A device identifier is required.","status":"missing_device_id","success":false})"
       "\n"},
  };
  for (const auto& c : cases) {
    http::Reply r = call(c.method, "/api/device/check-in", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // approve() is not called in this test, so the list starts empty and an entry could only come
  // from a refused check-in.
  EXPECT_TRUE(devices->List().empty());
  EXPECT_EQ(probe->callCount(), 0);
}

TEST_F(ApiTest, SimultaneousCheckInsRaiseOneRunningCallback) {
  // Set before the server starts, so that the first callback blocks and is still running when the
  // other check-ins arrive.
  probe->hold = true;
  Start();
  Headers h{{"X-API-Key", kKey}, {"X-Device-ID", "twin"}, {"X-Device-Approval-Request", "true"}};
  std::vector<std::thread> phones;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    phones.emplace_back([&] {
      if (call("GET", "/api/device/check-in", h).status == 200) ++ok;
    });
  }
  // Joining comes before the count is read, and also keeps the headers and counter alive for as
  // long as the threads refer to them.
  for (auto& t : phones) t.join();
  // A check-in that raises no prompt still succeeds: four replies, one callback.
  EXPECT_EQ(ok.load(), 4);
  ASSERT_TRUE(probe->waitCalls(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probe->callCount(), 1);  // the others found the callback still running

  // Once it has returned, the next check-in that needs approval asks again.
  probe->release();
  ASSERT_TRUE(probe->waitIdle());
  // The mark goes right after the callback returns.
  ASSERT_TRUE(quobex::testing::waitUntil([&] { return server->approvalCallbacksRunning() == 0; }));
  EXPECT_EQ(call("GET", "/api/device/check-in", h).status, 200);
  ASSERT_TRUE(probe->waitCalls(2));
  EXPECT_EQ(probe->maxRunning, 1);
}

// The ID is stored in decoded form, so the plain and the escaped spelling reach the same device.
// The long ID is cut to 1024 bytes rather than refused.
TEST_F(ApiTest, DeviceHeadersAreDecodedAndCut) {
  Start();
  EXPECT_EQ(call("GET", "/api/device/check-in", {{"X-API-Key", kKey}, {"X-Device-ID", "abc%20def"}}).status,
            200);
  ASSERT_TRUE(devices->Get("abc def"));
  ASSERT_TRUE(devices->SetStatus("abc def", "approved"));
  EXPECT_EQ(call("GET", "/status", {{"X-API-Key", kKey}, {"X-Device-ID", "abc def"}}).status, 200);
  EXPECT_EQ(call("GET", "/status", {{"X-API-Key", kKey}, {"X-Device-ID", "abc%20def"}}).status, 200);

  std::string longID(2000, 'x');
  EXPECT_EQ(call("GET", "/api/device/check-in", {{"X-API-Key", kKey}, {"X-Device-ID", longID}}).status, 200);
  EXPECT_TRUE(devices->Get(std::string(1024, 'x')));
}

// Decoding comes before trimming: "%20%20x%20" becomes "  x " and then "x". A decode that fails
// leaves the whole text alone, so "%zz%20" keeps its valid "%20" as well. "+" is not turned into a
// space, and trimming covers Unicode blanks such as the em space.
TEST(CleanHeader, Rules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  plain  ", "plain"},
      {"abc%20def", "abc def"},
      {"a+b", "a+b"},
      {"100%", "100%"},  // a failed decode keeps the text
      {"%zz%20", "%zz%20"},
      {"%20%20x%20", "x"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff byte", "bad byte"},
      {"%ff%c3%a9", "\xc3\xa9"},  // invalid UTF-8 from the decode dropped as well
      {"\xe2\x80\x83spaced\xe2\x80\x83", "spaced"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanHeader(c.in), c.out) << c.in;
  // Cut at 1024 bytes, never inside a character.
  EXPECT_EQ(cleanHeader(std::string(2000, 'y')).size(), 1024u);
  // The text is 1023 + 2 = 1025 bytes. A cut at 1024 would split the two-byte character, so all of
  // it goes and 1023 bytes are left.
  std::string multi = std::string(1023, 'y') + "\xc3\xa9";
  EXPECT_EQ(cleanHeader(multi), std::string(1023, 'y'));
}

// The port is removed along with the brackets of an IPv6 address, while a zone such as "%en0"
// stays. An address with several colons and no brackets, like "fe80::3", is not split at its last
// colon.
TEST(RequestIPAddress, Rules) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"192.168.1.20:51234", "192.168.1.20"},
      {"[fe80::1%en0]:51234", "fe80::1%en0"},
      {"[::1]:80", "::1"},
      {" 10.0.0.1 ", "10.0.0.1"},  // no port part
      {"[fe80::2]", "fe80::2"},
      {"fe80::3", "fe80::3"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(requestIPAddress(c.in), c.out) << c.in;
}

// "pending" is shown under another name, "pending_approval". Matching is exact, so "Approved"
// counts as an unknown status and does not pass for an approved one.
TEST(DeviceStatusMessage, ShownStatusAndText) {
  EXPECT_EQ(deviceStatusMessage("pending").status, "pending_approval");
  EXPECT_EQ(deviceStatusMessage("approved").message, "This device is approved.");
  EXPECT_EQ(deviceStatusMessage("Approved").status, "Approved");
  EXPECT_EQ(deviceStatusMessage("Approved").message, "This device is not approved.");
}

TEST_F(ApiTest, StatusReply) {
  Start();
  approve();
  http::Reply r = authed("POST", "/status");
  ASSERT_EQ(r.status, 200);
  // The whole key list is compared, so a field added to the reply or dropped from it fails here.
  EXPECT_EQ(keys(r), (std::vector<std::string>{"apiKeysConfigured", "cloudHostId", "hostName",
                                               "lastRequestTime", "name", "port", "remoteHostID",
                                               "requestsProcessing", "serverTime", "status", "success",
                                               "totalRequests", "uptime", "uptimeSeconds", "version"}));
  auto s = json(r);
  EXPECT_EQ(s.at("apiKeysConfigured").as_int64(), 2);
  EXPECT_EQ(s.at("cloudHostId"), "");
  EXPECT_EQ(s.at("hostName"), "Test Host");
  EXPECT_EQ(s.at("lastRequestTime").as_int64(), 0);
  EXPECT_EQ(s.at("totalRequests").as_int64(), 0);
  // The status request does not count itself as being processed.
  EXPECT_EQ(s.at("requestsProcessing").as_int64(), 0);
  EXPECT_EQ(s.at("remoteHostID"), "install-1");
  EXPECT_EQ(s.at("status"), "running");
  EXPECT_EQ(s.at("version"), "0.1.8");
  // The clock is read again after the reply, so the two seconds of slack cover a tick in between.
  EXPECT_NEAR(static_cast<double>(s.at("serverTime").as_int64()),
              static_cast<double>(Time::now().unixSeconds()), 2);
  EXPECT_EQ(s.at("uptime"), s.at("uptimeSeconds"));

  // Taken in whole seconds before the run, so the check below holds even when both fall within the
  // same second.
  const int64_t before = Time::now().unixSeconds();
  ASSERT_EQ(authed("GET", "/run/hello").status, 200);
  s = json(authed("GET", "/status"));
  EXPECT_EQ(s.at("totalRequests").as_int64(), 1);
  EXPECT_GE(s.at("lastRequestTime").as_int64(), before);
}

TEST_F(ApiTest, HostNameAndRelayHostIDFallbacks) {
  // Blank text counts as missing for all three values. The reply still reports the raw setting
  // under "name", while hostName and remoteHostID fall back to fixed values.
  cfg.name = "   ";
  systemName = "  ";
  remoteHostID = "  ";
  Start();
  approve();
  auto s = json(authed("GET", "/status"));
  EXPECT_EQ(s.at("hostName"), "Quobex");
  EXPECT_EQ(s.at("name"), "   ");
  EXPECT_EQ(s.at("remoteHostID").as_string(), fallbackRemoteHostID());
  EXPECT_EQ(fallbackRemoteHostID(), "quobex-host-linux");

  // Without a provider, the relay host ID comes from the enabled relay settings.
  ASSERT_TRUE(config::Update(dir / "config.json", [](config::Config& c) -> Result<config::Change> {
    // The relay settings are added while the server is running and take effect on the next
    // request. The blanks around the ID are removed in both replies.
    c.cloudflare = config::CloudSettings{.enabled = true, .hostId = " host-77 "};
    return config::Change::Save;
  }));
  s = json(authed("GET", "/status"));
  EXPECT_EQ(s.at("cloudHostId"), "host-77");
  auto checkIn = json(call("GET", "/api/device/check-in", {{"X-API-Key", kKey}, {"X-Device-ID", kPhone}}));
  EXPECT_EQ(checkIn.at("cloudHostId"), "host-77");
}

TEST_F(ApiTest, SystemHostNameWhenSettingsNameIsBlank) {
  cfg.name = " ";
  // The system name is the second choice, after the settings and before the fixed "Quobex". It is
  // trimmed, as is the relay ID from the provider.
  systemName = " box-1 ";
  cloudHostID = [] { return "  relay-host  "; };
  Start();
  approve();
  auto s = json(authed("GET", "/status"));
  EXPECT_EQ(s.at("hostName"), "box-1");
  EXPECT_EQ(s.at("cloudHostId"), "relay-host");
}

// What a refusal leaves in the log, without the numbers and times that differ between two runs.
std::vector<std::string> loggedLines(diagnostics::Logger& log) {
  std::vector<std::string> out;
  for (const auto& e : log.State().entries) {
    // The entry's time is left out and its metadata is added as key=value pairs, so the lines from
    // two runs can be compared directly.
    std::string line = e.level + " " + e.category + " " + e.message;
    for (const auto& [k, v] : e.metadata) line += " " + k + "=" + v;
    out.push_back(std::move(line));
  }
  return out;
}

// The head check may refuse a request before the handler sees it, so both must give the same reply
// and log the same line. Each case runs the head check first and then, if it answered, the handler
// on the same request.
TEST_F(ApiTest, RefusalsAreAnsweredFromTheHeadAsTheHandlerAnswersThem) {
  Start();
  approve();
  ASSERT_TRUE(devices->CheckIn({.deviceID = "waiting", .name = "Pending"}, "127.0.0.1", "API Key 1", false,
                               Time::now()));
  http::HeaderCheck check = server->headerCheck();
  log.SetEnabled(true);
  struct Case {
    const char* method;
    const char* target;
    Headers headers;
    bool answered;
    int status;  // of the handler's reply, for the answered cases
  };
  const Headers good{{"X-API-Key", kKey}, {"X-Device-ID", kPhone}};
  const Case cases[] = {
      {"GET", "/status", {}, true, 401},
      {"POST", "/run/echo", {{"X-API-Key", "wrong"}, {"X-Device-ID", kPhone}}, true, 401},
      {"GET", "/commands", {{"X-API-Key", kKey}}, true, 400},
      {"PUT", "/schedule/t1", {{"X-API-Key", kKey}, {"X-Device-ID", "stranger"}}, true, 403},
      {"GET", "/schedules", {{"X-API-Key", kKey}, {"X-Device-ID", "waiting"}}, true, 403},
      {"GET", "/api/device/check-in", {{"X-API-Key", "wrong"}, {"X-Device-ID", kPhone}}, true, 401},
      // What the handler decides before the key, or without one, is left to it.
      {"POST", "/api/device/check-in", {{"X-API-Key", "wrong"}}, false, 0},
      {"OPTIONS", "/status", {}, false, 0},
      {"GET", "/", {}, false, 0},
      {"GET", "/run", {}, false, 0},
      {"GET", "/status/../status", {}, false, 0},
      {"GET", "/status", good, false, 0},
      {"POST", "/run/echo", good, false, 0},
      {"GET", "/api/device/check-in", {{"X-API-Key", kKey}, {"X-Device-ID", "newcomer"}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::Request head = http::makeRequest(c.method, c.target);
    for (const auto& [k, v] : c.headers) head.headers.add(k, v);
    // There is no connection behind a request built by hand, so the peer address has to be filled
    // in.
    head.remoteAddr = "127.0.0.1:50000";
    log.Clear();
    http::Reply fromHead;
    ASSERT_EQ(check(head, fromHead), c.answered);
    std::vector<std::string> headLog = loggedLines(log);
    if (!c.answered) {
      // 200 with no body and no headers is how a fresh reply looks. A check that declines must
      // leave the reply and the log untouched, as the handler still has to answer.
      EXPECT_EQ(fromHead.status, 200);
      EXPECT_TRUE(fromHead.body.empty()) << fromHead.body;
      EXPECT_TRUE(fromHead.headers.All().empty());
      EXPECT_TRUE(headLog.empty()) << headLog.front();
      continue;
    }
    log.Clear();
    http::Reply fromHandler;
    handler(head, fromHandler);
    EXPECT_EQ(fromHead.status, c.status);
    EXPECT_EQ(fromHead.status, fromHandler.status);
    EXPECT_EQ(fromHead.body, fromHandler.body);
    EXPECT_EQ(fromHead.headers.All(), fromHandler.headers.All());
    EXPECT_EQ(headLog, loggedLines(log));
    // Without this, two empty logs would also compare as equal.
    EXPECT_EQ(headLog.size(), 1u);
  }
}

// A body is read only for an admitted request whose route uses it; any other request with a body
// is served from its head, with the reply the handler gives it.
TEST_F(ApiTest, ABodyNoRouteReadsIsNeverWaitedFor) {
  // An approved phone is needed to tell the routes that use a body from those that don't: with
  // good credentials POST "/schedules" is left to the handler, without them it is answered with
  // 401 from the head.
  Start();
  approve();
  http::HeaderCheck check = server->headerCheck();
  const Headers good{{"X-API-Key", kKey}, {"X-Device-ID", kPhone}};
  struct Case {
    const char* method;
    const char* target;
    Headers headers;
    bool answered;
    int status;
  };
  const Case cases[] = {
      {"POST", "/", {}, true, 200},
      {"PUT", "/no/such/path", {}, true, 200},
      {"POST", "/api/device/check-in", {}, true, 405},
      {"POST", "/run", good, true, 301},
      {"OPTIONS", "/schedules", {}, true, 204},
      {"DELETE", "/schedules", good, true, 405},
      {"POST", "/schedules", {}, true, 401},
      {"POST", "/schedules", good, false, 0},
      {"PUT", "/schedule/t1", good, false, 0},
  };
  for (const auto& c : cases) {
    // Each case runs with both ways of announcing a body. The body itself is not supplied, so a
    // reply shows that the head was enough.
    for (const auto& framing : {std::pair{"Content-Length", "1048576"}, {"Transfer-Encoding", "chunked"}}) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + " with " + framing.first);
      http::Request head = http::makeRequest(c.method, c.target);
      for (const auto& [k, v] : c.headers) head.headers.add(k, v);
      head.headers.add(framing.first, framing.second);
      head.remoteAddr = "127.0.0.1:50000";
      http::Reply fromHead;
      ASSERT_EQ(check(head, fromHead), c.answered);
      // These routes need the body, which this request does not have, so the handler is not run on
      // it.
      if (!c.answered) continue;
      http::Reply fromHandler;
      handler(head, fromHandler);
      EXPECT_EQ(fromHead.status, c.status);
      EXPECT_EQ(fromHead.body, fromHandler.body);
      EXPECT_EQ(fromHead.headers.All(), fromHandler.headers.All());
    }
  }
  // Without a body nothing changes: what the handler serves is left to it.
  http::Reply untouched;
  http::Request none = http::makeRequest("POST", "/");
  EXPECT_FALSE(check(none, untouched));
  http::Request empty = http::makeRequest("POST", "/");
  empty.headers.add("Content-Length", "0");
  // A declared length of 0 counts as having no body, so the outcome is the same as without the
  // header.
  EXPECT_FALSE(check(empty, untouched));
}

TEST_F(ApiTest, CommandListIsEncodedOncePerSettingsVersion) {
  Start();
  approve();
  http::Reply first = authed("GET", "/commands");
  http::Reply second = authed("GET", "/commands");
  ASSERT_TRUE(first.sharedBody);
  EXPECT_TRUE(first.body.empty());
  // Comparing the addresses shows that both replies hold the same buffer, and not two equal
  // encodings.
  EXPECT_EQ(first.sharedBody.get(), second.sharedBody.get());

  ASSERT_TRUE(config::Update(dir / "config.json", [](config::Config& c) -> Result<config::Change> {
    c.commands.resize(1);
    return config::Change::Save;
  }));
  http::Reply changed = authed("GET", "/commands");
  ASSERT_TRUE(changed.sharedBody);
  // The first reply still holds its buffer, so the new one cannot have been given the same address
  // by chance.
  EXPECT_NE(changed.sharedBody.get(), first.sharedBody.get());
  EXPECT_EQ(json(changed).at("count").as_int64(), 1);
  EXPECT_EQ(json(first).at("count").as_int64(), 4);  // a reply already given keeps its own body
}

// The executor is given when the server is built; without one the server and its runner run on the
// process's.
TEST_F(ApiTest, AServerBuiltWithoutAnExecutorRunsOnTheProcessOne) {
  Start();
  // The fixture's server has an executor of its own, which makes the comparison with the
  // process-wide one below meaningful.
  EXPECT_NE(server->executor(), runner::sharedDefaultExecutor());
  ServerOptions opts;
  opts.notifier = notifier;
  opts.logger = &log;
  // An hour between ticks keeps the runner's timer from firing during the test.
  opts.runner.tickInterval = 1h;
  // A separate schedules file keeps this second server off the one the fixture's server uses; the
  // settings file and the device store are shared.
  auto plain = NewWithTrustedDevicesForBackendRuntime(cfg, dir / "config.json", dir / "other-schedules.json",
                                                      devices, {}, backend::kCloudflare, "", {}, opts);
  EXPECT_EQ(plain->executor(), runner::sharedDefaultExecutor());
  plain->Stop();
}

}  // namespace
}  // namespace quobex::api::testing
