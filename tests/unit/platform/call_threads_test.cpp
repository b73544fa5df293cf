/*
 * Checks that calls started through CallThreads run on threads of their own, and that both JoinAll
 * and the destructor wait for them. The calls block in a shared Gate, so the test can look at them
 * while all are still running. It first waits until they have arrived, then has a separate thread
 * open the gate, because its own thread goes on to block in the join.
 */
#include "platform/linux/shell/call_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace quobex::platform {
namespace {

// A gate the calls wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  void Pass() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    // The predicate lets a call that arrives after Open pass straight through, and keeps a waiting
    // one asleep when another arrival notifies.
    cv.wait(lock, [this] { return open; });
  }
  void WaitForWaiting(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(CallThreadsTest, EachCallRunsOnItsOwnThreadAndJoinAllWaitsForThemAll) {
  constexpr int kCalls = 8;
  Gate gate;
  std::atomic<int> finished{0};
  std::mutex idsMu;
  std::set<std::thread::id> ids;
  CallThreads calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.Start([&] {
      {
        std::lock_guard lock(idsMu);
        ids.insert(std::this_thread::get_id());
      }
      gate.Pass();
      ++finished;
    });
  }
  // All of them block at once: none waits for another's thread.
  gate.WaitForWaiting(kCalls);
  EXPECT_EQ(calls.Running(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(finished.load(), 0);

  std::thread opener([&] { gate.Open(); });
  calls.JoinAll();
  opener.join();
  EXPECT_EQ(finished.load(), kCalls);
  EXPECT_EQ(calls.Running(), 0u);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(CallThreadsTest, TheOwnerWaitsForRunningCallsWhenItGoes) {
  Gate gate;
  std::atomic<int> finished{0};
  // Declared outside the block because the opener has to run while the destructor of calls is
  // blocking; it is joined only afterwards.
  std::thread opener;
  {
    CallThreads calls;
    calls.Start([&] {
      gate.Pass();
      ++finished;
    });
    gate.WaitForWaiting(1);
    opener = std::thread([&] { gate.Open(); });
  }
  EXPECT_EQ(finished.load(), 1);
  opener.join();
}

}  // namespace
}  // namespace quobex::platform
