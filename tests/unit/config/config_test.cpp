/*
 * Exercises the JSON config file's whole cycle: reading with normalisation and defaults, rejecting
 * bad input, saving, and read-change-write updates. The file tests put config.json in a fresh
 * temporary directory, as raw text or through Save, and then check the fields that Load returns or
 * the exact text on disk. Update takes a callback that edits the loaded config and answers with
 * Save, NothingToSave or an error, and only Save may alter the file. The remaining tests check the
 * default command tables and the cloud settings accessors in memory.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "config/defaults.h"
#include "fakes/test_support.h"

namespace quobex::config {
namespace {

using testing::readAll;
using testing::TempDir;
using testing::writeAll;

TEST(ConfigLoad, NormalisationTable) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"legacy key folded in last", R"({"apiKey":" legacy ","apiKeys":["a","b"]})",
       [](const Config& c) {
         // The single key is trimmed, appended after the listed ones and then cleared, so
         // afterwards the list is the one place that holds keys.
         EXPECT_EQ(c.apiKeys, (std::vector<std::string>{"a", "b", "legacy"}));
         EXPECT_TRUE(c.apiKey.empty());
       }},
      {"legacy key already listed", R"({"apiKey":"a","apiKeys":["a","b"]})",
       [](const Config& c) {
         // "a" is already in the list, so folding it in adds no second entry and leaves the order
         // alone.
         EXPECT_EQ(c.apiKeys, (std::vector<std::string>{"a", "b"}));
       }},
      {"blanks and repeats dropped, case kept", R"({"apiKeys":[" k ","k","","K"]})",
       [](const Config& c) {
         // " k " trims to "k", which makes the second entry a repeat, and "" is dropped as blank.
         // "K" stays because keys are compared with regard to case.
         EXPECT_EQ(c.apiKeys, (std::vector<std::string>{"k", "K"}));
       }},
      {"defaults filled in", R"({"apiKeys":["k"],"port":0,"commandTimeoutSeconds":-5})",
       [](const Config& c) {
         // Port 0 and timeout -5 count as unset and give way to 8080 and 15, just as the absent
         // name and Bonjour fields get their defaults.
         EXPECT_EQ(c.port, 8080);
         EXPECT_EQ(c.commandTimeoutSeconds, 15);
         EXPECT_EQ(c.name, "Quobex Host");
         EXPECT_EQ(c.bonjourType, "_quobex._tcp");
         EXPECT_EQ(c.bonjourDomain, "local.");
         EXPECT_FALSE(c.advertiseForIOS);  // a missing key is false, not the default
         EXPECT_TRUE(c.commands.empty());  // no default commands are added
         EXPECT_FALSE(c.cloudflare.has_value());
       }},
      {"other values accepted as they are",
       R"({"apiKeys":["k"],"port":80,"commandTimeoutSeconds":100000,"name":"  spaced  "})",
       [](const Config& c) {
         // Positive numbers pass without an upper limit being applied, even a timeout of 100000,
         // and the name keeps its outer spaces, unlike keys and host ids.
         EXPECT_EQ(c.port, 80);
         EXPECT_EQ(c.commandTimeoutSeconds, 100000);
         EXPECT_EQ(c.name, "  spaced  ");
       }},
      {"relay intervals normalised",
       R"({"apiKeys":["k"],"cloudflare":{"hostId":" h ","commandClaimIntervalSeconds":7,"heartbeatIntervalSeconds":45,"snapshotVersion":-3},
           "cloud":{"commandClaimIntervalSeconds":15,"heartbeatIntervalSeconds":300}})",
       [](const Config& c) {
         ASSERT_TRUE(c.cloudflare.has_value());
         EXPECT_EQ(c.cloudflare->hostId, "h");
         // Intervals come from fixed sets. 7 and 45 are not in them and fall back to 2 and 30,
         // while the 15 and 300 of the "cloud" block are members and stay. A negative snapshot
         // version becomes 0.
         EXPECT_EQ(c.cloudflare->commandClaimIntervalSeconds, 2);
         EXPECT_EQ(c.cloudflare->heartbeatIntervalSeconds, 30);
         EXPECT_EQ(c.cloudflare->snapshotVersion, 0);
         EXPECT_EQ(c.cloud.commandClaimIntervalSeconds, 15);
         EXPECT_EQ(c.cloud.heartbeatIntervalSeconds, 300);
       }},
      {"command execution normalised",
       R"({"apiKeys":["k"],"commands":[{"id":"s","kind":"sensor","executionMode":"terminal","terminalCompletionBehavior":"close"},
                                       {"id":"c","kind":"command","executionMode":"Terminal"}]})",
       [](const Config& c) {
         ASSERT_EQ(c.commands.size(), 2u);
         // The sensor loses both terminal settings. The second entry is of kind "command", but its
         // mode is spelled "Terminal", and the match is on exact case, so it becomes "background"
         // too.
         EXPECT_EQ(c.commands[0].executionMode, "background");
         EXPECT_EQ(c.commands[0].terminalCompletionBehavior, "leaveOpen");
         EXPECT_EQ(c.commands[1].executionMode, "background");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeAll(dir / "config.json", c.file);
    auto cfg = Load(dir / "config.json");
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the trace above
    // tells which one stopped it.
    ASSERT_TRUE(cfg) << cfg.error().message;
    c.check(*cfg);
  }
}

TEST(ConfigLoad, Failures) {
  TempDir dir;
  // This has to come before the loop, while the directory is still empty. The error kind lets a
  // caller tell an absent file from a broken one.
  auto missing = Load(dir / "config.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));

  // Messages are compared in full, so rewording one breaks this table. A key of two spaces trims
  // to nothing and ends in the same error as no key at all, and a port given as a string is
  // refused, not converted.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"apiKeys":["  "]})", "config apiKeys is empty"},
      {R"({})", "config apiKeys is empty"},
      {R"({"apiKeys":["k"],"port":"8080"})",
       R"(json: cannot unmarshal string into field "port" of type int)"},
      {R"({"apiKeys":["k"],)", "unexpected end of JSON input"},
  };
  for (auto [file, message] : cases) {
    writeAll(dir / "config.json", file);
    auto cfg = Load(dir / "config.json");
    ASSERT_FALSE(cfg) << file;
    EXPECT_EQ(cfg.error().message, message);
  }
}

TEST(ConfigSave, DefaultFileReadsBack) {
  TempDir dir;
  Config d = Default();
  ASSERT_TRUE(Save(dir / "config.json", d));
  std::string text = readAll(dir / "config.json");
  EXPECT_EQ(text.back(), '}');
  // The closing quote in the pattern matters: without it the search would also hit "apiKeys",
  // which is always written here.
  EXPECT_EQ(text.find("\"apiKey\":"), std::string::npos);
  // The cloud block is written with its zero-valued members left out, whereas an unset cloudflare
  // block is missing altogether.
  EXPECT_NE(text.find("\"cloud\": {\n    \"enabled\": false\n  },"), std::string::npos);
  EXPECT_EQ(text.find("cloudflare\":"), std::string::npos);

  struct stat st;
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. The file holds API keys, so only its owner
  // may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto back = Load(dir / "config.json");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->name, "Quobex Host");
  EXPECT_EQ(back->port, 8080);
  EXPECT_TRUE(back->advertiseForIOS);
  ASSERT_EQ(back->apiKeys.size(), 1u);
  EXPECT_GE(back->apiKeys[0].size(), 32u);
  ASSERT_EQ(back->commands.size(), 11u);
  for (const auto& c : back->commands) {
    EXPECT_EQ(c.executionMode, "background");
    EXPECT_EQ(c.terminalCompletionBehavior, "leaveOpen");
    EXPECT_TRUE(c.isEnabled);
  }
  // Default() makes a new key on each call, so a caller that needs the saved key must keep the
  // Config it saved.
  EXPECT_NE(Default().apiKeys[0], d.apiKeys[0]) << "each installation gets its own key";
}

TEST(ConfigDefaults, WindowsAndLinuxTablesShareIdsKindsAndFlags) {
  auto win = defaultCommandsWindows();
  auto lin = defaultCommandsLinux();
  // Sizes are asserted first because the fixed indexes and the paired loop below would otherwise
  // read past the end of a shorter table.
  ASSERT_EQ(win.size(), 11u);
  ASSERT_EQ(lin.size(), 11u);
  EXPECT_EQ(win[0].id, "A3A4E5DF-A2F3-4B88-B229-61CA179F5F10");
  EXPECT_EQ(win[3].command, "taskkill /IM CalculatorApp.exe /F");
  EXPECT_TRUE(win[3].requiresConfirmation);
  EXPECT_EQ(win[7].command, "ver");
  EXPECT_EQ(win[10].id, "B3A4E5DF-A2F3-4B88-B229-61CA179F5F26");
  EXPECT_EQ(
      win[9].command,
      "powershell:(Get-PSDrive -Name C | ForEach-Object { '{0:N1} GB free of {1:N1} GB' -f ($_.Free / 1GB), "
      "(($_.Used + $_.Free) / 1GB) })");
  // Entries are paired by position, so a command added to or moved in one table needs the same
  // step in the other. Names and command lines may differ by platform.
  for (std::size_t i = 0; i < win.size(); ++i) {
    EXPECT_EQ(win[i].id, lin[i].id);
    EXPECT_EQ(win[i].kind, lin[i].kind);
    EXPECT_EQ(win[i].requiresConfirmation, lin[i].requiresConfirmation);
    EXPECT_TRUE(lin[i].executionMode.empty());  // filled in by normalisation
    EXPECT_FALSE(lin[i].allowParameters);
    EXPECT_EQ(lin[i].name.find("Windows"), std::string::npos);
  }
  EXPECT_EQ(lin[6].name, "System Uptime");
  EXPECT_EQ(lin[9].name, "Disk / Free");
}

TEST(ConfigUpdate, NothingToSaveWritesNothingAndErrorsAbort) {
  TempDir dir;
  const std::string original = R"({"apiKeys":["k1"],"name":"x"})";
  writeAll(dir / "config.json", original);

  auto same = Update(dir / "config.json", [](Config& c) -> Result<Change> {
    // The edit is made on a copy that Update throws away when the callback answers NothingToSave.
    c.name = "changed in memory only";
    return Change::NothingToSave;
  });
  ASSERT_TRUE(same);
  // The original is compact while a save writes indented text, so equal text shows that the file
  // was not even rewritten with the same values.
  EXPECT_EQ(readAll(dir / "config.json"), original);

  auto refused = Update(dir / "config.json", [](Config& c) -> Result<Change> {
    c.name = "y";
    // The callback's error becomes the result of Update, and the name already changed in memory
    // does not reach the file.
    return fail("command not found");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "command not found");
  EXPECT_EQ(readAll(dir / "config.json"), original);

  auto saved = Update(dir / "config.json", [](Config& c) -> Result<Change> {
    c.name = "y";
    return Change::Save;
  });
  ASSERT_TRUE(saved);
  EXPECT_EQ(Load(dir / "config.json")->name, "y");
}

// A file without a list keeps having none (written as null) through a load and save; a list that
// is there, even empty, stays a list, and so does one that a change begins.
TEST(ConfigUpdate, TheCommandListIsWrittenAsItWasRead) {
  struct Case {
    const char* name;
    const char* member;  // the file's commands member, "" for none
    std::function<void(Config&)> change;
    const char* written;
  };
  const auto nothing = [](Config&) {};
  const auto addOne = [](Config& c) {
    c.commands.push_back({.id = "new", .name = "New", .command = "echo n"});
  };
  const auto removeAll = [](Config& c) { c.commands.clear(); };
  // Both patterns end with the closing brace, so they also require "commands" to be the last
  // member of the file.
  const char* kNull = "\n  \"commands\": null\n}";
  const char* kEmpty = "\n  \"commands\": []\n}";
  const Case cases[] = {
      {"no key", "", nothing, kNull},
      {"null", R"(,"commands":null)", nothing, kNull},
      {"null, the key in another letter case", R"(,"COMMANDS":null)", nothing, kNull},
      {"an empty list", R"(,"commands":[])", nothing, kEmpty},
      {"no key, then one added", "", addOne, "\n  \"commands\": [\n    {\n      \"id\": \"new\","},
      {"one, then removed", R"(,"commands":[{"id":"a","name":"A","command":"echo a"}])", removeAll, kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The member text brings its own leading comma, so that "" still leaves valid JSON.
    writeAll(dir / "config.json", std::string(R"({"apiKeys":["k"])") + c.member + "}");
    auto saved = Update(dir / "config.json", [&](Config& cfg) -> Result<Change> {
      c.change(cfg);
      // Save is returned even where the case changes nothing, because the file has to be written
      // for its form to be checked.
      return Change::Save;
    });
    ASSERT_TRUE(saved) << saved.error().message;
    const std::string text = readAll(dir / "config.json");
    EXPECT_NE(text.find(c.written), std::string::npos) << text;
    // What was written reads back, and a second cycle writes the same.
    ASSERT_TRUE(Update(dir / "config.json", [](Config&) -> Result<Change> { return Change::Save; }));
    EXPECT_EQ(readAll(dir / "config.json"), text);
  }
  // The first-run defaults are a list.
  TempDir dir;
  Config d = Default();
  ASSERT_TRUE(Save(dir / "config.json", d));
  EXPECT_NE(readAll(dir / "config.json").find("\n  \"commands\": [\n    {"), std::string::npos);
}

TEST(ConfigUpdate, ConcurrentChangesToDifferentCommandsAllLand) {
  TempDir dir;
  Config cfg = Default();
  // The default commands are removed so that the final loop meets only commands that a thread has
  // counted.
  cfg.commands.clear();
  constexpr int kThreads = 8, kRounds = 25;
  for (int i = 0; i < kThreads; ++i) {
    models::Command c;
    c.id = "cmd-" + std::to_string(i);
    cfg.commands.push_back(c);
  }
  ASSERT_TRUE(Save(dir / "config.json", cfg));

  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        auto res = Update(dir / "config.json", [&](Config& c) -> Result<Change> {
          // Each thread touches one command, yet every save rewrites the whole file. If reading
          // and writing were not one exclusive step, two threads could both read the same state
          // and the later save would wipe out the other's count.
          for (auto& cmd : c.commands) {
            if (cmd.id == "cmd-" + std::to_string(i)) cmd.numRuns++;
          }
          return Change::Save;
        });
        ASSERT_TRUE(res) << res.error().message;
        ASSERT_TRUE(Load(dir / "config.json"));  // readers run between the writers
      }
    });
  }
  // Clearing the vector joins the threads, so the load below sees all 8 x 25 updates and each
  // command must stand at 25.
  threads.clear();
  auto final = Load(dir / "config.json");
  ASSERT_TRUE(final);
  for (const auto& c : final->commands) EXPECT_EQ(c.numRuns, kRounds) << c.id;
}

TEST(ConfigSave, FailedWriteIsReportedAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "config.json");  // a folder where the file should be
  Config cfg = Default();
  auto r = Save(dir / "config.json", cfg);
  ASSERT_FALSE(r);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The one entry is the folder itself; a temporary file left behind would make it two.
  EXPECT_EQ(entries, 1);
}

TEST(ConfigRecords, CloudSettingsAndKeys) {
  Config cfg;
  // No cloudflare block has been set, and asking for its settings still gives usable intervals.
  CloudSettings got = cfg.CloudSettingsFor(backend::kCloudflare);
  EXPECT_FALSE(got.enabled);
  EXPECT_EQ(got.commandClaimIntervalSeconds, 2);
  EXPECT_EQ(got.heartbeatIntervalSeconds, 30);

  // The setter normalises as loading does: " h1 " is trimmed, and the heartbeat left out here is
  // 0, which becomes 30.
  cfg.SetCloudSettingsFor(backend::kCloudflare,
                          {.enabled = true, .hostId = " h1 ", .commandClaimIntervalSeconds = 10});
  ASSERT_TRUE(cfg.cloudflare);
  EXPECT_EQ(cfg.cloudflare->hostId, "h1");
  EXPECT_EQ(cfg.cloudflare->commandClaimIntervalSeconds, 10);
  EXPECT_EQ(cfg.cloudflare->heartbeatIntervalSeconds, 30);

  // The validators accept listed values, not a range: 3 lies between 2 and 5 and is refused, as is
  // 45 between 30 and 60.
  for (int s : {2, 5, 10, 15, 30}) EXPECT_TRUE(ValidCloudCommandClaimInterval(s));
  for (int s : {0, 1, 3, 60}) EXPECT_FALSE(ValidCloudCommandClaimInterval(s));
  for (int s : {30, 60, 120, 300}) EXPECT_TRUE(ValidCloudHeartbeatInterval(s));
  for (int s : {0, 2, 45, 600}) EXPECT_FALSE(ValidCloudHeartbeatInterval(s));
}

}  // namespace
}  // namespace quobex::config

namespace quobex::config {
namespace {

TEST(ConfigRunRecord, RecordsByIdAndSkipsAGoneCommand) {
  // The run time is stored as local time text, so the zone is pinned to keep "14:05:09" true on
  // any machine.
  testing::ScopedTZ tz("UTC");
  testing::TempDir dir;
  testing::writeAll(
      dir / "config.json",
      R"({"apiKeys":["k"],"commands":[{"id":"AbC","kind":"command"},{"id":"t","kind":"command"}]})");
  Time at = Time::fromUnix(1741356309);  // 2025-03-07 14:05:09 UTC

  // Ids are matched without regard to case, so "abc" finds "AbC" and "T" below finds "t".
  ASSERT_TRUE(Update(dir / "config.json", recordRunChange("abc", true, "completed", "out", at)));
  ASSERT_TRUE(
      Update(dir / "config.json", recordRunChange("T", true, "launched", "Launched in Terminal.", at)));
  // Checked at this point because the next record for the same command overwrites the outcome.
  EXPECT_EQ(Load(dir / "config.json")->commands[1].lastOutcome, "Launched");
  ASSERT_TRUE(Update(dir / "config.json", recordRunChange("t", false, "", "boom", at)));
  auto cfg = Load(dir / "config.json");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->commands[0].lastRun, "7 Mar 2025 at 14:05:09");
  EXPECT_EQ(cfg->commands[0].lastOutcome, "Success");
  EXPECT_EQ(cfg->commands[0].lastResponse, "out");
  EXPECT_EQ(cfg->commands[0].numRuns, 1);
  EXPECT_EQ(cfg->commands[1].lastOutcome, "Fail");
  // Failed runs count as well: one launched and one failed make two.
  EXPECT_EQ(cfg->commands[1].numRuns, 2);

  const std::string before = testing::readAll(dir / "config.json");
  // An unknown id is no error; the change answers that there is nothing to save, so the file keeps
  // its text.
  ASSERT_TRUE(Update(dir / "config.json", recordRunChange("deleted-meanwhile", true, "completed", "x", at)));
  EXPECT_EQ(testing::readAll(dir / "config.json"), before);
}

}  // namespace
}  // namespace quobex::config
