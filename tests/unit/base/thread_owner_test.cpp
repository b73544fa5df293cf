#include "base/thread_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace quobex {
namespace {

TEST(ThreadOwner, EachWorkHasItsOwnThreadAndCloseJoinsThemAllAndRefusesNewOnes) {
  constexpr int kWorks = 8;
  ThreadOwner owner("owner-test");
  std::latch arrived(kWorks);  // passed only when every work is waiting at once
  std::latch release(1);
  std::atomic<int> finished{0};
  for (int i = 0; i < kWorks; ++i) {
    ASSERT_TRUE(owner.start([&] {
      arrived.count_down();
      release.wait();
      finished.fetch_add(1);
    }));
  }
  arrived.wait();
  EXPECT_EQ(owner.live(), static_cast<std::size_t>(kWorks));
  EXPECT_EQ(finished.load(), 0);

  std::thread opener([&] { release.count_down(); });
  owner.close();
  EXPECT_EQ(finished.load(), kWorks);  // close returned only after every work ended
  EXPECT_EQ(owner.live(), 0u);
  opener.join();

  bool ran = false;
  EXPECT_FALSE(owner.start([&] { ran = true; }));
  owner.close();
  EXPECT_FALSE(ran);
}

TEST(ThreadOwner, TheOwnerWaitsForRunningWorkWhenItGoes) {
  std::latch arrived(1);
  std::latch release(1);
  std::atomic<int> finished{0};
  std::thread opener;
  {
    ThreadOwner owner("owner-test");
    ASSERT_TRUE(owner.start([&] {
      arrived.count_down();
      release.wait();
      finished.fetch_add(1);
    }));
    arrived.wait();
    opener = std::thread([&] { release.count_down(); });
  }
  EXPECT_EQ(finished.load(), 1);
  opener.join();
}

TEST(ThreadOwner, AThrowingWorkEndsOnlyItsOwnThread) {
  ThreadOwner owner("owner-test");
  std::latch done(1);
  ASSERT_TRUE(owner.start([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(owner.start([&] { done.count_down(); }));
  done.wait();
  owner.close();
  EXPECT_EQ(owner.live(), 0u);
}

}  // namespace
}  // namespace quobex
