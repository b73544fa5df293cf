#include "runner/saved_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/run_recorder.h"
#include "diagnostics/logger.h"
#include "fakes/test_support.h"

namespace quobex::runner {
namespace {

models::Command item(std::string id, std::string name, std::string kind, bool enabled = true) {
  models::Command c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.kind = std::move(kind);
  c.command = "echo ran-" + c.id;
  c.isEnabled = enabled;
  c.executionMode = std::string(models::kModeBackground);
  return c;
}

TEST(SavedRunLookup, EachCallersRuleFindsItsItem) {
  config::Config cfg;
  cfg.commands = {
      item("alpha", "Beta", "command"),          item("beta", "Named", "command"),
      item("off", "Disabled", "command", false), item("odd", "Odd kind", "Sensor"),
      item("s1", "Sensor one", "sensor"),
  };
  struct Case {
    SavedItemLookup lookup;
    std::string reference;
    std::string found;  // empty: nothing
  };
  const std::vector<Case> cases = {
      // The window: by ID only, whatever the kind and whether enabled.
      {anySavedItemByID(), "OFF", "off"},
      {anySavedItemByID(), "s1", "s1"},
      {anySavedItemByID(), "Beta", "beta"},
      {anySavedItemByID(), "Named", ""},
      // The local API: enabled, the kind exactly, ID or name; the first in order wins.
      {enabledItemByIDOrName(models::kKindCommand), "BETA", "alpha"},
      {enabledItemByIDOrName(models::kKindCommand), "named", "beta"},
      {enabledItemByIDOrName(models::kKindCommand), "off", ""},
      {enabledItemByIDOrName(models::kKindCommand), "s1", ""},
      {enabledItemByIDOrName(models::kKindSensor), "Sensor One", "s1"},
      {enabledItemByIDOrName(models::kKindSensor), "odd", ""},
      // The relay: enabled, the kind in any case, ID only.
      {enabledItemByID(models::kKindSensor), "ODD", "odd"},
      {enabledItemByID(models::kKindCommand), "Beta", "beta"},
      {enabledItemByID(models::kKindCommand), "Named", ""},
      {enabledItemByID(models::kKindCommand), "off", ""},
  };
  for (const auto& c : cases) {
    const models::Command* item = findSavedItem(cfg, c.reference, c.lookup);
    EXPECT_EQ(item ? item->id : "", c.found) << "reference " << c.reference << ", kind " << c.lookup.kind;
  }
}

// A scheduled task's command passes unless a saved command of that ID runs in a terminal and the
// phone cannot show one.
TEST(SavedRunGate, ATasksCommandNeedsTheCapabilityWhenAnyCommandOfItsIdRunsInATerminal) {
  auto terminal = [](std::string id, std::string name, std::string kind, bool enabled = true) {
    models::Command c = item(std::move(id), std::move(name), std::move(kind), enabled);
    c.executionMode = std::string(models::kModeTerminal);
    return c;
  };
  config::Config cfg;
  cfg.commands = {item("echo", "Echo", "command"),          terminal("term", "Shell", "command"),
                  terminal("off", "Off", "command", false), terminal("probe", "Probe", "sensor"),
                  item("twice", "Twice", "command"),        terminal("TWICE", "Twice again", "command")};
  const std::vector<std::string> none, other = {"other"};
  const std::vector<std::string> capable = {"other", std::string(models::kTerminalCapability)};
  struct Case {
    std::string commandID;
    std::vector<std::string> capabilities;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"echo", none, true},      // a background command
      {"term", none, false},     // a terminal one, no capabilities
      {"TERM", other, false},    // the ID in another letter case, other capabilities
      {"term", capable, true},   // the capability
      {"Shell", none, true},     // a name is no ID
      {"off", none, false},      // disabled, still a terminal command
      {"probe", none, false},    // a sensor too
      {"twice", none, false},    // one of two commands of that ID
      {"twice", capable, true},  // ... with the capability
      {"gone", none, true},      // no command: the run fails on its own
  };
  for (const auto& c : cases) {
    EXPECT_EQ(taskCommandAllowed(cfg, c.commandID, c.capabilities), c.allowed)
        << c.commandID << " with " << c.capabilities.size() << " capabilities";
  }
}

// Opens no window, but says it did.
class LaunchingLauncher : public TerminalLauncher {
 public:
  ExecutionResult Launch(const Context&, const TerminalLaunchRequest&) override {
    ++launches;
    return ExecutionResult{.Success = true, .ExecutionState = std::string(kExecutionLaunched), .RunID = "run-1"};
  }
  int launches = 0;
};

class SavedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.commands = {item("echo", "Echo", "command"), item("term", "Terminal", "command")};
    cfg_.commands[1].executionMode = std::string(models::kModeTerminal);
    ASSERT_TRUE(config::Save(path_, cfg_));
    logger_.SetEnabled(true);
    logger_.Clear();
  }
  int numRuns(std::string_view id) {
    auto cfg = config::Load(path_);
    EXPECT_TRUE(cfg);
    for (const auto& c : cfg->commands) {
      if (c.id == id) return static_cast<int>(c.numRuns);
    }
    return -1;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : logger_.State().entries) out.push_back(e.message);
    return out;
  }

  testing::TempDir dir_;
  const std::filesystem::path path_ = dir_ / "config.json";
  config::Config cfg_ = config::Default();
  config::RunRecorder records_{path_};
  diagnostics::Logger logger_;
  std::shared_ptr<LaunchingLauncher> launcher_ = std::make_shared<LaunchingLauncher>();
  Executor executor_{launcher_};
};

TEST_F(SavedRunTest, ARunIsRecordedBeforeItReturnsAndLoggedWithTheCallersTexts) {
  SavedRunPath path(records_, SavedRunLog{.logger = logger_, .started = "began", .completed = "ended"});
  SavedRun ran = path.run(Context::background(), executor_, cfg_, cfg_.commands[0], "",
                          {.startedMetadata = {{"device", "phone-1"}}});
  EXPECT_FALSE(ran.terminalRefused);
  EXPECT_TRUE(ran.result.Success) << ran.result.Output;
  EXPECT_EQ(ran.result.Output, "ran-echo");
  EXPECT_EQ(numRuns("echo"), 1);

  ASSERT_EQ(messages(), (std::vector<std::string>{"began", "ended"}));
  const auto entries = logger_.State().entries;
  EXPECT_EQ(entries[0].category, diagnostics::kCategoryCommand);
  EXPECT_EQ(entries[0].metadata.at("device"), "phone-1");
  EXPECT_EQ(entries[0].metadata.at("id"), "echo");
  EXPECT_EQ(entries[1].level, diagnostics::kLevelSuccess);
  EXPECT_EQ(entries[1].metadata.at("success"), "true");
  EXPECT_TRUE(entries[1].metadata.contains("durationMs"));
  EXPECT_FALSE(entries[1].metadata.contains("device"));

  // Without a log nothing is written there, and the run is recorded all the same.
  SavedRunPath quiet(records_);
  (void)quiet.run(Context::background(), executor_, cfg_, cfg_.commands[0], "");
  EXPECT_EQ(numRuns("echo"), 2);
  EXPECT_EQ(messages().size(), 2u);
}

TEST_F(SavedRunTest, ATerminalItemNeedsTheCapabilityOnlyWhereTheCallerChecksIt) {
  SavedRunPath path(records_, SavedRunLog{.logger = logger_, .started = "began", .completed = "ended"});
  const std::vector<std::string> none;
  SavedRun refused =
      path.run(Context::background(), executor_, cfg_, cfg_.commands[1], "", {.capabilities = none});
  EXPECT_TRUE(refused.terminalRefused);
  EXPECT_EQ(launcher_->launches, 0);
  EXPECT_EQ(numRuns("term"), 0);
  // Logged as started, never as completed.
  EXPECT_EQ(messages(), (std::vector<std::string>{"began"}));

  const std::vector<std::string> terminal = {"other", std::string(models::kTerminalCapability)};
  SavedRun launched =
      path.run(Context::background(), executor_, cfg_, cfg_.commands[1], "", {.capabilities = terminal});
  EXPECT_FALSE(launched.terminalRefused);
  EXPECT_EQ(launched.result.ExecutionState, kExecutionLaunched);

  // A caller that does not check (the window) launches it.
  SavedRun unchecked = path.run(Context::background(), executor_, cfg_, cfg_.commands[1], "");
  EXPECT_FALSE(unchecked.terminalRefused);
  EXPECT_EQ(launcher_->launches, 2);
  EXPECT_EQ(numRuns("term"), 2);
}

}  // namespace
}  // namespace quobex::runner
