// The App's local data erase over a temporary home: the per-user data folder or one elsewhere, the
// web view's folders, a recording shell and the clean-up process's start recorded or real; and the
// erase after a whole session of the program's writers on the services double.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <thread>

#include "account/profile_image.h"
#include "app/library/desktop_entries.h"
#include "app/local_data/erase.h"
#include "fakes/account_event_routes.h"
#include "fakes/account_fixture.h"
#include "fakes/account_profile_routes.h"
#include "fakes/installation_routes.h"
#include "fakes/relay_routes.h"
#include "fakes/scripted_app_source.h"
#include "fakes/services_double.h"
#include "integration/app/fixture.h"

namespace quobex::app::testing_support {
namespace {

namespace fs = std::filesystem;

// When this test program is started as the clean-up process, it is that process and nothing else.
[[maybe_unused]] const bool kRanAsCleanupProcess = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  if (runPostExitCleanupMode(args)) std::_Exit(0);
  return false;
}();

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  testing::writeAll(p, data);
}

// A monotonic clock the test moves.
// The account's erase steps as a test scripts them: by default no saved session.
struct ScriptedAccount : EraseAccount {
  Result<bool> hasStoredSession() override { return stored; }
  bool identified() override { return identifiedUser; }
  Result<> verifyCurrentPassword(const std::string& p) override {
    if (p != "right") return fail("the password is incorrect");
    return {};
  }
  Result<> deleteStoredSession() override { return deleteSession(); }

  bool stored = false;
  bool identifiedUser = false;
  std::function<Result<>()> deleteSession = [] { return Result<>(); };
};

// The relay's and the profile's erase steps, recorded in their order.
struct RecordingSteps : LocalDataEraseSteps {
  explicit RecordingSteps(std::vector<std::string>& o) : order(o) {}
  void cancelRecoveryMonitor() override { order.push_back("monitor"); }
  void takeRelayOffline(std::chrono::milliseconds left) override {
    EXPECT_LE(left, std::chrono::seconds(5));
    order.push_back("relay offline");
  }
  Result<> deleteRelaySecrets() override {
    order.push_back("relay secrets");
    return {};
  }
  void clearProfile() override {
    order.push_back("profile");
    if (onClearProfile) onClearProfile();
  }

  std::vector<std::string>& order;
  std::function<void()> onClearProfile;
};

class TestClock {
 public:
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

class EraseFixture : public AppFixture {
 protected:
  EraseFixture() {
    where_ = {.userConfigDir = dir_ / "home/.config",
              .webView = {.data = dir_ / "home/.local/share/quobex-host/webkit",
                          .cache = dir_ / "home/.cache/quobex-host/webkit"},
              .secretKey = dir_ / "home/.local/share/quobex-host/secret-store.key",
              .terminalWorkspaces = dir_ / "run/QuobexTerminal",
              .trayIcons = dir_ / "run/quobex-host/icons"};
    put(where_.webView.data / "localstorage/page.db", "stored");
    put(where_.webView.cache / "blob", "cached");
    put(where_.secretKey, std::string(32, 'k'));
    put(where_.terminalWorkspaces / "run-1/command.sh", "echo hi");
    put(where_.trayIcons / "quobex-host-tray.png", "png");
  }

  fs::path perUser() const { return where_.perUserDataDir(); }
  fs::path marker() const { return where_.userConfigDir / ".quobexhost-erase-pending"; }

  // An App whose data lie in dataDir, with every file of the table written there.
  void startIn(const fs::path& dataDir, const std::function<void(AppOptions&)>& adjust = {},
               const std::string& commands = "[]", const std::string& schedules = "[]") {
    data_ = dataDir;
    port_ = reserved_.port();
    put(data_ / "config.json", R"({"apiKeys":["key-1"],"port":)" + std::to_string(port_) +
                                   R"(,"commandTimeoutSeconds":10,"commands":)" + commands + "}");
    put(data_ / "schedules.json", schedules);
    for (const auto& item : app::localDataItems(dataPathsIn(data_))) {
      if (item.path.filename() == "config.json" || item.path.filename() == "schedules.json") continue;
      if (item.path.filename().string().starts_with("Profile")) {
        put(item.path / "avatar.png", "png");
      } else {
        put(item.path, item.path.extension() == ".json" ? "[]" : "sealed");
      }
    }
    AppOptions o = options();
    o.paths = dataPathsIn(data_);
    o.erase.where = where_;
    o.erase.clock = [this] { return clock_.now(); };
    o.erase.scheduleCleanup = [this](const std::vector<fs::path>& paths) -> Result<> {
      std::lock_guard lock(mu_);
      cleanupStarts_.push_back(paths);
      return {};
    };
    // The files above are not real credentials; a test that wants the App's own account steps
    // clears this.
    o.erase.account = noSession();
    if (adjust) adjust(o);
    Start(std::move(o));
  }

  static std::shared_ptr<ScriptedAccount> noSession() { return std::make_shared<ScriptedAccount>(); }

  // An account with a saved, identified session whose password is "right".
  static std::shared_ptr<ScriptedAccount> signedIn() {
    auto a = std::make_shared<ScriptedAccount>();
    a->stored = true;
    a->identifiedUser = true;
    return a;
  }

  std::vector<std::string> remaining() const {
    std::vector<std::string> out;
    for (const auto& item : app::localDataItems(dataPathsIn(data_))) {
      if (fs::exists(fs::symlink_status(item.path))) out.push_back(item.path.filename().string());
    }
    return out;
  }
  std::string status() const { return app_->GetServerStatus().state; }

  std::vector<std::vector<fs::path>> cleanupStarts() {
    std::lock_guard lock(mu_);
    return cleanupStarts_;
  }

  EraseLocations where_;
  fs::path data_;
  TestClock clock_;
  std::mutex mu_;
  std::vector<std::vector<fs::path>> cleanupStarts_;
};

TEST_F(EraseFixture, WithoutASavedSessionErasesEverythingAndQuitsAfter150ms) {
  startIn(perUser());
  ASSERT_EQ(status(), "started");
  EXPECT_EQ(call("RequiresLocalDataErasePassword", "[]")->as_bool(), false);

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("EraseAllLocalDataAndQuit", "[]"));
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(remaining(), std::vector<std::string>{});
  EXPECT_EQ(status(), "stopped");
  EXPECT_EQ(testing::readAll(marker()), "pending\n");
  EXPECT_EQ(cleanupStarts(),
            (std::vector<std::vector<fs::path>>{{where_.webView.data, where_.webView.cache, perUser()}}));
  EXPECT_TRUE(app_->quitAllowed());

  auto quits = [this] {
    auto a = shell_.actions();
    return std::count(a.begin(), a.end(), "quit");
  };
  EXPECT_EQ(quits(), 0) << "quit before the page had its answer";
  ASSERT_TRUE(testing::waitUntil([&] { return quits() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150));
  (void)answered;
  // The erase stays marked as running while the application quits.
  EXPECT_TRUE(app_->localDataEraseInProgress());
}

// An erase allowed by the window gets past its checks to the removal, where one item fails on
// purpose, so the App stays open for the next case.
TEST_F(EraseFixture, PasswordWindow) {
  startIn(perUser(), [&](AppOptions& o) {
    o.erase.account = signedIn();
    o.erase.remove = [](const fs::path& p) -> Result<> {
      if (p.filename() == "config.json") return fail("kept");
      return {};
    };
  });
  EXPECT_EQ(call("RequiresLocalDataErasePassword", "[]")->as_bool(), true);
  EXPECT_EQ(callError("VerifyLocalDataErasePassword", R"(["wrong"])"), "the password is incorrect");
  EXPECT_EQ(callError("EraseAllLocalDataAndQuit", "[]"),
            "verify your account password again before erasing local data")
      << "never verified";
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(status(), "started");

  struct Case {
    std::chrono::seconds verifiedBefore;
    bool allowed;
  } cases[] = {{std::chrono::seconds(299), true},
               {std::chrono::seconds(300), true},
               {std::chrono::seconds(301), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verifiedBefore.count());
    ASSERT_TRUE(call("VerifyLocalDataErasePassword", R"(["right"])"));
    clock_.advance(c.verifiedBefore);
    const std::string error = callError("EraseAllLocalDataAndQuit", "[]");
    if (c.allowed) {
      EXPECT_TRUE(error.starts_with(
          "some local data could not be erased:\n\ncommands, sensors, settings and API keys: kept"))
          << error;
    } else {
      EXPECT_EQ(error, "verify your account password again before erasing local data");
    }
  }
}

TEST_F(EraseFixture, UnidentifiedSessionAndSessionCheckErrorsRefuse) {
  startIn(perUser(), [&](AppOptions& o) {
    auto account = signedIn();
    account->identifiedUser = false;
    o.erase.account = account;
  });
  EXPECT_EQ(callError("EraseAllLocalDataAndQuit", "[]"),
            "a saved account session exists but could not be identified; connect to the internet and refresh "
            "the account, or log out before erasing local data");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(remaining().size(), app::localDataItems(dataPathsIn(data_)).size());
}

TEST_F(EraseFixture, TheAppsOwnAccountStepsWithoutASession) {
  startIn(perUser(), [&](AppOptions& o) {
    o.erase.account.reset();
    fs::remove(data_ / backend::NamespacedPath(backend::kCloudflare, "account-token.dat"));
  });
  EXPECT_EQ(call("RequiresLocalDataErasePassword", "[]")->as_bool(), false);
  EXPECT_EQ(callError("VerifyLocalDataErasePassword", R"(["x"])"),
            "the saved account session could not be identified; connect to the internet and refresh the "
            "account, or log out and sign in again");
  ASSERT_TRUE(app_->EraseAllLocalDataAndQuit());
  EXPECT_EQ(remaining(), std::vector<std::string>{});
}

// A credentials file that cannot be opened (here damaged) holds no usable session: the erase needs
// no password and goes on, and once its clean-up has run nothing the program made is left.
TEST_F(EraseFixture, ADamagedCredentialsFileDoesNotBlockTheEraseAndNothingIsLeft) {
  startIn(perUser(), [&](AppOptions& o) { o.erase.account.reset(); });
  const fs::path credentials = data_ / backend::NamespacedPath(backend::kCloudflare, "account-token.dat");
  ASSERT_EQ(testing::readAll(credentials), "sealed");
  auto needs = app_->RequiresLocalDataErasePassword();
  ASSERT_TRUE(needs) << needs.error().message;
  EXPECT_FALSE(*needs);
  auto r = app_->EraseAllLocalDataAndQuit();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(remaining(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(where_.secretKey));
  EXPECT_FALSE(fs::exists(where_.terminalWorkspaces));
  EXPECT_FALSE(fs::exists(where_.trayIcons));

  // What the clean-up process does after the exit.
  app_->shutdown();
  const auto starts = cleanupStarts();
  ASSERT_EQ(starts.size(), 1u);
  for (const auto& p : starts[0]) ASSERT_TRUE(removeLocalDataItem(p));
  auto resumed = resumePendingLocalDataErase(where_);
  ASSERT_TRUE(resumed.attempted);
  ASSERT_TRUE(resumed.result) << resumed.result.error().message;
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "home")) left.push_back(e.path().string());
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "run")) left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  // The base folders themselves are the desktop's, not ours.
  EXPECT_EQ(left, (std::vector<std::string>{(dir_ / "home/.cache").string(), (dir_ / "home/.config").string(),
                                            (dir_ / "home/.local").string(),
                                            (dir_ / "home/.local/share").string()}));
}

// The terminal root may lie in the shared temporary folder: a link there is not followed, and a
// file of that name is not ours to remove.
TEST(EraseOutsideItems, TheTerminalRootOnlyWhenItIsOurFolder) {
  testing::TempDir dir;
  put(dir / "target/keep", "keep");
  fs::create_directory_symlink(dir / "target", dir / "QuobexTerminal");
  const EraseLocations linked{.terminalWorkspaces = dir / "QuobexTerminal"};
  EXPECT_TRUE(removeOutsideItems(linked, removeLocalDataItem).empty());
  EXPECT_TRUE(fs::exists(dir / "target/keep"));
  EXPECT_TRUE(fs::is_symlink(dir / "QuobexTerminal"));

  const EraseLocations failing{.secretKey = dir / "key", .terminalWorkspaces = dir / "target"};
  put(dir / "key", "k");
  const auto lines = removeOutsideItems(
      failing, [](const fs::path& p) -> Result<> { return fail("busy " + p.filename().string()); });
  EXPECT_EQ(lines,
            (std::vector<std::string>{"secret store key: busy key", "terminal workspaces: busy target"}));
}

TEST_F(EraseFixture, ASecondEraseWhileOneRunsIsRefused) {
  std::vector<std::string> order;
  std::optional<Result<>> nested;
  startIn(perUser(), [&](AppOptions& o) {
    auto steps = std::make_shared<RecordingSteps>(order);
    steps->onClearProfile = [&] { nested = app_->EraseAllLocalDataAndQuit(); };
    o.erase.steps = steps;
  });
  ASSERT_TRUE(app_->EraseAllLocalDataAndQuit());
  ASSERT_TRUE(nested);
  ASSERT_FALSE(*nested);
  EXPECT_EQ(nested->error().message, "local data erasure is already in progress");
}

TEST_F(EraseFixture, FailuresAreListedAndTheAppStaysOpen) {
  std::vector<std::string> order;
  startIn(perUser(), [&](AppOptions& o) {
    auto account = signedIn();
    account->deleteSession = [&]() -> Result<> {
      order.push_back("session");
      return fail("credentials file is busy");
    };
    o.erase.account = account;
    o.erase.steps = std::make_shared<RecordingSteps>(order);
    o.erase.remove = [](const fs::path& p) -> Result<> {
      if (p.filename() == "trusted-devices.json")
        return fail("remove " + p.string() + ": device or resource busy");
      return removeLocalDataItem(p);
    };
  });
  ASSERT_TRUE(call("VerifyLocalDataErasePassword", R"(["right"])"));
  auto r = app_->EraseAllLocalDataAndQuit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "some local data could not be erased:\n\nsaved account session: credentials file is "
            "busy\ntrusted devices: remove " +
                (data_ / "trusted-devices.json").string() +
                ": device or resource busy\n\nQuobex will retry the cleanup automatically the "
                "next time it starts");
  EXPECT_EQ(order,
            (std::vector<std::string>{"monitor", "relay offline", "session", "relay secrets", "profile"}));
  EXPECT_EQ(remaining(), std::vector<std::string>{"trusted-devices.json"});
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(cleanupStarts().empty());
  EXPECT_EQ(status(), "stopped");
  EXPECT_FALSE(app_->quitAllowed());
  EXPECT_FALSE(app_->localDataEraseInProgress());
  // The authorisation went with the failed erase.
  EXPECT_EQ(app_->EraseAllLocalDataAndQuit().error().message,
            "verify your account password again before erasing local data");
}

TEST_F(EraseFixture, ACleanupThatCannotStartIsAFailureLine) {
  startIn(perUser(), [&](AppOptions& o) {
    o.erase.scheduleCleanup = [](const std::vector<fs::path>&) -> Result<> {
      return fail("fork: no memory");
    };
  });
  auto r = app_->EraseAllLocalDataAndQuit();
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message,
      "some local data could not be erased:\n\napplication cache cleanup: fork: no memory\n\nQuobex will "
      "retry the cleanup automatically the next time it starts");
}

TEST_F(EraseFixture, TheOtherModesCredentialFilesGoThroughTheSecretStore) {
  // A folder where a secret file should be: the secret store cannot delete it.
  startIn(perUser());
  fs::remove(data_ / "cloud-data-key.dat");
  fs::create_directories(data_ / "cloud-data-key.dat/inside");
  auto r = app_->EraseAllLocalDataAndQuit();
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message.starts_with("some local data could not be erased:\n\nsaved vuzuDavazo credential: "))
      << r.error().message;
}

TEST_F(EraseFixture, ADataFolderElsewhereIsRecordedAndNotRemovedAfterExit) {
  startIn(dir_ / "beside-the-program");
  put(data_ / "quobex-host", "the program");
  ASSERT_TRUE(app_->EraseAllLocalDataAndQuit());
  EXPECT_EQ(remaining(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(data_ / "quobex-host"));
  EXPECT_EQ(cleanupStarts(),
            (std::vector<std::vector<fs::path>>{{where_.webView.data, where_.webView.cache}}));
  EXPECT_EQ(testing::readAll(marker()), "pending\n" + data_.string() + "\n");
}

TEST_F(EraseFixture, AResumeRetriesADataFolderElsewhere) {
  startIn(dir_ / "beside-the-program");
  put(perUser() / "config.json", "{}");
  auto r = app_->EraseAllLocalDataAndQuit();
  ASSERT_TRUE(r) << r.error().message;
  // Something recreated an item after the erase, before the next start.
  put(data_ / "trusted-devices.json", "[]");
  auto resumed = resumePendingLocalDataErase(where_);
  EXPECT_TRUE(resumed.attempted);
  EXPECT_TRUE(resumed.result) << resumed.result.error().message;
  EXPECT_FALSE(fs::exists(data_ / "trusted-devices.json"));
  EXPECT_FALSE(fs::exists(perUser()));
  EXPECT_FALSE(fs::exists(where_.webView.data));
  EXPECT_FALSE(fs::exists(marker()));
}

// A run of a scheduled task that began before the erase ends while it removes the files: its record
// is not written, and a dashboard request meanwhile does not bring "config.json" back.
TEST_F(EraseFixture, WritersDoNothingWhileTheEraseRuns) {
  const fs::path fifo = dir_ / "release-run";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int writer = -1;
  std::jthread run;
  std::string schedulesBefore, schedulesAfter;
  bool configBack = true;
  const std::string commands = R"([{"id":"wait","name":"Wait","command":"read line < )" + fifo.string() +
                               R"(","kind":"command","isEnabled":true}])";
  const std::string schedules = R"([{"id":"task-w","name":"W","commandID":"wait","isEnabled":true,)"
                                R"("scheduleType":"daily","timeOfDayMinutes":60}])";
  startIn(
      perUser(),
      [&](AppOptions& o) {
        o.erase.remove = [&](const fs::path& p) -> Result<> {
          if (p.filename() == "schedules.json") {
            // The settings are gone already.
            (void)d_.call("GetDashboard", "[]");
            configBack = fs::exists(data_ / "config.json");
            // Let the run end now, and wait for it.
            schedulesBefore = testing::readAll(p);
            EXPECT_EQ(write(writer, "x\n", 2), 2);
            close(writer);
            run.join();
            schedulesAfter = testing::readAll(p);
          }
          return removeLocalDataItem(p);
        };
      },
      commands, schedules);
  run = std::jthread([this] { (void)d_.call("RunSchedule", R"(["task-w"])"); });
  // The write end opens once the run's command has opened the pipe for reading.
  ASSERT_TRUE(testing::waitUntil([&] {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    return writer >= 0;
  }));
  ASSERT_TRUE(app_->EraseAllLocalDataAndQuit());
  EXPECT_FALSE(configBack);
  EXPECT_NE(schedulesBefore.find("task-w"), std::string::npos);
  EXPECT_EQ(schedulesAfter, schedulesBefore) << "the run's record was written during the erase";
  EXPECT_EQ(remaining(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quobex::app::testing_support

namespace quobex::app::testing_support {
namespace {

// Points the base folders at a test home for the test's lifetime; children inherit them.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& root) {
    for (const auto& [name, sub] :
         {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
          std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_RUNTIME_DIR", "run"}}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name, (root / sub).c_str(), 1);
    }
  }
  ~ScopedHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The real clean-up process (this program, started with the clean-up switch) waits for a process
// to end, then removes the allowed folders and finishes the pending erase.
TEST(PostExitCleanupProcess, RemovesTheFoldersOnceTheWatchedProcessHasEnded) {
  testing::TempDir root;
  ScopedHome home(root.path());
  const EraseLocations w = EraseLocations::current();
  ASSERT_EQ(w.webView.data, root / "data/quobex-host/webkit");
  const fs::path marker = root / "config/.quobexhost-erase-pending";
  put(w.webView.data / "localstorage/page.db", "stored");
  put(w.webView.cache / "blob", "cached");
  put(w.perUserDataDir() / "config.json", "{}");
  put(root / "outside/keep.txt", "keep");
  ASSERT_TRUE(markLocalDataErasePending(w, w.perUserDataDir()));

  // The watched process runs until the test closes its pipe.
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const pid_t watched = fork();
  ASSERT_GE(watched, 0);
  if (watched == 0) {
    close(hold[1]);
    char c;
    (void)!read(hold[0], &c, 1);
    _exit(0);
  }
  close(hold[0]);

  // Returns once the clean-up process has started this program again.
  ASSERT_TRUE(schedulePostExitCleanup({w.webView.data, w.webView.cache, w.perUserDataDir(), root / "outside"},
                                      {.pid = watched}));
  EXPECT_TRUE(fs::exists(w.webView.data)) << "removed while the watched process still ran";
  EXPECT_TRUE(fs::exists(marker));

  close(hold[1]);
  int status = 0;
  ASSERT_EQ(waitpid(watched, &status, 0), watched);
  // Removing the marker is the clean-up process's last step.
  ASSERT_TRUE(testing::waitUntil([&] { return !fs::exists(marker); }, std::chrono::seconds(15)));
  EXPECT_FALSE(fs::exists(w.webView.data));
  EXPECT_FALSE(fs::exists(w.webView.cache));
  EXPECT_FALSE(fs::exists(w.perUserDataDir()));
  EXPECT_TRUE(fs::exists(root / "outside/keep.txt")) << "a path outside the allowed folders was removed";
}

TEST(PostExitCleanupProcess, AnExecutableThatCannotStartIsAnError) {
  testing::TempDir root;
  fs::create_directories(root / "not-a-program");
  auto r = schedulePostExitCleanup({root / "x"}, {.executable = root / "not-a-program", .pid = 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("exec ")) << r.error().message;
  // Nothing to remove: nothing is started.
  EXPECT_TRUE(schedulePostExitCleanup({"", ".", "/"}, {.executable = root / "not-a-program", .pid = 1}));
}

// The password check against the account service double, through a real account manager with a
// saved session.
class EraseWithAccount : public account::AccountFixture {
 protected:
  void SetUp() override {
    storeServiceSession(std::chrono::seconds(600));
    manager_ = std::shared_ptr<account::Manager>(makeManager());
    manager_->LoadExistingSession(Context::background());
    ASSERT_TRUE(manager_->Snapshot().isSignedIn);
    AppOptions o = testing::loopbackAppOptions(dir.path());
    testing::writeAll(dir / "config.json",
                      R"({"apiKeys":["key-1"],"port":)" + std::to_string(port_.port()) + "}");
    o.erase.where = EraseLocations{.userConfigDir = home_ / "config", .webView = {}};
    o.erase.account = accountEraseSteps(manager_.get());
    o.erase.scheduleCleanup = [](const std::vector<fs::path>&) { return Result<>(); };
    app_ = App::NewApp(std::move(o));
    app_->start();
  }
  void TearDown() override { app_->shutdown(); }

  testing::TempDir home_;
  testing::ReservedPort port_;
  std::shared_ptr<account::Manager> manager_;
  std::shared_ptr<App> app_;
};

TEST_F(EraseWithAccount, ThePasswordIsCheckedByTheServiceAndTheSessionIsDeleted) {
  auto needs = app_->RequiresLocalDataErasePassword();
  ASSERT_TRUE(needs) << needs.error().message;
  EXPECT_TRUE(*needs);
  auto wrong = app_->VerifyLocalDataErasePassword("battery staple");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(app_->EraseAllLocalDataAndQuit().error().message,
            "verify your account password again before erasing local data");
  ASSERT_TRUE(app_->VerifyLocalDataErasePassword("correct horse"));
  auto r = app_->EraseAllLocalDataAndQuit();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(fs::exists(credentialsPath));
  EXPECT_FALSE(manager_->Snapshot().isSignedIn);
  auto stored = manager_->HasStoredSession();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
}

}  // namespace
}  // namespace quobex::app::testing_support

namespace quobex::app::testing_support {
namespace {

// Everything of a data folder below it, relative and sorted.
std::vector<std::string> folderListing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    out.push_back(e.path().lexically_relative(dir));
  std::sort(out.begin(), out.end());
  return out;
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "\n  " + n;
  return out.empty() ? " (empty)" : out;
}

// A whole session of the program's own writers in a data folder, through the page's operations, a
// phone, the account and relay services and the lock, then the erase and the clean-up after exit:
// whatever the session wrote there is gone, and the user's own file beside it stays.
class EraseAfterAFullSession : public AppFixture {
 protected:
  void SetUp() override {
    svc_->account().addUser("ada@quobex.test", "correct horse", true);
    testing::installInstallationRoutes(*svc_);
    profile_.set({.displayName = "Ada",
                  .avatarBase64 = account::base64Encode(testing::tinyPNG()),
                  .avatarContentType = "image/png"});
    relay_.setUserLookup([this](const std::string& token) -> std::optional<std::string> {
      for (const auto& s : svc_->account().sessions()) {
        if (s.accessToken == token) return s.userId;
      }
      return std::nullopt;
    });
    where_ = {.userConfigDir = dir_ / "home/.config",
              .webView = {.data = dir_ / "home/.local/share/quobex-host/webkit",
                          .cache = dir_ / "home/.cache/quobex-host/webkit"}};
    library_->setAnswer(
        std::vector<CommandLibraryItem>{installedApplicationItem("Editor", "editor.desktop")});
    library_->open();
  }
  void TearDown() override {
    AppFixture::TearDown();
    // Before the double and the service address go.
    app_.reset();
  }

  // Runs the session in dir, erases, exits and cleans up; afterCleanup: what dir holds at the end.
  void sessionEraseAndExit(const fs::path& dir, const std::vector<std::string>& afterCleanup);

  void startIn(const fs::path& data) {
    data_ = data;
    port_ = reserved_.port();
    put(data_ / "config.json", R"({"apiKeys":["key-1"],"port":)" + std::to_string(port_) + "}");
    put(data_ / "notes.txt", "the user's own");
    AppOptions o = options();
    o.paths = dataPathsIn(data_);
    o.installedApps = library_;
    o.erase.where = where_;
    o.erase.scheduleCleanup = [this](const std::vector<fs::path>& paths) -> Result<> {
      cleanupPaths_ = paths;
      return {};
    };
    Start(std::move(o));
  }

  // Commands, tasks, a phone approved and deleted, the account, the relay, the tray's notice, the
  // library and the lock, each by the program's own code.
  void runSession() {
    auto step = [&](std::string_view op, std::string_view args) {
      auto r = call(op, args);
      ASSERT_TRUE(r) << op << ": " << r.error().message;
    };
    ASSERT_TRUE(app_->ensureSingleInstance({}));
    step("SaveCommand",
         R"([{"command":{"id":"hello","name":"Hello","command":"echo hello","isEnabled":true}}])");
    step("RunCommand", R"(["hello"])");
    step(
        "SaveSchedule",
        R"([{"id":"t1","name":"T1","commandID":"hello","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":60}])");
    step("RunSchedule", R"(["t1"])");
    ASSERT_EQ(phone("/api/device/check-in", "phone-1").status, 200);
    step("ResolveTrustedDeviceApproval", R"(["phone-1",true])");
    step("LoginAccount", R"([{"email":"ada@quobex.test","password":"correct horse"}])");
    step("SetCloudEnabled", "[true]");
    step("DeleteTrustedDevice", R"(["phone-1"])");
    ASSERT_TRUE(app_->saveTrayCloseNoticeDontShowAgain(true));
  }

  void erase() {
    ASSERT_TRUE(call("VerifyLocalDataErasePassword", R"(["correct horse"])"));
    auto r = call("EraseAllLocalDataAndQuit", "[]");
    ASSERT_TRUE(r) << r.error().message;
  }

  // The App ends as the program does, then the clean-up process runs with what the erase gave it.
  void exitAndCleanUp() {
    app_->shutdown();
    app_->releaseSingleInstance();
    std::vector<std::string> args{"quobex-host", std::string(kPostExitCleanupSwitch),
                                  std::to_string(getpid())};
    for (const auto& p : cleanupPaths_) args.push_back(p.string());
    ASSERT_TRUE(runPostExitCleanupMode(args, {.waitLimit = std::chrono::milliseconds(0), .where = where_}));
  }

  std::unique_ptr<testing::ServicesDouble> svc_ = testing::ServicesDouble::Start();
  testing::ScopedServiceAddress address_{svc_->baseURL()};
  testing::RelayModel relay_{*svc_};
  testing::AccountEventRoutes events_{*svc_};
  testing::ProfileRoutes profile_{*svc_};
  std::shared_ptr<testing::ScriptedAppSource> library_ = std::make_shared<testing::ScriptedAppSource>();
  EraseLocations where_;
  fs::path data_;
  std::vector<fs::path> cleanupPaths_;
};

// What the session writes, as a user would find it (sorted): the test's own list, so that a file the
// erase does not know of fails here.
const std::vector<std::string> kSessionWrites{"Profile.cloudflare",
                                              "account-preferences.cloudflare.json",
                                              "account-token.cloudflare.dat",
                                              "cloud-data-key.cloudflare.dat",
                                              "cloud-host-token.cloudflare.dat",
                                              "cloud-pending-revocations.json",
                                              "command-library-apps.json",
                                              "config.json",
                                              "installation-preferences.json",
                                              "notes.txt",
                                              "quobex-host.lock",
                                              "schedules.json",
                                              "tray-close-notice.json",
                                              "trusted-devices.json"};

void EraseAfterAFullSession::sessionEraseAndExit(const fs::path& dir,
                                                 const std::vector<std::string>& afterCleanup) {
  startIn(dir);
  runSession();
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        auto now = folderListing(data_);
        return std::includes(now.begin(), now.end(), kSessionWrites.begin(), kSessionWrites.end());
      },
      std::chrono::seconds(10)))
      << "the session did not write everything:" << listed(folderListing(data_));
  const auto full = folderListing(data_);
  ASSERT_NE(std::find(full.begin(), full.end(), "Profile.cloudflare/account-profile.json"), full.end())
      << listed(full);

  erase();
  // The lock is the running instance's until it ends.
  EXPECT_EQ(folderListing(data_), (std::vector<std::string>{"notes.txt", "quobex-host.lock"}))
      << "after the erase:" << listed(folderListing(data_));
  exitAndCleanUp();
  EXPECT_EQ(folderListing(data_), afterCleanup) << "after the clean-up:" << listed(folderListing(data_));
  EXPECT_FALSE(fs::exists(where_.userConfigDir / ".quobexhost-erase-pending"));
}

// A folder elsewhere is the user's: it keeps their file and nothing else.
TEST_F(EraseAfterAFullSession, AFolderBesideTheProgramKeepsOnlyTheUsersFile) {
  sessionEraseAndExit(dir_ / "beside-the-program", {"notes.txt"});
}

// The per-user folder is ours: after the exit it goes whole.
TEST_F(EraseAfterAFullSession, ThePerUserFolderGoesWhole) {
  sessionEraseAndExit(dir_ / "home/.config/QuobexHost", {});
}

}  // namespace
}  // namespace quobex::app::testing_support
