// The checks of the command and settings operations, called through the page's dispatcher.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "config/config.h"
#include "fakes/test_support.h"

namespace quobex::app {
namespace {

using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Opens a "window" at once, or fails as a machine without a terminal does.
class FakeLauncher : public runner::TerminalLauncher {
 public:
  // Read at every Launch, so a test can switch it between two calls.
  bool fail = false;
  runner::ExecutionResult Launch(const Context&, const runner::TerminalLaunchRequest& r) override {
    std::lock_guard lock(mu);
    // Recorded before fail is looked at, so that a refused launch can still be inspected for what
    // was asked of it.
    requests.push_back(r);
    runner::ExecutionResult out;
    if (fail) {
      out.Output = "no terminal program was found";
      out.FailureKind = runner::kFailureTerminalUnavailable;
      return out;
    }
    out.Success = true;
    out.ExecutionState = runner::kExecutionLaunched;
    // Comes back as runId in the answer to TestCommand, which shows that the launcher's own ID is
    // passed on.
    out.RunID = "run-7";
    out.Output = "Launched";
    return out;
  }
  std::mutex mu;
  std::vector<runner::TerminalLaunchRequest> requests;
};

// alpha carries a run record, so a save that loses it shows up; beta has none and is disabled, so
// a first run can be counted from zero.
constexpr const char* kTwoCommands = R"([
  {"id":"alpha","name":"Alpha","command":"echo a","kind":"command","isEnabled":true,
   "lastRun":"1 Mar 2025 at 10:00:00","lastOutcome":"Success","lastResponse":"a","numRuns":4},
  {"id":"beta","name":"Beta","command":"echo 42","kind":"sensor","isEnabled":false}
])";

// Gives each test an App over its own folder with the two commands above, reached through a
// Dispatcher as the page would. Tests compare three things: the answer, the settings file on disk
// and the log.
class CommandChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old single apiKey stands beside apiKeys so that SettingsChecksTable can show it gone
    // after a save.
    writeAll(
        dir / "config.json",
        std::string(R"({"name":"Desk","port":18080,"apiKey":"legacy-key","apiKeys":["key-1"],"commands":)") +
            kTwoCommands + "}");
    AppOptions o;
    o.paths = dataPathsIn(dir.path());
    o.logger = &log;
    // Only the terminal is faked. Background commands go through the real Executor, which is why
    // tests can expect the output of echo.
    o.executor = std::make_shared<runner::Executor>(launcher);
    app = App::NewApp(o);
    app->bindOperations(d);
    log.SetEnabled(true);
    log.Clear();  // the switch logs itself
  }

  // The parsed result, or the rejection's text in `error`.
  boost::json::value call(std::string_view op, std::string_view args, std::string* error = nullptr) {
    // Passing error means the call is expected to be refused, leaving it out means it is expected
    // to succeed; the opposite outcome is recorded as a test failure either way.
    auto r = d.call(op, args);
    if (!r) {
      if (error)
        *error = r.error().message;
      else
        ADD_FAILURE() << op << " failed: " << r.error().message;
      return nullptr;
    }
    if (error) ADD_FAILURE() << op << " should have failed, gave " << *r;
    // An operation without a result answers with an empty text, which is not valid JSON and would
    // make parse throw, so it becomes a JSON null.
    return r->empty() ? boost::json::value() : boost::json::parse(*r);
  }

  // Reads the file anew on each call, so it shows what was really written and not what the App
  // holds in memory. After a failed load the test goes on with a default Config, having already
  // recorded the failure.
  config::Config saved() {
    auto cfg = config::Load(dir / "config.json");
    EXPECT_TRUE(cfg) << cfg.error().message;
    return cfg ? *cfg : config::Config{};
  }

  std::vector<std::string> messagesLogged() {
    std::vector<std::string> out;
    for (const auto& e : log.State().entries) out.push_back(e.message);
    return out;
  }

  // Members are destroyed from last to first, so the dispatcher and this reference to the app go
  // before the log that the app was given a pointer to, and the folder goes last. Keep that order
  // when adding members.
  TempDir dir;
  diagnostics::Logger log;
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::shared_ptr<App> app;
  Dispatcher d;
};

TEST_F(CommandChecks, SettingsChecksTable) {
  struct Case {
    const char* request;
    const char* error;  // nullptr: saved
    const char* name;
    int port;
    std::vector<std::string> keys;
    // 64 bits wide because one row stores 3000000000, which is above the 32-bit limit of
    // 2147483647.
    int64_t timeout;
  };
  // 4294968320 is 2^32 + 1024 and -4294966272 is -2^32 + 1024, so a port cut to 32 bits would turn
  // into a valid 1024 and slip through. Port 0 with no keys reports the port, which shows that the
  // port is checked first. Keys are trimmed, blanks dropped and repeats removed in order of first
  // appearance: "  ","b"," a ","b","a" leaves b, a. A time-out of zero or less becomes 15, and a
  // blank name becomes "Quobex Host".
  const Case cases[] = {
      {R"({"name":"Desk","port":1023,"apiKeys":["k"],"commandTimeoutSeconds":5})",
       "port must be between 1024 and 65535"},
      {R"({"name":"Desk","port":65536,"apiKeys":["k"],"commandTimeoutSeconds":5})",
       "port must be between 1024 and 65535"},
      {R"({"name":"Desk","port":0,"apiKeys":[]})", "port must be between 1024 and 65535"},
      // Numbers past 32 bits meet the same rules rather than failing to decode.
      {R"({"name":"Desk","port":4294968320,"apiKeys":["k"],"commandTimeoutSeconds":5})",
       "port must be between 1024 and 65535"},
      {R"({"name":"Desk","port":-4294966272,"apiKeys":["k"],"commandTimeoutSeconds":5})",
       "port must be between 1024 and 65535"},
      {R"({"name":"Desk","port":9223372036854775807,"apiKeys":["k"]})",
       "port must be between 1024 and 65535"},
      {R"({"name":"Desk","port":3000,"apiKeys":["k"],"commandTimeoutSeconds":3000000000})",
       nullptr,
       "Desk",
       3000,
       {"k"},
       3000000000},
      {R"({"name":"Desk","port":3000,"apiKeys":["k"],"commandTimeoutSeconds":-3000000000})",
       nullptr,
       "Desk",
       3000,
       {"k"},
       15},
      {R"({"name":"Desk","port":2000,"apiKeys":["  ",""]})", "at least one API key is required"},
      {R"({"name":"Desk","port":2000})", "at least one API key is required"},
      {R"({"name":" Office ","port":1024,"apiKeys":["k"],"commandTimeoutSeconds":5})",
       nullptr,
       "Office",
       1024,
       {"k"},
       5},
      {R"({"name":"Desk","port":65535,"apiKeys":["k"],"commandTimeoutSeconds":30})",
       nullptr,
       "Desk",
       65535,
       {"k"},
       30},
      {R"({"name":"Desk","port":3000,"apiKeys":["  ","b"," a ","b","a"],"commandTimeoutSeconds":5})",
       nullptr,
       "Desk",
       3000,
       {"b", "a"},
       5},
      {R"({"name":"   ","port":3000,"apiKeys":["k"],"commandTimeoutSeconds":0})",
       nullptr,
       "Quobex Host",
       3000,
       {"k"},
       15},
      {R"({"name":"","port":3000,"apiKeys":["k"],"commandTimeoutSeconds":-4})",
       nullptr,
       "Quobex Host",
       3000,
       {"k"},
       15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Taken again for each row, since the rows share one file and every accepted row changes it.
    const std::string before = readAll(dir / "config.json");
    std::string args = std::string("[") + c.request + "]";
    if (c.error) {
      std::string err;
      call("SaveSettings", args, &err);
      EXPECT_EQ(err, c.error);
      // A refused save must leave the file the same byte for byte.
      EXPECT_EQ(readAll(dir / "config.json"), before);
      continue;
    }
    auto dash = call("SaveSettings", args);
    auto cfg = saved();
    EXPECT_EQ(cfg.name, c.name);
    EXPECT_EQ(cfg.port, c.port);
    // The legacy key is dropped for good, not folded back in at the next load.
    EXPECT_EQ(cfg.apiKeys, c.keys);
    EXPECT_EQ(cfg.commandTimeoutSeconds, c.timeout);
    // The request carries no commands, so saving settings must keep the two already stored.
    EXPECT_EQ(cfg.commands.size(), 2u);
    ASSERT_TRUE(dash.is_object());
    EXPECT_EQ(dash.at("config").at("port").as_int64(), c.port);
  }
}

// Cut to 32 bits, 3000000000 would become -1294967296, a time-out already over before the command
// starts.
TEST_F(CommandChecks, AStoredTimeOutPast32BitsStillLetsARunFinish) {
  call("SaveSettings", R"([{"name":"Desk","port":3000,"apiKeys":["k"],"commandTimeoutSeconds":3000000000}])");
  ASSERT_EQ(saved().commandTimeoutSeconds, 3000000000);
  auto run = call("RunCommand", R"(["alpha"])");
  EXPECT_EQ(boost::json::serialize(run), R"({"success":true,"executionState":"completed","output":"a"})");
}

TEST_F(CommandChecks, SaveCommandRefusesMissingFieldsAndLeavesTheFile) {
  struct Case {
    const char* command;
    const char* error;
  };
  // Each row breaks one rule only, and a missing ID is refused with the same text as a blank one.
  const Case cases[] = {
      {R"({"id":"   ","name":"N","command":"echo"})", "command ID is required"},
      {R"({"name":"N","command":"echo"})", "command ID is required"},
      {R"({"id":"x","name":"  ","command":"echo"})", "name is required"},
      {R"({"id":"x","name":"N","command":" \t "})", "command text is required"},
  };
  // Read once before the loop, as no row may write.
  const std::string before = readAll(dir / "config.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string err;
    call("SaveCommand", std::string(R"([{"command":)") + c.command + "}]", &err);
    EXPECT_EQ(err, c.error);
  }
  EXPECT_EQ(readAll(dir / "config.json"), before);
}

TEST_F(CommandChecks, SaveCommandReplacesByIDWithoutCaseAndKeepsTheRunRecord) {
  // The ID is trimmed and matched without case, so "  ALPHA " replaces alpha in its place and is
  // stored in the new spelling. The name and the command text keep their spaces.
  auto dash =
      call("SaveCommand",
           R"([{"command":{"id":"  ALPHA ","name":" Renamed ","command":"echo b ","isEnabled":true}}])");
  auto cfg = saved();
  ASSERT_EQ(cfg.commands.size(), 2u);
  const auto& c = cfg.commands[0];
  EXPECT_EQ(c.id, "ALPHA");
  EXPECT_EQ(c.name, " Renamed ");  // stored as given
  EXPECT_EQ(c.command, "echo b ");
  EXPECT_EQ(c.kind, "command");
  // The request had no run fields, so these four values come from the entry it replaced.
  EXPECT_EQ(c.numRuns, 4);
  EXPECT_EQ(c.lastRun, "1 Mar 2025 at 10:00:00");
  EXPECT_EQ(c.lastOutcome, "Success");
  EXPECT_EQ(c.lastResponse, "a");
  EXPECT_EQ(dash.at("commands").as_array().at(0).at("name").as_string(), " Renamed ");

  // Run fields that the request does carry win; a new ID is appended.
  call("SaveCommand",
       R"([{"command":{"id":"alpha","name":"A","command":"x","numRuns":1,"lastOutcome":"Fail"}}])");
  call("SaveCommand", R"([{"command":{"id":"gamma","name":"G","command":"x","kind":"sensor"}}])");
  cfg = saved();
  ASSERT_EQ(cfg.commands.size(), 3u);
  EXPECT_EQ(cfg.commands[0].numRuns, 1);
  EXPECT_EQ(cfg.commands[0].lastOutcome, "Fail");
  // Run fields are merged one by one: this request set numRuns and lastOutcome but not
  // lastResponse, which still holds the value from the start.
  EXPECT_EQ(cfg.commands[0].lastResponse, "a");
  EXPECT_EQ(cfg.commands[2].id, "gamma");
  EXPECT_EQ(cfg.commands[2].kind, "sensor");
}

TEST_F(CommandChecks, MoveCommandAtTheEndsIsNoErrorAndUnknownIsRefused) {
  auto order = [&] {
    std::vector<std::string> ids;
    for (const auto& c : saved().commands) ids.push_back(c.id);
    return ids;
  };
  // alpha is already first and beta already last, so neither move changes the order. Called
  // without an error string, a refusal of either would fail the test.
  call("MoveCommand", R"(["alpha",-1])");
  call("MoveCommand", R"(["BETA",1])");
  EXPECT_EQ(order(), (std::vector<std::string>{"alpha", "beta"}));
  std::string err;
  call("MoveCommand", R"(["nope",1])", &err);
  EXPECT_EQ(err, "command not found");
  auto dash = call("MoveCommand", R"(["Alpha",1])");
  EXPECT_EQ(order(), (std::vector<std::string>{"beta", "alpha"}));
  EXPECT_EQ(dash.at("commands").as_array().at(0).at("id").as_string(), "beta");
}

TEST_F(CommandChecks, DeleteUnknownIDRewritesTheFileAndAnswers) {
  writeAll(dir / "config.json", readAll(dir / "config.json") + "\n\n");  // bytes Save would not write
  auto dash = call("DeleteCommand", R"(["nope"])");
  // The added blank lines are gone, which proves that the file was written again although no
  // command matched.
  EXPECT_FALSE(readAll(dir / "config.json").ends_with("\n"));
  EXPECT_EQ(dash.at("commands").as_array().size(), 2u);
  // The given ID is not trimmed.
  call("DeleteCommand", R"([" alpha"])");
  EXPECT_EQ(saved().commands.size(), 2u);
  // Case is ignored here, though spaces are not.
  call("DeleteCommand", R"(["ALPHA"])");
  EXPECT_EQ(saved().commands.size(), 1u);
}

TEST_F(CommandChecks, RunningADisabledSensorRunsAndRecordsIt) {
  // beta has isEnabled false and is found as "Beta": the flag does not stop a run asked for from
  // the page, and the ID is matched without case.
  auto res = call("RunCommand", R"(["Beta"])");
  EXPECT_EQ(boost::json::serialize(res), R"({"success":true,"executionState":"completed","output":"42"})");
  auto cfg = saved();
  EXPECT_EQ(cfg.commands[1].numRuns, 1);
  EXPECT_EQ(cfg.commands[1].lastOutcome, "Success");
  EXPECT_EQ(cfg.commands[1].lastResponse, "42");
  auto entries = log.State().entries;
  // The log was cleared at the end of SetUp, so these are exactly the start and end entries of
  // this run. The category follows the command's kind.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "Quobex item started");
  EXPECT_EQ(entries[0].category, "sensor");
  EXPECT_EQ(entries[0].metadata,
            (diagnostics::Metadata{{"id", "beta"}, {"kind", "sensor"}, {"name", "Beta"}}));
  EXPECT_EQ(entries[1].message, "Quobex item completed");
  EXPECT_EQ(entries[1].level, "success");
  EXPECT_EQ(entries[1].metadata.at("success"), "true");
  // The duration differs from run to run, so only its presence is checked.
  EXPECT_TRUE(entries[1].metadata.contains("durationMs"));

  std::string err;
  call("RunCommand", R"(["missing"])", &err);
  EXPECT_EQ(err, "command not found");
  call("RunCommandWithParameters", R"(["missing","x"])", &err);
  EXPECT_EQ(err, "command not found");
}

TEST_F(CommandChecks, TestCommandOfAnEmptyTextFailsBeforeAnythingRuns) {
  std::string err;
  call("TestCommand", R"([{"command":"  \t ","executionMode":"terminal"}])", &err);
  EXPECT_EQ(err, "command text is required");
  // Not even the start entry is logged, so the text is checked before the test is announced, and
  // before the mode is acted on.
  EXPECT_TRUE(messagesLogged().empty());
  EXPECT_TRUE(launcher->requests.empty());
}

TEST_F(CommandChecks, TestCommandModesAndTerminalFailure) {
  // Only the exact text "terminal" opens a terminal; the run is not recorded anywhere.
  const std::string before = readAll(dir / "config.json");
  // The capital T makes this a background run, in which {params} is replaced by hi.
  auto bg =
      call("TestCommand", R"([{"command":" echo {params} ","parameters":"hi","executionMode":"Terminal"}])");
  EXPECT_EQ(boost::json::serialize(bg), R"({"success":true,"executionState":"completed","output":"hi"})");
  EXPECT_TRUE(launcher->requests.empty());

  auto term =
      call("TestCommand",
           R"([{"command":"echo x","executionMode":"terminal","terminalCompletionBehavior":"close"}])");
  EXPECT_EQ(boost::json::serialize(term),
            R"({"success":true,"executionState":"launched","runId":"run-7","output":"Launched"})");
  ASSERT_EQ(launcher->requests.size(), 1u);
  EXPECT_EQ(launcher->requests[0].CompletionBehavior, "close");
  EXPECT_EQ(readAll(dir / "config.json"), before);

  log.Clear();
  launcher->fail = true;
  std::string err;
  call("TestCommand",
       R"([{"command":"echo x","executionMode":"terminal","terminalCompletionBehavior":"Close"}])", &err);
  EXPECT_EQ(err, "no terminal program was found");
  // "Close" is not the exact text "close", so the launch falls back to leaving the window open.
  EXPECT_EQ(launcher->requests.back().CompletionBehavior, "leaveOpen");
  // A terminal that cannot be opened rejects the call after the start entry and logs no end entry.
  EXPECT_EQ(messagesLogged(), (std::vector<std::string>{"Test command started"}));

  // A failed background test is an answer, with its end entry.
  auto failed = call("TestCommand", R"([{"command":"exit 3"}])");
  EXPECT_FALSE(failed.at("success").as_bool());
  // The log was not cleared in between, so the first entry belongs to the refused terminal test
  // and the other two to this run.
  EXPECT_EQ(messagesLogged(), (std::vector<std::string>{"Test command started", "Test command started",
                                                        "Test command completed"}));
  EXPECT_EQ(log.State().entries.back().level, "error");
}

// The editor's test of a text that would refuse every phone's parameter shows why, with or
// without a parameter to test with; nothing runs.
TEST_F(CommandChecks, TestCommandShowsWhyATextTakesNoParameter) {
  // Built with the host's own function, so the test pins the reason and not the wording around it.
  const std::string why = runner::parameterRefusal("it uses a here-document (<<)");
  // The third text has no {params} at all; allowParameters alone is enough to have it refused.
  for (const char* request : {R"([{"command":"cat <<E\n{params}\nE","parameters":"x"}])",
                              R"([{"command":"cat <<E\n{params}\nE"}])",
                              R"([{"command":"cat <<E\nE","allowParameters":true}])"}) {
    auto r = call("TestCommand", request);
    EXPECT_EQ(boost::json::serialize(r), boost::json::serialize(boost::json::value{
                                             {"success", false}, {"output", why}}))
        << request;
  }
  // The same reason arrives differently by mode: as an answer with success false for a background
  // test, as a rejection for a terminal one.
  std::string err;
  call("TestCommand", R"([{"command":"cat <<E\n{params}\nE","executionMode":"terminal"}])", &err);
  EXPECT_EQ(err, why);
  EXPECT_TRUE(launcher->requests.empty());
  // A text that takes no parameter is tested as it is.
  EXPECT_EQ(call("TestCommand", R"([{"command":"cat <<E\nok\nE"}])").at("output"), "ok");
}

TEST_F(CommandChecks, UnreadableSettingsRejectEveryOperation) {
  // Broken only after the App was made from a good file, so each operation has to read the file
  // again to notice.
  writeAll(dir / "config.json", "{broken");
  const char* calls[][2] = {
      {"SaveCommand", R"([{"command":{"id":"x","name":"N","command":"echo"}}])"},
      {"DeleteCommand", R"(["alpha"])"},
      {"MoveCommand", R"(["alpha",1])"},
      {"RunCommand", R"(["alpha"])"},
      {"TestCommand", R"([{"command":"echo"}])"},
      {"SaveSettings", R"([{"name":"x","port":1,"apiKeys":[]}])"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c[0]);
    std::string err;
    call(c[0], c[1], &err);
    EXPECT_FALSE(err.empty());
    // The SaveSettings row also has a bad port and no keys. Getting another error than the port's
    // shows that the file is loaded before the request is checked.
    EXPECT_NE(err, "port must be between 1024 and 65535");
  }
  // An unreadable file is left as it is and not replaced by defaults, so the user's text can still
  // be repaired.
  EXPECT_EQ(readAll(dir / "config.json"), "{broken");
  EXPECT_TRUE(messagesLogged().empty());
}

}  // namespace
}  // namespace quobex::app
