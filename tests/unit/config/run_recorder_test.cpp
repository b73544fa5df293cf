/*
 * Tests a recorder whose record() call returns only when its run is in the config file or the
 * write has failed, while callers that arrive during a write share the next one. Because the call
 * blocks, the batching tests make it from separate threads while the main thread holds the first
 * write at a gate, waits until the others are queued, and then releases it. The fixture file has
 * the commands "A", "b" and "gone". The last tests cover a failed write and the shared config
 * cache.
 */
#include "config/run_recorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "config/cached_loader.h"
#include "fakes/test_support.h"

namespace quobex::config {
namespace {

namespace fs = std::filesystem;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

const Time kAt = Time::fromUnix(1741356309);

RunRecord record(std::string output, bool success = true) {
  return {.success = success, .executionState = "completed", .output = std::move(output), .at = kAt};
}

// Update, counted, with the first batch held until the test releases it, so that records can be
// queued behind it.
class HeldUpdate {
 public:
  explicit HeldUpdate(fs::path path) : path_(std::move(path)) {}
  // The function captures this object by pointer, so the object must outlive the recorder using
  // it.
  std::function<Result<>(const ChangeFn&)> fn() {
    return [this](const ChangeFn& change) -> Result<> {
      int n;
      {
        std::lock_guard lock(mu_);
        n = ++calls_;
      }
      // The call number was copied under the lock and the wait happens outside it, so calls() does
      // not block while the first write is held.
      if (n == 1) gate_.wait();
      if (auto r = Update(path_, change); !r) return fail(r.error());
      return {};
    };
  }
  void waitHeld() { EXPECT_TRUE(gate_.waitArrived(1)) << "the first write did not begin"; }
  void release() { gate_.release(); }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const fs::path path_;
  testing::Gate gate_;  // holds the first write
  std::mutex mu_;
  int calls_ = 0;
};

class RunRecorderTest : public ::testing::Test {
 protected:
  RunRecorderTest() {
    writeAll(file(),
             R"({"apiKeys":["k"],"commands":[{"id":"A","kind":"command"},{"id":"b","kind":"command"},)"
             R"({"id":"gone","kind":"command"}]})");
  }
  fs::path file() const { return dir_ / "config.json"; }
  // Looks ids up by exact spelling, unlike the recorder, and returns a reference into cfg, so cfg
  // must stay alive while it is used.
  const models::Command& Command(const Config& cfg, std::string_view id) {
    for (const auto& c : cfg.commands) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "no command " << id;
    static const models::Command none;
    return none;
  }
  // Blocks until n callers wait behind the write under way.
  static void waitQueued(RunRecorder& recorder, std::size_t n) {
    while (recorder.queued() < n) std::this_thread::yield();
  }

  TempDir dir_;
  // Its path comes from dir_, so it has to be declared after it.
  HeldUpdate held_{file()};
};

TEST_F(RunRecorderTest, RecordsQueuedDuringAWriteShareTheNextAndAreOnDiskWhenTheirCallersReturn) {
  RunRecorder recorder(file(), {.update = held_.fn()});
  // Needs its own thread: the call blocks until the write is released, which the main thread does
  // further down.
  std::jthread first([&] { EXPECT_TRUE(recorder.record("a", record("first"))); });
  held_.waitHeld();
  constexpr int kMore = 50;
  std::vector<std::jthread> more;
  for (int i = 0; i < kMore; ++i) {
    more.emplace_back([&, i] {
      const std::string id = i % 2 ? "A" : "B";
      // Only run 49 is recorded as failed. The threads queue up in no fixed order, so the checks
      // at the end leave out the last response and outcome.
      ASSERT_TRUE(recorder.record(id, record("run " + std::to_string(i), i != kMore - 1)));
      // Its caller returns only once the file holds it.
      auto cfg = Load(file());
      ASSERT_TRUE(cfg);
      // For "A" at least 2 runs must be there, the held first one and the caller's own; for "b"
      // the caller's own is enough.
      EXPECT_GE(Command(*cfg, i % 2 ? "A" : "b").numRuns, 1 + (i % 2 ? 1 : 0));
    });
  }
  // All 50 must be waiting before the release, or late ones would need a third write and the count
  // of 2 would not hold.
  waitQueued(recorder, kMore);
  held_.release();
  first.join();
  // Clearing joins the threads, so their own checks are over before the file is read for the
  // totals.
  more.clear();

  EXPECT_EQ(held_.calls(), 2) << "the first record alone, then the fifty queued behind it";
  auto cfg = Load(file());
  ASSERT_TRUE(cfg);
  const auto& a = Command(*cfg, "A");
  const auto& b = Command(*cfg, "b");
  EXPECT_EQ(a.numRuns, 1 + kMore / 2);
  EXPECT_EQ(b.numRuns, kMore / 2);
  EXPECT_EQ(b.lastRun, formatRunTime(kAt.local()));
}

TEST_F(RunRecorderTest, ACommandDeletedMeanwhileGetsNothing) {
  RunRecorder recorder(file(), {.update = held_.fn()});
  std::jthread before([&] { EXPECT_TRUE(recorder.record("b", record("before"))); });
  held_.waitHeld();
  std::jthread lost(
      [&] { EXPECT_TRUE(recorder.record("gone", record("lost"))) << "a gone command is no error"; });
  // Makes sure the record for "gone" is already waiting when its command is deleted.
  waitQueued(recorder, 1);
  // Deleted while its record waits: the batch applies to the file as it then stands.
  ASSERT_TRUE(Update(file(), [](Config& c) -> Result<Change> {
    std::erase_if(c.commands, [](const models::Command& cmd) { return cmd.id == "gone"; });
    return Change::Save;
  }));
  held_.release();
  before.join();
  lost.join();

  auto cfg = Load(file());
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->commands.size(), 2u);
  EXPECT_EQ(Command(*cfg, "b").lastResponse, "before");

  // A batch that finds none of its commands writes nothing.
  const std::string unchanged = readAll(file());
  // Can be called on this thread, since the gate holds only the first write and that one is done.
  EXPECT_TRUE(recorder.record("gone", record("lost again")));
  EXPECT_EQ(readAll(file()), unchanged);
}

TEST_F(RunRecorderTest, AFailedWriteIsEveryCallersResultAndTheNextWriteStartsAfresh) {
  RunRecorder recorder(file());
  fs::remove(file());
  fs::create_directory(file());  // a folder where the file should be
  // The recorder uses no gate here, so the call can run on the main thread; the failure comes back
  // as its result, there being no error callback.
  auto failed = recorder.record("b", record("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "read " + file().string() + ": is a directory");

  fs::remove(file());
  writeAll(file(), R"({"apiKeys":["k"],"commands":[{"id":"b","kind":"command"}]})");
  EXPECT_TRUE(recorder.record("b", record("y")));
  // Only "y" is counted; had "x" been kept for the next write, this would be 2.
  EXPECT_EQ(Load(file())->commands[0].numRuns, 1) << "the failed record is not carried over";
}

TEST_F(RunRecorderTest, ThroughTheCacheTheNextLoadSeesTheRunWithoutDecoding) {
  CachedLoader cache(file());
  auto before = cache.load();
  ASSERT_TRUE(before);
  RunRecorder recorder(file(), {.cache = &cache});
  // No waiting is needed before the next load, because the call returns after the write.
  ASSERT_TRUE(recorder.record("b", record("seen")));
  auto after = cache.load();
  ASSERT_TRUE(after);
  // Handles are compared, not contents: the recorded run brings a new version, and the second load
  // must hand out that same one again.
  EXPECT_NE(*after, *before);
  EXPECT_EQ(Command(**after, "b").lastResponse, "seen");
  auto again = cache.load();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *after) << "the file holds what the recorder wrote: same version";
}

}  // namespace
}  // namespace quobex::config
