/*
 * Exercises the update check and the links the host opens, using a real HTTP server on the
 * loopback address in place of the update service. The pure rules come first, as tables of version
 * parsing, release order and download addresses. The UpdateCheck fixture then sets a reply on the
 * service, runs a check against it and compares the accepted offer or the error text, and
 * afterwards what the service was asked. HostLinks builds a whole App, calls it through the
 * Dispatcher and reads the opened addresses from a recording shell. Both fixtures set the
 * process-wide installation data before anything that reads it is built.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "app/app.h"
#include "app/page/update_ops.h"
#include "appinfo/appinfo.h"
#include "fakes/app_options.h"
#include "fakes/recording_notifier.h"
#include "fakes/recording_shell.h"
#include "fakes/test_support.h"
#include "http/server.h"

namespace quobex::app {
namespace {

using namespace std::chrono_literals;
using Response = UpdateCheckResponse;

constexpr std::string_view kWebsite = "https://quobex.test";

// The update service: answers every request with the status and body set last, and keeps what
// it was asked.
class UpdateService {
 public:
  // Port 0 lets the system pick a free port, which baseURL() reads back, so tests running at the
  // same time do not collide. The handler captures this, and therefore the object has to stay
  // where it was built; its mutex member already rules out copying and moving.
  UpdateService() {
    auto s = http::Server::Listen("127.0.0.1", 0, [this](const http::Request& req, http::Reply& reply) {
      std::unique_lock lock(mu_);
      // Recorded before any waiting, so a request shows up in requests() even while its slow reply
      // is still held back.
      requests_.push_back(req);
      if (slow_) {
        // The lock is given up for the wait, which can last ten seconds; answer() and requests()
        // would otherwise block the test for that long. Status and body are read after it is taken
        // again, so a slow reply carries whatever was set last.
        lock.unlock();
        req.context.waitFor(10s);  // answers once the client has hung up
        lock.lock();
      }
      reply.status = status_;
      reply.headers.set("Content-Type", "application/json");
      reply.body = body_;
    });
    EXPECT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    server_->serve();
  }
  // The shutdown is asked for here, in the destructor body, while the mutex and the fields the
  // handler uses still exist.
  ~UpdateService() { (void)server_->Shutdown(2s); }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // All three fields change under one lock, so a reply never mixes an old status with a new body.
  // Leaving out slow turns a slow reply set earlier back into a prompt one.
  void answer(int status, std::string body, bool slow = false) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    slow_ = slow;
  }
  // Hands out a copy made under the lock: the handler may append on a server thread while the test
  // is still indexing the result.
  std::vector<http::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Mutable because requests() is const and still has to lock.
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  bool slow_ = false;
  std::vector<http::Request> requests_;
  // Declared last and so destroyed first, before the fields its handler refers to.
  std::unique_ptr<http::Server> server_;
};

// GoogleTest builds a new fixture for each test, so request lists start empty and the port can
// differ from test to test.
class UpdateCheck : public ::testing::Test {
 protected:
  // service_ is already listening when SetUp runs, so its port is known. Code that takes no
  // explicit target, such as UpdateOps::CheckForUpdate and the App, finds the service through this
  // data; it has to be set again for each test because the port is new.
  void SetUp() override {
    appinfo::setInstallationForTesting({.serviceBaseURL = service_.baseURL(),
                                        .websiteURL = std::string(kWebsite),
                                        .supportEmail = "help@quobex.test",
                                        .appStoreURL = "https://apps.quobex.test/app"});
  }

  // Release 1.0.2 build 1 is the baseline that the offers are measured against. The platform
  // defaults to "windows" so that direct downloads can be accepted whatever system the tests run
  // on.
  UpdateCheckTarget checkTarget(std::string platform = "windows") const {
    return {.serviceBaseURL = service_.baseURL(),
            .websiteURL = std::string(kWebsite),
            .installedVersion = "1.0.2",
            .installedBuild = "1",
            .platform = std::move(platform),
            .timeout = 5s};
  }

  UpdateService service_;
  testing::TempDir dir_;
};

// Two tables: which texts count as a version at all, then which offered release beats an installed
// one.
TEST(UpdateVersions, VersionRuleAndNewerRelease) {
  struct V {
    std::string_view text;
    // Empty when the text is refused. A refused text is different from a version whose parts are
    // all zero.
    std::optional<std::vector<uint64_t>> parts;
  };
  // Accepted texts have two to four parts made of digits alone. Leading zeros vanish in the
  // number, so "1.02" gives {1, 2}. Each part must fit 64 bits: 18446744073709551615 is the
  // largest that does, and one more is refused rather than wrapped to 0. Signs, spaces, suffixes
  // and empty parts refuse the whole text.
  for (const V& v : {V{"1.0.2", {{1, 0, 2}}}, V{"1.02", {{1, 2}}}, V{"1.2.3.4", {{1, 2, 3, 4}}},
                     V{"18446744073709551615.0", {{UINT64_MAX, 0}}}, V{"18446744073709551616.0", {}},
                     V{"2", {}}, V{"1.2.3.4.5", {}}, V{"1..2", {}}, V{"1.0.3-beta", {}}, V{"v1.0.3", {}},
                     V{"+1.0", {}}, V{"1.-0", {}}, V{" 1.0", {}}, V{"", {}}}) {
    EXPECT_EQ(UpdateOps::parseUpdateVersion(v.text), v.parts) << v.text;
  }

  struct N {
    std::string_view offered;
    // Empty stands for an offer that named no build, which is not the same as build 0. The failure
    // message prints it as -1.
    std::optional<int64_t> offeredBuild;
    std::string_view installed;
    int64_t installedBuild;
    bool newer;
  };
  for (const N& n :
       {N{"1.0.3", 0, "1.0.2", 1, true}, N{"1.0.2", 2, "1.0.2", 1, true}, N{"1.0.2", 1, "1.0.2", 1, false},
        N{"1.0.2.0", 1, "1.0.2", 1, false}, N{"1.0.2", std::nullopt, "1.0.2", 1, false},
        N{"1.0.10", 0, "1.0.9", 5, true}, N{"1.0.9", 9, "1.0.10", 0, false}, N{"1.2", 2, "1.2.0.0", 1, true},
        N{"2.0", 0, "1.9.9.9", 9, true}, N{"1.0.1", 99, "1.0.2", 1, false},
        N{"1.0.3-beta", 5, "1.0.2", 1, false}, N{"1.0.3", 5, "bad", 1, false}}) {
    EXPECT_EQ(UpdateOps::isNewerRelease(n.offered, n.offeredBuild, n.installed, n.installedBuild), n.newer)
        << n.offered << " (" << n.offeredBuild.value_or(-1) << ") over " << n.installed;
  }
}

// Two places may serve an installer: the website under /downloads/, and the service's own host
// under /downloads/windows_direct/. Each refused row is meant to break the rule in one respect,
// which shows which part of the check has changed when a row fails.
TEST(UpdateDownloadAddress, RuleTable) {
  // Plain http with a port, while the accepted service rows are https without one. Only the host
  // name is taken over from this address; an offer that repeats port 8443 is refused.
  const std::string service = "http://127.0.0.1:8443";
  struct C {
    std::string_view url;
    bool allowed;
  };
  for (const C& c : {
           C{"https://quobex.test/downloads/QuobexSetup.exe", true},
           C{"https://quobex.test/downloads/QuobexSetup.EXE", true},
           C{"https://quobex.test/downloads/any/folder/Setup.exe", true},
           C{"HTTPS://quobex.test/downloads/Setup.exe", true},
           C{"https://127.0.0.1/downloads/windows_direct/Setup.exe", true},
           C{"https://127.0.0.1/downloads/windows_direct/sub/Setup.exe", true},
           C{"https://127.0.0.1/downloads/Setup.exe", false},
           C{"https://127.0.0.1/downloads/mac_direct/Setup.exe", false},
           C{"https://127.0.0.1/downloads/windows_direct_x/Setup.exe", false},
           C{"https://127.0.0.1:8443/downloads/windows_direct/Setup.exe", false},
           C{"https://quobex.test/downloads/Setup.exe?x=1", false},
           C{"https://quobex.test/downloads/Setup.exe?", false},
           C{"https://quobex.test/downloads/Setup.exe#top", false},
           C{"https://quobex.test:443/downloads/Setup.exe", false},
           C{"https://user@quobex.test/downloads/Setup.exe", false},
           C{"https://user:pw@quobex.test/downloads/Setup.exe", false},
           C{"https://quobex.test/downloads/../Setup.exe", false},
           C{"https://quobex.test/downloads/a..b.exe", false},
           C{"http://quobex.test/downloads/Setup.exe", false},
           C{"https://quobex.test/downloads/Quobex Setup.exe", false},
           C{"https://quobex.test/downloads/Quobex%20Setup.exe", false},
           C{"https://quobex.test/downloads/%53etup.exe", false},
           C{"https://quobex.test/downloads/Setup.zip", false},
           C{"https://quobex.test/downloads/Setup.exe.zip", false},
           C{"https://quobex.test/download/Setup.exe", false},
           C{"https://quobex.test/Setup.exe", false},
           C{"https://QUOBEX.test/downloads/Setup.exe", false},
           C{"https://quobex.test.evil/downloads/Setup.exe", false},
           C{"https://evil.test/downloads/windows_direct/Setup.exe", false},
           C{"https:quobex.test/downloads/Setup.exe", false},
           C{"https:///downloads/Setup.exe", false},
           C{"/downloads/Setup.exe", false},
           C{"", false},
       }) {
    EXPECT_EQ(UpdateOps::isAllowedUpdateURL(c.url, "windows", kWebsite, service), c.allowed) << c.url;
    // Only Windows gets direct downloads; this build's own platform gets none.
    EXPECT_FALSE(UpdateOps::isAllowedUpdateURL(c.url, "linux", kWebsite, service)) << c.url;
    // An empty platform name is refused as well, so a missing value cannot pass as Windows.
    EXPECT_FALSE(UpdateOps::isAllowedUpdateURL(c.url, "", kWebsite, service)) << c.url;
  }
  EXPECT_EQ(UpdateOps::updateDownloadPageURL(kWebsite, "windows"),
            "https://quobex.test/download?update=windows");
}

// Each row travels the whole way: JSON text over HTTP, decoding, the offer rules, and encoding
// again for comparison. The rows reuse one service, whose request list is checked at the end.
TEST_F(UpdateCheck, OfferTableAgainstTheService) {
  const std::string ok = "https://quobex.test/downloads/QuobexSetup.exe";
  // Builds the JSON by joining strings, without escaping, so arguments must not contain quotes or
  // backslashes. The build goes in without quotes and becomes a number; an empty build leaves the
  // member out, and an empty url means the accepted address above.
  auto offer = [&](std::string version, std::string build, std::string action = "download",
                   std::string url = "") {
    std::string body = R"({"updateAvailable":true,"latestVersion":")" + version + "\"";
    if (!build.empty()) body += R"(,"latestBuild":)" + build;
    body += R"(,"action":")" + action + R"(","actionUrl":")" + (url.empty() ? ok : url) + "\"}";
    return body;
  };
  struct C {
    std::string name;
    std::string body;
    std::string wantError;  // "" for an accepted answer
    // The accepted answer encoded again, which shows what was kept and what was dropped. Unused
    // for rows that expect an error.
    std::string wantJSON;
  };
  // Offers are measured against 1.0.2 build 1. An offer needs a build even when its version alone
  // is newer, and build 0 counts as one. With updateAvailable false the other members are dropped
  // from the result, yet they must still have the right type: "latestBuild":"3" fails the
  // decoding. Member names match without regard to case, and null counts as missing.
  const std::vector<C> cases = {
      {"newer version, build 0", offer("1.0.3", "0"), "",
       R"({"updateAvailable":true,"latestVersion":"1.0.3","latestBuild":0,"action":"download","actionUrl":")" +
           ok + "\"}"},
      {"same version, newer build", offer("1.0.2", "2"), "",
       R"({"updateAvailable":true,"latestVersion":"1.0.2","latestBuild":2,"action":"download","actionUrl":")" +
           ok + "\"}"},
      {"service folder",
       offer("1.1", "1", "download", "https://127.0.0.1/downloads/windows_direct/Setup.exe"), "",
       R"({"updateAvailable":true,"latestVersion":"1.1","latestBuild":1,"action":"download","actionUrl":"https://127.0.0.1/downloads/windows_direct/Setup.exe"})"},
      {"same release", offer("1.0.2", "1"), "invalid update offer", ""},
      {"same release, four parts", offer("1.0.2.0", "1"), "invalid update offer", ""},
      {"no build", offer("1.0.2", ""), "invalid update offer", ""},
      {"newer version, no build", offer("1.0.3", ""), "invalid update offer", ""},
      {"negative build", offer("1.0.3", "-1"), "invalid update offer", ""},
      {"older", offer("1.0.1", "9"), "invalid update offer", ""},
      {"suffix", offer("1.0.3-beta", "5"), "invalid update offer", ""},
      {"leading letter", offer("v1.0.3", "5"), "invalid update offer", ""},
      {"single number", offer("2", "5"), "invalid update offer", ""},
      {"five parts", offer("1.0.3.0.0", "5"), "invalid update offer", ""},
      {"other action", offer("1.0.3", "5", "open"), "invalid update offer", ""},
      {"bad address", offer("1.0.3", "5", "download", "http://quobex.test/downloads/Setup.exe"),
       "invalid update offer", ""},
      {"no address",
       R"({"updateAvailable":true,"latestVersion":"1.0.3","latestBuild":5,"action":"download"})",
       "invalid update offer", ""},
      {"false drops the rest",
       R"({"updateAvailable":false,"latestVersion":"9.9","latestBuild":9,"action":"download","actionUrl":")" +
           ok + "\"}",
       "", R"({"updateAvailable":false})"},
      {"false, in another case", R"({"UpdateAvailable":false})", "", R"({"updateAvailable":false})"},
      {"empty object", "{}", "update response is missing updateAvailable", ""},
      {"null", R"({"updateAvailable":null,"latestVersion":"1.0.3"})",
       "update response is missing updateAvailable", ""},
      {"wrong type", R"({"updateAvailable":"yes"})",
       R"(json: cannot unmarshal string into field "updateAvailable" of type bool)", ""},
      {"build as text", R"({"updateAvailable":false,"latestBuild":"3"})",
       R"(json: cannot unmarshal string into field "latestBuild" of type int)", ""},
      {"not JSON", "<html>maintenance</html>", "invalid JSON: syntax error", ""},
      {"empty body", "", "unexpected end of JSON input", ""},
  };
  for (const C& c : cases) {
    service_.answer(200, c.body);
    auto got = UpdateOps::checkUpdateService(checkTarget());
    if (c.wantError.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the value, which exists only on
      // success.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(json::encode(*got), c.wantJSON) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << " was accepted: " << json::encode(*got);
      EXPECT_EQ(got.error().message, c.wantError) << c.name;
    }
  }

  // The request: GET, no body, the query keys in order.
  auto requests = service_.requests();
  // One request per row: neither an accepted nor a refused answer makes the check ask a second
  // time. The indexing below also relies on this.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/updates/check");
  // The keys stand in alphabetical order, and the values are those of checkTarget().
  EXPECT_EQ(requests[0].rawQuery, "channel=direct&installedBuild=1&installedVersion=1.0.2&platform=windows");
  EXPECT_EQ(requests[0].body, "");
}

// The static check takes its platform from the caller; here the operation fills in the platform,
// version and build of the running program by itself.
TEST_F(UpdateCheck, ThisBuildAsksForItsOwnPlatformAndAcceptsNoDirectDownload) {
  ShellLink noShell;
  UpdateOps ops(noShell);
  // The same offer that the table above accepts for Windows, so the refusal below comes from the
  // platform and not from the version or the JSON.
  service_.answer(
      200,
      R"({"updateAvailable":true,"latestVersion":"1.0.3","latestBuild":0,"action":"download","actionUrl":"https://quobex.test/downloads/QuobexSetup.exe"})");
  auto got = ops.CheckForUpdate();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "invalid update offer");
  ASSERT_EQ(service_.requests().size(), 1u);
  // Version and build come from the constants built into the program, not from the fixture's 1.0.2
  // and 1; the fixture replaces only the addresses.
  EXPECT_EQ(service_.requests()[0].rawQuery,
            "channel=direct&installedBuild=" + std::string(appinfo::kBuildNumber) + "&installedVersion=" +
                std::string(appinfo::kVersion) + "&platform=" + std::string(appinfo::platform()));

  // Through the App's bridge, as the page calls it.
  auto app = App::NewApp({.paths = dataPathsIn(dir_.path())});
  Dispatcher d;
  app->bindOperations(d);
  service_.answer(200, R"({"updateAvailable":false})");
  // The bridge takes its arguments as a JSON array, and this operation has none.
  auto json = d.call("CheckForUpdate", "[]");
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_EQ(*json, R"({"updateAvailable":false})");
}

TEST_F(UpdateCheck, ReplySizeStatusAndDeadline) {
  // At most 16,384 bytes are read: a reply of exactly that size decodes, one byte more does not.
  auto padded = [](std::size_t total) {
    std::string head = R"({"updateAvailable":false,"pad":")";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  service_.answer(200, padded(16'384));
  auto exact = UpdateOps::checkUpdateService(checkTarget());
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_FALSE(exact->updateAvailable);
  // The byte over the limit is the closing brace. What is left is JSON that never ends, hence the
  // decoder's error and not one about size.
  service_.answer(200, padded(16'385));
  auto over = UpdateOps::checkUpdateService(checkTarget());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "unexpected end of JSON input");  // cut at the limit

  // The body is a valid answer each time, so the status alone causes the error. 204 shows that
  // success codes other than 200 are not accepted either.
  for (int status : {204, 404, 500, 503}) {
    service_.answer(status, R"({"updateAvailable":false})");
    auto got = UpdateOps::checkUpdateService(checkTarget());
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(got.error().message, "update check returned HTTP " + std::to_string(status));
  }

  // One deadline over the whole exchange; the operation's own is shortened the same way.
  ShellLink noShell;
  // The second argument shortens the operation's own deadline to 300 ms so that the test stays
  // quick.
  UpdateOps ops(noShell, 300ms);
  service_.answer(200, R"({"updateAvailable":false})", /*slow=*/true);
  auto t0 = std::chrono::steady_clock::now();
  auto slow = ops.CheckForUpdate();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(ErrorKind::Timeout)) << slow.error().message;
  // The lower bound shows that the call really waited, with 50 ms of slack for the clock. The
  // upper one lies far below the ten seconds the service would hold the reply, so it was the
  // deadline that ended the call.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);

  // A transport failure comes back as the client gave it.
  auto target = checkTarget();
  testing::ReservedPort closed;
  // Aims at a reserved port instead of the service, so the exchange fails before there is any HTTP
  // status to report.
  target.serviceBaseURL = "http://127.0.0.1:" + std::to_string(closed.port());
  auto refused = UpdateOps::checkUpdateService(target);
  ASSERT_FALSE(refused);
  // Only the start is compared: method, address, path and first query key. The reason that follows
  // is left open.
  EXPECT_TRUE(
      refused.error().message.starts_with("Get \"" + target.serviceBaseURL + "/updates/check?channel=direct"))
      << refused.error().message;
}

// The installed release is checked before anything is sent, and each bad field has its own
// message.
TEST_F(UpdateCheck, InstalledReleaseMustBeValid) {
  auto target = checkTarget();
  target.installedVersion = "1.0.2-dev";
  EXPECT_EQ(UpdateOps::checkUpdateService(target).error().message, "invalid installed version");
  for (std::string build : {"", "x", "-1", "1.5"}) {
    // Built afresh on each turn, so the build is the only bad field; the version spoiled above
    // would otherwise give its own error first.
    target = checkTarget();
    target.installedBuild = build;
    EXPECT_EQ(UpdateOps::checkUpdateService(target).error().message, "invalid installed build") << build;
  }
  // All five calls failed without contacting the service.
  EXPECT_TRUE(service_.requests().empty());
}

// The links the host opens: nothing before start-up; then only the product's own addresses.
class HostLinks : public ::testing::Test {
 protected:
  // The installation data and config.json have to be in place before NewApp, since the App is
  // built over that folder and those addresses. Operations are bound here, but the App is left
  // unstarted for the test that needs it so.
  void SetUp() override {
    appinfo::setInstallationForTesting({.serviceBaseURL = "https://127.0.0.1",
                                        .websiteURL = std::string(kWebsite),
                                        .supportEmail = "help@quobex.test",
                                        .appStoreURL = ""});
    testing::writeAll(dir_ / "config.json",
                      R"({"apiKeys":["k"],"port":)" + std::to_string(reserved_.port()) + "}");
    app_ = App::NewApp(testing::loopbackAppOptions(dir_.path()));
    app_->bindOperations(d_);
  }
  // Runs while shell_ is still alive. Members are destroyed in reverse order, so by the time app_
  // goes the shell is already gone and it would be too late to shut down.
  void TearDown() override {
    if (started_) app_->shutdown();
  }
  // Kept apart from SetUp so that a test can call operations before start-up. Setting started_ is
  // what makes TearDown shut the App down.
  void Start() {
    app_->startup(shell_);
    started_ = true;
  }
  // Wraps one text argument the way the bridge expects it: a becomes ["a"], with quotes and line
  // breaks escaped by the encoder.
  Result<std::string> call(std::string_view op, const std::string& arg) {
    return d_.call(op, "[" + json::encode(arg) + "]");
  }

  testing::ReservedPort reserved_;
  testing::TempDir dir_;
  std::shared_ptr<App> app_;
  Dispatcher d_;
  testing::RecordingShell shell_;
  bool started_ = false;
};

// Both operations get past their own checks and fail only because no shell has been handed over
// yet.
TEST_F(HostLinks, BeforeStartUpNothingOpens) {
  for (auto op : {"OpenQuobexWebsite", "OpenSupportEmail"}) {
    auto r = call(op, "https://quobex.test/");
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().message, "Quobex is still starting") << op;
  }
  // The address is checked first.
  EXPECT_EQ(call("OpenAvailableUpdate", "https://evil.test/x.exe").error().message,
            "invalid update download URL");
  EXPECT_TRUE(shell_.openedURLs().empty());
}

// Accepted addresses are trimmed and their scheme is written in lower case, while path, query and
// fragment are kept. The website rule compares scheme and host exactly, and a user name or port is
// refused even when it is the default 443.
TEST_F(HostLinks, WebsiteAndSupportMail) {
  Start();
  struct W {
    std::string given;
    std::string opened;  // "" when refused
  };
  for (const W& w :
       {W{"https://quobex.test", "https://quobex.test"},
        W{"  https://quobex.test/help/faq?topic=pairing#phones \n",
          "https://quobex.test/help/faq?topic=pairing#phones"},
        W{"HTTPS://quobex.test/pricing", "https://quobex.test/pricing"}, W{"http://quobex.test/", ""},
        W{"https://evil.test/", ""}, W{"https://quobex.test.evil/", ""}, W{"https://me@quobex.test/", ""},
        W{"https://quobex.test:443/", ""}, W{"quobex.test/help", ""}, W{"", ""}}) {
    // Counted on each turn because the shell keeps the addresses of earlier rows; a refused row
    // must leave the count as it was.
    std::size_t before = shell_.openedURLs().size();
    auto r = call("OpenQuobexWebsite", w.given);
    if (w.opened.empty()) {
      ASSERT_FALSE(r) << w.given;
      EXPECT_EQ(r.error().message, "invalid Quobex website URL") << w.given;
      EXPECT_EQ(shell_.openedURLs().size(), before) << w.given;
    } else {
      ASSERT_TRUE(r) << w.given << ": " << r.error().message;
      ASSERT_EQ(shell_.openedURLs().size(), before + 1) << w.given;
      EXPECT_EQ(shell_.openedURLs().back(), w.opened);
    }
  }

  // The argument is the body of the mail. In the address a space becomes +, a line break %0A and
  // an apostrophe %27, and body comes before subject.
  ASSERT_TRUE(call("OpenSupportEmail", "\n\n\nPlease don't edit below this line\nApp version: 1.0.2 (1)"));
  EXPECT_EQ(shell_.openedURLs().back(),
            "mailto:help@quobex.test?body=%0A%0A%0APlease+don%27t+edit+below+this+line%0AApp+version%3A+1.0."
            "2+%281%29"
            "&subject=Quobex+Support");
  // & and = inside the text are escaped, otherwise they would start a new field of the mail
  // address. The three bytes of the UTF-8 dash are escaped one by one.
  EXPECT_EQ(UpdateOps::supportEmailURL("help@quobex.test", "a b&c=d \xE2\x80\x94"),
            "mailto:help@quobex.test?body=a+b%26c%3Dd+%E2%80%94&subject=Quobex+Support");
}

// Same check as for the offer, applied again when the page asks to open the address, so a page
// cannot open what the update check would have refused.
TEST_F(HostLinks, UpdateDownloadFollowsThisBuildsPlatform) {
  Start();
  // An address a Windows build accepts is refused here: this build gets no direct download.
  auto r = call("OpenAvailableUpdate", "https://quobex.test/downloads/QuobexSetup.exe");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid update download URL");
  EXPECT_TRUE(shell_.openedURLs().empty());
}

// latestBuild is left out when it has no value, not when it is zero; leaving out 0 would turn a
// valid offer into one without a build. A default response shrinks to the one member that is
// always written.
TEST(UpdateCheckResponseJSON, BuildZeroIsWrittenAndAbsentIsLeftOut) {
  Response r{.updateAvailable = true,
             .latestVersion = "1.0.3",
             .latestBuild = 0,
             .action = "download",
             .actionUrl = "u"};
  EXPECT_EQ(
      json::encode(r),
      R"({"updateAvailable":true,"latestVersion":"1.0.3","latestBuild":0,"action":"download","actionUrl":"u"})");
  EXPECT_EQ(json::encode(Response{}), R"({"updateAvailable":false})");
}

}  // namespace
}  // namespace quobex::app
