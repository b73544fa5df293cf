// Export and import through the page's operations on a running App: the dialogs, the file written,
// and the merge into "config.json" and "schedules.json" that never overwrites a saved item.
#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <thread>

#include "app/local_data/import_export.h"
#include "integration/app/fixture.h"
#include "schedules/store.h"

namespace quobex::app {
namespace {

namespace fs = std::filesystem;
using testing_support::AppFixture;

constexpr const char* kExportedCommands = R"([
  {"id":"alpha","name":"Alpha","command":"echo a","kind":"command","isEnabled":true,
   "lastRun":"7 Mar 2025 at 14:05:09","lastOutcome":"Success","lastResponse":"a","numRuns":4},
  {"id":"beta","name":"Beta","command":"echo 42","kind":"sensor","isEnabled":false},
  {"id":"gamma","name":"Gamma","command":"echo g","kind":"command","isEnabled":true}
])";

constexpr const char* kTasks = R"([
  {"id":"t1","name":"Morning","commandID":"alpha","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":480},
  {"id":"t2","name":"Evening","commandID":"gamma","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":1200}
])";

class Transfer : public AppFixture {
 protected:
  void SetUp() override {
    writeConfig(kExportedCommands);
    testing::writeAll(dir_ / "schedules.json", kTasks);
    Start(options());
  }

  std::vector<std::string> commandIDsInFile() {
    auto doc = boost::json::parse(testing::readAll(dir_ / "config.json"));
    std::vector<std::string> ids;
    for (const auto& c : doc.at("commands").as_array()) ids.emplace_back(c.at("id").as_string());
    return ids;
  }
  std::vector<std::string> taskIDsInFile() {
    auto doc = boost::json::parse(testing::readAll(dir_ / "schedules.json"));
    std::vector<std::string> ids;
    for (const auto& t : doc.as_array()) ids.emplace_back(t.at("id").as_string());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(Transfer, ExportWritesTheChosenItemsToTheChosenFile) {
  testing::ScopedTZ tz("UTC0");
  shell_.saveFileAnswer = (dir_ / "my.exports/picked").string();  // a dot in a folder is no extension
  fs::create_directories(dir_ / "my.exports");
  auto n = call("SaveExportData", R"([[" GAMMA ","alpha","nope"],[]])");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2);

  const fs::path file = dir_ / "my.exports/picked.json";
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string text = testing::readAll(file);
  EXPECT_TRUE(text.ends_with("\n  \"scheduledTasks\": null\n}")) << text;
  auto payload = decodeImportExport(text);
  ASSERT_TRUE(payload) << payload.error().message;
  ASSERT_EQ(payload->commands.size(), 2u);
  EXPECT_EQ(payload->commands[0].id, "alpha");  // in the order of the settings file
  EXPECT_EQ(payload->commands[0].lastRun, "2025-03-07T14:05:09Z");
  EXPECT_EQ(payload->commands[1].id, "gamma");

  auto dialogs = shell_.fileDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, "save");
  EXPECT_EQ(dialogs[0].options.title, "Export Commands, Sensors & Scheduled Tasks");
  EXPECT_EQ(dialogs[0].options.defaultFilename, "quobex_export.json");
  ASSERT_EQ(dialogs[0].options.filters.size(), 1u);
  EXPECT_EQ(dialogs[0].options.filters[0].displayName, "JSON files (*.json)");
  EXPECT_EQ(dialogs[0].options.filters[0].pattern, "*.json");

  // Tasks only, into a name that has an extension already.
  shell_.saveFileAnswer = (dir_ / "tasks.txt").string();
  ASSERT_EQ(*call("SaveExportData", R"([[],["T2"]])"), 1);
  auto tasksOnly = decodeImportExport(testing::readAll(dir_ / "tasks.txt"));
  ASSERT_TRUE(tasksOnly);
  EXPECT_TRUE(tasksOnly->commands.empty());
  ASSERT_EQ(tasksOnly->scheduledTasks.size(), 1u);
  EXPECT_EQ(tasksOnly->scheduledTasks[0].id, "t2");

  // Cancelled: -1 and nothing written; a dialog that fails gives its error.
  shell_.saveFileAnswer = "";
  EXPECT_EQ(*call("SaveExportData", R"([["alpha"],["t1"]])"), -1);
  shell_.fileDialogError = Error("the window is closed");
  EXPECT_EQ(callError("SaveExportData", R"([["alpha"],[]])"), "the window is closed");
  // A folder where the file should be: the write's error.
  shell_.fileDialogError.reset();
  shell_.saveFileAnswer = (dir_ / "my.exports").string();
  EXPECT_NE(callError("SaveExportData", R"([["alpha"],[]])").find("my.exports"), std::string::npos);
}

TEST_F(Transfer, OpenGivesTheFileInThePortableFormatOrTheError) {
  EXPECT_EQ(*call("OpenImportData", "[]"), "");  // cancelled
  ASSERT_EQ(shell_.fileDialogs().size(), 1u);
  EXPECT_EQ(shell_.fileDialogs()[0].kind, "open");
  EXPECT_EQ(shell_.fileDialogs()[0].options.title, "Import Commands, Sensors & Scheduled Tasks");
  EXPECT_EQ(shell_.fileDialogs()[0].options.defaultFilename, "");

  testing::writeAll(dir_ / "legacy.json", R"([{"id":"x","name":"X","command":"echo x","kind":""}])");
  shell_.openFileAnswer = (dir_ / "legacy.json").string();
  auto text = call("OpenImportData", "[]");
  ASSERT_TRUE(text) << text.error().message;
  auto payload = decodeImportExport(std::string(text->as_string()));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->format, "quobex-portable");
  ASSERT_EQ(payload->commands.size(), 1u);
  EXPECT_EQ(payload->commands[0].kind, "command");
  EXPECT_TRUE(payload->commands[0].isEnabled);

  testing::writeAll(dir_ / "bad.json", R"({"format":"quobex-portable","formatVersion":2,"commands":[]})");
  shell_.openFileAnswer = (dir_ / "bad.json").string();
  EXPECT_EQ(callError("OpenImportData", "[]"), "unsupported portable import format version 2");

  shell_.openFileAnswer = (dir_ / "gone.json").string();
  EXPECT_NE(callError("OpenImportData", "[]").find("gone.json"), std::string::npos);

  // Over the limit: refused by its size, with the limit named; at the limit the content decides.
  const std::pair<std::uintmax_t, std::string> sizes[] = {
      {std::uintmax_t{20} << 20, "this file is too large to import: import files may be at most 16 MiB"},
      {std::uintmax_t{16} << 20, "invalid Quobex import data"}};
  for (const auto& [size, error] : sizes) {
    SCOPED_TRACE(size);
    const fs::path big = dir_ / "big.json";
    { std::ofstream(big) << "["; }
    fs::resize_file(big, size);  // sparse: nothing to read but the size
    shell_.openFileAnswer = big.string();
    const std::string got = callError("OpenImportData", "[]");
    EXPECT_TRUE(got.starts_with(error)) << got;
  }
}

TEST_F(Transfer, ImportAddsOnlyNewIDsAndNeverOverwrites) {
  const auto storedAlpha = call("GetDashboard", "[]")->at("commands").as_array()[0];
  const std::string file = encodePortableImportExport(
      std::vector<models::Command>{
          {.id = "ALPHA", .name = "Imposter", .command = "echo no", .kind = "command"},
          {.id = "delta", .name = "Delta", .command = "echo d", .kind = "command", .isEnabled = true},
          {.id = "Delta", .name = "Second Delta", .command = "echo d2", .kind = "command"},
          {.id = "eps", .name = "Eps", .command = "echo e", .kind = "sensor"},
      },
      std::vector<models::ScheduledTask>{
          {.id = "T1", .name = "Imposter", .commandID = "alpha", .isEnabled = true, .scheduleType = "daily"},
          {.id = "t3",
           .name = "Orphan",
           .commandID = "ghost",
           .isEnabled = true,
           .scheduleType = "interval",
           .intervalMinutes = 5},
          {.id = "t4", .name = "Skipped", .commandID = "delta", .scheduleType = "daily"},
      });
  boost::json::value args = boost::json::array{
      boost::json::string(file), boost::json::array{"alpha", "delta", "eps"}, boost::json::array{"t1", "t3"}};
  auto dash = call("ImportSelectedData", boost::json::serialize(args));
  ASSERT_TRUE(dash) << dash.error().message;

  EXPECT_EQ(commandIDsInFile(), (std::vector<std::string>{"alpha", "beta", "gamma", "delta", "eps"}));
  auto saved = boost::json::parse(testing::readAll(dir_ / "config.json")).at("commands").as_array();
  EXPECT_EQ(dash->at("commands").as_array()[0], storedAlpha);  // the saved command with that ID in other case
  EXPECT_EQ(saved[0].at("name"), "Alpha");                     // is unchanged
  EXPECT_EQ(saved[3].at("name"), "Delta");                     // the first of the file's duplicates
  EXPECT_EQ(saved[4].at("executionMode"), "background");
  EXPECT_EQ(dash->at("commands").as_array().size(), 5u);

  EXPECT_EQ(taskIDsInFile(), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(taskInFile("t1").at("name"), "Morning");
  const auto orphan = taskInFile("t3");  // its command is unknown, and it is still inserted
  EXPECT_EQ(orphan.at("commandID"), "ghost");
  EXPECT_FALSE(orphan.at("nextRunAt").is_null());
  EXPECT_EQ(dash->at("schedules").as_array().size(), 3u);

  // Nothing new: saved anyway, the same items.
  ASSERT_TRUE(app_->ImportData(file));
  EXPECT_EQ(commandIDsInFile(), (std::vector<std::string>{"alpha", "beta", "gamma", "delta", "eps"}));
  EXPECT_EQ(taskIDsInFile(), (std::vector<std::string>{"t1", "t2", "t3", "t4"}));

  // A file that does not decode changes nothing.
  const std::string settled = testing::readAll(dir_ / "config.json");
  EXPECT_EQ(callError("ImportSelectedData", R"(["{\"commands\":[{\"id\":\"z\"}]}",["z"],[]])"),
            "imported command 1 is missing an id, name, or command");
  EXPECT_EQ(testing::readAll(dir_ / "config.json"), settled);
}

// The two operations without a dialog, through the page's bridge: everything exported, removed,
// and brought back whole from the text, run records included.
TEST_F(Transfer, ExportDataThenImportDataBringsEverythingBack) {
  // A run record on one task, a setting other than the default on the other; both as the store
  // keeps them once it has written them.
  ASSERT_TRUE(call("RunSchedule", R"(["t1"])"));
  ASSERT_TRUE(
      call("SaveSchedule",
           R"([{"id":"t2","name":"Evening","commandID":"gamma","isEnabled":true,"scheduleType":"daily",)"
           R"("timeOfDayMinutes":1200,"notifyOnRun":true}])"));
  auto exported = call("ExportData", "[]");
  ASSERT_TRUE(exported) << exported.error().message;
  const std::string text(exported->as_string());
  auto first = boost::json::parse(text).as_object();
  EXPECT_EQ(first.at("format"), "quobex-portable");
  ASSERT_EQ(first.at("commands").as_array().size(), 3u);
  ASSERT_EQ(first.at("scheduledTasks").as_array().size(), 2u);
  // The tasks come in the order of their next runs, which turns with the time of day.
  auto task = [&](const char* id) -> boost::json::object {
    for (const auto& t : first.at("scheduledTasks").as_array()) {
      if (t.at("id") == id) return t.as_object();
    }
    ADD_FAILURE() << "no task " << id << " in the export";
    return {};
  };
  EXPECT_EQ(task("t1")["lastOutput"], "a");
  EXPECT_EQ(task("t2")["notifyOnRun"], true);

  for (const char* id : {"alpha", "beta", "gamma"})
    ASSERT_TRUE(call("DeleteCommand", "[\"" + std::string(id) + "\"]"));
  for (const char* id : {"t1", "t2"}) ASSERT_TRUE(call("DeleteSchedule", "[\"" + std::string(id) + "\"]"));
  ASSERT_TRUE(commandIDsInFile().empty());

  auto dash = call("ImportData", boost::json::serialize(boost::json::array{boost::json::string(text)}));
  ASSERT_TRUE(dash) << dash.error().message;
  EXPECT_EQ(dash->at("commands").as_array().size(), 3u);
  EXPECT_EQ(dash->at("schedules").as_array().size(), 2u);
  EXPECT_EQ(commandIDsInFile(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(taskIDsInFile(), (std::vector<std::string>{"t1", "t2"}));

  // Exported again, the items are the same; only the times the schedule store sets on an insert
  // differ.
  auto again = call("ExportData", "[]");
  ASSERT_TRUE(again) << again.error().message;
  auto second = boost::json::parse(again->as_string()).as_object();
  EXPECT_EQ(second.at("commands"), first.at("commands"));
  auto withoutInsertTimes = [](boost::json::value tasks) {
    for (auto& t : tasks.as_array()) {
      for (const char* key : {"createdAt", "updatedAt", "nextRunAt"}) t.as_object().erase(key);
    }
    return tasks;
  };
  EXPECT_EQ(withoutInsertTimes(second.at("scheduledTasks")), withoutInsertTimes(first.at("scheduledTasks")));

  // A text that does not decode is refused with the decoder's error.
  EXPECT_EQ(
      callError("ImportData", R"(["{\"format\":\"quobex-portable\",\"formatVersion\":2,\"commands\":[]}"])"),
      "unsupported portable import format version 2");
}

TEST_F(Transfer, AnUnreadableScheduleFileFailsTheImportAndTheCommandsStay) {
  fs::remove(dir_ / "schedules.json");
  fs::create_directories(dir_ / "schedules.json");  // a folder where the file should be
  const std::string file = encodePortableImportExport(
      std::vector<models::Command>{{.id = "new", .name = "New", .command = "echo n", .kind = "command"}},
      std::vector<models::ScheduledTask>{
          {.id = "t9", .name = "T9", .commandID = "new", .scheduleType = "daily"}});
  auto r = app_->ImportData(file);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("schedules.json"), std::string::npos) << r.error().message;
  EXPECT_EQ(commandIDsInFile(), (std::vector<std::string>{"alpha", "beta", "gamma", "new"}));
  EXPECT_TRUE(fs::is_directory(dir_ / "schedules.json"));
}

TEST_F(Transfer, AnImportWhileTheRunnerRecordsRunsKeepsBoth) {
  // The runner's long-lived store records runs of t1 while the import adds its tasks.
  auto runnerStore = schedules::NewStore(dir_ / "schedules.json");
  ASSERT_TRUE(runnerStore->Load());
  std::vector<models::ScheduledTask> incoming;
  for (int i = 0; i < 40; ++i) {
    incoming.push_back({.id = "imp-" + std::to_string(i),
                        .name = "Imported",
                        .commandID = "alpha",
                        .scheduleType = "daily"});
  }
  std::vector<models::Command> commands;
  std::latch go(2);
  std::thread runs([&] {
    go.arrive_and_wait();
    for (int i = 0; i < 40; ++i)
      (void)runnerStore->UpdateAfterRun("t1", true, "run " + std::to_string(i), commands);
  });
  std::thread imports([&] {
    go.arrive_and_wait();
    for (int i = 0; i < 40; i += 10) {
      std::vector<models::ScheduledTask> batch(incoming.begin() + i, incoming.begin() + i + 10);
      EXPECT_TRUE(app_->ImportData(encodePortableImportExport({}, batch)));
    }
  });
  runs.join();
  imports.join();

  EXPECT_EQ(taskIDsInFile().size(), 42u);
  const auto t1 = taskInFile("t1");
  EXPECT_EQ(t1.at("lastOutput"), "run 39");
  EXPECT_FALSE(t1.at("lastRunAt").is_null());
  EXPECT_EQ(runnerStore->List().size(), 42u);  // the runner's store sees them too
}

}  // namespace
}  // namespace quobex::app
