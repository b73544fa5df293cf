#include "base/group_commit.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/test_support.h"

namespace quobex {
namespace {

using namespace std::chrono_literals;

// A writer whose first write waits at a gate, so that the test can queue changes behind it; it
// keeps each batch it was given and fails the batches the test names.
struct Batches {
  std::mutex mu;
  std::vector<std::vector<int>> written;
  testing::Gate firstWrite;
  int failing = -1;  // the index of the batch that fails

  GroupCommit<int>::Write writer() {
    return [this](const std::vector<const int*>& batch) -> Result<> {
      std::size_t index;
      {
        std::lock_guard lock(mu);
        index = written.size();
        written.emplace_back();
        for (const int* c : batch) written.back().push_back(*c);
      }
      if (index == 0) firstWrite.wait();
      if (static_cast<int>(index) == failing) return fail("disk full");
      return {};
    };
  }
};

// The changes made while a write is under way go together in the next write, in the order they
// were queued, and each caller gets that write's result, a failure included.
TEST(GroupCommitTest, ChangesQueuedBehindAWriteShareTheNextWriteAndItsResult) {
  for (const bool fails : {false, true}) {
    Batches batches;
    if (fails) batches.failing = 1;
    GroupCommit<int> commits(batches.writer());
    std::vector<int> values{0, 1, 2, 3, 4};
    std::vector<Result<>> results(values.size());
    std::vector<std::jthread> callers;
    callers.emplace_back([&] { results[0] = commits.commit(values[0]); });
    ASSERT_TRUE(batches.firstWrite.waitArrived(1));
    for (std::size_t i = 1; i < values.size(); ++i) {
      callers.emplace_back([&, i] { results[i] = commits.commit(values[i]); });
      // One at a time, so the queue's order is known.
      ASSERT_TRUE(testing::waitUntil([&] { return commits.queued() == i; }));
    }
    batches.firstWrite.release();
    callers.clear();

    ASSERT_EQ(batches.written.size(), 2u) << "fails=" << fails;
    EXPECT_EQ(batches.written[0], std::vector<int>{0});
    EXPECT_EQ(batches.written[1], (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(results[0]);
    for (std::size_t i = 1; i < results.size(); ++i) {
      EXPECT_EQ(static_cast<bool>(results[i]), !fails) << "change " << i;
      if (fails && !results[i]) {
        EXPECT_EQ(results[i].error().message, "disk full");
      }
    }
    EXPECT_EQ(commits.queued(), 0u);
  }
}

// A batch's failure is its own: the next change starts a write of its own and can succeed.
TEST(GroupCommitTest, AFailedWriteDoesNotStickToLaterChanges) {
  Batches batches;
  batches.firstWrite.release();
  batches.failing = 0;
  GroupCommit<int> commits(batches.writer());
  const int a = 1, b = 2;
  EXPECT_FALSE(commits.commit(a));
  EXPECT_TRUE(commits.commit(b));
  ASSERT_EQ(batches.written.size(), 2u);
  EXPECT_EQ(batches.written[1], std::vector<int>{2});
}

}  // namespace
}  // namespace quobex
