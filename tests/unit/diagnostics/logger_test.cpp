/*
 * Exercises the diagnostics log: redaction of text and metadata, switching on and off, numbering,
 * the limit on kept entries, the emitter callback and the process-wide instance the app writes to.
 * Most tests build their own Logger, switch it on, log, and read the result back through State().
 * Switching on from off itself logs an announcement, so that entry is counted in the expected
 * numbers and sizes. The last test works on the shared defaultLogger(), which must be off when it
 * begins, and switches it off again afterwards.
 */
#include "diagnostics/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "fakes/app_options.h"
#include "fakes/test_support.h"

namespace quobex::diagnostics {
namespace {

// 39 and 40 characters lie on either side of the length from which an unbroken run is redacted.
const std::string k39(39, 'A');
const std::string k40(40, 'b');

struct RedactCase {
  std::string in;
  std::string want;
};

// The rows cover trimming, then sensitive words that replace the whole text, then patterns that
// replace just the matching part.
TEST(Redact, Table) {
  // In the long-run rows the characters + / = _ continue a run and a hyphen ends it, so "x-" and
  // "-y" survive around one marker. In the second web-token row the first part alone is 43
  // characters long; were long runs replaced first, the token would no longer be recognised and
  // ".abc.def" would remain.
  const RedactCase cases[] = {
      {"", ""},
      {"   \t\n", ""},
      {"  listening on 8080  ", "listening on 8080"},
      {"\u00a0word\u3000", "word"},
      // Sensitive words anywhere, in any case, also inside longer words: the whole text goes.
      {"refreshed tokens for user", "[redacted]"},
      {"Payload decrypted", "[redacted]"},
      {"wrong passcode entered", "[redacted]"},
      {"payloadNonce mismatch", "[redacted]"},
      {"xNONCEy", "[redacted]"},
      {"Authorization header missing", "[redacted]"},
      {"sent Bearer abc.def", "[redacted]"},
      {"api_key rotated", "[redacted]"},
      {"API-KEY", "[redacted]"},
      {"apikey", "[redacted]"},
      {"private key loaded", "[redacted]"},
      {"host token", "[redacted]"},
      {"JWT expired", "[redacted]"},
      {"auth-tag bad", "[redacted]"},
      {"blob stored", "[redacted]"},
      {"plaintext", "[redacted]"},
      {"secretive", "[redacted]"},
      {"Password changed", "[redacted]"},
      // Long runs between word boundaries.
      {"id " + k39 + " ok", "id " + k39 + " ok"},
      {"id " + k40 + " ok", "id [redacted] ok"},
      {"x-" + k40 + "+/=_9-y", "x-[redacted]-y"},
      {k40 + "==", "[redacted]=="},  // no word boundary after the trailing '='
      {"a:" + k40 + ":b:" + k40, "a:[redacted]:b:[redacted]"},
      // Web tokens, also inside a sentence; the token pattern runs before the long-run one.
      {"session eyJhbGciOi.eyJzdWIi.c2ln-_9 ok", "session [redacted-jwt] ok"},
      {"got eyJ" + k40 + ".abc.def now", "got [redacted-jwt] now"},
      {"xeyJa.b.c", "xeyJa.b.c"},  // not at a word boundary
      {"eyJa.b", "eyJa.b"},        // two parts only
  };
  for (const RedactCase& c : cases) {
    EXPECT_EQ(Redact(c.in), c.want) << "input: " << c.in;
    // The static member must agree with the free function on the same inputs.
    EXPECT_EQ(Logger::Redact(c.in), c.want) << "input: " << c.in;
  }
}

TEST(Redact, Metadata) {
  EXPECT_TRUE(redactMetadata({}).empty());
  // "abc" would pass on its own; it goes because its key is sensitive. Both sensitive keys become
  // "[redacted]", so three pairs shrink to two.
  EXPECT_EQ(redactMetadata({{"hostToken", "abc"}, {"apiKey", "xyz"}, {"port", "8080"}}),
            (Metadata{{"[redacted]", "[redacted]"}, {"port", "8080"}}));
  // Keys and values are trimmed and redacted; of two keys that redact alike the later one wins.
  EXPECT_EQ(redactMetadata({{" a", "first"}, {"a", "second"}, {"note", " a secret "}, {"hash", k40}}),
            (Metadata{{"a", "second"}, {"hash", "[redacted]"}, {"note", "[redacted]"}}));
}

// Returns the single entry of a log expected to hold exactly one. An empty log fails the check and
// yields a blank entry, because back() on an empty vector is undefined.
LogEntry only(const Logger& logger) {
  LogState s = logger.State();
  EXPECT_EQ(s.entries.size(), 1u);
  return s.entries.empty() ? LogEntry{} : s.entries.back();
}

TEST(Logger, EntryFormAndJSON) {
  // Pins the zone so that the timestamp ends in Z wherever the test runs.
  testing::ScopedTZ tz("UTC");
  Logger logger;
  logger.SetEnabled(true);
  // Drops the announcement, which had taken number 1; the next entry therefore gets 2.
  logger.Clear();
  logger.Log(kLevelWarning, kCategoryHTTP, "  refused device  ", {{"apiKey", "k"}, {"port", "8080"}});
  LogEntry e = only(logger);
  EXPECT_EQ(e.id, 2);
  EXPECT_EQ(e.level, "warning");
  EXPECT_EQ(e.category, "http");
  EXPECT_EQ(e.message, "refused device");
  EXPECT_TRUE(std::regex_match(e.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << e.timestamp;
  // The timestamp is copied from the entry because it comes from the real clock. "[redacted]" is
  // written before "port".
  EXPECT_EQ(json::encode(e), R"({"id":2,"timestamp":")" + e.timestamp +
                                 R"(","level":"warning","category":"http","message":"refused device",)"
                                 R"("metadata":{"[redacted]":"[redacted]","port":"8080"}})");

  // Levels and categories are stored as given; an empty map gives no "metadata".
  logger.Clear();
  logger.Log("verbose", "elsewhere", "<b>", {});
  e = only(logger);
  EXPECT_EQ(json::encode(e), R"({"id":3,"timestamp":")" + e.timestamp +
                                 R"(","level":"verbose","category":"elsewhere","message":"\u003cb\u003e"})");
}

TEST(Logger, TimestampCarriesLocalOffset) {
  // POSIX zone strings count hours west of Greenwich as positive, so EST5 gives the offset -05:00.
  testing::ScopedTZ tz("EST5");
  Logger logger;
  logger.SetEnabled(true);
  LogEntry e = only(logger);
  EXPECT_TRUE(std::regex_match(e.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d-05:00)")))
      << e.timestamp;
}

// Each call from each starting state: what it returns and what the log holds afterwards.
struct StateCase {
  const char* name;
  bool startOn;
  enum { EnableOn, EnableOff, Clear } call;
  bool wantFlag;
  // Entries in the state the call itself returns. Switching on from off returns 0 but keeps 1,
  // since the returned state does not yet include the announcement.
  size_t wantReturned;
  size_t wantKeptAfter;  // entries in State() afterwards
  bool wantAnnounce;     // "Diagnostics logging enabled" logged and emitted
};

TEST(Logger, StateTable) {
  const StateCase cases[] = {
      {"on from off", false, StateCase::EnableOn, true, 0, 1, true},
      {"on from on", true, StateCase::EnableOn, true, 3, 3, false},
      {"off from off", false, StateCase::EnableOff, false, 0, 0, false},
      {"off from on", true, StateCase::EnableOff, false, 0, 0, false},
      {"clear when off", false, StateCase::Clear, false, 0, 0, false},
      {"clear when on", true, StateCase::Clear, true, 0, 0, false},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Logger logger;
    // Starting on means three entries: the announcement, "one" and "two". Switching on again must
    // keep them and announce nothing.
    if (c.startOn) {
      logger.SetEnabled(true);  // entry 1: the announcement
      logger.Log(kLevelInfo, kCategoryCommand, "one");
      logger.Log(kLevelInfo, kCategoryCommand, "two");
    }
    std::vector<LogEntry> emitted;
    // Installed after the setup, so emitted holds just what the call under test produces.
    logger.SetEmitter([&](const LogEntry& e) { emitted.push_back(e); });

    LogState got = c.call == StateCase::EnableOn    ? logger.SetEnabled(true)
                   : c.call == StateCase::EnableOff ? logger.SetEnabled(false)
                                                    : logger.Clear();
    EXPECT_EQ(got.enabled, c.wantFlag);
    EXPECT_EQ(got.entries.size(), c.wantReturned);
    LogState after = logger.State();
    EXPECT_EQ(after.enabled, c.wantFlag);
    EXPECT_EQ(after.entries.size(), c.wantKeptAfter);
    if (c.wantAnnounce) {
      ASSERT_EQ(emitted.size(), 1u);
      EXPECT_EQ(emitted[0].message, "Diagnostics logging enabled");
      EXPECT_EQ(emitted[0].level, "info");
      EXPECT_EQ(emitted[0].category, "settings");
      // The emitted entry and the stored one must carry the same number.
      EXPECT_EQ(after.entries[0].id, emitted[0].id);
    } else {
      EXPECT_TRUE(emitted.empty());
    }
  }
}

// Numbers run 1 for the announcement, 2 for "a", 3 after the clearing and 4 for the second
// announcement. Clearing and switching off remove entries but do not reset the counter.
TEST(Logger, NumbersSkipNothingAndSurviveClearing) {
  Logger logger;
  logger.Log(kLevelInfo, kCategoryHTTP, "while off");  // neither kept nor numbered
  EXPECT_TRUE(logger.State().entries.empty());

  logger.SetEnabled(true);
  EXPECT_EQ(only(logger).id, 1);
  logger.Log(kLevelInfo, kCategoryHTTP, "a");
  logger.Clear();
  logger.Log(kLevelInfo, kCategoryHTTP, "after clear");
  EXPECT_EQ(only(logger).id, 3);

  logger.SetEnabled(false);
  logger.Log(kLevelInfo, kCategoryHTTP, "while off");
  logger.SetEnabled(true);
  LogEntry e = only(logger);
  EXPECT_EQ(e.id, 4);
  EXPECT_EQ(e.message, "Diagnostics logging enabled");
}

TEST(Logger, KeepsNewest500OldestFirst) {
  Logger logger;
  logger.SetEnabled(true);  // entry 1
  // With the announcement this makes 501 entries, one more than the log keeps, so number 1 falls
  // out and index i holds number i + 2, up to 501 at index 499.
  for (int i = 2; i <= 501; ++i) logger.Log(kLevelInfo, kCategoryHTTP, "n" + std::to_string(i));
  LogState s = logger.State();
  ASSERT_EQ(s.entries.size(), kMaxLogEntries);
  for (size_t i = 0; i < s.entries.size(); ++i) {
    ASSERT_EQ(s.entries[i].id, static_cast<int64_t>(i + 2));
    ASSERT_EQ(s.entries[i].message, "n" + std::to_string(i + 2));
  }
}

// Eight threads log at once while some of them also read the state, to show that numbers are
// neither repeated nor lost.
TEST(Logger, ManyThreadsGetUniqueIncreasingNumbers) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  Logger logger;
  std::mutex seen_mu;
  std::vector<int64_t> seen;
  logger.SetEmitter([&](const LogEntry& e) {
    // The emitter can be called from several threads at the same time, so the vector needs its own
    // lock.
    std::lock_guard lock(seen_mu);
    seen.push_back(e.id);
  });
  logger.SetEnabled(true);

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        logger.Log(kLevelInfo, kCategoryCommand, "t" + std::to_string(t));
        if (i % 50 == 0) (void)logger.State();
      }
    });
  }
  go = true;
  // After the joins nobody appends any more, so seen can be read below without the lock.
  for (auto& th : threads) th.join();

  // 1 + 8 * 250 = 2001, the one being the announcement. The log then keeps 1502 to 2001 without a
  // gap.
  const int64_t total = 1 + kThreads * kPerThread;
  LogState s = logger.State();
  ASSERT_EQ(s.entries.size(), kMaxLogEntries);
  for (size_t i = 1; i < s.entries.size(); ++i) ASSERT_EQ(s.entries[i].id, s.entries[i - 1].id + 1);
  EXPECT_EQ(s.entries.back().id, total);

  // Compared as a set: entries may reach the emitter in a different order from their numbers.
  std::set<int64_t> unique(seen.begin(), seen.end());
  EXPECT_EQ(seen.size(), static_cast<size_t>(total));
  EXPECT_EQ(unique.size(), static_cast<size_t>(total));
  EXPECT_EQ(*unique.begin(), 1);
  EXPECT_EQ(*unique.rbegin(), total);
}

// The log must not hold its own lock while it calls the emitter, or State(), Log() and
// SetEmitter() below would block on it.
TEST(Logger, EmitterMayLogAndReadWithoutDeadlock) {
  Logger logger;
  std::vector<std::string> emitted;
  logger.SetEmitter([&](const LogEntry& e) {
    emitted.push_back(e.message);
    // Acting on "outer" alone ends the recursion, since the nested "inner" comes through this same
    // function.
    if (e.message == "outer") {
      // The entry is already stored when the emitter sees it.
      EXPECT_EQ(logger.State().entries.back().id, e.id);
      logger.Log(kLevelInfo, kCategoryHTTP, "inner");
      logger.SetEmitter(nullptr);  // replacing itself from inside is allowed too
    }
  });
  logger.SetEnabled(true);
  logger.Log(kLevelInfo, kCategoryHTTP, "outer");
  logger.Log(kLevelInfo, kCategoryHTTP, "not emitted");
  EXPECT_EQ(emitted, (std::vector<std::string>{"Diagnostics logging enabled", "outer", "inner"}));
  // The announcement, "outer", "inner" and "not emitted": removing the emitter does not stop the
  // storing.
  EXPECT_EQ(logger.State().entries.size(), 4u);
}

TEST(Logger, DefaultLoggerStartsOffAndIsTheOneTheAppWritesTo) {
  EXPECT_FALSE(defaultLogger().State().enabled);
  testing::TempDir dir;
  testing::ReservedPort reserved;
  testing::writeAll(dir / "config.json",
                    R"({"apiKeys":["k"],"port":)" + std::to_string(reserved.port()) + "}");
  app::AppOptions options = testing::loopbackAppOptions(dir.path());
  options.logger = nullptr;  // the process's own log
  std::shared_ptr<app::App> app = app::App::NewApp(std::move(options));
  // Switched on before start(), because entries logged while off are dropped and the start message
  // would be lost.
  defaultLogger().SetEnabled(true);
  app->start();
  app->shutdown();
  // Taken before switching off, which empties the log.
  const LogState state = defaultLogger().State();
  defaultLogger().SetEnabled(false);
  // A lower bound, as the app may log more than its start message.
  ASSERT_GE(state.entries.size(), 2u);
  EXPECT_EQ(state.entries[0].message, "Diagnostics logging enabled");
  EXPECT_EQ(state.entries[1].message, "Host services started");
}

}  // namespace
}  // namespace quobex::diagnostics
