#include "app/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/settings_copy.h"
#include "app/single_instance/instance.h"
#include "app/tray/close_notice.h"
#include "config/config.h"
#include "devices/store.h"
#include "diagnostics/logger.h"
#include "fakes/app_options.h"
#include "fakes/http_client.h"
#include "fakes/recording_advertiser.h"
#include "fakes/recording_notifier.h"
#include "fakes/recording_shell.h"
#include "fakes/test_support.h"
#include "fixture.h"

namespace quobex::app {
namespace {

using namespace std::chrono_literals;
using testing::fetch;
using testing::RecordingShell;
using testing::TempDir;
using testing_support::appThreadsAlive;
using testing_support::RunGate;
using testing_support::RunSignal;

AppOptions testOptions(const TempDir& dir, const testing::RecordingAdvertisers* advertisers = nullptr) {
  // The advertisers are optional: only a test that counts advertisements passes them.
  return testing::loopbackAppOptions(dir.path(), advertisers);
}

// The commands text is pasted in unquoted, so it must be a complete JSON array. Calling this again
// replaces the file, which is how a test gives a running App a new port to take up at its next
// restart.
void writeConfig(const TempDir& dir, int port, const std::string& commands = "[]") {
  testing::writeAll(dir / "config.json", R"({"apiKeys":["key-1"],"port":)" + std::to_string(port) +
                                             R"(,"advertiseForIOS":true,"commands":)" + commands + "}");
}

// A phone approved in advance, whose ID the requests send as X-Device-ID. Without this entry it
// would first have to be approved before it could run a command.
constexpr const char* kApprovedPhone =
    R"([{"deviceID":"phone","status":"approved","firstSeen":"2024-01-01T00:00:00Z","lastSeen":"2024-01-01T00:00:00Z"}])";

// Tries the port by binding to it without listening. The socket does not set SO_REUSEADDR, so
// connections still winding down on the port can count as in use too. The answer holds only for
// the moment of the call, since the port is given up again at once.
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(App, FirstStartWritesTheDefaultsAndAnswersAPhone) {
  // With no settings file the App picks its default port itself, so this test cannot move to a
  // reserved one and has to skip when 8080 is taken.
  if (!portFree(8080)) GTEST_SKIP() << "127.0.0.1:8080, the default port, is in use on this machine";
  TempDir dir;
  auto app = App::NewApp(testOptions(dir));
  RecordingShell shell;
  app->startup(shell);

  auto cfg = config::Load(dir / "config.json");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->port, 8080);
  EXPECT_EQ(cfg->commands.size(), 11u);
  EXPECT_EQ(app->GetServerStatus().state, "started");
  EXPECT_EQ(app->GetServerStatus().revision, 1u);

  // The key was made during the first start, so it is read back from the saved settings rather
  // than known in advance.
  auto res = fetch(8080, "GET", "/api/device/check-in",
                   {{"X-API-Key", cfg->apiKeys[0]}, {"X-Device-ID", "phone-1"}, {"X-Device-Name", "Phone"}});
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_NE(res.body.find("\"status\":\"pending_approval\""), std::string::npos) << res.body;
  // The reply to the phone does not wait for the page's event, so the event gets up to five
  // seconds to arrive.
  ASSERT_TRUE(shell.waitForEvent("trusted-device-approval-requested", 5s));
  EXPECT_NE(
      shell.eventsNamed("trusted-device-approval-requested")[0].payload.find("\"deviceID\":\"phone-1\""),
      std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(dir / "trusted-devices.json"));

  app->shutdown();
  EXPECT_EQ(app->GetServerStatus().state, "stopped");
  // Started counted as 1, stopped as 2.
  EXPECT_EQ(app->GetServerStatus().revision, 2u);
}

// The data folder, made by whichever of its writers comes first, is the user's alone (0700, with
// the parents it needs), while each file keeps its own mode; a folder that is there already keeps
// the mode the user gave it. The umask is opened wide, so nothing here rests on it.
TEST(App, DataFolderItMakesIsPrivateAndItsFilesKeepTheirModes) {
  namespace fs = std::filesystem;
  testing::ScopedUmask open(0);
  // Outlives the lambda that takes the lock, so the lock is still held while the modes of its
  // folder and file are checked.
  std::unique_ptr<singleInstanceLock> held;
  const struct {
    const char* name;
    std::function<Result<>(const fs::path&)> write;
    const char* file;
    fs::perms mode;
  } writers[] = {
      {"settings", [](const fs::path& d) { return SettingsCopy(dataPathsIn(d)).loadConfig(); }, "config.json",
       fs::perms(0600)},
      {"single-instance lock",
       [&held](const fs::path& d) -> Result<> {
         auto lock = acquireSingleInstanceLock(d / kSingleInstanceLockName);
         if (!lock) return fail(lock.error().error.message);
         held = std::move(*lock);
         return {};
       },
       "quobex-host.lock", fs::perms(0600)},
      {"close-to-tray notice",
       [](const fs::path& d) {
         return saveTrayCloseNoticeDontShowAgain(trayCloseNoticePath(d / "config.json"), true);
       },
       data_files::kTrayCloseNotice.name.data(), fs::perms(0644)},
  };
  for (const auto& w : writers) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (existing ? ", folder already there" : ", fresh folder"));
      TempDir root;
      const fs::path data = root / "home" / "QuobexHost";
      if (existing) {
        fs::create_directories(data);
        // Set explicitly on both levels: with the umask at 0, create_directories alone would leave
        // them at 0777, and the check for an unchanged 0755 would mean nothing.
        for (const fs::path& f : {data, data.parent_path()}) fs::permissions(f, fs::perms(0755));
      }
      auto written = w.write(data);
      ASSERT_TRUE(written) << written.error().message;
      // One expectation serves both the data folder and its parent: 0755 where they existed
      // before, 0700 where the writer had to make them.
      const fs::perms folders = existing ? fs::perms(0755) : fs::perms::owner_all;
      EXPECT_EQ(fs::status(data).permissions(), folders);
      EXPECT_EQ(fs::status(data.parent_path()).permissions(), folders);
      EXPECT_EQ(fs::status(data / w.file).permissions(), w.mode);
      // Lets go of the lock before the round's temporary folder is removed and the next writer
      // begins. For the other writers it is already empty.
      held.reset();
    }
  }
}

TEST(App, RestartRaisesTheRevisionAndServesAgain) {
  TempDir dir;
  testing::ReservedPort reserved;
  int port = reserved.port();
  writeConfig(dir, port);
  testing::RecordingAdvertisers advertisers;
  auto app = App::NewApp(testOptions(dir, &advertisers));
  // Building the App starts nothing; the count begins at 0.
  EXPECT_EQ(app->GetServerStatus().state, "stopped");
  EXPECT_EQ(app->GetServerStatus().revision, 0u);
  RecordingShell shell;
  app->startup(shell);
  ASSERT_EQ(app->GetServerStatus().state, "started");

  for (int round = 1; round <= 2; ++round) {
    auto dash = app->RestartHostServices();
    ASSERT_TRUE(dash) << dash.error().message;
    EXPECT_EQ(dash->serverStatus.state, "started");
    // A restart is a stop and a start, so it adds two to the 1 of the first start: 3 after round
    // one, 5 after round two. The final shutdown then makes it 6.
    EXPECT_EQ(dash->serverStatus.revision, 1u + 2u * round);
    auto res = fetch(static_cast<uint16_t>(port), "GET", "/");
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body.starts_with("Quobex Host is running."));
  }
  EXPECT_EQ(advertisers.starts().size(), 3u);  // one advertisement per start, the old one ended
  EXPECT_EQ(advertisers.running(), 1);
  app->shutdown();
  EXPECT_EQ(advertisers.running(), 0);
  EXPECT_EQ(app->GetServerStatus().revision, 6u);
  // A second final stop changes nothing, and nothing starts again.
  app->shutdown();
  // After shutdown, start is silently ignored while a restart reports an error. The unchanged
  // revision of 6 and the three advertisements below show that neither got as far as the server.
  app->start();
  auto late = app->RestartHostServices();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Quobex is quitting");
  EXPECT_EQ(app->GetServerStatus().revision, 6u);
  // Status 0 means no HTTP answer came at all, as opposed to an error answer from a server still
  // listening.
  EXPECT_EQ(fetch(static_cast<uint16_t>(port), "GET", "/").status, 0);
  EXPECT_EQ(advertisers.starts().size(), 3u);
}

// The network check looks for the server's listener. It is sampled once the server listens and
// afresh after a restart, so from the first answer on no view says nothing listens while it does:
// the phone's "/diagnostics" and "/self-test", and the page's diagnostics map.
TEST(App, NetworkCheckNeverSaysNothingListensWhileTheServerDoes) {
  TempDir dir;
  // Both ports are reserved together, so the second is sure to differ from the first.
  testing::ReservedPort first, second;
  writeConfig(dir, first.port());
  testing::writeAll(dir / "trusted-devices.json", kApprovedPhone);
  auto app = App::NewApp(testOptions(dir));
  // Lets the test call the page's operations by name with a JSON array of arguments, and get the
  // JSON text the page would get.
  Dispatcher d;
  app->bindOperations(d);
  RecordingShell shell;
  app->startup(shell);

  // Asks every view until the sample is in; every answer on the way is checked too.
  auto expectListenerSeen = [&](int port) {
    SCOPED_TRACE("port " + std::to_string(port));
    const auto at = static_cast<uint16_t>(port);
    const std::vector<std::pair<std::string, std::string>> phone = {{"X-API-Key", "key-1"},
                                                                   {"X-Device-ID", "phone"}};
    boost::json::object map;
    const bool settled = testing::waitUntil(
        [&] {
          auto diag = fetch(at, "GET", "/diagnostics", phone);
          auto self = fetch(at, "GET", "/self-test", phone);
          auto page = d.call("GetDiagnostics", "[]");
          EXPECT_EQ(diag.status, 200) << diag.error;
          EXPECT_EQ(self.status, 200) << self.error;
          EXPECT_TRUE(page) << (page ? "" : page.error().message);
          // A failed answer ends the wait at once, since the EXPECT above has already recorded it
          // and asking for another 30 seconds would only repeat it.
          if (diag.status != 200 || self.status != 200 || !page) return true;
          EXPECT_EQ(diag.body.find("Nothing listens"), std::string::npos) << diag.body;
          EXPECT_EQ(self.body.find("Nothing listens"), std::string::npos) << self.body;
          EXPECT_EQ(page->find("Nothing listens"), std::string::npos) << *page;
          map = boost::json::parse(*page).as_object();
          // The key disappears once the sample is in, so its absence is what ends the wait, not
          // its value. It sits under "windowsFirewall" although the result read below comes from
          // "linuxNetwork".
          return !map.at("windowsFirewall").as_object().contains("isRefreshing");
        },
        30s);
    ASSERT_TRUE(settled) << "the network sample never came in";
    ASSERT_TRUE(map.contains("linuxNetwork")) << boost::json::serialize(map);
    const auto& linux = map.at("linuxNetwork").as_object();
    EXPECT_TRUE(linux.at("listening").as_bool()) << boost::json::serialize(linux);
    // Naming the port matters after the move to the second one: a sample kept from before the
    // restart would still show the first.
    EXPECT_EQ(linux.at("listener").as_string(), "127.0.0.1:" + std::to_string(port));
  };
  expectListenerSeen(first.port());

  // A new port, saved and then taken up by a restart.
  writeConfig(dir, second.port());
  auto restarted = app->RestartHostServices();
  ASSERT_TRUE(restarted) << restarted.error().message;
  expectListenerSeen(second.port());
  // And a restart on the same port: the old listener is gone, a new one took its place.
  ASSERT_TRUE(app->RestartHostServices());
  expectListenerSeen(second.port());
  app->shutdown();
}

TEST(App, BusyPortGivesFailedWithTheReason) {
  TempDir dir;
  testing::ReservedPort reserved;
  int port = reserved.port();
  writeConfig(dir, port);
  // Takes up listening on the reserved port before the App starts, so the App's own bind is the
  // one that fails.
  const int blocker = testing::listenBeside(reserved);
  ASSERT_GE(blocker, 0);

  auto app = App::NewApp(testOptions(dir));
  RecordingShell shell;
  app->startup(shell);
  auto st = app->GetServerStatus();
  EXPECT_EQ(st.state, "failed");
  EXPECT_EQ(st.error, "Local server could not start on port " + std::to_string(port) +
                          ": listen tcp4 127.0.0.1:" + std::to_string(port) +
                          ": bind: address already in use");
  auto restart = app->RestartHostServices();
  ASSERT_FALSE(restart);
  // The caller of a failed restart gets the same text that the status shows.
  EXPECT_EQ(restart.error().message, st.error);
  ::close(blocker);
  // With the port free again, the same App recovers through a restart; a failed start does not
  // have to be followed by a new App.
  ASSERT_TRUE(app->RestartHostServices());
  EXPECT_EQ(app->GetServerStatus().state, "started");
  app->shutdown();
}

TEST(App, UnreadableSettingsLeaveTheServerFailed) {
  TempDir dir;
  testing::writeAll(dir / "config.json", "{not json");
  auto app = App::NewApp(testOptions(dir));
  RecordingShell shell;
  app->startup(shell);
  EXPECT_EQ(app->GetServerStatus().state, "failed");
  EXPECT_EQ(app->GetServerStatus().error, "server configuration is not loaded");
  // The dashboard cannot be built without settings, so it returns an error instead of an empty
  // view.
  auto dash = app->GetDashboard();
  ASSERT_FALSE(dash);
  // The user's broken file must survive the start as it was. Writing the defaults over it would
  // lose settings that could still be repaired by hand.
  EXPECT_EQ(testing::readAll(dir / "config.json"), "{not json");
  app->shutdown();
}

TEST(App, ShutdownWithARunInProgressEndsWithinItsLimit) {
  TempDir dir;
  testing::ReservedPort reserved;
  int port = reserved.port();
  // The command writes to this path when it begins, so the test can wait for a run that is really
  // under way instead of sleeping and hoping.
  RunSignal started(dir / "started");
  writeConfig(dir, port,
              R"([{"id":"slow","name":"Slow","command":"echo started > ')" + started.path() +
                  R"('; sleep 30","kind":"command","isEnabled":true}])");
  testing::writeAll(dir / "trusted-devices.json", kApprovedPhone);
  AppOptions opts = testOptions(dir);
  // Far shorter than the command's 30 second sleep, so shutdown has to give up on the run rather
  // than outwait it.
  opts.shutdownLimit = 300ms;
  auto app = App::NewApp(opts);
  RecordingShell shell;
  app->startup(shell);
  ASSERT_EQ(app->GetServerStatus().state, "started");

  // The request blocks until the run ends or is cut off, so it needs its own thread. Its result is
  // ignored, as shutdown may end it without a proper answer.
  std::thread phone([&] {
    fetch(static_cast<uint16_t>(port), "GET", "/run/slow", {{"X-API-Key", "key-1"}, {"X-Device-ID", "phone"}},
          {}, 40s);
  });
  ASSERT_TRUE(started.wait(10s)) << "the run never started";
  auto t0 = std::chrono::steady_clock::now();
  app->shutdown();
  // Three seconds leaves a slow machine ample room above the 300 ms limit, yet stays well below
  // the 30 seconds the run would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(app->GetServerStatus().state, "stopped");
  phone.join();
}

// The held command: it says it has started, then waits for the test.
std::string heldCommand(const RunSignal& started, const RunGate& gate) {
  // The first echo goes to the signal's file and not to the output. The read then blocks until the
  // gate is released, so an output of exactly "finished" proves that the run reached its own end
  // and was not killed.
  return R"([{"id":"held","name":"Held","command":"echo started > ')" + started.path() + "'; read x < '" +
         gate.path() + R"('; echo finished","kind":"command","isEnabled":true}])";
}

TEST(App, ARestartLetsARunInProgressFinishWhileTheNewServerAnswers) {
  TempDir dir;
  testing::ReservedPort reserved;
  const auto port = static_cast<uint16_t>(reserved.port());
  RunSignal started(dir / "started");
  RunGate gate(dir / "gate");
  writeConfig(dir, port, heldCommand(started, gate));
  testing::writeAll(dir / "trusted-devices.json", kApprovedPhone);
  AppOptions opts = testOptions(dir);
  opts.shutdownLimit = 20s;  // only an upper bound: the test releases the run itself
  auto app = App::NewApp(opts);
  RecordingShell shell;
  app->startup(shell);
  ASSERT_EQ(app->GetServerStatus().state, "started");

  testing::HttpResult reply;
  std::thread phone([&] {
    // Written by the phone's thread, so the test may read the reply only after joining it.
    reply = fetch(port, "GET", "/run/held", {{"X-API-Key", "key-1"}, {"X-Device-ID", "phone"}}, {}, 30s);
  });
  ASSERT_TRUE(started.wait(10s)) << "the run never started";

  // The run is held for as long as the test likes; the restart neither waits for it nor ends it.
  auto restarted = app->RestartHostServices();
  ASSERT_TRUE(restarted) << restarted.error().message;
  EXPECT_EQ(restarted->serverStatus.state, "started");
  // Asked while the old run is still held at the gate, so this answer can only come from the new
  // server, which already has the same port.
  auto fresh = fetch(port, "GET", "/");
  EXPECT_EQ(fresh.status, 200) << fresh.error;
  EXPECT_TRUE(fresh.body.starts_with("Quobex Host is running."));

  // Only now can the run go on. The phone must still get its result over the connection to the old
  // server, although the restart is long done.
  ASSERT_TRUE(gate.release());
  phone.join();
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_NE(reply.body.find(R"("output":"finished")"), std::string::npos) << reply.body;
  app->shutdown();
}

TEST(App, ARestartBeforeStartUpsFirstStartIsKept) {
  TempDir dir;
  testing::ReservedPort reserved;
  const auto port = static_cast<uint16_t>(reserved.port());
  writeConfig(dir, port);
  auto app = App::NewApp(testOptions(dir));
  // The page's restart comes first.
  auto restarted = app->RestartHostServices();
  ASSERT_TRUE(restarted) << restarted.error().message;
  ASSERT_EQ(app->GetServerStatus().state, "started");
  // A restart counts its stop even when nothing was running, so the count goes from 0 to 2.
  ASSERT_EQ(app->GetServerStatus().revision, 2u);

  RecordingShell shell;
  app->startup(shell);
  auto st = app->GetServerStatus();
  EXPECT_EQ(st.state, "started");
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.revision, 2u);  // start-up started nothing more
  EXPECT_EQ(fetch(port, "GET", "/").status, 200);
  app->shutdown();
}

TEST(App, ShutdownWithPageCallsInFlightJoinsEveryThreadOfTheApp) {
  TempDir dir;
  testing::ReservedPort reserved;
  const auto port = static_cast<uint16_t>(reserved.port());
  RunSignal started(dir / "started");
  RunGate gate(dir / "gate");
  writeConfig(dir, port, heldCommand(started, gate));
  testing::writeAll(dir / "trusted-devices.json", kApprovedPhone);
  AppOptions opts = testOptions(dir);
  opts.shutdownLimit = 20s;
  auto app = App::NewApp(opts);
  Dispatcher d;
  app->bindOperations(d);
  RecordingShell shell;
  app->startup(shell);
  // The baseline for the count below: a started App with nothing in flight has none of the threads
  // that appThreadsAlive counts.
  ASSERT_EQ(appThreadsAlive(), 0);

  // A phone's run in progress through a restart from the page: its server is retired on a thread of
  // the App, which waits for the run.
  testing::HttpResult reply;
  std::thread phone([&] {
    reply = fetch(port, "GET", "/run/held", {{"X-API-Key", "key-1"}, {"X-Device-ID", "phone"}}, {}, 30s);
  });
  ASSERT_TRUE(started.wait(10s)) << "the run never started";
  ASSERT_TRUE(d.call("RestartHostServices", "[]"));

  // A new phone's approval prompt, held inside the window call on another thread of the App.
  shell.holdShowWindow();
  auto checkIn = fetch(port, "GET", "/api/device/check-in",
                       {{"X-API-Key", "key-1"}, {"X-Device-ID", "new-phone"}, {"X-Device-Name", "New"}});
  ASSERT_EQ(checkIn.status, 200) << checkIn.error;
  ASSERT_TRUE(shell.waitForHeldShowWindow(10s));
  // One thread waits for the held run of the retired server and the other stands in the window
  // call. Waiting for exactly two makes sure that shutdown meets both.
  ASSERT_TRUE(testing::waitUntil([] { return appThreadsAlive() == 2; })) << appThreadsAlive();

  std::atomic<bool> stopped{false};
  // Shutdown blocks until both threads have ended, and it is this test that lets them go, so it
  // must run on a thread of its own.
  std::thread stopper([&] {
    app->shutdown();
    stopped = true;
  });
  // The run is released first and the prompt kept, so one of the two threads still holds shutdown
  // back when the flag is checked.
  ASSERT_TRUE(gate.release());
  phone.join();
  EXPECT_FALSE(stopped.load()) << "shutdown returned while the prompt was still held";
  shell.releaseShowWindow();
  stopper.join();

  // Both ended inside shutdown: the prompt reached the page and the retired server answered.
  EXPECT_EQ(shell.eventsNamed("trusted-device-approval-requested").size(), 1u);
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_NE(reply.body.find(R"("output":"finished")"), std::string::npos) << reply.body;
  // A joined thread may show in /proc for a moment after it ended.
  EXPECT_TRUE(testing::waitUntil([] { return appThreadsAlive() == 0; })) << appThreadsAlive();
}

TEST(App, StartRemovesTheWritersLeftoversAndNothingElse) {
  TempDir dir;
  testing::ReservedPort reserved;
  writeConfig(dir, reserved.port());
  // What a writer killed mid-write leaves, beside files that only look alike.
  testing::writeAll(dir / ".config.json-a1B2c3.tmp", R"({"apiKeys":["key-1"]})");
  // A leftover is named with a dot, the data file's name, a dash, six characters and ".tmp". The
  // file ending in "a1B2c.tmp" below has only five characters there, so it must stay.
  testing::writeAll(dir / ".schedules.json-Zz9Yy8.tmp", "[");
  testing::writeAll(dir / "config.json.bak", "kept");
  testing::writeAll(dir / ".config.json-a1B2c.tmp", "kept");

  auto app = App::NewApp(testOptions(dir));
  // No shell is attached here: the clean-up belongs to starting the services, not to opening the
  // window.
  app->start();
  EXPECT_FALSE(std::filesystem::exists(dir / ".config.json-a1B2c3.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".schedules.json-Zz9Yy8.tmp"));
  EXPECT_EQ(testing::readAll(dir / "config.json.bak"), "kept");
  EXPECT_EQ(testing::readAll(dir / ".config.json-a1B2c.tmp"), "kept");
  EXPECT_EQ(app->GetServerStatus().state, "started");
  app->shutdown();
}

// What start writes to standard error, each line's time prefix checked and cut off.
std::string startAndReadStderr(App& app) {
  std::string written;
  {
    // The text is read while the capture is still active, and the capture ends with this block, so
    // failures reported by the checks below go to the real standard error.
    testing::CapturedOutput captured;
    app.start();
    written = captured.text();
  }
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string lines;
  std::istringstream in(written);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, kPrefix)) << line;
    // The prefix is 20 characters long: ten for the date, a space, eight for the time and a space.
    // The minimum keeps substr from throwing on a shorter line, which then comes out empty after
    // the check above has already failed it.
    lines += line.substr(std::min<std::size_t>(20, line.size())) + "\n";
  }
  return lines;
}

TEST(App, AnUnreadableSettingsFileIsNamedOnStandardErrorAtStart) {
  TempDir dir;
  testing::writeAll(dir / "config.json", "{not json");
  const std::string path = (dir / "config.json").string();
  // The reason is taken from the same loader the App uses, so the test pins the sentence around it
  // without repeating the parser's wording.
  auto expected = config::Load(path);
  ASSERT_FALSE(expected);

  auto app = App::NewApp(testOptions(dir));
  // The whole output is compared, so an extra line at start fails the test as well as a missing
  // one.
  EXPECT_EQ(startAndReadStderr(*app),
            "settings file " + path +
                " could not be read, the local API is not started: " + expected.error().message + "\n");
  EXPECT_EQ(app->GetServerStatus().error, "server configuration is not loaded");
  app->shutdown();
}

TEST(App, AnUnreadableTrustedDeviceFileIsNamedOnStandardErrorAndInTheLogAndKept) {
  TempDir dir;
  testing::ReservedPort reserved;
  writeConfig(dir, static_cast<uint16_t>(reserved.port()));
  const std::filesystem::path file = dir / "trusted-devices.json";
  // An array cut off after its first entry, which still holds an approved phone worth saving.
  testing::writeAll(file, R"([{"deviceID":"p1","status":"approved"},)");
  // A separate store opened on the same file supplies the expected reason.
  const std::string error = devices::NewStore(file)->loadError().value().message;

  diagnostics::Logger log;
  (void)log.SetEnabled(true);
  AppOptions options = testOptions(dir);
  // The App gets a pointer to the log, which is declared first and therefore outlives it.
  options.logger = &log;
  auto app = App::NewApp(std::move(options));
  EXPECT_EQ(startAndReadStderr(*app), "trusted-device file " + file.string() +
                                          " could not be read, phones cannot check in: " + error + "\n");
  const auto entries = log.State().entries;
  const bool logged = std::any_of(entries.begin(), entries.end(), [&](const diagnostics::LogEntry& e) {
    return e.level == "error" && e.metadata.contains("file") && e.metadata.at("file") == file.string() &&
           e.metadata.at("error") == error;
  });
  EXPECT_TRUE(logged);
  // The file must not be replaced by an empty list, or the approval in it would be lost.
  EXPECT_EQ(testing::readAll(file), R"([{"deviceID":"p1","status":"approved"},)");
  app->shutdown();
}

TEST(App, HostServicesAnswerBeforeTheWindowAndAPendingPhoneReachesTheFirstDashboard) {
  TempDir dir;
  testing::ReservedPort reserved;
  const auto port = static_cast<uint16_t>(reserved.port());
  writeConfig(dir, port);
  auto app = App::NewApp(testOptions(dir));
  app->start();  // no window yet
  ASSERT_EQ(app->GetServerStatus().state, "started");
  auto checkIn = fetch(port, "GET", "/api/device/check-in",
                       {{"X-API-Key", "key-1"}, {"X-Device-ID", "early-phone"}, {"X-Device-Name", "Early"}});
  ASSERT_EQ(checkIn.status, 200) << checkIn.error;
  EXPECT_NE(checkIn.body.find(R"("status":"pending_approval")"), std::string::npos) << checkIn.body;

  RecordingShell shell;
  // The phone checked in while there was no window to prompt in. The request is not lost, because
  // the dashboard reads it from the stored devices.
  app->attachShell(shell);
  auto dash = app->GetDashboard();
  ASSERT_TRUE(dash) << dash.error().message;
  ASSERT_EQ(dash->trustedDevices.size(), 1u);
  EXPECT_EQ(dash->trustedDevices[0].deviceID, "early-phone");
  // The dashboard calls the state "pending", whereas the phone was told "pending_approval".
  EXPECT_EQ(dash->trustedDevices[0].status, "pending");
  // Still 1: attaching the window did not start the services a second time.
  EXPECT_EQ(dash->serverStatus.revision, 1u);
  app->shutdown();
}

}  // namespace
}  // namespace quobex::app
