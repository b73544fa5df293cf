/*
 * Checks the tray's menu and status text, its event thread, the server restart it can trigger, and
 * the saved choice about the close notice. Fakes stand in for the desktop and the server. They
 * record calls under a mutex and signal a condition variable, so tests wait for an event instead
 * of sleeping. Gates built on a shared future hold a handler or a restart in the middle while the
 * test acts around it.
 */
#include "app/tray/tray.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/tray/close_notice.h"
#include "app/tray/restart.h"
#include "base/json.h"
#include "fakes/test_support.h"

namespace quobex::app {
namespace {

using namespace std::chrono_literals;

TEST(TrayMenu, ItemsInOrder) {
  const TrayMenu& m = trayMenu();
  EXPECT_EQ(m.tooltip, "Quobex Host");
  // Stops on a wrong count, because the lines below index up to 3. The separator takes an index of
  // its own, which is why Quit is at 3.
  ASSERT_EQ(m.items.size(), 4u);
  EXPECT_EQ(m.items[0].title, "Open Quobex");
  EXPECT_EQ(m.items[0].tooltip, "Show the Quobex Host window");
  EXPECT_EQ(m.items[0].action, TrayAction::kOpen);
  EXPECT_EQ(m.items[1].title, "Restart Quobex Server");
  EXPECT_EQ(m.items[1].tooltip, "Restart the Quobex server");
  EXPECT_EQ(m.items[1].action, TrayAction::kRestart);
  EXPECT_TRUE(m.items[2].separator());
  EXPECT_EQ(m.items[3].title, "Quit");
  EXPECT_EQ(m.items[3].tooltip, "Quit Quobex Host");
  EXPECT_EQ(m.items[3].action, TrayAction::kQuit);
}

// The error is added in brackets only when there is one. An empty name falls back to "Quobex Host"
// and an empty state reads as "stopped"; the revision number never shows in these texts.
TEST(TrayStatusText, NamesTheHostAndTheServerState) {
  EXPECT_EQ(trayStatusText("Office PC", {"started", "", 3}), "Office PC: server started");
  EXPECT_EQ(trayStatusText("Office PC", {"failed", "Local server could not start on port 8765", 4}),
            "Office PC: server failed (Local server could not start on port 8765)");
  EXPECT_EQ(trayStatusText("", {"", "", 0}), "Quobex Host: server stopped");
}

// A host that shows nothing: it keeps the menu it was given and counts removals.
class FakeHost : public TrayHost {
 public:
  // Stores the callback and wakes waitShown. The parameter hides the member of the same name,
  // hence this->.
  Result<> show(const TrayMenu& menu, std::function<void(TrayAction)> onAction) override {
    std::lock_guard lock(mu);
    shownItems = menu.items.size();
    this->onAction = std::move(onAction);
    // Kept so a test can prove that handlers run on the same thread that showed the menu.
    shownOn = std::this_thread::get_id();
    cv.notify_all();
    return {};
  }
  void remove() override {
    std::lock_guard lock(mu);
    ++removed;
  }
  bool waitShown() {
    std::unique_lock lock(mu);
    // The condition is tested before sleeping, so a show that came first is not missed. After 5
    // seconds the result is false and the test fails instead of hanging.
    return cv.wait_for(lock, 5s, [&] { return onAction != nullptr; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::function<void(TrayAction)> onAction;
  std::size_t shownItems = 0;
  std::thread::id shownOn;
  int removed = 0;
};

struct Handled {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TrayAction> actions;
  std::vector<std::thread::id> threads;
  // Both lists grow under one lock, so entry i of each describes the same call.
  void add(TrayAction a) {
    std::lock_guard lock(mu);
    actions.push_back(a);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return actions.size() >= n; });
  }
};

TEST(Tray, HandlersRunInOrderOnTheTraysOwnThread) {
  auto host = std::make_shared<FakeHost>();
  // Declared before the tray so that it is destroyed after it; the tray's thread writes into it
  // until it is joined.
  Handled handled;
  auto tray = Tray::start(host, [&](TrayAction a) { handled.add(a); });
  ASSERT_TRUE(tray.has_value());
  ASSERT_TRUE(host->waitShown());
  EXPECT_EQ(host->shownItems, 4u);

  (*tray)->activateItem(1);
  (*tray)->activateItem(2);  // the separator does nothing
  // Calls the stored callback from the test's thread, as a desktop might from a thread of its own;
  // the handler still has to run on the tray's thread.
  host->onAction(TrayAction::kOpen);
  (*tray)->clickIcon();
  // Four inputs give three actions: item 1 is the restart, the separator adds none, and both the
  // callback and the icon click mean open.
  ASSERT_TRUE(handled.waitFor(3));
  // The tray's thread is still alive here, so the lists are read under the lock.
  std::lock_guard lock(handled.mu);
  EXPECT_EQ(handled.actions,
            (std::vector<TrayAction>{TrayAction::kRestart, TrayAction::kOpen, TrayAction::kOpen}));
  for (auto id : handled.threads) {
    EXPECT_EQ(id, host->shownOn);
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(Tray, EndFromItsOwnHandlerRunsOnceAndDropsWhatIsQueued) {
  auto host = std::make_shared<FakeHost>();
  Handled handled;
  std::promise<void> release;
  // Holds the restart handler until all three posts are made, so the quit and the open behind it
  // are both waiting when the quit runs.
  std::shared_future<void> gate = release.get_future().share();
  // The handler needs the tray before start has returned it. The pointer is set before the first
  // post, so the handler never sees it null.
  Tray* raw = nullptr;
  auto tray = Tray::start(host, [&](TrayAction a) {
    if (a == TrayAction::kRestart) gate.wait();
    // Here end runs on the tray's own thread; if it waited for that thread to finish, it would
    // never return.
    if (a == TrayAction::kQuit) raw->end();
    handled.add(a);
  });
  ASSERT_TRUE(tray.has_value());
  raw = tray->get();
  ASSERT_TRUE(host->waitShown());
  raw->post(TrayAction::kRestart);
  raw->post(TrayAction::kQuit);
  raw->post(TrayAction::kOpen);  // queued behind the quit
  release.set_value();
  // The quit is recorded after its end call, so a count of 2 also shows that end came back.
  ASSERT_TRUE(handled.waitFor(2));
  raw->post(TrayAction::kOpen);  // after the end
  raw->end();                    // stopTray after "Quit": nothing more
  tray->reset();                 // joins
  // The thread has been joined, so no lock is needed. The open queued behind the quit and the one
  // posted later are both absent.
  EXPECT_EQ(handled.actions, (std::vector<TrayAction>{TrayAction::kRestart, TrayAction::kQuit}));
  // One removal, although end was called twice and the tray was then destroyed.
  EXPECT_EQ(host->removed, 1);
}

// A restart's steps as each test scripts them.
struct ScriptedRestartHost : trayServerRestartRunner::Host {
  Result<> restart() override { return restartFn(); }
  LocalServerStatus status() override { return statusFn(); }
  void event(const trayServerRestartEvent& e) override { eventFn(e); }
  void notice(bool success, const std::string& error) override { noticeFn(success, error); }

  // The defaults do nothing and report success, so a test replaces only the steps it looks at.
  std::function<Result<>()> restartFn = [] { return Result<>(); };
  std::function<LocalServerStatus()> statusFn = [] { return LocalServerStatus{}; };
  std::function<void(const trayServerRestartEvent&)> eventFn = [](const trayServerRestartEvent&) {};
  std::function<void(bool, const std::string&)> noticeFn = [](bool, const std::string&) {};
};

TEST(TrayRestartRunner, ASecondStartWhileOneRunsDoesNothing) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<std::pair<bool, std::string>> notices;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::vector<std::thread> tasks;
  // Runs the work on a real thread and keeps it for joining; true tells the runner that the work
  // was taken on.
  auto startTask = [&](std::function<void()> w) {
    tasks.emplace_back(std::move(w));
    return true;
  };
  auto ops = [&] {
    auto o = std::make_shared<ScriptedRestartHost>();
    // The gate is copied into the function. Once released it stays open, so a later restart passes
    // straight through.
    o->restartFn = [gate]() -> Result<> {
      gate.wait();
      return {};
    };
    o->statusFn = [] { return LocalServerStatus{"started", "", 9}; };
    o->eventFn = [&](const trayServerRestartEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(json::encode(e));
      cv.notify_all();
    };
    o->noticeFn = [&](bool ok, const std::string& err) {
      std::lock_guard lock(mu);
      notices.emplace_back(ok, err);
      cv.notify_all();
    };
    return o;
  };
  trayServerRestartRunner runner;
  ASSERT_TRUE(runner.start(ops(), startTask));
  {
    std::unique_lock lock(mu);
    // The first event is sent before the restart ends, and the gate still holds that restart, so
    // the run is certainly in progress for the checks below.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return events.size() == 1; }));
  }
  EXPECT_TRUE(runner.running());
  // The refused start leaves no trace: the lists checked later hold one run's two events and one
  // notice.
  EXPECT_FALSE(runner.start(ops(), startTask));
  release.set_value();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return notices.size() == 1; }));
  }
  // Joins before asking running(), since seeing the notice does not prove that the work has
  // returned.
  for (auto& t : tasks) t.join();
  EXPECT_FALSE(runner.running());
  // The first event carries an empty status with revision 0; the server's real status, revision 9,
  // appears only in the final one. An empty error is left out of the JSON.
  EXPECT_EQ(events,
            (std::vector<std::string>{R"({"phase":"restarting","status":{"state":"","revision":0}})",
                                      R"({"phase":"succeeded","status":{"state":"started","revision":9}})"}));
  EXPECT_EQ(notices, (std::vector<std::pair<bool, std::string>>{{true, ""}}));
  // Once it has ended, the next one starts.
  tasks.clear();
  EXPECT_TRUE(runner.start(ops(), startTask));
  // The work refers to this test's locals, so it has to finish before they go.
  for (auto& t : tasks) t.join();
}

// Shows which text wins. An error from the restart itself comes first, even when the status has
// its own. Without one, only the state "started" is a success; otherwise the status text is used,
// and if that is empty a fixed sentence. The event and the notice carry the same text.
TEST(TrayRestartRunner, OutcomeTable) {
  struct Case {
    const char* name;
    Result<> restarted;
    LocalServerStatus status;
    std::string event;
    bool noticeOk;
    std::string noticeError;
  };
  const std::vector<Case> cases = {
      {"restart error",
       fail("listen tcp4 0.0.0.0:8765: address already in use"),
       {"failed", "Local server could not start on port 8765", 4},
       R"({"phase":"failed","status":{"state":"failed","error":"Local server could not start on port 8765",)"
       R"("revision":4},"error":"listen tcp4 0.0.0.0:8765: address already in use"})",
       false,
       "listen tcp4 0.0.0.0:8765: address already in use"},
      {"started",
       {},
       {"started", "", 7},
       R"({"phase":"succeeded","status":{"state":"started","revision":7}})",
       true,
       ""},
      {"no error, status failed with a text",
       {},
       {"failed", "Local server stopped unexpectedly: boom", 3},
       R"({"phase":"failed","status":{"state":"failed","error":"Local server stopped unexpectedly: boom",)"
       R"("revision":3},"error":"Local server stopped unexpectedly: boom"})",
       false,
       "Local server stopped unexpectedly: boom"},
      {"no error, status without a text",
       {},
       {"stopped", "", 2},
       R"({"phase":"failed","status":{"state":"stopped","revision":2},)"
       R"("error":"server did not reach the started state"})",
       false,
       "server did not reach the started state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    std::optional<std::pair<bool, std::string>> notice;
    auto o = std::make_shared<ScriptedRestartHost>();
    o->restartFn = [&] { return c.restarted; };
    o->statusFn = [&] { return c.status; };
    o->eventFn = [&](const trayServerRestartEvent& e) { events.push_back(json::encode(e)); };
    o->noticeFn = [&](bool ok, const std::string& err) { notice.emplace(ok, err); };
    trayServerRestartRunner runner;
    // Runs the work inside start, so everything has been recorded when it returns and the lists
    // need no lock.
    ASSERT_TRUE(runner.start(o, [](std::function<void()> w) {
      w();
      return true;
    }));
    // The first event is the "restarting" one; only the outcome in the second differs from case to
    // case.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], c.event);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->first, c.noticeOk);
    EXPECT_EQ(notice->second, c.noticeError);
  }
}

TEST(TrayRestartRunner, NoTaskMeansNoRestartAndNoLeftoverFlag) {
  trayServerRestartRunner runner;
  int events = 0;
  auto o = std::make_shared<ScriptedRestartHost>();
  o->eventFn = [&](const trayServerRestartEvent&) { ++events; };
  // The starter turns the work down without running it. Start has to undo its running mark, or
  // every later restart would be refused, and "restarting" must not be announced for a run that
  // never begins.
  EXPECT_FALSE(runner.start(o, [](std::function<void()>) { return false; }));
  EXPECT_FALSE(runner.running());
  EXPECT_EQ(events, 0);
}

// The last part of the settings path is replaced. With no settings path, the result is a bare file
// name, relative to the current folder.
TEST(TrayCloseNoticePreference, PathBesideTheSettings) {
  EXPECT_EQ(trayCloseNoticePath("/data/QuobexHost/config.json"), "/data/QuobexHost/tray-close-notice.json");
  EXPECT_EQ(trayCloseNoticePath(""), "tray-close-notice.json");
}

// Only the JSON value true in an object counts; the text "true", an array or broken JSON reads as
// false, so in doubt the notice is shown again. The key matches in either case and unknown keys
// are ignored.
TEST(TrayCloseNoticePreference, ReadTable) {
  testing::TempDir dir;
  const auto path = dir / "tray-close-notice.json";
  EXPECT_FALSE(readTrayCloseNoticeDontShowAgain(path)) << "missing";
  struct Case {
    const char* text;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"garbage", false},
                                         {"", false},
                                         {R"({"dontShowAgain": "true"})", false},
                                         {R"([true])", false},
                                         {R"({"dontShowAgain": false})", false},
                                         {R"({"dontShowAgain": true})", true},
                                         {R"({"DontShowAgain": true, "other": 1})", true}}) {
    testing::writeAll(path, c.text);
    EXPECT_EQ(readTrayCloseNoticeDontShowAgain(path), c.want) << c.text;
  }
  // The file has to go first, because a folder cannot be created over it.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // a folder where the file should be
  EXPECT_FALSE(readTrayCloseNoticeDontShowAgain(path));
}

// Saving creates the missing parent folder and writes indented JSON without a final line feed.
TEST(TrayCloseNoticePreference, SavedBytesAndMode) {
  testing::TempDir dir;
  const auto path = dir / "new-folder" / "tray-close-notice.json";
  ASSERT_TRUE(saveTrayCloseNoticeDontShowAgain(path, true).has_value());
  EXPECT_EQ(testing::readAll(path), "{\n  \"dontShowAgain\": true\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat also reports and keeps the permission and special
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(readTrayCloseNoticeDontShowAgain(path));
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  // A plain file stands where the folder should be, so the path cannot be created; the save
  // reports this as an error in its result.
  testing::writeAll(dir / "plain-file", "x");
  EXPECT_FALSE(
      saveTrayCloseNoticeDontShowAgain(dir / "plain-file" / "tray-close-notice.json", true).has_value());
}

}  // namespace
}  // namespace quobex::app
