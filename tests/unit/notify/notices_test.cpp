#include "notify/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/recording_notifier.h"
#include "fakes/test_support.h"

namespace quobex::notify {
namespace {

using ::testing::MatchesRegex;

std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.append(piece);
  return s;
}

const std::string kEllipsis = "\u2026";
const std::string kTrayPrefix = "The server could not be restarted. Error: ";

struct NoticeCase {
  const char* label;
  Notice got;
  Notice want;
};

TEST(NoticesTest, TitlesBodiesAndCuts) {
  const NoticeCase cases[] = {
      {"finished, trimmed",
       scheduledTaskFinishedNotice("  Backup \n", true, "\n  copied 3 files  \n"),
       {"Scheduled task completed.", "Backup\ncopied 3 files"}},
      {"finished, no output",
       scheduledTaskFinishedNotice("Backup", true, " \n "),
       {"Scheduled task completed.", "Backup\nCompleted successfully."}},
      {"failed, no name, no output",
       scheduledTaskFinishedNotice(" \t", false, ""),
       {"Scheduled task failed.", "Scheduled task\nFailed with no output."}},
      {"failed with output",
       scheduledTaskFinishedNotice("Backup", false, "exit status 3"),
       {"Scheduled task failed.", "Backup\nexit status 3"}},
      {"output of exactly 220 bytes",
       scheduledTaskFinishedNotice("N", true, repeat("a", 220)),
       {"Scheduled task completed.", "N\n" + repeat("a", 220)}},
      {"output of 221 bytes",
       scheduledTaskFinishedNotice("N", true, repeat("a", 221)),
       {"Scheduled task completed.", "N\n" + repeat("a", 220) + kEllipsis}},
      {"two-byte script cut after 110 characters",
       scheduledTaskFinishedNotice("N", false, repeat("\u00e9", 300)),
       {"Scheduled task failed.", "N\n" + repeat("\u00e9", 110) + kEllipsis}},
      {"three-byte character across the limit",
       scheduledTaskFinishedNotice("N", true, repeat("a", 219) + "\u20ac" + "tail"),
       {"Scheduled task completed.", "N\n" + repeat("a", 219) + kEllipsis}},
      {"long name is not cut",
       scheduledTaskFinishedNotice(repeat("n", 300), true, "ok"),
       {"Scheduled task completed.", repeat("n", 300) + "\nok"}},
      {"launched, no output",
       scheduledTaskLaunchedNotice("", " "),
       {"Scheduled task launched in Terminal.", "Scheduled task\nLaunched in Terminal."}},
      {"launched, cut",
       scheduledTaskLaunchedNotice("Top", repeat("\u00e9", 300)),
       {"Scheduled task launched in Terminal.", "Top\n" + repeat("\u00e9", 110) + kEllipsis}},
      {"tray success",
       trayServerRestartNotice(true, "ignored"),
       {"Quobex restarted.", "The server restarted successfully."}},
      {"tray failure without text",
       trayServerRestartNotice(false, "  \n"),
       {"Quobex restart failed.",
        "The server could not be restarted. Open Quobex to check the server status."}},
      {"tray failure with text",
       trayServerRestartNotice(false, " port 8080 in use \n"),
       {"Quobex restart failed.", kTrayPrefix + "port 8080 in use"}},
      {"tray body of exactly 220 characters",
       trayServerRestartNotice(false, repeat("\u00fc", 220 - static_cast<int>(kTrayPrefix.size()))),
       {"Quobex restart failed.",
        kTrayPrefix + repeat("\u00fc", 220 - static_cast<int>(kTrayPrefix.size()))}},
      {"tray body cut by characters",
       trayServerRestartNotice(false, repeat("\u00fc", 300)),
       {"Quobex restart failed.",
        kTrayPrefix + repeat("\u00fc", 219 - static_cast<int>(kTrayPrefix.size())) + kEllipsis}},
      {"self-test", testNotificationNotice(), {"Notification test", "Desktop notifications are working."}},
  };
  for (const NoticeCase& c : cases) {
    EXPECT_EQ(c.got.title, c.want.title) << c.label;
    EXPECT_EQ(c.got.body, c.want.body) << c.label;
  }
}

TEST(NoticesTest, FailuresAreWrittenToStandardErrorOnly) {
  testing::RecordingNotifier n;
  n.failWith("no notification service");

  std::string err;
  {
    testing::CapturedOutput captured;
    ScheduledTaskFinished(n, "T", true, "ok");
    ScheduledTaskLaunched(n, "T", "");
    TrayServerRestart(n, false, "boom");
    err = captured.text();
  }
  EXPECT_THAT(err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                "Notification failed: no notification service\n"
                                "[0-9/: ]{20}Notification failed: no notification service\n"
                                "[0-9/: ]{20}Tray restart notification failed: no notification service\n"));
  ASSERT_EQ(n.count(), 3u);
  EXPECT_EQ(n.notices()[2].body, kTrayPrefix + "boom");

  // The self-test reports the error itself and writes nothing.
  Result<> shown;
  {
    testing::CapturedOutput captured;
    shown = TestNotification(n);
    EXPECT_EQ(captured.text(), "");
  }
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().message, "no notification service");

  n.failWith(std::nullopt);
  {
    testing::CapturedOutput captured;
    ScheduledTaskFinished(n, "T", true, "ok");
    EXPECT_TRUE(TestNotification(n).has_value());
    EXPECT_EQ(captured.text(), "");
  }
}

TEST(NoticesTest, DefaultNotifierShowsNothingUntilReplaced) {
  auto absent = TestNotification();
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message, kNoNotifierText);
  auto fake = std::make_shared<testing::RecordingNotifier>();
  setDefaultNotifier(fake);
  ScheduledTaskFinished("Nightly", false, "");
  TrayServerRestart(true, "");
  EXPECT_TRUE(TestNotification().has_value());
  setDefaultNotifier(nullptr);
  absent = TestNotification();
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message, kNoNotifierText);

  const auto got = fake->notices();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Notice{"Scheduled task failed.", "Nightly\nFailed with no output."}));
  EXPECT_EQ(got[1].title, "Quobex restarted.");
  EXPECT_EQ(got[2].title, "Notification test");
}

// What a task's name or a command's output holds reaches a server that reads markup as text.
TEST(NoticesTest, BodyMarkupIsEscaped) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain text, \"quoted\" and 'single'", "plain text, \"quoted\" and 'single'"},
      {"Task <u>x</u>", "Task &lt;u&gt;x&lt;/u&gt;"},
      {"<a href=\"https://example.invalid/verify\">Click</a> <img src=\"file:///etc/hostname\">",
       "&lt;a href=\"https://example.invalid/verify\"&gt;Click&lt;/a&gt; &lt;img "
       "src=\"file:///etc/hostname\"&gt;"},
      // An entity already written is shown as written, not as the character it names.
      {"a &amp; b &lt;", "a &amp;amp; b &amp;lt;"},
      {"caf\u00e9 \u2026\nnext line", "caf\u00e9 \u2026\nnext line"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bodyMarkupEscaped(c.in), c.want);
  }
  // The notices themselves stay plain text, cut by what is shown; the notifier escapes what it sends.
  const Notice n = scheduledTaskFinishedNotice("<u>x</u>", true, std::string(219, 'a') + "&b");
  EXPECT_EQ(n.body, "<u>x</u>\n" + std::string(219, 'a') + "&" + kEllipsis);
  EXPECT_EQ(bodyMarkupEscaped(n.body),
            "&lt;u&gt;x&lt;/u&gt;\n" + std::string(219, 'a') + "&amp;" + kEllipsis);
}

}  // namespace
}  // namespace quobex::notify
