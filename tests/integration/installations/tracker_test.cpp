// The installation tracker against the services double, with an injected clock.
#include "installations/tracker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <mutex>
#include <thread>

#include "fakes/installation_routes.h"
#include "fakes/services_double.h"
#include "fakes/test_support.h"

namespace quobex::installations {
namespace {

namespace bj = boost::json;
using testing::kUpsertPath;

// Gives each test its own preferences file, services double and clock. Trackers made within one
// test share all three, so making another one acts like a restart of the application over the same
// stored record.
class TrackerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Built from dir, so it must be declared after it.
  std::filesystem::path path = dir / "installation-preferences.json";
  std::unique_ptr<testing::ServicesDouble> svc = testing::ServicesDouble::Start();

  TrackerTest() { testing::installInstallationRoutes(*svc); }

  TrackerOptions options(std::string baseURL = {}) {
    TrackerOptions o;
    o.path = path;
    // The extra slashes check that the tracker joins the URL cleanly: requests must still arrive
    // at exactly kUpsertPath. In the same way, the spaces around the version must be gone from the
    // request.
    o.baseURL = baseURL.empty() ? svc->baseURL() + "//" : baseURL;
    o.appVersion = " 1.0.2 ";
    o.buildNumber = "1";
    o.platform = "linux";
    // Reads the clock under the lock because reports may run on several threads. The function
    // keeps a pointer to the fixture, so a tracker must not be used after it.
    o.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    // Only LANG has a value, so the locale comes from it: "en_US.UTF-8" is reported as "en-US".
    o.getenv = [](const char* name) { return std::string(name) == "LANG" ? "en_US.UTF-8" : ""; };
    o.timeZone = [] { return std::string("Europe/Berlin"); };
    return o;
  }
  std::unique_ptr<Tracker> make(std::string baseURL = {}) {
    return std::make_unique<Tracker>(options(std::move(baseURL)));
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.add(d);
  }
  Time now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  int sent() const { return svc->count("POST", kUpsertPath); }
  // Throws when the content is not a JSON object, which fails the test.
  bj::object storedRecord() { return bj::parse(testing::readAll(path)).as_object(); }

 private:
  std::mutex mu_;
  // 1,900,000,000 seconds is 2030-03-17T17:46:40Z and the nanoseconds add a quarter, so stamps
  // read "17:46:40.25Z" with trailing zeros dropped. The expected times in the tests are counted
  // from here.
  Time now_ = Time::fromUnix(1'900'000'000, 250'000'000);
};

TEST_F(TrackerTest, FirstStartMakesAnIDWritesAndSendsThenTheSecondStartDoesNothing) {
  auto t = make();
  ASSERT_TRUE(t->UpsertIfNeeded(Context::background(), ReasonStartup, ""));
  ASSERT_EQ(sent(), 1);

  const auto stored = storedRecord();
  const std::string id(stored.at("installId").as_string());
  // A version 4 UUID has 36 characters, with the version digit at index 14 and the variant, one of
  // 8, 9, a or b, at index 19.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  // Compares the exact bytes, so key order, the two-space indent and the missing final newline are
  // all part of the format.
  EXPECT_EQ(testing::readAll(path),
            "{\n  \"installId\": \"" + id +
                "\",\n  \"cloudflareLastAnonymousUpsertAt\": \"2030-03-17T17:46:40.25Z\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask also covers the set-ID and sticky bits, so the mode must be exactly read and write
  // for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const auto req = svc->journal().back();
  EXPECT_EQ(req.body,
            R"({"installId":")" + id +
                R"(","platform":"linux","distribution":"direct_download","appVersion":"1.0.2",)"
                R"("buildNumber":"1","osVersion":"linux","deviceModel":"Linux PC","locale":"en-US",)"
                R"("timeZone":"Europe/Berlin"})");
  EXPECT_EQ(req.target, kUpsertPath);
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "Quobex/1.0");
  EXPECT_FALSE(req.hasHeader("Authorization"));
  ASSERT_EQ(t->InstallID(), id);

  const std::string before = testing::readAll(path);
  advance(std::chrono::hours(3));
  // A new tracker has no memory of the first send, so the skip must come from the stamp in the
  // file. A skipped report leaves the file's bytes as they were.
  ASSERT_TRUE(make()->UpsertIfNeeded(Context::background(), ReasonStartup, ""));
  EXPECT_EQ(sent(), 1);
  EXPECT_EQ(testing::readAll(path), before);
}

TEST_F(TrackerTest, TheDailyThrottleEndsAtExactly24Hours) {
  auto t = make();
  ASSERT_TRUE(t->UpsertIfNeeded(Context::background(), ReasonStartup, ""));
  advance(std::chrono::hours(23) + std::chrono::minutes(59));
  ASSERT_TRUE(t->UpsertIfNeeded(Context::background(), ReasonStartup, ""));
  EXPECT_EQ(sent(), 1);
  // 23:59 plus one minute is exactly 24 hours, and at that age the slot is free again. The skipped
  // call before it must not renew the stamp, or the day would be counted from there.
  advance(std::chrono::minutes(1));
  ASSERT_TRUE(t->UpsertIfNeeded(Context::background(), ReasonStartup, ""));
  EXPECT_EQ(sent(), 2);
  EXPECT_EQ(storedRecord().at("cloudflareLastAnonymousUpsertAt").as_string(), "2030-03-18T17:46:40.25Z");
}

TEST_F(TrackerTest, ASlotStampedInTheFutureAlsoSkips) {
  // The clock stands in March 2030, so this stamp is months ahead. It counts as a used slot and is
  // not corrected.
  testing::writeAll(path, R"({"installId":"abc","cloudflareLastAnonymousUpsertAt":"2031-01-01T00:00:00Z"})");
  const std::string before = testing::readAll(path);
  ASSERT_TRUE(make()->UpsertIfNeeded(Context::background(), ReasonStartup, ""));
  EXPECT_EQ(sent(), 0);
  EXPECT_EQ(testing::readAll(path), before);
}

TEST_F(TrackerTest, SignInAlwaysSendsWithTheBearerAndStampsItsOwnSlot) {
  auto t = make();
  for (int i = 1; i <= 3; ++i) {
    // Sign-in reports ignore the daily throttle, so three calls ten seconds apart send three
    // times. The token is trimmed before it goes into the header.
    ASSERT_TRUE(t->UpsertIfNeeded(Context::background(), ReasonSignIn, "  tok-1 "));
    ASSERT_EQ(sent(), i);
    EXPECT_EQ(svc->journal().back().header("Authorization"), "Bearer tok-1");
    advance(std::chrono::seconds(10));
  }
  const auto stored = storedRecord();
  // The third send happens 20 seconds after the start: 17:46:40.25 becomes 17:47:00.25. The last
  // advance comes after it and does not count.
  EXPECT_EQ(stored.at("cloudflareLastAuthenticatedUpsertAt").as_string(), "2030-03-17T17:47:00.25Z");
  EXPECT_FALSE(stored.contains("cloudflareLastAnonymousUpsertAt"));
  // The anonymous slot is still free.
  ASSERT_TRUE(t->UpsertIfNeeded(Context::background(), ReasonStartup, ""));
  EXPECT_EQ(sent(), 4);
}

TEST_F(TrackerTest, AFailedSendStillStampsItsSlot) {
  // Nothing listens on this port, so the connection fails; the reservation is held for the whole
  // test.
  testing::ReservedPort closed;
  auto t = make("http://127.0.0.1:" + std::to_string(closed.port()));
  auto r = t->UpsertIfNeeded(Context::background(), ReasonStartup, "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Post \"http://127.0.0.1:"), std::string::npos) << r.error().message;
  EXPECT_TRUE(storedRecord().contains("cloudflareLastAnonymousUpsertAt"));
  advance(std::chrono::hours(1));
  // Success here shows that nothing was sent: the stamp of the failed attempt still throttles,
  // while a new attempt would fail on the same port.
  EXPECT_TRUE(t->UpsertIfNeeded(Context::background(), ReasonStartup, ""));
}

TEST_F(TrackerTest, AHangingReplyEndsAtTheTimeOut) {
  auto gate = std::make_shared<testing::Gate>();
  // The double holds its reply until the gate is released, so only the tracker's own 200 ms limit
  // can end the call.
  svc->script("POST", kUpsertPath, testing::upsertHang(gate));
  auto o = options();
  o.timeout = std::chrono::milliseconds(200);
  Tracker t(o);
  auto r = t.UpsertIfNeeded(Context::background(), ReasonStartup, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout)) << r.error().message;
  gate->release();
}

TEST_F(TrackerTest, ReplyTable) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" for success
  };
  // Success needs a 2xx status and an object whose ok is the boolean true. The key may be in upper
  // case and further keys are ignored, but the string "true" or an array is refused. The status is
  // judged before the body, so a 500 with ok set to true still fails, and a 204 fails for lack of
  // a body.
  const std::vector<Case> cases = {
      {200, R"({"ok":true})", ""},
      {201, R"({"OK":true,"extra":1})", ""},
      {200, R"({"ok":false})", std::string(kInvalidResponse)},
      {200, R"({"ok":"true"})", std::string(kInvalidResponse)},
      {200, R"({})", std::string(kInvalidResponse)},
      {200, R"([true])", std::string(kInvalidResponse)},
      {200, "", std::string(kInvalidResponse)},
      {200, "not json", std::string(kInvalidResponse)},
      {204, "", std::string(kInvalidResponse)},
      {500, R"({"ok":true})", "installation upsert returned HTTP 500"},
      {404, "", "installation upsert returned HTTP 404"},
  };
  auto t = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    svc->script("POST", kUpsertPath, testing::upsertReply(c.status, c.body));
    // A sign-in report is used because it is not throttled, so every row reaches the double. The
    // final count also shows that a failed reply is not tried again.
    auto r = t->UpsertIfNeeded(Context::background(), ReasonSignIn, "tok");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.want);
    }
  }
  EXPECT_EQ(sent(), static_cast<int>(cases.size()));
}

TEST_F(TrackerTest, LegacyKeysSurviveEveryRewrite) {
  // An empty ID counts as missing and is replaced. The two old stamps must survive as text, with
  // their offset and nine decimals untouched, while the unknown key is dropped.
  testing::writeAll(path, R"({"installId":"","lastAnonymousUpsertAt":"2020-01-02T03:04:05+01:00",)"
                          R"("lastAuthenticatedUpsertAt":"2021-01-02T03:04:05.123456789Z","unknown":1})");
  auto t = make();
  auto id = t->InstallID();
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(t->UpsertIfNeeded(Context::background(), ReasonStartup, ""));
  // The clock does not move between the two reports, so both new stamps show the same time.
  ASSERT_TRUE(t->UpsertIfNeeded(Context::background(), ReasonSignIn, "tok"));
  EXPECT_EQ(testing::readAll(path),
            "{\n  \"installId\": \"" + *id +
                "\",\n  \"lastAnonymousUpsertAt\": \"2020-01-02T03:04:05+01:00\","
                "\n  \"lastAuthenticatedUpsertAt\": \"2021-01-02T03:04:05.123456789Z\","
                "\n  \"cloudflareLastAnonymousUpsertAt\": \"2030-03-17T17:46:40.25Z\","
                "\n  \"cloudflareLastAuthenticatedUpsertAt\": \"2030-03-17T17:46:40.25Z\"\n}");
}

TEST_F(TrackerTest, AStoredIDIsKeptAndASkippedReportWithANewIDStillSavesIt) {
  testing::writeAll(path,
                    R"({"installId":" kept-id ","cloudflareLastAnonymousUpsertAt":"2030-03-17T17:00:00Z"})");
  // The stored ID is returned with its spaces, since trimming it would change the identity of the
  // installation.
  EXPECT_EQ(make()->InstallID(), " kept-id ");

  // The stamp is 46 minutes and 40.25 seconds old, so the report is skipped. The new ID must be
  // written all the same, or the next start would make a different one.
  testing::writeAll(path, R"({"cloudflareLastAnonymousUpsertAt":"2030-03-17T17:00:00Z"})");
  auto t = make();
  ASSERT_TRUE(t->UpsertIfNeeded(Context::background(), ReasonStartup, ""));
  EXPECT_EQ(sent(), 0);
  const std::string id(storedRecord().at("installId").as_string());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(t->InstallID(), id);
}

TEST_F(TrackerTest, ACorruptFileFailsEveryCallAndIsLeftAsItIs) {
  testing::writeAll(path, R"({"installId":"abc",)");
  auto t = make();
  auto id = t->InstallID();
  ASSERT_FALSE(id);
  EXPECT_FALSE(id.error().message.empty());
  // A sign-in report would pass any throttle, so the missing request shows that the unreadable
  // record stopped it before sending.
  EXPECT_FALSE(t->UpsertIfNeeded(Context::background(), ReasonSignIn, "tok"));
  EXPECT_EQ(testing::readAll(path), R"({"installId":"abc",)");
  EXPECT_EQ(sent(), 0);

  // Valid JSON with an ID of the wrong type is treated like a damaged file: the call fails and the
  // content is kept.
  testing::writeAll(path, R"({"installId":5})");
  EXPECT_FALSE(t->InstallID());
  EXPECT_EQ(testing::readAll(path), R"({"installId":5})");
}

TEST_F(TrackerTest, AFolderWhereTheFileShouldBeFailsAndNothingIsSent) {
  // Creating the inner folder makes the path itself a folder that is not empty, so it can be
  // neither read as a file nor replaced by one.
  std::filesystem::create_directories(path / "inner");
  auto t = make();
  EXPECT_FALSE(t->InstallID());
  EXPECT_FALSE(t->UpsertIfNeeded(Context::background(), ReasonStartup, ""));
  EXPECT_EQ(sent(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(path / "inner"));
}

TEST_F(TrackerTest, TwoReportsStartedTogetherSendOnce) {
  auto t = make();
  std::vector<std::jthread> threads;
  // All eight calls share one tracker. One of them sends and stamps the slot; the others must find
  // it used and still report success.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { EXPECT_TRUE(t->UpsertIfNeeded(Context::background(), ReasonStartup, "")); });
  // Destroying the threads joins them, so the count is read after every call has ended.
  threads.clear();
  EXPECT_EQ(sent(), 1);
  // No temporary file of the writer is left beside the file.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // The one entry is the preferences file itself.
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace quobex::installations
