// Commands managed and run from the window, through the page's dispatcher of a started App, with
// real processes and the file as the other writers see it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <barrier>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "config/config.h"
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

// Each test gets its own folder, port, log and App, so nothing saved in one test reaches another.
// Tests act through call() and then read config.json back with saved() or savedIDs(), so they
// check what was really written and not just what the App answered.
class CommandFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file must exist before the App starts. Its command list is empty, so the lists the tests
    // compare hold only what they saved themselves.
    writeAll(dir / "config.json",
             R"({"apiKeys":["key-1"],"port":)" + std::to_string(reserved.port()) + R"(,"commands":[]})");
    AppOptions o = testing::loopbackAppOptions(dir.path(), &advertisers);
    o.logger = &log;
    // Background commands run as real processes, while any launch in a terminal window fails. The
    // last test depends on that failure.
    o.executor = std::make_shared<runner::Executor>(std::make_shared<runner::UnavailableTerminalLauncher>());
    app = App::NewApp(o);
    app->startup(shell);
    app->bindOperations(d);
    // waitForLogged searches the log's entries, so logging has to be on before a test body runs.
    log.SetEnabled(true);
  }
  void TearDown() override { app->shutdown(); }

  // A refused operation marks the test as failed and gives null, but the test goes on. Where a
  // refusal is the expected result, use d.call directly.
  boost::json::value call(std::string_view op, const std::string& args) {
    auto r = d.call(op, args);
    if (!r) {
      ADD_FAILURE() << op << " failed: " << r.error().message;
      return nullptr;
    }
    // Parsing an empty text would throw, so an operation that answers with nothing becomes a JSON
    // null.
    return r->empty() ? boost::json::value() : boost::json::parse(*r);
  }

  // Builds the argument list of SaveCommand: one object that holds the command under "command".
  // The execution fields are left out on purpose, so the App has to fill them in.
  static std::string saveArgs(const std::string& id, const std::string& name, const std::string& line) {
    boost::json::object c{{"id", id}, {"name", name}, {"command", line}, {"isEnabled", true}};
    return boost::json::serialize(boost::json::array{boost::json::object{{"command", c}}});
  }

  config::Config saved() {
    auto cfg = config::Load(dir / "config.json");
    EXPECT_TRUE(cfg) << cfg.error().message;
    return cfg ? *cfg : config::Config{};
  }

  std::vector<std::string> savedIDs() {
    std::vector<std::string> ids;
    // The loop binds to a member of the temporary Config, which keeps it alive until the loop
    // ends. Going through a function that returns a reference into it would not.
    for (const auto& c : saved().commands) ids.push_back(c.id);
    return ids;
  }

  // Waits until the run has logged its start, so the process is under way.
  bool waitForLogged(std::string_view message, std::chrono::milliseconds limit) {
    return testing::waitUntil(
        [&] {
          for (const auto& e : log.State().entries) {
            if (e.message == message) return true;
          }
          return false;
        },
        limit);
  }

  // A file replaced by a new one gets another inode even when the bytes are the same, so this
  // catches a rewrite that comparing text would miss.
  static ino_t inodeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
  }

  // Members are destroyed in reverse order, so the App is released before the shell, the
  // advertisers and the log it was handed. Keep app declared after them.
  testing::ReservedPort reserved;
  TempDir dir;
  diagnostics::Logger log;
  testing::RecordingAdvertisers advertisers;
  testing::RecordingShell shell;
  std::shared_ptr<App> app;
  Dispatcher d;
};

TEST_F(CommandFlow, SaveReorderTestRunAndDelete) {
  call("SaveCommand", saveArgs("first", "First", "echo one"));
  auto dash = call("SaveCommand", saveArgs("second", "Second", "echo got {params}"));
  EXPECT_EQ(dash.at("commands").as_array().size(), 2u);
  EXPECT_EQ(savedIDs(), (std::vector<std::string>{"first", "second"}));
  // Saved with the execution fields normalised.
  EXPECT_EQ(saved().commands[1].executionMode, "background");
  EXPECT_EQ(saved().commands[1].terminalCompletionBehavior, "leaveOpen");

  // The ID matches whatever its case, and -1 moves the command one place towards the front: first,
  // second becomes second, first.
  call("MoveCommand", R"(["SECOND",-1])");
  EXPECT_EQ(savedIDs(), (std::vector<std::string>{"second", "first"}));

  // A test run is given a bare command line with no ID and must leave the file exactly as it was.
  const std::string beforeTest = readAll(dir / "config.json");
  auto tested = call("TestCommand", R"([{"command":"echo tested"}])");
  EXPECT_EQ(boost::json::serialize(tested),
            R"({"success":true,"executionState":"completed","output":"tested"})");
  EXPECT_EQ(readAll(dir / "config.json"), beforeTest);

  // The blanks around the parameter are gone from the output, and the semicolon arrives as plain
  // text. Read as shell syntax it would end the echo after "got a".
  auto run = call("RunCommandWithParameters", R"(["second"," a;b "])");
  EXPECT_TRUE(run.at("success").as_bool());
  EXPECT_EQ(run.at("output").as_string(), "got a;b");
  auto ran = call("RunCommand", R"(["First"])");
  EXPECT_EQ(ran.at("output").as_string(), "one");
  // Since the move, index 0 is "second" and index 1 is "first".
  auto cfg = saved();
  EXPECT_EQ(cfg.commands[0].numRuns, 1);
  EXPECT_EQ(cfg.commands[0].lastResponse, "got a;b");
  EXPECT_EQ(cfg.commands[1].numRuns, 1);
  EXPECT_EQ(cfg.commands[1].lastOutcome, "Success");
  ASSERT_TRUE(cfg.commands[1].lastRun.has_value());
  // The page's next dashboard shows the record.
  EXPECT_EQ(call("GetDashboard", "[]").at("commands").as_array().at(1).at("numRuns").as_int64(), 1);

  // Saving the edited command keeps its run record.
  call("SaveCommand", saveArgs("first", "First", "exit 2"));
  auto bad = call("RunCommand", R"(["first"])");
  EXPECT_FALSE(bad.at("success").as_bool());
  cfg = saved();
  // One run from before the edit plus the failed one: a run that exits with 2 counts too.
  EXPECT_EQ(cfg.commands[1].numRuns, 2);
  EXPECT_EQ(cfg.commands[1].lastOutcome, "Fail");

  dash = call("DeleteCommand", R"(["FIRST"])");
  EXPECT_EQ(savedIDs(), (std::vector<std::string>{"second"}));
  EXPECT_EQ(dash.at("commands").as_array().size(), 1u);
  EXPECT_EQ(dash.at("config").at("commands").as_array().size(), 1u);
}

// The one-second sleep leaves time to delete the command between the start of its process and the
// moment its result would be recorded.
TEST_F(CommandFlow, ACommandDeletedDuringItsRunGetsNoRecord) {
  call("SaveCommand", saveArgs("slow", "Slow", "sleep 1; echo done"));
  call("SaveCommand", saveArgs("other", "Other", "echo other"));
  boost::json::value answer;
  // The thread writes answer, so the test reads it only after the join.
  std::thread run([&] { answer = call("RunCommand", R"(["slow"])"); });
  ASSERT_TRUE(waitForLogged("Quobex item started", 5s));
  call("DeleteCommand", R"(["slow"])");
  // Both snapshots have to be taken after the delete and before the join, while the run is still
  // going. Any write made when it ends then shows as a difference.
  const std::string afterDelete = readAll(dir / "config.json");
  const ino_t inode = inodeOf(dir / "config.json");
  run.join();

  // The run still answers; the file is not written again by its record.
  EXPECT_EQ(answer.at("output").as_string(), "done");
  EXPECT_EQ(readAll(dir / "config.json"), afterDelete);
  EXPECT_EQ(inodeOf(dir / "config.json"), inode);
  EXPECT_EQ(savedIDs(), (std::vector<std::string>{"other"}));
  // "other" has moved up to index 0, where "slow" was when its run began. A record kept by
  // position would land on it.
  EXPECT_EQ(saved().commands[0].numRuns, 0);
}

// The record has to follow the command by its ID, ignoring case, since its name, command line and
// position all change during the run.
TEST_F(CommandFlow, ACommandEditedAndMovedDuringItsRunGetsTheRecord) {
  call("SaveCommand", saveArgs("slow", "Slow", "sleep 1; echo done"));
  call("SaveCommand", saveArgs("other", "Other", "echo other"));
  std::thread run([&] { call("RunCommand", R"(["slow"])"); });
  ASSERT_TRUE(waitForLogged("Quobex item started", 5s));
  call("SaveCommand", saveArgs("SLOW", "Renamed", "echo new"));
  // Moves the running command from index 0 to index 1, behind "other".
  call("MoveCommand", R"(["slow",1])");
  run.join();
  auto cfg = saved();
  ASSERT_EQ(cfg.commands.size(), 2u);
  EXPECT_EQ(cfg.commands[1].id, "SLOW");
  EXPECT_EQ(cfg.commands[1].name, "Renamed");
  EXPECT_EQ(cfg.commands[1].numRuns, 1);
  // The output is that of the line the process was started with, not of the edited "echo new".
  EXPECT_EQ(cfg.commands[1].lastResponse, "done");
  EXPECT_EQ(cfg.commands[0].numRuns, 0);
}

// Two saves that both read the list before either wrote it would lose one command. Many rounds
// give such an overlap more chances to happen.
TEST_F(CommandFlow, OverlappingSavesBothLand) {
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    // Neither thread goes on until both have arrived, so the two saves start as close together as
    // possible.
    std::barrier start(2);
    // Each thread fills only its own slot, and both are read after the joins, so no lock is
    // needed.
    boost::json::value answers[2];
    auto save = [&](int who) {
      std::string id = "r" + std::to_string(round) + "-" + std::to_string(who);
      start.arrive_and_wait();
      answers[who] = call("SaveCommand", saveArgs(id, "N" + id, "echo " + id));
    };
    std::thread a(save, 0), b(save, 1);
    a.join();
    b.join();
    for (int who = 0; who < 2; ++who) {
      std::string id = "r" + std::to_string(round) + "-" + std::to_string(who);
      bool holdsOwn = false;
      // Only the caller's own command is required here, because the other save may land after this
      // answer was made.
      for (const auto& c : answers[who].at("commands").as_array()) holdsOwn |= c.at("id").as_string() == id;
      EXPECT_TRUE(holdsOwn) << "round " << round << ": the answer lacks " << id;
    }
  }
  auto ids = savedIDs();
  // 25 rounds of two saves give 50 IDs. With the count exact, finding every expected ID below also
  // rules out duplicates and strays.
  ASSERT_EQ(ids.size(), 2u * kRounds);
  for (int round = 0; round < kRounds; ++round) {
    for (int who = 0; who < 2; ++who) {
      std::string id = "r" + std::to_string(round) + "-" + std::to_string(who);
      EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    }
  }
}

// The same failed launch is reported in two ways: TestCommand returns an error, while RunCommand
// answers with success false and records the run.
TEST_F(CommandFlow, ATerminalTestThatCannotOpenAWindowIsRejected) {
  auto r = d.call("TestCommand", R"([{"command":"echo x","executionMode":"terminal"}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Terminal windows are not available.");
  // A saved terminal command that fails to launch is an answer, recorded as a failure.
  call("SaveCommand", R"([{"command":{"id":"t","name":"T","command":"echo","executionMode":"terminal"}}])");
  auto run = call("RunCommand", R"(["t"])");
  EXPECT_FALSE(run.at("success").as_bool());
  EXPECT_EQ(saved().commands[0].lastOutcome, "Fail");
}

}  // namespace
}  // namespace quobex::app
