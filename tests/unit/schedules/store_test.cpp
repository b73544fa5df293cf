#include "schedules/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "base/json.h"
#include "fakes/full_folder.h"
#include "fakes/schedule_times.h"
#include "fakes/test_support.h"
#include "schedules/calendar.h"

namespace quobex::schedules {
namespace {

using models::ScheduledTask;
using testing::readAll;
using testing::ScopedTZ;
using testing::TempDir;
using testing::writeAll;

const std::vector<models::Command> kCommands = {
    {.id = "c1", .name = "Run backup"},
    {.id = "c2", .name = "Clean up"},
};

ScheduledTask daily(std::string id, std::string name, int minutes) {
  return {.id = std::move(id),
          .name = std::move(name),
          .commandID = "c1",
          .isEnabled = true,
          .scheduleType = "daily",
          .timeOfDayMinutes = minutes};
}

std::vector<std::string> ids(const std::vector<ScheduledTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.id);
  return out;
}

std::vector<ScheduledTask> fileTasks(const std::filesystem::path& p) {
  auto tasks = json::decode<std::vector<ScheduledTask>>(readAll(p));
  EXPECT_TRUE(tasks.has_value()) << (tasks ? "" : tasks.error().message);
  return tasks.value_or(std::vector<ScheduledTask>{});
}

class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Store> open(const std::filesystem::path& p) {
    return NewStore(p, [this] { return now(); });
  }
  Time now() {
    std::lock_guard lock(clockMu_);
    return now_;
  }
  void setNow(std::string_view text) {
    std::lock_guard lock(clockMu_);
    now_ = parse(text);
  }
  std::shared_ptr<Store> loaded(const std::filesystem::path& p) {
    auto s = open(p);
    auto r = s->Load();
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return s;
  }

  ScopedTZ tz_{berlinTZ()};
  TempDir dir_;
  std::filesystem::path file_ = dir_ / "schedules.json";
  std::mutex clockMu_;
  Time now_ = parse("2025-03-07T08:00:00+01:00");  // a Friday
};

TEST_F(StoreTest, WritesTheFileForm) {
  auto s = loaded(file_);
  UpsertOutcome up = s->Upsert(daily(" t1 ", "Backup", 540), kCommands);
  ASSERT_TRUE(up.saved.has_value()) << up.saved.error().message;
  EXPECT_TRUE(up.created);
  EXPECT_EQ(readAll(file_), R"([
  {
    "id": "t1",
    "name": "Backup",
    "commandID": "c1",
    "commandName": "Run backup",
    "isEnabled": true,
    "scheduleType": "daily",
    "scheduleDescription": "Daily at 09:00",
    "runAt": null,
    "timeOfDayMinutes": 540,
    "weekdays": [],
    "intervalMinutes": null,
    "notifyOnRun": false,
    "notifyOnIOSRun": false,
    "lastRunAt": null,
    "nextRunAt": "2025-03-07T09:00:00+01:00",
    "createdAt": "2025-03-07T08:00:00+01:00",
    "updatedAt": "2025-03-07T08:00:00+01:00"
  }
])");
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);

  // Deleting the last task leaves an empty array.
  EXPECT_EQ(s->Delete("T1"), true);
  EXPECT_EQ(readAll(file_), "[]");
}

TEST_F(StoreTest, LoadTable) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool ok;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"missing file", nullptr, true, {}},
      {"empty file", "", true, {}},
      {"white space only", " \n\t ", true, {}},
      {"null", "null", true, {}},
      {"keys in any case, unknown keys ignored",
       R"([{"ID":"a","Name":"x","extra":1},{"id":"b","name":"y"}])",
       true,
       {"a", "b"}},
      {"numeric time", R"([{"id":"a","runAt":0}])", true, {"a"}},
      {"truncated", R"([{"id":"a"},{"id":)", false, {}},
      {"not an array", R"({"id":"a"})", false, {}},
      {"wrong type keeps the tasks before it", R"([{"id":"a"},{"id":5},{"id":"c"}])", false, {"a"}},
      {"bad time text", R"([{"id":"a"},{"id":"b","nextRunAt":"2025-03-07 09:00"}])", false, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_);
    if (c.content) writeAll(file_, c.content);
    auto s = open(file_);
    auto r = s->Load();
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    EXPECT_EQ(ids(s->List()), c.ids);
  }
  // Loading normalises nothing.
  writeAll(file_, R"([{"id":" a ","scheduleType":""}])");
  auto s = loaded(file_);
  auto t = s->Get(" A ");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->scheduleType, "");
  EXPECT_FALSE(t->weekdays);
}

TEST_F(StoreTest, LoadOfAFolderFailsAndKeepsTheList) {
  std::filesystem::create_directory(file_);
  auto s = open(file_);
  auto r = s->Load();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find(file_.string()), std::string::npos) << r.error().message;
  EXPECT_TRUE(s->List().empty());
}

TEST_F(StoreTest, UpsertTable) {
  const Time created = parse("2025-01-01T00:00:00Z");
  ScheduledTask stored = daily("t1", "Backup", 540);
  stored.createdAt = created;
  stored.lastRunAt = parse("2025-03-06T09:00:00+01:00");
  stored.lastOutcome = "Fail";
  stored.lastOutput = "boom";
  stored.parameters = "old";
  writeAll(file_, json::encodeIndent(std::vector{stored, daily("t2", "Other", 600)}));

  struct Case {
    const char* name;
    ScheduledTask given;
    bool created;
    std::vector<std::string> ids;  // the file afterwards
    std::function<void(const ScheduledTask&)> check;
  };
  const std::vector<Case> cases = {
      {"existing without createdAt keeps the stored one; the rest comes from the caller",
       {.id = "t1", .name = "Renamed", .commandID = "c2", .isEnabled = true, .scheduleType = "daily"},
       false,
       {"t1", "t2"},
       [&](const ScheduledTask& t) {
         EXPECT_EQ(t.createdAt, models::TimePtr(created));
         EXPECT_EQ(t.name, "Renamed");
         EXPECT_EQ(t.commandName, "Clean up");
         EXPECT_EQ(t.parameters, "");
         EXPECT_FALSE(t.lastRunAt);  // the run record is what the caller sent
         EXPECT_EQ(t.lastOutcome, "");
         EXPECT_EQ(t.lastOutput, "");
       }},
      {"ID in another letter case replaces the stored task",
       {.id = "T2", .name = "Other", .commandID = "c1", .scheduleType = "daily", .lastOutcome = "Success"},
       false,
       {"t1", "T2"},
       [&](const ScheduledTask& t) {
         EXPECT_EQ(t.id, "T2");
         EXPECT_EQ(t.lastOutcome, "Success");
         EXPECT_TRUE(t.nextRunAt);  // a disabled task still gets its next run
       }},
      {"a caller's createdAt wins",
       {.id = "t1", .commandID = "c1", .scheduleType = "daily", .createdAt = parse("2020-01-01T00:00:00Z")},
       false,
       {"t1", "T2"},
       [&](const ScheduledTask& t) {
         EXPECT_EQ(t.createdAt, models::TimePtr(parse("2020-01-01T00:00:00Z")));
       }},
      {"padded ID counts as new but replaces the trimmed match",
       {.id = " t1 ", .commandID = "c1", .scheduleType = "daily"},
       true,
       {"t1", "T2"},
       [&](const ScheduledTask& t) {
         EXPECT_EQ(t.id, "t1");
         EXPECT_EQ(t.createdAt, models::TimePtr(now()));  // not carried over
       }},
      {"a deleted command leaves no commandName",
       {.id = "t3", .commandID = "gone", .commandName = "Stale", .scheduleType = "monthly"},
       true,
       {"t1", "T2", "t3"},
       [&](const ScheduledTask& t) {
         EXPECT_EQ(t.commandName, "");
         EXPECT_EQ(t.scheduleDescription, "Monthly");
         EXPECT_FALSE(t.nextRunAt);
       }},
      {"no type becomes daily",
       {.id = "t4", .commandID = "c1"},
       true,
       {"t1", "T2", "t3", "t4"},
       [&](const ScheduledTask& t) {
         EXPECT_EQ(t.scheduleType, "daily");
         EXPECT_EQ(t.scheduleDescription, "Daily");
         EXPECT_EQ(t.nextRunAt, models::TimePtr(parse("2025-03-07T09:00:00+01:00")));
       }},
  };
  auto s = loaded(file_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpsertOutcome up = s->Upsert(c.given, kCommands);
    ASSERT_TRUE(up.saved.has_value()) << up.saved.error().message;
    EXPECT_EQ(up.created, c.created);
    c.check(up.task);
    std::vector<ScheduledTask> file = fileTasks(file_);
    EXPECT_EQ(ids(file), c.ids);
    auto it = std::find_if(file.begin(), file.end(), [&](auto& t) { return t.id == up.task.id; });
    ASSERT_NE(it, file.end());
    EXPECT_EQ(json::encode(*it), json::encode(up.task));  // the file holds what was returned
  }
}

TEST_F(StoreTest, RunRecords) {
  auto s = loaded(file_);
  ScheduledTask interval = {.id = "iv",
                            .name = "Every 15",
                            .commandID = "c1",
                            .isEnabled = true,
                            .scheduleType = "interval",
                            .intervalMinutes = 15,
                            .createdAt = parse("2025-03-07T10:00:00+01:00")};
  setNow("2025-03-07T10:50:00+01:00");
  ASSERT_TRUE(s->Upsert(interval, kCommands).saved);
  EXPECT_EQ(s->Get("IV")->nextRunAt, models::TimePtr(parse("2025-03-07T11:00:00+01:00")));

  struct Case {
    runner::ExecutionResult result;
    const char* outcome;
  };
  const Case cases[] = {
      {{.Success = true, .ExecutionState = "completed", .Output = "ok"}, "Success"},
      {{.Success = false, .ExecutionState = "", .Output = "boom"}, "Fail"},
      {{.Success = true, .ExecutionState = "launched", .Output = "opened"}, "Launched"},
      {{.Success = false, .ExecutionState = "launched", .Output = "odd"}, "Launched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    setNow("2025-03-07T11:00:20+01:00");
    auto t = s->UpdateAfterRunResult("iv", c.result, kCommands);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->lastOutcome, c.outcome);
    EXPECT_EQ(t->lastOutput, c.result.Output);
    EXPECT_EQ(t->lastRunAt, models::TimePtr(now()));
    EXPECT_EQ(t->updatedAt, models::TimePtr(now()));
    EXPECT_EQ(t->nextRunAt, models::TimePtr(parse("2025-03-07T11:15:20+01:00")));  // from the end of the run
    EXPECT_EQ(json::encode(fileTasks(file_).at(0)), json::encode(*t));
  }
  auto plain = s->UpdateAfterRun("iv", false, "no", kCommands);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->lastOutcome, "Fail");

  const std::string before = readAll(file_);
  EXPECT_FALSE(s->UpdateAfterRun("gone", true, "x", kCommands));
  EXPECT_EQ(readAll(file_), before);
}

// A file whose interval task last ran a month ahead of the clock (the clock was set back): the
// recalculation at start-up makes it due a minute from now, and the file keeps the times it has.
TEST_F(StoreTest, IntervalTaskRunAheadOfTheClockIsDueFromNow) {
  const ScheduledTask ahead = {.id = "iv",
                               .name = "Every minute",
                               .commandID = "c1",
                               .isEnabled = true,
                               .scheduleType = "interval",
                               .intervalMinutes = 1,
                               .lastRunAt = parse("2025-04-06T08:00:00+02:00"),
                               .nextRunAt = parse("2025-04-06T08:01:00+02:00"),
                               .createdAt = parse("2025-04-01T08:00:00+02:00")};
  writeAll(file_, json::encodeIndent(std::vector{ahead}));
  auto s = loaded(file_);
  ASSERT_TRUE(s->RecalculateNextRunDates(now()));
  EXPECT_TRUE(s->Due(parse("2025-03-07T08:00:59+01:00")).empty());
  EXPECT_EQ(ids(s->Due(parse("2025-03-07T08:01:00+01:00"))), std::vector<std::string>{"iv"});
  ScheduledTask stored = fileTasks(file_).at(0);
  EXPECT_EQ(stored.lastRunAt, ahead.lastRunAt);
  EXPECT_EQ(stored.createdAt, ahead.createdAt);
  EXPECT_EQ(stored.nextRunAt, models::TimePtr(parse("2025-03-07T08:01:00+01:00")));

  // Its run then counts on from the end of the run.
  setNow("2025-03-07T08:01:10+01:00");
  auto ran = s->UpdateAfterRun("iv", true, "ok", kCommands);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->nextRunAt, models::TimePtr(parse("2025-03-07T08:02:10+01:00")));
}

TEST_F(StoreTest, RecalculateAndDue) {
  // No tasks: nothing is written.
  auto empty = loaded(file_);
  ASSERT_TRUE(empty->RecalculateNextRunDates(now()));
  EXPECT_FALSE(std::filesystem::exists(file_));

  ScheduledTask once = {.id = "once",
                        .name = "Once",
                        .isEnabled = true,
                        .scheduleType = "once",
                        .runAt = parse("2025-03-07T07:00:00+01:00"),
                        .nextRunAt = parse("2025-03-07T07:00:00+01:00")};
  ScheduledTask off = daily("off", "Off", 420);
  off.isEnabled = false;
  off.nextRunAt = parse("2025-03-07T07:00:00+01:00");
  ScheduledTask early = daily("early", "Early", 420);
  ScheduledTask late = daily("late", "Late", 600);
  writeAll(file_, json::encodeIndent(std::vector{once, off, late, early}));

  // The host was off while "once" was due: after the restart it is not due and its next run is null.
  auto s = loaded(file_);
  EXPECT_EQ(ids(s->Due(now())), std::vector<std::string>{"once"});  // memory, as loaded
  ASSERT_TRUE(s->RecalculateNextRunDates(now()));
  std::vector<ScheduledTask> file = fileTasks(file_);
  ASSERT_EQ(ids(file), (std::vector<std::string>{"once", "off", "late", "early"}));
  EXPECT_FALSE(file[0].nextRunAt);
  EXPECT_FALSE(file[1].nextRunAt);
  EXPECT_EQ(file[2].nextRunAt, models::TimePtr(parse("2025-03-07T10:00:00+01:00")));
  EXPECT_EQ(file[3].nextRunAt, models::TimePtr(parse("2025-03-08T07:00:00+01:00")));
  EXPECT_FALSE(file[3].updatedAt);  // only the next runs change

  EXPECT_TRUE(s->Due(now()).empty());
  EXPECT_EQ(ids(s->Due(parse("2025-03-07T10:00:00+01:00"))),
            std::vector<std::string>{"late"});  // not later than now
  EXPECT_EQ(ids(s->Due(parse("2025-03-09T00:00:00+01:00"))),
            (std::vector<std::string>{"late", "early"}));  // file order
}

TEST_F(StoreTest, ListOrder) {
  ScheduledTask nine = daily("nine", "zeta", 540);
  ScheduledTask ten = daily("ten", "alpha", 600);
  ScheduledTask b = daily("b", "Bravo", 570);
  b.isEnabled = false;
  ScheduledTask a = daily("a", "alpha", 0);
  a.scheduleType = "monthly";
  ScheduledTask c = daily("c", "Charlie", 0);
  c.scheduleType = "once";
  auto s = loaded(file_);
  for (const auto& t : {b, ten, c, nine, a}) ASSERT_TRUE(s->Upsert(t, kCommands).saved);
  // Disabled tasks still get a next run from Upsert; List only looks at "nextRunAt".
  auto list = s->List();
  EXPECT_EQ(ids(list), (std::vector<std::string>{"nine", "b", "ten", "a", "c"}));

  // Names compare lower-cased, byte by byte; times by instant whatever their offset.
  writeAll(
      file_,
      R"([{"id":"n2","name":"b"},{"id":"n1","name":"Ä"},{"id":"n3","name":"A"},)"
      R"({"id":"t2","nextRunAt":"2025-03-07T09:30:00Z"},{"id":"t1","nextRunAt":"2025-03-07T10:00:00+02:00"}])");
  ASSERT_TRUE(s->Load());
  EXPECT_EQ(ids(s->List()), (std::vector<std::string>{"t1", "t2", "n3", "n2", "n1"}));
}

// Two stores over one file: the long-lived one and a fresh one per operation.
TEST_F(StoreTest, TwoStoresKeepEachOthersChanges) {
  auto host = loaded(file_);
  ASSERT_TRUE(host->Upsert(daily("t1", "Backup", 540), kCommands).saved);

  // A page operation adds a task while the host records a run of the first.
  auto page = loaded(file_);
  ASSERT_TRUE(page->Upsert(daily("t2", "Clean", 600), kCommands).saved);
  setNow("2025-03-07T09:00:05+01:00");
  ASSERT_TRUE(host->UpdateAfterRun("t1", true, "done", kCommands));
  std::vector<ScheduledTask> file = fileTasks(file_);
  ASSERT_EQ(ids(file), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(file[0].lastOutcome, "Success");
  EXPECT_EQ(file[0].nextRunAt, models::TimePtr(parse("2025-03-08T09:00:00+01:00")));

  // The other way round: a store loaded before the run does not write back the older task.
  ASSERT_TRUE(page->Upsert(daily("t3", "Third", 700), kCommands).saved);
  file = fileTasks(file_);
  ASSERT_EQ(ids(file), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(file[0].lastOutput, "done");

  // The long-lived store serves the other writer's changes from its next call on.
  const Time tomorrow = parse("2025-03-08T12:00:00+01:00");
  EXPECT_EQ(ids(host->Due(tomorrow)), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(loaded(file_)->Delete("T2"), true);
  EXPECT_EQ(ids(host->Due(tomorrow)), (std::vector<std::string>{"t1", "t3"}));
  EXPECT_FALSE(host->Get("t2"));

  // A run of a task deleted meanwhile records nothing and brings nothing back.
  EXPECT_FALSE(host->UpdateAfterRun("t2", true, "late", kCommands));
  EXPECT_EQ(ids(fileTasks(file_)), (std::vector<std::string>{"t1", "t3"}));
}

TEST_F(StoreTest, ManyStoresOnManyThreadsLoseNothing) {
  const int kThreads = 6, kPerThread = 15;
  auto host = loaded(file_);
  ASSERT_TRUE(host->Upsert(daily("run", "Runs", 540), kCommands).saved);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Other spellings of the same path share the one file lock.
      const std::filesystem::path p = i % 2 ? dir_.path() / "." / "schedules.json" : file_;
      for (int j = 0; j < kPerThread; ++j) {
        auto fresh = open(p);
        (void)fresh->Load();
        auto up =
            fresh->Upsert(daily("t" + std::to_string(i) + "-" + std::to_string(j), "x", 600), kCommands);
        EXPECT_TRUE(up.saved.has_value());
      }
    });
  }
  int runs = 0;
  for (int j = 0; j < 30; ++j)
    runs += host->UpdateAfterRun("run", true, std::to_string(j), kCommands).has_value();
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 30);
  std::vector<ScheduledTask> file = fileTasks(file_);
  EXPECT_EQ(file.size(), 1u + kThreads * kPerThread);
  EXPECT_EQ(file.at(0).lastOutput, "29");
  EXPECT_EQ(host->List().size(), file.size());
}

TEST_F(StoreTest, UndecodableFileIsNeverOverwritten) {
  const char* bad[] = {
      R"([{"id":"t1","name":"Backup"},{"id":"t2",)",  // truncated
      R"([{"id":"t1","name":"Backup"},{"id":42}])",   // wrong type
      R"([{"id":"t1","runAt":"tomorrow"}])",          // bad time text
  };
  for (const char* content : bad) {
    SCOPED_TRACE(content);
    writeAll(file_, json::encodeIndent(std::vector{daily("t1", "Backup", 540)}));
    auto host = loaded(file_);
    ASSERT_TRUE(host->RecalculateNextRunDates(now()));
    writeAll(file_, content);
    const Error readError = open(file_)->Load().error();

    auto page = open(file_);
    EXPECT_FALSE(page->Load().has_value());
    UpsertOutcome up = page->Upsert(daily("t9", "New", 600), kCommands);
    ASSERT_FALSE(up.saved.has_value());
    EXPECT_EQ(up.saved.error().message, readError.message);
    EXPECT_FALSE(host->Upsert(daily("t8", "New", 600), kCommands).saved.has_value());
    EXPECT_FALSE(host->Get("t8"));  // refused, so not served either
    // Nor is a deletion kept for later: it fails with the read error and the task stays.
    Result<bool> deleted = host->Delete("t1");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().message, readError.message);
    EXPECT_TRUE(host->Get("t1"));
    EXPECT_FALSE(host->RecalculateNextRunDates(now()).has_value());
    {
      auto lock = host->lock();
      EXPECT_EQ(host->SaveLocked().error().message, readError.message);
    }

    // A run is still recorded in memory, so the task is not due again tick after tick.
    setNow("2025-03-07T09:00:05+01:00");
    ASSERT_TRUE(host->UpdateAfterRun("t1", true, "done", kCommands));
    EXPECT_TRUE(host->Due(parse("2025-03-07T12:00:00+01:00")).empty());
    EXPECT_EQ(readAll(file_), content);

    // Once the file reads again, the next change writes onto it the run record that was kept, and
    // nothing that was refused.
    writeAll(file_, json::encodeIndent(std::vector{daily("t0", "Fixed", 540), daily("t1", "Backup", 540)}));
    setNow("2025-03-07T09:30:00+01:00");
    ASSERT_TRUE(host->Upsert(daily("t7", "After", 600), kCommands).saved);
    std::vector<ScheduledTask> file = fileTasks(file_);
    EXPECT_EQ(ids(file), (std::vector<std::string>{"t0", "t1", "t7"}));
    EXPECT_EQ(file.at(1).lastOutput, "done");
    setNow("2025-03-07T08:00:00+01:00");
  }
}

// Run records and next runs that could not be saved are applied again, by task ID, to the file
// as another writer left it: a task that writer deleted stays deleted, its edit stays, and a next
// run it computed for a changed schedule is not overwritten with one computed for the old.
TEST_F(StoreTest, KeptRunRecordsApplyToTheFileAsItStands) {
  auto host = loaded(file_);
  for (const auto& t : {daily("t1", "Backup", 540), daily("t2", "Clean", 600), daily("t3", "Third", 700)})
    ASSERT_TRUE(host->Upsert(t, kCommands).saved);
  std::vector<ScheduledTask> other = fileTasks(file_);
  writeAll(file_, "[{\"id\":");  // unreadable for a while: nothing is written
  setNow("2025-03-07T09:00:05+01:00");
  ASSERT_TRUE(host->UpdateAfterRun("t1", true, "one", kCommands));
  ASSERT_TRUE(host->UpdateAfterRun("t2", true, "two", kCommands));
  EXPECT_FALSE(host->RecalculateNextRunDates(now()).has_value());

  // Another writer mends the file with t1 renamed, t2 deleted and t3 moved to 20:00.
  other[0].name = "Renamed";
  other[2].timeOfDayMinutes = 1200;
  other[2].nextRunAt = parse("2025-03-07T20:00:00+01:00");
  writeAll(file_, json::encodeIndent(std::vector{other[0], other[2]}));

  EXPECT_EQ(ids(host->List()), (std::vector<std::string>{"t3", "t1"}));  // by next run
  ASSERT_TRUE(host->Upsert(daily("t5", "Later", 800), kCommands).saved);
  std::vector<ScheduledTask> file = fileTasks(file_);
  ASSERT_EQ(ids(file), (std::vector<std::string>{"t1", "t3", "t5"}));
  EXPECT_EQ(file[0].name, "Renamed");
  EXPECT_EQ(file[0].lastOutput, "one");
  EXPECT_EQ(file[0].nextRunAt, models::TimePtr(parse("2025-03-08T09:00:00+01:00")));
  EXPECT_EQ(file[1].nextRunAt, models::TimePtr(parse("2025-03-07T20:00:00+01:00")));
}

TEST_F(StoreTest, FailedWriteIsUndone) {
  // The writer does not create the folder.
  const std::filesystem::path missing = dir_ / "gone" / "schedules.json";
  auto s = loaded(missing);
  UpsertOutcome up = s->Upsert(daily("t1", "Backup", 540), kCommands);
  ASSERT_FALSE(up.saved.has_value());
  EXPECT_NE(up.saved.error().message.find("gone"), std::string::npos) << up.saved.error().message;
  EXPECT_TRUE(s->List().empty());
  EXPECT_TRUE(s->Due(parse("2025-03-07T09:00:00+01:00")).empty());
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));

  // The next successful save writes only what it was given.
  std::filesystem::create_directory(missing.parent_path());
  {
    auto lock = s->lock();
    ASSERT_TRUE(s->SaveLocked());
  }
  EXPECT_EQ(ids(fileTasks(missing)), std::vector<std::string>{});
  ASSERT_TRUE(s->Upsert(daily("t2", "Clean", 600), kCommands).saved);
  EXPECT_EQ(ids(fileTasks(missing)), std::vector<std::string>{"t2"});
}

// The data folder full: every change answered as failed is undone, here and in the file, while a
// run that ended meanwhile stays recorded in memory (so it is not due again tick after tick) and
// reaches the file with the next save that succeeds.
TEST_F(StoreTest, ChangesRefusedInAFullFolderLeaveNoTrace) {
  testing::FullFolder full;
  if (!full.ready()) GTEST_SKIP() << full.whyNot();
  const std::filesystem::path file = full / "schedules.json";
  auto host = loaded(file);
  ASSERT_TRUE(host->Upsert(daily("t1", "Backup", 540), kCommands).saved);
  ASSERT_TRUE(host->Upsert(daily("t2", "Clean", 600), kCommands).saved);
  const std::string before = readAll(file);
  const std::string t1 = json::encode(*host->Get("t1"));
  ASSERT_TRUE(full.fill());

  setNow("2025-03-07T10:00:05+01:00");
  auto ran = host->UpdateAfterRun("t2", true, "done", kCommands);
  ASSERT_TRUE(ran);
  const std::string t2 = json::encode(*ran);
  // Recorded in memory: t2 is not due again (t1, never run, is).
  EXPECT_EQ(ids(host->Due(parse("2025-03-07T12:00:00+01:00"))), std::vector<std::string>{"t1"});

  ScheduledTask renamed = daily("T1", "Renamed", 700);
  ScheduledTask rescheduled = daily("t2", "Clean", 720);
  struct Case {
    const char* name;
    std::function<Result<>()> change;
  };
  const Case cases[] = {
      {"create", [&] { return host->Upsert(daily("t3", "New", 600), kCommands).saved; }},
      {"update", [&] { return host->Upsert(renamed, kCommands).saved; }},
      {"update of the task whose run record is not yet written",
       [&] { return host->Upsert(rescheduled, kCommands, RunRecordSource::kStored).saved; }},
      {"import",
       [&]() -> Result<> {
         auto added = host->insertNew({daily("t4", "Imported", 600)}, kCommands);
         if (!added) return fail(added.error());
         return {};
       }},
      {"delete",
       [&]() -> Result<> {
         auto deleted = host->Delete("t1");
         if (!deleted) return fail(deleted.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<> r = c.change();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("no space left on device"), std::string::npos) << r.error().message;
    EXPECT_EQ(ids(host->List()), (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(json::encode(*host->Get("t1")), t1);
    EXPECT_EQ(json::encode(*host->Get("t2")), t2);
    EXPECT_FALSE(host->Get("t3"));
    EXPECT_EQ(readAll(file), before);
  }

  // Room again: the next save writes the run record and its own change, nothing that was refused.
  full.release();
  setNow("2025-03-07T10:30:00+01:00");
  ASSERT_TRUE(host->Upsert(daily("t5", "Later", 800), kCommands).saved);
  std::vector<ScheduledTask> saved = fileTasks(file);
  ASSERT_EQ(ids(saved), (std::vector<std::string>{"t1", "t2", "t5"}));
  EXPECT_EQ(json::encode(saved[0]), t1);
  EXPECT_EQ(json::encode(saved[1]), t2);
  EXPECT_EQ(loaded(file)->List().size(), 3u);
}

// A name the folder holds, whose temporary sibling (".<name>-XXXXXX.tmp") is longer than a file
// name may be: the file reads, every write of it fails.
std::filesystem::path unwritable(const TempDir& dir) { return dir / (std::string(245, 's') + ".json"); }

TEST_F(StoreTest, FailedDeletionIsReportedAndUndone) {
  const std::filesystem::path file = unwritable(dir_);
  ScheduledTask t1 = daily("t1", "Backup", 540), t2 = daily("t2", "Clean", 600);
  t1.nextRunAt = parse("2025-03-07T09:00:00+01:00");
  t2.nextRunAt = parse("2025-03-07T10:00:00+01:00");
  const std::string content = json::encodeIndent(std::vector{t1, t2});
  writeAll(file, content);
  auto s = loaded(file);

  Result<bool> deleted = s->Delete("T1");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_NE(deleted.error().message.find("file name too long"), std::string::npos) << deleted.error().message;
  // The task is still listed, found and due, here and after a restart, and the file is as it was.
  EXPECT_EQ(ids(s->List()), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(s->Get("t1"));
  EXPECT_EQ(ids(s->Due(parse("2025-03-08T12:00:00+01:00"))), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(readAll(file), content);
  EXPECT_EQ(ids(loaded(file)->List()), (std::vector<std::string>{"t1", "t2"}));

  // An unknown ID is no error when nothing needs writing.
  EXPECT_EQ(s->Delete("ghost"), false);

  // Once the file can be written again (moved to a short name), the same deletion goes through.
  std::filesystem::rename(file, file_);
  auto moved = loaded(file_);
  EXPECT_EQ(moved->Delete("T1"), true);
  EXPECT_EQ(ids(fileTasks(file_)), std::vector<std::string>{"t2"});
  EXPECT_EQ(moved->Delete("T1"), false);
}

TEST_F(StoreTest, TimesPastYear9999AreRefusedOrNeverDue) {
  auto s = loaded(file_);
  ASSERT_TRUE(s->Upsert(daily("t1", "Backup", 540), kCommands).saved);
  const std::string before = readAll(file_);

  // Refused before anything changes, in memory or on disk.
  ScheduledTask late = daily("late", "Late", 540);
  late.runAt = parse("9999-12-31T23:30:00-01:00");
  UpsertOutcome up = s->Upsert(late, kCommands);
  ASSERT_FALSE(up.saved.has_value());
  EXPECT_EQ(up.saved.error().message, "runAt must be between 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z");
  EXPECT_FALSE(s->Get("late"));
  EXPECT_EQ(readAll(file_), before);

  // An interval task created in the last minute of year 9999 is stored without a next run, and
  // the file stays readable for every later change.
  setNow("9999-12-31T23:59:00Z");
  ScheduledTask last = {.id = "last",
                        .name = "Last",
                        .commandID = "c1",
                        .isEnabled = true,
                        .scheduleType = "interval",
                        .intervalMinutes = 1,
                        .createdAt = parse("9999-12-31T23:59:00Z")};
  up = s->Upsert(last, kCommands);
  ASSERT_TRUE(up.saved.has_value()) << up.saved.error().message;
  EXPECT_FALSE(up.task.nextRunAt);
  auto fresh = open(file_);
  ASSERT_TRUE(fresh->Load().has_value());
  EXPECT_EQ(fresh->Delete("last"), true);
  EXPECT_EQ(ids(fileTasks(file_)), std::vector<std::string>{"t1"});
}

}  // namespace
}  // namespace quobex::schedules

namespace quobex::schedules {
namespace {

TEST_F(StoreTest, InsertNewAddsOnlyUnknownIDsInOneChange) {
  writeAll(file_, json::encodeIndent(std::vector{daily("t1", "Backup", 540)}));
  auto store = loaded(file_);
  auto added = store->insertNew({daily("T1", "Imposter", 60), daily("t2", "New", 600),
                                 daily("T2", "Again", 601), daily("t3", "Third", 602)},
                                kCommands);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(ids(*added), (std::vector<std::string>{"t2", "t3"}));
  std::vector<ScheduledTask> file = fileTasks(file_);
  EXPECT_EQ(ids(file), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(file[0].name, "Backup");  // the stored task is untouched
  EXPECT_FALSE(file[0].nextRunAt);
  EXPECT_EQ(file[1].commandName, "Run backup");  // normalised as Upsert does
  EXPECT_TRUE(file[1].nextRunAt);

  // Nothing new writes nothing; a time out of range refuses the whole list.
  const std::string settled = readAll(file_);
  ASSERT_TRUE(store->insertNew({daily("t2", "Same", 1)}, kCommands));
  EXPECT_EQ(readAll(file_), settled);
  ScheduledTask far = daily("t5", "Far", 1);
  far.runAt = parse("9999-12-31T23:59:59-01:00");
  EXPECT_FALSE(store->insertNew({daily("t4", "Fine", 1), far}, kCommands));
  EXPECT_EQ(readAll(file_), settled);

  // A file that does not decode keeps nothing of the list, in the file or in memory.
  writeAll(file_, "[{\"id\":");
  EXPECT_FALSE(store->insertNew({daily("t6", "Lost", 1)}, kCommands));
  EXPECT_EQ(readAll(file_), "[{\"id\":");
  EXPECT_FALSE(store->Get("t6"));
}

}  // namespace
}  // namespace quobex::schedules
