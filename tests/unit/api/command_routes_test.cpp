/*
 * Sends HTTP requests to a running server's command, sensor and status routes and checks the
 * replies, the run records in the saved config and what reached the terminal launcher. The setup
 * adds its commands before the server starts; a test that changes commands later updates the
 * config and relies on the next request seeing it. Many replies are compared as raw text, so key
 * order and the closing newline count too.
 */
#include "unit/api/api_fixture.h"

namespace quobex::api::testing {
namespace {

class CommandRoutes : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    models::Command term = makeCommand("term", "Top", "top");
    term.executionMode = "terminal";
    cfg.commands.push_back(term);
    // A name that equals a later command's ID: the earlier command wins.
    cfg.commands.push_back(makeCommand("shadowed", "Echo Two", "echo second"));
    // Goes to the front, ahead of the command whose ID is "shadowed", so a lookup that preferred
    // IDs to names would give a different answer.
    cfg.commands.insert(cfg.commands.begin(), makeCommand("first", "shadowed", "echo first"));
    Start();
    approve();
  }

  // Matches the ID exactly, letter case included, and returns null when there is none. The pointer
  // leads into c, so a config passed as a temporary is gone after the full expression; keep a
  // named one to use the pointer longer.
  const models::Command* savedCommand(const config::Config& c, std::string_view id) {
    for (const auto& cmd : c.commands)
      if (cmd.id == id) return &cmd;
    return nullptr;
  }
};

TEST_F(CommandRoutes, CommandsListsEnabledItemsInOrder) {
  http::Reply r = authed("GET", "/commands");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"success", "count", "commands"}));
  auto body = json(r);
  std::vector<std::string> ids;
  for (const auto& c : body.at("commands").as_array()) ids.emplace_back(c.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "hello", "echo", "fail", "temp", "term", "shadowed"}));
  EXPECT_EQ(body.at("count").as_int64(), 7);
  // Each item is the saved record as written to the file.
  EXPECT_EQ(
      json::encode(body.at("commands").as_array()[1]),
      R"({"allowParameters":true,"command":"echo hello","executionMode":"background","id":"hello","isEnabled":true,"kind":"command","name":"Say Hello","requiresConfirmation":false,"terminalCompletionBehavior":"leaveOpen","voice":""})");
  // The encoded item above has its keys in alphabetical order, so the order really sent, id before
  // name, is checked on the raw text.
  EXPECT_TRUE(
      r.bodyText().starts_with(R"({"success":true,"count":7,"commands":[{"id":"first","name":"shadowed",)"));

  // With every command disabled on disk, "commands" becomes null rather than an empty array.
  ASSERT_TRUE(config::Update(dir / "config.json", [](config::Config& c) -> Result<config::Change> {
    for (auto& cmd : c.commands) cmd.isEnabled = false;
    return config::Change::Save;
  }));
  EXPECT_EQ(authed("GET", "/commands").bodyText(), "{\"success\":true,\"count\":0,\"commands\":null}\n");
}

// The item's part of the path is percent-decoded, trimmed and compared without regard to letter
// case: "%20say%20hello%20" becomes "say hello" and finds "Say Hello".
TEST_F(CommandRoutes, RunFindsTheItemByIDOrNameOfItsKind) {
  struct Case {
    const char* target;
    int status;
    const char* id;  // the item that ran, or the 404's "command"
  } cases[] = {
      {"/run/hello", 200, "hello"},
      {"/run/HELLO", 200, "hello"},
      {"/run/%20say%20hello%20", 200, "hello"},
      {"/run/shadowed", 200, "first"},  // "first" is named so and comes first
      {"/sensor/Temperature", 200, "temp"},
      {"/run/off", 404, "off"},         // disabled
      {"/run/temp", 404, "temp"},       // a sensor on the command route
      {"/sensor/hello", 404, "hello"},  // a command on the sensor route
      {"/run/%20nothing%20", 404, "nothing"},
      {"/run/", 404, ""},
  };
  for (const auto& c : cases) {
    http::Reply r = authed("POST", c.target);
    SCOPED_TRACE(c.target);
    ASSERT_EQ(r.status, c.status);
    auto body = json(r);
    if (c.status == 200) {
      EXPECT_EQ(body.at("id"), c.id);
      EXPECT_EQ(body.at("success"), true);
    } else {
      // The 404 repeats the trimmed text, so "%20nothing%20" comes back as "nothing".
      EXPECT_EQ(r.body, std::string(R"({"command":")") + c.id +
                            R"(","error":"Command not found","success":false})" + "\n");
    }
  }
}

TEST_F(CommandRoutes, RunRepliesAndRecordsTheRun) {
  // Of two params values the first is used, so "ignored" must not reach the output.
  http::Reply r = authed("GET", "/run/echo?params=hi%20there&params=ignored");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"success":true,"id":"echo","command":"Echo","executionState":"completed","output":"hi there"})"
      "\n");
  config::Config saved = savedConfig();
  const models::Command* echo = savedCommand(saved, "echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->lastOutcome, "Success");
  EXPECT_EQ(echo->lastResponse, "hi there");
  EXPECT_EQ(echo->numRuns, 1);
  ASSERT_TRUE(echo->lastRun);
  EXPECT_NE(echo->lastRun->find(" at "), std::string::npos) << *echo->lastRun;

  // A command that fails is still a 200, with the failure recorded.
  http::Reply failed = authed("GET", "/run/fail");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, R"({"success":false,"id":"fail","command":"Fail","output":"broken"})"
                         "\n");
  saved = savedConfig();
  EXPECT_EQ(savedCommand(saved, "fail")->lastOutcome, "Fail");
  EXPECT_EQ(savedCommand(saved, "hello")->numRuns, 0);
}

// A parameter the command's text cannot take safely: the run is refused with the reason, as an
// answer like any failed run; without a parameter the text runs as written.
TEST_F(CommandRoutes, ARunWhoseTextCannotTakeTheParameterIsRefused) {
  cfg.commands.push_back(makeCommand("doc", "Doc", "cat <<E\n{params}\nE"));
  writeConfig();
  (void)server->reloadConfig();
  // Decoded, the parameter is "E", a line break and "touch x". Pasted in as it is, its first line
  // would end the here-document and the shell would run the second as a command.
  http::Reply r = authed("GET", "/run/doc?params=E%0Atouch%20x");
  ASSERT_EQ(r.status, 200);
  auto body = json(r);
  EXPECT_EQ(body.at("success"), false);
  EXPECT_EQ(body.at("output").as_string(), runner::parameterRefusal("it uses a here-document (<<)"));
  EXPECT_EQ(json(authed("GET", "/run/doc")).at("output"), "{params}");
  const config::Config saved = savedConfig();
  const models::Command* doc = savedCommand(saved, "doc");
  ASSERT_TRUE(doc);
  // A refused run is counted too: one refusal and one real run make 2.
  EXPECT_EQ(doc->numRuns, 2);
}

TEST_F(CommandRoutes, ARunDuringAnEraseAnswersAsUsualAndRecordsNothing) {
  writesSuspended = true;
  http::Reply r = authed("GET", "/run/echo?params=hi");
  EXPECT_EQ(r.body,
            R"({"success":true,"id":"echo","command":"Echo","executionState":"completed","output":"hi"})"
            "\n");
  writesSuspended = false;
  EXPECT_EQ(savedCommand(savedConfig(), "echo")->numRuns, 0);
  (void)authed("GET", "/run/echo");
  // 1 and not 2: the run made while writes were suspended is not added afterwards.
  EXPECT_EQ(savedCommand(savedConfig(), "echo")->numRuns, 1);
}

TEST_F(CommandRoutes, TerminalCommandNeedsTheCapability) {
  log.SetEnabled(true);
  const std::string refusal =
      R"({"error":"This command runs in the new Terminal function. Update this iOS app from the App Store before running it.","errorCode":"terminal_client_update_required","message":"This command runs in the new Terminal function. Update this iOS app from the App Store before running it.","output":"This command runs in the new Terminal function. Update this iOS app from the App Store before running it.","success":false})"
      "\n";
  // The empty string stands for sending no header. The v2 name does not pass for v1.
  for (const char* caps : {"", "terminal-execution-v2", "other"}) {
    Headers h;
    if (*caps) h.push_back({"X-Quobex-Capabilities", caps});
    http::Reply r = authed("GET", "/run/term", h);
    EXPECT_EQ(r.status, 426) << caps;
    EXPECT_EQ(r.body, refusal);
  }
  {
    // The block frees the launcher's mutex before the later request that does launch, which could
    // otherwise wait on a lock this test holds.
    std::lock_guard lock(launcher->mu);
    EXPECT_TRUE(launcher->launched.empty());
  }
  // Refused requests count, are logged as started, and leave no run record.
  EXPECT_EQ(json(authed("GET", "/status")).at("totalRequests").as_int64(), 3);
  auto entries = log.State().entries;
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto& e) { return e.message == "Local API item started"; }),
            3);
  EXPECT_FALSE(savedCommand(savedConfig(), "term")->lastOutcome);

  // The header is a comma-separated list in which spaces around a name and letter case do not
  // matter, so its second entry is accepted.
  http::Reply ok =
      authed("GET", "/run/term?params=x", {{"X-Quobex-Capabilities", "widgets-v1, TERMINAL-EXECUTION-V1"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(
      ok.body,
      R"({"success":true,"id":"term","command":"Top","executionState":"launched","runId":"run-42","output":"Launched in Terminal."})"
      "\n");
  EXPECT_EQ(savedCommand(savedConfig(), "term")->lastOutcome, "Launched");
  std::lock_guard lock(launcher->mu);
  ASSERT_EQ(launcher->launched.size(), 1u);
  // The value is not pasted into the command. "top" has no placeholder, so a reference to
  // QUOBEX_PARAMS is appended, quoted to keep the shell from splitting it, and "x" travels
  // separately.
  EXPECT_EQ(launcher->launched[0].PreparedCommand, "top \"${QUOBEX_PARAMS}\"");
  EXPECT_EQ(launcher->launched[0].parameter, "x");
}

// If overlapping runs each added one to the same old count, less than 3 would remain. The
// command's sleep makes an overlap likely.
TEST_F(CommandRoutes, ConcurrentRunsEachRecordTheirRun) {
  ASSERT_TRUE(config::Update(dir / "config.json", [](config::Config& c) -> Result<config::Change> {
    c.commands.push_back(makeCommand("nap", "Nap", "sleep 0.2; echo rested"));
    return config::Change::Save;
  }));
  std::vector<std::thread> runs;
  for (int i = 0; i < 3; ++i) runs.emplace_back([&] { EXPECT_EQ(authed("GET", "/run/nap").status, 200); });
  for (auto& t : runs) t.join();
  EXPECT_EQ(savedCommand(savedConfig(), "nap")->numRuns, 3);
  EXPECT_EQ(json(authed("GET", "/status")).at("totalRequests").as_int64(), 3);
}

TEST_F(CommandRoutes, CommandDeletedDuringItsRunGetsNoRecord) {
  // The command says it has started and waits for the deletion before it ends.
  const std::string started = (dir / "started").string(), go = (dir / "go").string();
  // Touching one file and polling for another fixes the order: the command cannot finish before
  // the test creates the second file.
  const std::string line =
      "touch '" + started + "'; while [ ! -e '" + go + "' ]; do sleep 0.01; done; echo late";
  ASSERT_TRUE(config::Update(dir / "config.json", [&](config::Config& c) -> Result<config::Change> {
    c.commands.push_back(makeCommand("slow", "Slow", line));
    return config::Change::Save;
  }));
  std::thread run([&] {
    http::Reply r = authed("GET", "/run/slow");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json(r).at("output"), "late");
  });
  // EXPECT and not ASSERT: returning while the thread is still joinable would end the whole
  // program through std::terminate.
  const bool ran = quobex::testing::waitUntil([&] { return std::filesystem::exists(started); });
  EXPECT_TRUE(ran) << "the command did not start";
  EXPECT_TRUE(config::Update(dir / "config.json", [](config::Config& c) -> Result<config::Change> {
    std::erase_if(c.commands, [](const models::Command& cmd) { return cmd.id == "slow"; });
    return config::Change::Save;
  }));
  // Has to be reached even after a failed check above, or the command would keep looping and
  // join() would wait for it.
  quobex::testing::writeAll(go, "");
  run.join();
  config::Config saved = savedConfig();
  EXPECT_FALSE(savedCommand(saved, "slow"));
  for (const auto& c : saved.commands) EXPECT_EQ(c.numRuns, 0) << c.id;
}

// The record is written behind the reply; the list asked for right after it already shows it.
TEST_F(CommandRoutes, ListRightAfterARunShowsTheRun) {
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(authed("GET", "/run/echo?params=word" + std::to_string(i)).status, 200);
    const boost::json::object body = json(authed("GET", "/commands"));
    const boost::json::value* echo = nullptr;
    for (const auto& c : body.at("commands").as_array())
      if (c.at("id") == "echo") echo = &c;
    ASSERT_TRUE(echo);
    // The list leaves numRuns out for a command that has not run, as the "hello" item in the list
    // test shows, and at() throws on a missing key. A late record therefore fails in round 1, and
    // in later rounds shows the old count.
    EXPECT_EQ(echo->at("numRuns").as_int64(), i);
    EXPECT_EQ(echo->at("lastResponse").as_string(), "word" + std::to_string(i));
  }
}

}  // namespace
}  // namespace quobex::api::testing
