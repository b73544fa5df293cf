// The tray and close-to-tray behaviour of the App, with a scripted notice, a recording shell and a
// tray host that shows nothing, driven through the menu model.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "fakes/app_options.h"
#include "fakes/recording_notifier.h"
#include "fakes/recording_shell.h"
#include "fakes/scripted_prompts.h"
#include "fakes/test_support.h"
#include "integration/app/fixture.h"

namespace quobex::app {
namespace {

using namespace std::chrono_literals;
using prompts::TrayNoticeAnswer;
using testing::RecordingShell;
using testing::ScriptedPrompts;
using testing::TempDir;

// What happened, in order, across the tray host, the prompts and the shell.
struct Journal {
  // Guards lines, since entries can come from whichever thread runs the tray host, the prompts or
  // the shell while the test thread waits or copies.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
    cv.notify_all();
  }
  // Searches the whole list rather than the newest entry, so a line added before the wait began
  // counts too. Gives up with false after 5 seconds.
  bool waitFor(const std::string& line) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  // Returns a copy taken under the lock, so a test compares a fixed snapshot even if another
  // thread adds a line meanwhile.
  std::vector<std::string> journalLines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Keeps the action callback that show() receives so that a test can fire it, and journals only the
// removal. It holds the journal by reference, so the journal must outlive it.
class JournalHost : public TrayHost {
 public:
  explicit JournalHost(Journal& j) : j_(j) {}
  Result<> show(const TrayMenu&, std::function<void(TrayAction)> onAction) override {
    std::lock_guard lock(mu_);
    onAction_ = std::move(onAction);
    cv_.notify_all();
    return {};
  }
  void remove() override { j_.add("tray removed"); }
  // Clicks as the platform's host would, once the tray's thread has shown it.
  void click(TrayAction a) {
    std::unique_lock lock(mu_);
    // show() may run on another thread after the test calls click, hence the wait. A failed
    // ASSERT_TRUE returns from click alone; the calling test carries on and fails at its own next
    // wait.
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return onAction_ != nullptr; }));
    // The callback is copied and the lock dropped before the call, because an action that led back
    // into show() would otherwise deadlock on mu_.
    auto fn = onAction_;
    lock.unlock();
    fn(a);
  }

 private:
  Journal& j_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void(TrayAction)> onAction_;
};

class JournalPrompts : public ScriptedPrompts {
 public:
  explicit JournalPrompts(Journal& j) : j_(j) {}
  void endOpenPrompts() override {
    // Journalled before the base class ends the prompts, so this entry stands ahead of anything a
    // released close goes on to cause.
    j_.add("prompts ended");
    ScriptedPrompts::endOpenPrompts();
  }

 private:
  Journal& j_;
};

// A shell whose Quit asks the before-close hook on the calling thread, as the GTK shell does.
class QuittingShell : public RecordingShell {
 public:
  QuittingShell(Journal& j) : j_(j) {}
  std::function<bool()> beforeClose;
  void quit() override {
    // True from the hook means the window stays. With no hook set, keep is false and the quit
    // counts as closing the window.
    const bool keep = beforeClose && beforeClose();
    j_.add(keep ? "quit: window kept" : "quit: window closes");
  }

 private:
  Journal& j_;
};

// A tray host whose presence the test sets; it keeps the tooltip texts it was given.
class PresenceHost : public TrayHost {
 public:
  explicit PresenceHost(bool present) : present_(present) {}
  Result<> show(const TrayMenu&, std::function<void(TrayAction)>) override { return {}; }
  void remove() override {}
  bool present() const override { return present_; }
  void setStatusText(const std::string& text) override {
    std::lock_guard lock(mu_);
    texts_.push_back(text);
    cv_.notify_all();
  }
  void setPresent(bool on) { present_ = on; }
  // Looks through every text received so far, so a short-lived status is still found after a later
  // one has replaced it.
  bool waitForText(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s,
                        [&] { return std::find(texts_.begin(), texts_.end(), text) != texts_.end(); });
  }

 private:
  // Atomic because the test flips it while the App may be reading it from another thread.
  std::atomic<bool> present_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

// One row of the decision table. The rows are filled by position, so a field added or moved here
// shifts the meaning of every row below.
struct CloseCase {
  const char* name;
  std::optional<std::string> prefText;  // "tray-close-notice.json" before the close
  // Puts a directory where the preference file belongs, so that saving the preference fails.
  bool prefIsFolder = false;
  bool noticeUp = false;
  // In the rows the three flags read tick, quit, dismissed. An empty {} leaves all three false,
  // which is the answer "Minimise to tray".
  TrayNoticeAnswer answer;
  // Expected result of beforeClose(): true keeps the program's window, false lets it close.
  bool wantKeep;
  int wantNotices;
  // Whether the window should leave the screen: by "hide" when the tray shows the icon, by
  // "minimise" when it does not.
  bool wantHidden;
  bool wantPrefTrue;
  // A second close, the notice then answering "Minimise to tray".
  bool wantSecondKeep;
  // A running total over both closes, not the second close alone. For "first close" it is 2, one
  // notice each time; for "tick, then Minimise to tray" it stays 1, as the saved preference
  // silences the second.
  int wantNoticesAfterSecond;
};

TEST(BeforeClose, DecisionTable) {
  // The tick is saved whatever button follows it: "tick, then the close mark" keeps the window on
  // screen yet still stores the preference. A quit answer sticks, so the second close returns
  // false without asking again. Unreadable preference text counts as not set, and a failed save
  // means the notice returns on the next close.
  const std::vector<CloseCase> cases = {
      {"first close, Minimise to tray", {}, false, false, {}, true, 1, true, false, true, 2},
      {"Quit App Fully", {}, false, false, {false, true, false}, false, 1, false, false, false, 1},
      {"dismissed", {}, false, false, {false, false, true}, true, 1, false, false, true, 2},
      {"tick, then the close mark", {}, false, false, {true, false, true}, true, 1, false, true, true, 1},
      {"tick, then Quit App Fully", {}, false, false, {true, true, false}, false, 1, false, true, false, 1},
      {"tick, then Minimise to tray", {}, false, false, {true, false, false}, true, 1, true, true, true, 1},
      {"preference already set",
       R"({"dontShowAgain": true})",
       false,
       false,
       {},
       true,
       0,
       true,
       true,
       true,
       0},
      {"preference false", R"({"dontShowAgain": false})", false, false, {}, true, 1, true, false, true, 2},
      {"garbage preference", "{{", false, false, {}, true, 1, true, false, true, 2},
      {"notice already up", {}, false, true, {}, true, 0, false, false, true, 0},
      {"tick, save fails", {}, true, false, {true, false, false}, true, 1, true, false, true, 2},
  };
  // The same decisions with and without a tray showing the icon; without one the window is
  // minimised where it would be hidden, and the notice is told so.
  for (const bool tray : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tray ? ", tray shown" : ", no tray"));
      // A fresh directory for each pass, so that a preference saved by one row cannot silence the
      // notice in the next.
      TempDir dir;
      auto prompts = std::make_shared<ScriptedPrompts>();
      prompts->setNoticeAnswer(c.answer);
      prompts->setNoticeActive(c.noticeUp);
      const auto prefPath = dir / "tray-close-notice.json";
      if (c.prefText) testing::writeAll(prefPath, *c.prefText);
      if (c.prefIsFolder) std::filesystem::create_directory(prefPath);
      AppOptions o = testing::loopbackAppOptions(dir.path());
      o.prompts = prompts;
      o.trayHost = std::make_shared<PresenceHost>(tray);
      auto app = App::NewApp(std::move(o));
      EXPECT_EQ(app->trayCloseNoticePath(), prefPath);
      RecordingShell shell;
      app->attachShell(shell);

      EXPECT_EQ(app->beforeClose(), c.wantKeep);
      EXPECT_EQ(prompts->noticesShown(), c.wantNotices);
      // Only a notice that was shown in this pass has a tray flag to check.
      if (c.wantNotices > 0) {
        EXPECT_EQ(prompts->lastNoticeTrayShown(), tray);
      }
      auto actions = shell.actions();
      // Both actions are counted in every pass, so a window hidden without a tray, or minimised
      // with one, fails as well as one left untouched.
      EXPECT_EQ(std::count(actions.begin(), actions.end(), "hide"), c.wantHidden && tray ? 1 : 0);
      EXPECT_EQ(std::count(actions.begin(), actions.end(), "minimise"), c.wantHidden && !tray ? 1 : 0);
      EXPECT_EQ(app->trayCloseNoticeDontShowAgain(), c.wantPrefTrue);
      // Checked ahead of the second close, so the count covers the first alone.
      if (c.noticeUp) {
        EXPECT_EQ(prompts->raises(), 1);
      }

      prompts->setNoticeAnswer({});
      EXPECT_EQ(app->beforeClose(), c.wantSecondKeep);
      EXPECT_EQ(prompts->noticesShown(), c.wantNoticesAfterSecond);
      app->shutdown();
    }
  }
}

// The tray may come and go while the program runs (a panel started or quit): each close asks.
TEST(BeforeClose, EachCloseAsksWhetherTheTrayShowsTheIcon) {
  TempDir dir;
  // With the preference already set no notice appears, and the recorded actions depend on the
  // tray's presence only.
  testing::writeAll(dir / "tray-close-notice.json", R"({"dontShowAgain": true})");
  auto host = std::make_shared<PresenceHost>(false);
  AppOptions o = testing::loopbackAppOptions(dir.path());
  o.prompts = std::make_shared<ScriptedPrompts>();
  o.trayHost = host;
  auto app = App::NewApp(std::move(o));
  RecordingShell shell;
  app->attachShell(shell);
  EXPECT_TRUE(app->beforeClose());
  app->showMainWindow();  // from the taskbar, a second launch or the tray
  host->setPresent(true);
  EXPECT_TRUE(app->beforeClose());
  host->setPresent(false);
  EXPECT_TRUE(app->beforeClose());
  // The first "minimise" is the close without a tray, the next four entries come from
  // showMainWindow(), and the last two are the closes with the tray present and then gone.
  EXPECT_EQ(shell.actions(), (std::vector<std::string>{"minimise", "show", "unminimise", "top:on", "top:off",
                                                       "hide", "minimise"}));
  app->shutdown();
}

TEST(BeforeClose, WithoutABackendTheFallbackHidesTheWindow) {
  TempDir dir;
  // The options below name no prompts, so the default backend has to be empty too for the fallback
  // to be reached.
  prompts::setDefaultPromptBackend(nullptr);
  AppOptions o = testing::loopbackAppOptions(dir.path());
  o.trayHost = std::make_shared<PresenceHost>(true);
  auto app = App::NewApp(std::move(o));
  RecordingShell shell;
  app->attachShell(shell);
  EXPECT_TRUE(app->beforeClose());
  EXPECT_EQ(shell.actions(), std::vector<std::string>{"hide"});
  app->shutdown();
}

TEST(BeforeClose, WithoutATrayHostTheWindowIsMinimised) {
  TempDir dir;
  AppOptions o = testing::loopbackAppOptions(dir.path());
  auto prompts = std::make_shared<ScriptedPrompts>();
  o.prompts = prompts;
  auto app = App::NewApp(std::move(o));
  RecordingShell shell;
  app->attachShell(shell);
  EXPECT_TRUE(app->beforeClose());
  // Having no host at all is reported to the notice just as a host that is not present.
  EXPECT_FALSE(prompts->lastNoticeTrayShown());
  EXPECT_EQ(shell.actions(), std::vector<std::string>{"minimise"});
  app->shutdown();
}

class TrayAppTest : public app::testing_support::AppFixture {
 protected:
  void startWithTray() {
    writeConfig("[]");
    AppOptions o = options();
    o.prompts = prompts_;
    o.trayHost = host_;
    Start(std::move(o));
    // Set after Start because app_ must exist by then. The hook holds a plain pointer and is valid
    // only while app_ lives.
    quitShell_.beforeClose = [app = app_.get()] { return app->beforeClose(); };
  }

  // Declared ahead of the members below because their initialisers bind references to it.
  Journal journal_;
  std::shared_ptr<JournalPrompts> prompts_ = std::make_shared<JournalPrompts>(journal_);
  std::shared_ptr<JournalHost> host_ = std::make_shared<JournalHost>(journal_);
  QuittingShell quitShell_{journal_};
};

TEST_F(TrayAppTest, QuitAllowsQuittingThenEndsTheTrayAndThePromptsThenQuitsOnce) {
  writeConfig("[]");
  AppOptions o = options();
  o.prompts = prompts_;
  o.trayHost = host_;
  log_.SetEnabled(true);
  // Built by hand instead of through startWithTray(), so that startup() receives quitShell_ and
  // the quit runs through its before-close hook.
  app_ = App::NewApp(std::move(o));
  app_->bindOperations(d_);
  quitShell_.beforeClose = [app = app_.get()] { return app->beforeClose(); };
  app_->startup(quitShell_);
  // The server must be running here, or the "stopped" check after shutdown would prove nothing.
  ASSERT_EQ(app_->GetServerStatus().state, "started");

  host_->click(TrayAction::kQuit);
  // Waits for the last expected entry, so the full list is complete when it is compared next.
  ASSERT_TRUE(journal_.waitFor("quit: window closes"));
  EXPECT_EQ(journal_.journalLines(),
            (std::vector<std::string>{"tray removed", "prompts ended", "quit: window closes"}));
  EXPECT_EQ(prompts_->noticesShown(), 0);
  // A restart asked for after the quit is refused.
  EXPECT_EQ(callError("RestartHostServices", "[]"), "Quobex is quitting");

  // The shell's shutdown follows: the services stop although the quit already marked the App,
  // and the tray's quit operation does not run again.
  app_->shutdown();
  EXPECT_EQ(app_->GetServerStatus().state, "stopped");
  EXPECT_EQ(testing::fetch(static_cast<uint16_t>(port_), "GET", "/", {}).status, 0);
  // Still three entries: the shutdown added no second "tray removed".
  EXPECT_EQ(journal_.journalLines().size(), 3u);
}

TEST_F(TrayAppTest, AQuitWhileTheNoticeIsUpEndsItAndTheWindowCloses) {
  prompts_->holdNotice();
  startWithTray();
  // The held notice blocks beforeClose(), so the first close needs a thread of its own.
  std::future<bool> firstClose = std::async(std::launch::async, [this] { return app_->beforeClose(); });
  // Without this wait the second close could arrive first and open the notice itself.
  ASSERT_TRUE(prompts_->waitForOpenNotice(5s));
  // A second close while it is up raises it instead of opening another.
  EXPECT_TRUE(app_->beforeClose());
  EXPECT_EQ(prompts_->raises(), 1);
  EXPECT_EQ(prompts_->noticesShown(), 1);

  app_->quitFromTray();
  ASSERT_EQ(firstClose.wait_for(5s), std::future_status::ready);
  // The close that was waiting on the notice returns false once the quit ends it, so the window is
  // not kept.
  EXPECT_FALSE(firstClose.get());
  EXPECT_EQ(prompts_->ends(), 1);
  EXPECT_EQ(prompts_->noticesShown(), 1);
}

TEST_F(TrayAppTest, OpenShowsTheWindowAndTellsThePage) {
  startWithTray();
  host_->click(TrayAction::kOpen);
  // The event follows the window actions, so waiting for it makes the action list below complete.
  ASSERT_TRUE(shell_.waitForEvent("host-window-shown", 5s));
  EXPECT_EQ(shell_.actions(), (std::vector<std::string>{"show", "unminimise", "top:on", "top:off"}));
  EXPECT_EQ(shell_.eventsNamed("host-window-shown")[0].payload, "");
}

// The tooltip names the host and follows its server's state.
TEST_F(TrayAppTest, TheTooltipCarriesTheServerState) {
  // Replaces the fixture's host, which does not record tooltip texts.
  auto host = std::make_shared<PresenceHost>(true);
  writeConfig("[]");
  AppOptions o = options();
  o.prompts = prompts_;
  o.trayHost = host;
  Start(std::move(o));
  const std::string name = app_->GetDashboard()->config.name;
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(host->waitForText(name + ": server started"));
  ASSERT_TRUE(app_->RestartHostServices().has_value());
  // The restart may already have moved on to a later status; the search through past texts still
  // finds this one.
  EXPECT_TRUE(host->waitForText(name + ": server restarting"));
  app_->shutdown();
  EXPECT_TRUE(host->waitForText(name + ": server stopped"))
      << "the final stop reaches the tray before it ends";
}

TEST_F(TrayAppTest, RestartFromTheTrayReportsItsPhasesAndANotice) {
  startWithTray();
  host_->click(TrayAction::kRestart);
  // The notice comes after both events, so waiting for it is enough before reading them.
  ASSERT_TRUE(notifier_->waitForCount(1, 10s));
  auto events = shell_.eventsNamed("tray-server-restart");
  ASSERT_EQ(events.size(), 2u);
  // The first event carries a blank status with revision 0, so its text can be compared whole. The
  // second holds the live status and is parsed instead.
  EXPECT_EQ(events[0].payload, R"({"phase":"restarting","status":{"state":"","revision":0}})");
  auto done = boost::json::parse(events[1].payload).as_object();
  EXPECT_EQ(done.at("phase"), "succeeded");
  EXPECT_EQ(done.at("status").at("state"), "started");
  EXPECT_FALSE(done.contains("error"));
  EXPECT_EQ(notifier_->notices()[0].title, "Quobex restarted.");
  EXPECT_EQ(app_->GetServerStatus().state, "started");
}

TEST(TrayRestart, AFailureIsLoggedWithoutAWindow) {
  TempDir dir;
  std::filesystem::create_directory(dir / "config.json");  // settings that cannot be read
  diagnostics::Logger log;
  log.SetEnabled(true);
  auto notifier = std::make_shared<testing::RecordingNotifier>();
  AppOptions o = testing::loopbackAppOptions(dir.path());
  o.api.notifier = notifier;
  o.logger = &log;
  auto app = App::NewApp(std::move(o));
  app->restartServerFromTray();
  ASSERT_TRUE(notifier->waitForCount(1, 10s));
  EXPECT_EQ(notifier->notices()[0].title, "Quobex restart failed.");
  auto entries = log.State().entries;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [](const auto& e) { return e.message == "Tray server restart failed"; });
  // Must stop the test here, since the lines below dereference the iterator.
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(it->level, "error");
  EXPECT_EQ(it->category, "http");
  ASSERT_EQ(it->metadata.count("error"), 1u);
  EXPECT_FALSE(it->metadata.at("error").empty());
  app->shutdown();
}

}  // namespace
}  // namespace quobex::app

namespace quobex::app {
namespace {

// The other real quits (a replacing launch, the erase) go the same way without the tray.
TEST(AllowQuitAndQuit, EndsAnOpenNoticeLetsTheWindowCloseAndLeavesTheTray) {
  TempDir dir;
  Journal journal;
  auto prompts = std::make_shared<JournalPrompts>(journal);
  prompts->holdNotice();
  auto host = std::make_shared<JournalHost>(journal);
  AppOptions o = testing::loopbackAppOptions(dir.path());
  o.prompts = prompts;
  o.trayHost = host;
  auto app = App::NewApp(std::move(o));
  QuittingShell shell(journal);
  shell.beforeClose = [a = app.get()] { return a->beforeClose(); };
  app->attachShell(shell);

  std::future<bool> close = std::async(std::launch::async, [&] { return app->beforeClose(); });
  ASSERT_TRUE(prompts->waitForOpenNotice(5s));
  // Quitting has to be allowed before the shell is told to quit; otherwise the shell's own hook
  // would ask again and journal "quit: window kept".
  app->allowQuitAndQuit();
  ASSERT_EQ(close.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(close.get());
  // No "tray removed" yet, unlike a quit from the tray, whose journal begins with it.
  EXPECT_EQ(journal.journalLines(), (std::vector<std::string>{"prompts ended", "quit: window closes"}));
  // The tray ends with the shutdown that follows, once.
  app->shutdown();
  EXPECT_EQ(journal.journalLines(),
            (std::vector<std::string>{"prompts ended", "quit: window closes", "tray removed"}));
}

}  // namespace
}  // namespace quobex::app
