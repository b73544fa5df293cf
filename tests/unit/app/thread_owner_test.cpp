/*
 * Checks that a ThreadOwner counts its live threads, and that closing waits for them and then
 * refuses new work. Latches fix the order of events, so no test sleeps.
 */
#include "app/thread_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace quobex::app {
namespace {

TEST(ThreadOwner, CloseJoinsEveryThreadAndRefusesNewOnes) {
  ThreadOwner owner("owner-test");
  std::latch release(1);
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(owner.start([&] {
      release.wait();
      finished.fetch_add(1);
    }));
  }
  EXPECT_EQ(owner.live(), 3u);

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    owner.close();
    closed = true;
  });
  // close cannot have returned: every thread is still held.
  EXPECT_FALSE(closed.load());
  release.count_down();
  closer.join();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(owner.live(), 0u);

  bool ran = false;
  // The refused work must not run, and closing twice is allowed.
  EXPECT_FALSE(owner.start([&] { ran = true; }));
  owner.close();
  EXPECT_FALSE(ran);
}

TEST(ThreadOwner, AThrowingWorkEndsOnlyItsOwnThread) {
  ThreadOwner owner("owner-test");
  std::latch done(1);
  // An exception leaving a thread's function would end the whole process, so it has to be caught
  // inside the owner's thread.
  ASSERT_TRUE(owner.start([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(owner.start([&] { done.count_down(); }));
  done.wait();
  owner.close();
  EXPECT_EQ(owner.live(), 0u);
}

}  // namespace
}  // namespace quobex::app
