#include "base/context.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <vector>
#include <chrono>
#include <thread>

#include "fakes/test_support.h"

namespace quobex {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNeverParents) {
  Context root = Context::withCancel(Context::background());
  Context a = Context::withCancel(root);
  Context a1 = Context::withCancel(a);
  Context b = Context::withCancel(root);

  a.cancel("stopped by user");
  EXPECT_TRUE(a.done());
  ASSERT_TRUE(a1.done()) << "a grandchild follows its ancestor";
  EXPECT_EQ(a1.err()->message, "stopped by user");
  EXPECT_TRUE(a1.err()->is(ErrorKind::Cancelled));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(b.done());

  root.cancel();
  ASSERT_TRUE(b.done());
  EXPECT_EQ(b.err()->message, "context canceled");
  // The first error stays.
  EXPECT_EQ(a.err()->message, "stopped by user");

  // A child of a context that is already done is done from the start.
  Context late = Context::withCancel(root);
  EXPECT_TRUE(late.done());
  EXPECT_EQ(late.err()->message, "context canceled");
}

TEST(ContextTest, BackgroundNeverFires) {
  Context bg = Context::background();
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.waitFor(1ms));
}

TEST(ContextTest, DeadlineFiresWithTimeoutKindAndIsInherited) {
  auto start = Context::Clock::now();
  Context short_ctx = Context::withTimeout(Context::background(), 30ms);
  Context longer_child = Context::withTimeout(short_ctx, 1h);
  Context cancel_child = Context::withCancel(short_ctx);

  ASSERT_TRUE(longer_child.deadline());
  EXPECT_EQ(*longer_child.deadline(), *short_ctx.deadline()) << "the earliest along the chain";
  EXPECT_EQ(*cancel_child.deadline(), *short_ctx.deadline());
  // Whether 30 ms have passed yet depends on the machine; an hour has not.
  EXPECT_FALSE(Context::withTimeout(Context::background(), 1h).done());

  ASSERT_TRUE(longer_child.waitFor(5s));
  EXPECT_GE(Context::Clock::now() - start, 30ms);
  for (const Context* c : {&short_ctx, &longer_child, &cancel_child}) {
    // The expiry reaches each child in turn; wait for this one's own signal.
    ASSERT_TRUE(c->waitFor(5s));
    ASSERT_TRUE(c->err());
    EXPECT_TRUE(c->err()->is(ErrorKind::Timeout));
    EXPECT_EQ(c->err()->message, "context deadline exceeded");
  }

  // A deadline already past fires at once; Cancel afterwards keeps the time-out.
  Context past = Context::withDeadline(Context::background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.done());
  past.cancel("too late");
  EXPECT_TRUE(past.err()->is(ErrorKind::Timeout));
}

TEST(ContextTest, ManyDeadlinesFireInOrderOnTheSharedTimer) {
  std::mutex mu;
  std::vector<int> order;
  std::vector<Context> ctxs;
  std::vector<Registration> regs;
  // Created latest-deadline first, so the queue must reorder them. The deadlines hang off one base
  // time so that slow creation (sanitizers) cannot reorder them.
  const auto base = Context::Clock::now() + 200ms;
  for (int i = 0; i < 40; ++i) {
    ctxs.push_back(
        Context::withDeadline(Context::background(), base + std::chrono::milliseconds(2 * (40 - i))));
    regs.push_back(ctxs.back().onCancel([&, i] {
      std::lock_guard lk(mu);
      order.push_back(i);
    }));
  }
  for (auto& c : ctxs) ASSERT_TRUE(c.waitFor(5s));
  // Done is visible before the callbacks have run; the timer thread finishes them after.
  testing::waitUntil([&] {
    std::lock_guard lk(mu);
    return order.size() == ctxs.size();
  });
  std::lock_guard lk(mu);
  ASSERT_EQ(order.size(), ctxs.size());
  EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend()));
}

TEST(ContextTest, OnCancelAfterDoneRunsAtOnceOnTheCallingThread) {
  Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  std::thread::id ran_on;
  int calls = 0;
  Registration reg = ctx.onCancel([&] {
    ran_on = std::this_thread::get_id();
    ++calls;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(ContextTest, CallbacksRunOnceWithNoLockHeld) {
  Context ctx = Context::withCancel(Context::background());
  int calls = 0;
  bool inner_ran = false;
  // A callback that uses the same context must not deadlock.
  Registration reg = ctx.onCancel([&] {
    ++calls;
    EXPECT_TRUE(ctx.done());
    Registration inner = ctx.onCancel([&] { inner_ran = true; });
  });
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(inner_ran);
}

TEST(ContextTest, DestroyedRegistrationUnregisters) {
  Context ctx = Context::withCancel(Context::background());
  int calls = 0;
  {
    Registration reg = ctx.onCancel([&] { ++calls; });
  }
  Registration moved_from = ctx.onCancel([&] { ++calls; });
  Registration kept = std::move(moved_from);
  kept = Registration();  // assignment drops the old registration
  ctx.cancel();
  EXPECT_EQ(calls, 0);
}

TEST(ContextTest, RegistrationDestructorWaitsForRunningCallback) {
  Context ctx = Context::withCancel(Context::background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Registration>(ctx.onCancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  std::thread firing([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished) << "the destructor returned while the callback still ran";
  firing.join();
}

TEST(ContextTest, DestroyedChildrenDoNotAccumulateInALongLivedParent) {
  Context parent = Context::withCancel(Context::background());
  auto churn = [&] {
    for (int i = 0; i < 20000; ++i) {
      Context child = Context::withTimeout(parent, 1h);
      Registration reg = child.onCancel([] {});
    }
  };
  churn();  // warm up the allocator and the timer thread
  std::size_t before = mallinfo2().uordblks;
  churn();
  std::size_t after = mallinfo2().uordblks;
  // A kept child costs well over 100 bytes; 20000 of them would show.
  EXPECT_LT(after, before + 200000) << "children stay registered with their parent";
  EXPECT_FALSE(parent.done());
}

TEST(ContextTest, ChildrenFiredByAnotherThreadWakeWaiters) {
  Context parent = Context::withCancel(Context::background());
  Context child = Context::withCancel(parent);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    parent.cancel("shutdown");
  });
  child.wait();
  EXPECT_EQ(child.err()->message, "shutdown");
  t.join();
}

// This process's threads, as the kernel lists them.
int threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Destroyed after the deadline timer (it is made before the timer's first use), as an object
// released by a late static destructor would be.
struct ExitProbe {
  Context held;
  ~ExitProbe() {
    // The timer's thread was joined. A joined thread can stay listed for a moment (the kernel
    // wakes the joiner before it drops the thread), so this waits for the listing; a thread still
    // running is listed all along.
    if (!testing::waitUntil([] { return threads() == 1; })) _exit(2);
    held = Context();  // its pending deadline leaves a timer that is gone
    Context late = Context::withTimeout(Context::background(), 1h);
    if (!late.done()) _exit(3);  // a deadline made now cannot be served, so it fires at once
  }
};

TEST(ContextDeathTest, TimerEndsWithTheProcessAndLateContextsAreSafe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where nothing made the timer yet
  EXPECT_EXIT(
      {
        static ExitProbe probe;
        probe.held = Context::withTimeout(Context::background(), 1h);
        Context soon = Context::withTimeout(Context::background(), 1ms);
        if (!soon.waitFor(5s)) _exit(4);
        if (threads() != 2) _exit(5);  // the timer thread runs
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quobex
