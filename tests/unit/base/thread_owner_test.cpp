#include "base/thread_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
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

namespace quobex {
namespace {

TEST(ThreadOwner, AWorkThatDropsItsOwnerJoinsTheOthersAndLeavesItsOwnJoinToTheReaper) {
  auto owner = std::make_shared<ThreadOwner>("owner-self");
  std::latch release(1);
  std::latch closed(1);
  std::latch dropped(1);
  std::atomic<bool> otherFinished{false};
  std::atomic<bool> otherFinishedAtClose{false};
  ASSERT_TRUE(owner->start([&] {
    release.wait();
    otherFinished = true;
  }));
  std::weak_ptr<ThreadOwner> weak = owner;
  ASSERT_TRUE(owner->start([held = owner, &otherFinished, &otherFinishedAtClose, &closed, &dropped]() mutable {
    dropped.wait();
    held.reset();  // the last reference: the owner closes on this very thread
    otherFinishedAtClose = otherFinished.load();
    closed.count_down();
  }));
  owner.reset();
  dropped.count_down();
  release.count_down();
  closed.wait();
  EXPECT_TRUE(otherFinishedAtClose.load());  // the other thread was joined, not left behind
  EXPECT_TRUE(weak.expired());

  // The reaper joins the handed-over thread at the next start anywhere; a new owner works as usual.
  ThreadOwner next("owner-next");
  std::latch ran(1);
  ASSERT_TRUE(next.start([&] { ran.count_down(); }));
  ran.wait();
  EXPECT_TRUE(next.waitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(next.live(), 0u);
}

}  // namespace
}  // namespace quobex
