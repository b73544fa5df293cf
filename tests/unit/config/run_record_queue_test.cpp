#include "config/run_record_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "config/cached_loader.h"
#include "fakes/test_support.h"

namespace quobex::config {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

const Time kAt = Time::FromUnix(1741356309);

RunRecord Record(std::string output, bool success = true) {
  return {.success = success, .executionState = "completed", .output = std::move(output), .at = kAt};
}

// Update, counted, with the first batch held until the test releases it, so that records can be
// queued behind it.
class HeldUpdate {
 public:
  explicit HeldUpdate(fs::path path) : path_(std::move(path)) {}
  // The returned function keeps a pointer to this object, so the object must outlive the queue
  // that calls it.
  std::function<Result<>(const ChangeFn&)> fn() {
    return [this](const ChangeFn& change) -> Result<> {
      {
        std::unique_lock lock(mu_);
        // Only the first call waits. The wait gives up the mutex, so release() and calls() can get
        // in, and its predicate covers a release that came earlier.
        if (++calls_ == 1) {
          held_ = true;
          cv_.notify_all();
          cv_.wait(lock, [&] { return released_; });
        }
      }
      // The lock's scope has ended here, so a slow file write does not block the other methods.
      if (auto r = Update(path_, change); !r) return Fail(r.error());
      return {};
    };
  }
  void waitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const fs::path path_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool held_ = false, released_ = false;
};

class RunRecordQueueTest : public ::testing::Test {
 protected:
  RunRecordQueueTest() {
    WriteAll(file(),
             R"({"apiKeys":["k"],"commands":[{"id":"A","kind":"command"},{"id":"b","kind":"command"},)"
             R"({"id":"gone","kind":"command"}]})");
  }
  fs::path file() const { return dir_ / "config.json"; }
  // The comparison is exact, so tests must use the file's spelling, "A" and "b". The result points
  // into cfg, which therefore has to outlive it; the static empty command lets a test go on after
  // the failure is noted.
  const models::Command& Command(const Config& cfg, std::string_view id) {
    for (const auto& c : cfg.commands) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "no command " << id;
    static const models::Command none;
    return none;
  }

  TempDir dir_;
  // Built from dir_ through file(), so dir_ must stay declared above it.
  HeldUpdate held_{file()};
  // The callback appends without a lock, so the tests read this only after waitIdle().
  std::vector<std::string> errors_;
};

TEST_F(RunRecordQueueTest, RecordsQueuedDuringAWriteShareTheNextAndWaitIdleSeesThem) {
  RunRecordQueue queue(
      file(), {.onSaveError = [&](const Error& e) { errors_.push_back(e.message); }, .update = held_.fn()});
  queue.enqueue("a", Record("first"));
  // Without this wait, later records could join the first batch and the number of writes would no
  // longer be certain.
  held_.waitHeld();
  // Even runs go to "B" and odd ones to "A", 25 each. Run 49, the last, is odd and the only
  // failure, so "A" ends on "Fail" and "b" on run 48.
  constexpr int kMore = 50;
  for (int i = 0; i < kMore; ++i)
    queue.enqueue(i % 2 ? "A" : "B", Record("run " + std::to_string(i), i != kMore - 1));
  held_.release();
  queue.waitIdle();

  EXPECT_EQ(held_.calls(), 2) << "the first record alone, then the fifty queued behind it";
  EXPECT_TRUE(errors_.empty());
  auto cfg = Load(file());
  ASSERT_TRUE(cfg);
  const auto& a = Command(*cfg, "A");
  const auto& b = Command(*cfg, "b");
  // "A" has the held first record plus 25, making 26, so sharing a write loses no counts.
  EXPECT_EQ(a.numRuns, 1 + kMore / 2);
  EXPECT_EQ(b.numRuns, kMore / 2);
  // The last record of each command is the one that stays.
  EXPECT_EQ(a.lastResponse, "run 49");
  EXPECT_EQ(a.lastOutcome, "Fail");
  EXPECT_EQ(b.lastResponse, "run 48");
  EXPECT_EQ(b.lastOutcome, "Success");
  EXPECT_EQ(b.lastRun, FormatRunTime(kAt.Local()));
}

TEST_F(RunRecordQueueTest, ACommandDeletedMeanwhileGetsNothing) {
  RunRecordQueue queue(
      file(), {.onSaveError = [&](const Error& e) { errors_.push_back(e.message); }, .update = held_.fn()});
  queue.enqueue("b", Record("before"));
  held_.waitHeld();
  queue.enqueue("gone", Record("lost"));
  queue.enqueue("b", Record("after"));
  // Deleted while its record waits: the batch applies to the file as it then stands.
  ASSERT_TRUE(Update(file(), [](Config& c) -> Result<Change> {
    // This calls Update directly and not through held_, so it gets to the file while the first
    // batch is still blocked.
    std::erase_if(c.commands, [](const models::Command& cmd) { return cmd.id == "gone"; });
    return Change::Save;
  }));
  held_.release();
  queue.waitIdle();

  auto cfg = Load(file());
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->commands.size(), 2u);
  // "before" and "after" both count, although the record between them had lost its command.
  EXPECT_EQ(Command(*cfg, "b").numRuns, 2);
  EXPECT_EQ(Command(*cfg, "b").lastResponse, "after");

  // A batch that finds none of its commands writes nothing.
  const std::string before = ReadAll(file());
  queue.enqueue("gone", Record("lost again"));
  queue.waitIdle();
  EXPECT_EQ(ReadAll(file()), before);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(RunRecordQueueTest, AFailedBatchIsReportedThroughTheCallbackOnly) {
  RunRecordQueue queue(file(), {.onSaveError = [&](const Error& e) { errors_.push_back(e.message); }});
  fs::remove(file());
  fs::create_directory(file());  // a folder where the file should be
  queue.enqueue("b", Record("x"));
  queue.waitIdle();
  ASSERT_EQ(errors_.size(), 1u);
  // The error comes from reading the file, the first step of an update, before anything is
  // written.
  EXPECT_EQ(errors_[0], "read " + file().string() + ": is a directory");

  fs::remove(file());
  WriteAll(file(), R"({"apiKeys":["k"],"commands":[{"id":"b","kind":"command"}]})");
  queue.enqueue("b", Record("y"));
  queue.waitIdle();
  EXPECT_EQ(errors_.size(), 1u);
  // The count is 1 for "y" alone; a retried "x" would make it 2.
  EXPECT_EQ(Load(file())->commands[0].numRuns, 1) << "the failed batch's record is dropped";
}

TEST_F(RunRecordQueueTest, StopWritesWhatIsQueuedAndLaterRecordsAreWrittenAtOnce) {
  RunRecordQueue queue(file(), {.update = held_.fn()});
  queue.enqueue("a", Record("1"));
  held_.waitHeld();
  queue.enqueue("a", Record("2"));
  queue.enqueue("b", Record("3"));
  // Stopping waits for the held write, and this thread is the one that releases it, so calling
  // stop() here directly would block for good.
  std::jthread stopper([&] { queue.stop(); });
  held_.release();
  stopper.join();

  auto cfg = Load(file());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(Command(*cfg, "A").numRuns, 2);
  EXPECT_EQ(Command(*cfg, "b").numRuns, 1);

  // A request that outlived the queue's owner still has its run recorded, before enqueue returns.
  queue.enqueue("b", Record("late"));
  EXPECT_EQ(Command(*Load(file()), "b").lastResponse, "late");
  queue.waitIdle();  // nothing pending: returns
  queue.stop();      // again: nothing to do
}

TEST_F(RunRecordQueueTest, ThroughTheCacheTheNextLoadSeesTheRunWithoutDecoding) {
  // Declared before the queue, which keeps a pointer to it, so that it is destroyed after the
  // queue.
  CachedLoader cache(file());
  auto before = cache.load();
  ASSERT_TRUE(before);
  RunRecordQueue queue(file(), {.cache = &cache});
  queue.enqueue("b", Record("seen"));
  queue.waitIdle();
  auto after = cache.load();
  ASSERT_TRUE(after);
  // These compare the handles to the loaded configs, not their contents: a different handle means
  // a new version, and an equal one below means the cached version was reused.
  EXPECT_NE(*after, *before);
  EXPECT_EQ(Command(**after, "b").lastResponse, "seen");
  auto again = cache.load();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *after) << "the file holds what the queue wrote: same version";
}

}  // namespace
}  // namespace quobex::config
