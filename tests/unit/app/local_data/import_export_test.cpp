// The portable file: what the decoder accepts and refuses, how it completes and checks items, the
// exact bytes the encoder writes, and the selection of items by ID.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/local_data/import_export.h"
#include "fakes/test_support.h"

namespace quobex::app {
namespace {

using models::Command;
using models::ScheduledTask;

TEST(ImportDecode, RefusesWithTheTextOfEachCheck) {
  struct Case {
    const char* data;
    std::string error;
    // Set where the message goes on with details this test does not fix. The check then wants the
    // known beginning and at least one character more.
    bool prefixOnly = false;
  };
  // Which versions are allowed depends on "format": with "quobex-portable" 0 and 2 are refused,
  // without it 0 and 4 are. The version is judged by value, so 4e0 is reported as 4, while 1.5 and
  // "1" are not accepted as numbers. Item positions in the messages count from 1, so the blank
  // name in the second command is reported as "imported command 2".
  const Case cases[] = {
      {"{\"commands\":", "invalid Quobex import data: ", true},
      {"\"text\"", "invalid Quobex import data: expected an object"},
      {"7", "invalid Quobex import data: expected an object"},
      {R"({"format":"quobex-portable","formatVersion":1})",
       "invalid Quobex import data: expected commands or scheduledTasks"},
      {R"({"formatVersion":1.5,"commands":[]})",
       "invalid Quobex import data: formatVersion must be a number"},
      {R"({"formatVersion":"1","commands":[]})",
       "invalid Quobex import data: formatVersion must be a number"},
      {R"({"format":"quobex-portable","formatVersion":2,"commands":[]})",
       "unsupported portable import format version 2"},
      {R"({"format":"quobex-portable","formatVersion":0,"commands":[]})",
       "unsupported portable import format version 0"},
      {R"({"formatVersion":4,"commands":[]})", "unsupported legacy import format version 4"},
      {R"({"formatVersion":0,"scheduledTasks":[]})", "unsupported legacy import format version 0"},
      {R"({"formatVersion":4e0,"commands":[]})", "unsupported legacy import format version 4"},
      {R"({"format":7,"commands":[]})", "invalid Quobex import data: format must be a string"},
      {R"({"format":"Quobex-Portable","commands":[]})", R"(unsupported import format "Quobex-Portable")"},
      {R"({"format":"other \"x\"\n","commands":[]})", R"(unsupported import format "other \"x\"\n")"},
      {R"({"commands":"all"})", "invalid Quobex import data: ", true},
      {R"({"format":"quobex-portable","scheduledTasks":[{"id":"t","runAt":true}]})",
       "invalid Quobex import data: ", true},
      {R"([{"id":1}])", "invalid legacy command list: ", true},
      {R"({"commands":[{"id":"a","name":"A","command":"x"},{"id":"b","name":" ","command":"y"}]})",
       "imported command 2 is missing an id, name, or command"},
      {R"([{"id":" ","name":"A","command":"x"}])", "imported command 1 is missing an id, name, or command"},
      {R"({"commands":[{"id":"a","name":"A","command":"x","kind":"script"}]})",
       "imported command 1 has an unsupported kind"},
      {R"({"commands":[{"id":"a","name":"A","command":"x","kind":"Sensor"}]})",
       "imported command 1 has an unsupported kind"},
      {R"({"scheduledTasks":[{"id":"t","name":"T","commandID":"c"},{"id":"u","name":"U","commandID":"  "}]})",
       "imported scheduled task 2 is missing an id, name, or command reference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto r = decodeImportExport(c.data);
    // Stops here if decoding succeeded, because error() below may be read only on a failed result.
    ASSERT_FALSE(r);
    if (c.prefixOnly) {
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
      EXPECT_GT(r.error().message.size(), c.error.size());
    } else {
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(ImportDecode, AcceptsThePortableShapeAndTheTwoOlderOnes) {
  struct Case {
    std::string data;
    std::string format;
    int64_t version;
    std::size_t commands, tasks;
  };
  const char* cmd = R"({"id":"a","name":"A","command":"x"})";
  const char* task = R"({"id":"t","name":"T","commandID":"a"})";
  // Has no outer braces, so each case can put its own keys in front and close the object itself.
  const std::string both = std::string(R"("commands":[)") + cmd + R"(],"scheduledTasks":[)" + task + "]";
  // The decoded format and version tell the shapes apart. A portable file without a version counts
  // as 1; an older object has an empty format and keeps its version 2 or 3, or gets 1 when it
  // names none; a bare command list gets 0. A null format, version or list is treated as if the
  // key were absent.
  const std::vector<Case> cases = {
      {R"({"format":"quobex-portable","formatVersion":1,)" + both + "}", "quobex-portable", 1, 1, 1},
      {R"({"format":"quobex-portable",)" + both + "}", "quobex-portable", 1, 1, 1},
      {R"({"format":"quobex-portable","formatVersion":1.0,"commands":null,"scheduledTasks":null})",
       "quobex-portable", 1, 0, 0},
      {R"({"formatVersion":2,)" + both + "}", "", 2, 1, 1},
      {R"({"formatVersion":3,"extra":{"x":1},)" + both + "}", "", 3, 1, 1},
      {R"({"scheduledTasks":[)" + std::string(task) + "]}", "", 1, 0, 1},  // only tasks: the older object
      {R"({"format":null,"formatVersion":null,"commands":[]})", "", 1, 0, 0},
      {"[" + std::string(cmd) + "," + R"({"id":"b","name":"B","command":"y"}])", "", 0, 2,
       0},  // a command list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto r = decodeImportExport(c.data);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->format, c.format);
    EXPECT_EQ(r->formatVersion, c.version);
    EXPECT_EQ(r->commands.size(), c.commands);
    EXPECT_EQ(r->scheduledTasks.size(), c.tasks);
  }
}

TEST(ImportDecode, CompletesWhatTheFileLeftOut) {
  // Each item leaves out or misstates something different. Command a has only the required keys,
  // with blanks around them; b has a mode in the wrong letter case; c is a sensor that asks for a
  // terminal; d is complete enough to pass unchanged. The tasks do the same for isEnabled,
  // scheduleType and weekdays.
  auto r = decodeImportExport(R"({"commands":[
      {"id":" a ","name":" A ","command":" echo a "},
      {"id":"b","name":"B","command":"x","isEnabled":false,"kind":"","executionMode":"Terminal","terminalCompletionBehavior":"close"},
      {"id":"c","name":"C","command":"x","IsEnabled":null,"kind":"sensor","executionMode":"terminal","terminalCompletionBehavior":"close"},
      {"id":"d","name":"D","command":"x","isEnabled":true,"executionMode":"terminal","lastRun":"7 Mar 2025 at 14:05:09","numRuns":2}
    ],"scheduledTasks":[
      {"id":"t1","name":"T1","commandID":"a"},
      {"id":"t2","name":"T2","commandID":"a","isEnabled":false,"scheduleType":"weekly","weekdays":null},
      {"id":"t3","name":"T3","commandID":"a","weekdays":[2,4],"scheduleType":"interval"}
    ]})");
  ASSERT_TRUE(r) << r.error().message;
  const auto& c = r->commands;
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].id, "a");
  EXPECT_EQ(c[0].name, "A");
  EXPECT_EQ(c[0].command, "echo a");
  EXPECT_TRUE(c[0].isEnabled);  // no isEnabled key
  // A missing kind and an empty one, as in command b, both become "command", whereas an unknown
  // kind is refused.
  EXPECT_EQ(c[0].kind, "command");
  EXPECT_EQ(c[0].executionMode, "background");
  EXPECT_EQ(c[0].terminalCompletionBehavior, "leaveOpen");
  EXPECT_FALSE(c[1].isEnabled);  // false stays false
  EXPECT_EQ(c[1].kind, "command");
  // The file says "Terminal"; the mode is matched with letter case, and anything but "terminal"
  // falls back to "background".
  EXPECT_EQ(c[1].executionMode, "background");
  // Kept although the mode fell back to "background": for an ordinary command the two settings are
  // completed independently.
  EXPECT_EQ(c[1].terminalCompletionBehavior, "close");
  EXPECT_FALSE(c[2].isEnabled);  // the key is there, in other case, with null
  // The file asks for "terminal" and "close", but a sensor is always put back to "background" and
  // "leaveOpen". Compare command d, which keeps its terminal.
  EXPECT_EQ(c[2].executionMode, "background");
  EXPECT_EQ(c[2].terminalCompletionBehavior, "leaveOpen");
  EXPECT_EQ(c[3].executionMode, "terminal");
  EXPECT_EQ(c[3].lastRun, "7 Mar 2025 at 14:05:09");  // run records travel as they are
  EXPECT_EQ(c[3].numRuns, 2);

  const auto& t = r->scheduledTasks;
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[0].isEnabled);
  EXPECT_EQ(t[0].scheduleType, "daily");
  EXPECT_EQ(t[0].weekdays, std::vector<int>{});  // absent: an empty list
  EXPECT_FALSE(t[1].isEnabled);
  EXPECT_EQ(t[1].weekdays, std::vector<int>{});  // null: an empty list
  EXPECT_EQ(t[2].weekdays, (std::vector<int>{2, 4}));
  EXPECT_EQ(t[2].scheduleType, "interval");
}

TEST(ExportEncode, WritesTheExactBytes) {
  // The encoder reads some lastRun texts in local time, so the zone is fixed to keep the output
  // the same on every machine.
  testing::ScopedTZ tz("UTC0");
  // Chosen to be changed on the way out: the name has characters the encoder escapes, the mode and
  // completion behavior are not allowed for a sensor, and the fraction .500 is shortened to .5.
  Command sensor{.id = "a",
                 .name = "A <b> & c",
                 .command = "echo 1",
                 .kind = "sensor",
                 .requiresConfirmation = true,
                 .isEnabled = true,
                 .executionMode = "terminal",
                 .terminalCompletionBehavior = "close",
                 .lastRun = "2024-05-01T08:00:00.500Z",
                 .lastOutcome = "Success",
                 .lastResponse = "",
                 .numRuns = 3};
  // Sets no outcome, response or count, and its lastRun cannot be read as a time. All four keys
  // are therefore missing from the output, while the sensor's lastResponse, set but empty, is
  // written as "".
  Command command{.id = "b",
                  .name = "B",
                  .command = "x",
                  .voice = "bee",
                  .kind = "command",
                  .executionMode = "Terminal",
                  .terminalCompletionBehavior = "close",
                  .lastRun = "yesterday"};
  const std::vector<Command> commands = {sensor, command};
  EXPECT_EQ(encodePortableImportExport(commands, {}), R"({
  "format": "quobex-portable",
  "formatVersion": 1,
  "commands": [
    {
      "id": "a",
      "name": "A \u003cb\u003e \u0026 c",
      "command": "echo 1",
      "voice": "",
      "kind": "sensor",
      "allowParameters": false,
      "requiresConfirmation": true,
      "isEnabled": true,
      "executionMode": "background",
      "terminalCompletionBehavior": "leaveOpen",
      "lastRun": "2024-05-01T08:00:00.5Z",
      "lastOutcome": "Success",
      "lastResponse": "",
      "numRuns": 3
    },
    {
      "id": "b",
      "name": "B",
      "command": "x",
      "voice": "bee",
      "kind": "command",
      "allowParameters": false,
      "requiresConfirmation": false,
      "isEnabled": false,
      "executionMode": "background",
      "terminalCompletionBehavior": "close"
    }
  ],
  "scheduledTasks": null
})");

  ScheduledTask task{.id = "t", .name = "T", .commandID = "b", .isEnabled = true, .scheduleType = "daily"};
  // Minutes since midnight: 540 / 60 = 9, so nine in the morning.
  task.timeOfDayMinutes = 540;
  const std::vector<ScheduledTask> tasks = {task};
  const std::string onlyTask = encodePortableImportExport({}, tasks);
  EXPECT_TRUE(
      onlyTask.starts_with("{\n  \"format\": \"quobex-portable\",\n  \"formatVersion\": 1,\n  \"commands\": "
                           "null,\n  \"scheduledTasks\": [\n    {\n      \"id\": \"t\",\n"))
      << onlyTask;
  // Unset fields of a task are written as null, unlike the unset run records of a command, whose
  // keys are left out.
  EXPECT_TRUE(onlyTask.ends_with(
      "\"timeOfDayMinutes\": 540,\n      \"weekdays\": null,\n      \"intervalMinutes\": "
      "null,\n      \"notifyOnRun\": false,\n      \"notifyOnIOSRun\": false,\n      "
      "\"lastRunAt\": null,\n      \"nextRunAt\": null,\n      \"createdAt\": null,\n      "
      "\"updatedAt\": null\n    }\n  ]\n}"))
      << onlyTask;

  // What the encoder writes, the decoder reads back to the same items.
  auto back = decodeImportExport(encodePortableImportExport(commands, tasks));
  // Guards the indexing below; the sizes are not checked again, since both lists went in with
  // known items.
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->commands[0].lastRun, "2024-05-01T08:00:00.5Z");
  // "yesterday" was dropped on export, so it comes back as no value, not as an empty text.
  EXPECT_FALSE(back->commands[1].lastRun);
  EXPECT_EQ(back->scheduledTasks[0].timeOfDayMinutes, 540);
}

TEST(ExportEncode, LastRunOfTheSettingsIsReadInLocalTime) {
  // A POSIX zone rule: one hour ahead of UTC, and two from the last Sunday of March to the last
  // Sunday of October. A date in early March therefore gets +01:00 and one in July +02:00, which a
  // fixed offset would get wrong.
  testing::ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    std::optional<std::string> in, out;
  };
  // Two forms are read. The settings' own form has no zone and takes the local offset; a leading
  // zero on the day, a lower-case month and a one-digit hour are fine. An ISO time keeps its own
  // offset and loses only needless zeros, so .000 disappears. A date that does not exist, such as
  // 29 Feb 2025, hour 24, a missing "at" or a trailing blank gives no value.
  const Case cases[] = {
      {"7 Mar 2025 at 14:05:09", "2025-03-07T14:05:09+01:00"},
      {"17 Jul 2025 at 09:00:00", "2025-07-17T09:00:00+02:00"},
      {"07 jul 2025 at 9:00:00", "2025-07-07T09:00:00+02:00"},
      {"2024-05-01T08:00:00.000+02:00", "2024-05-01T08:00:00+02:00"},
      {"2024-05-01T08:00:00.123456789Z", "2024-05-01T08:00:00.123456789Z"},
      {"29 Feb 2024 at 23:59:59", "2024-02-29T23:59:59+01:00"},
      {"29 Feb 2025 at 10:00:00", std::nullopt},
      {"7 Mar 2025 at 24:00:00", std::nullopt},
      {"7 Mar 2025 14:05:09", std::nullopt},
      {"7 Mar 2025 at 14:05:09 ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Shows a missing value as "(none)", so it can be told from the empty text in the case before
    // it.
    SCOPED_TRACE(c.in.value_or("(none)"));
    EXPECT_EQ(exportedLastRun(c.in), c.out);
  }
}

TEST(ImportSelection, TakesItemsByTrimmedLowerCasedIDInTheirOwnOrder) {
  const std::vector<Command> commands = {{.id = "a"}, {.id = "B"}, {.id = "C"}, {.id = "d"}};
  // Reduces commands to their IDs, so that one comparison covers which were picked, their order
  // and their original letter case.
  auto ids = [](const std::vector<Command>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.id);
    return out;
  };
  // Deliberately in another order than the commands. " c " matches "C" after trimming and
  // lower-casing, "A" matches "a", and "zz" matches nothing and is ignored. The result follows the
  // command list, giving a, B, C with their IDs unchanged.
  const std::vector<std::string> wanted = {" c ", "A", "zz", "b"};
  EXPECT_EQ(ids(selectedCommands(commands, wanted)), (std::vector<std::string>{"a", "B", "C"}));
  // An empty selection means no items, not all of them.
  EXPECT_TRUE(selectedCommands(commands, {}).empty());

  const std::vector<ScheduledTask> tasks = {{.id = "T1"}, {.id = "t2"}};
  // The line break is trimmed like a blank, so this picks "T1".
  const std::vector<std::string> wantedTasks = {"t1\n"};
  auto picked = selectedScheduledTasks(tasks, wantedTasks);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].id, "T1");
}

TEST(ExportFileName, AddsJSONOnlyWhenTheFileNameHasNoExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/export", "/home/u/export.json"},
      {"/home/u/export.json", "/home/u/export.json"},
      {"/home/u/export.txt", "/home/u/export.txt"},
      {"/home/u/my.folder/export", "/home/u/my.folder/export.json"},
      {"C:\\my.folder\\export", "C:\\my.folder\\export.json"},
      {"/home/u/export.", "/home/u/export."},
      {"export", "export.json"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(withJSONExtension(in), out) << in;
}

}  // namespace
}  // namespace quobex::app
