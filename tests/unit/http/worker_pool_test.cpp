// The request pool's places, in the order a request's events happen: a place is held while its job
// works, given back before the job hands its result off (the reply on its way to the client), and
// held by a job that waits for a worker until that job's work is done.
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "fakes/test_support.h"

namespace quobex::http {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, APlaceIsFreeDuringTheHandOffAndAWaitingJobHoldsOne) {
  std::latch working(2), handingOff(2), endWork(1), endHandOff(1);
  std::mutex mu;
  std::set<std::thread::id> workers;
  auto noteWorker = [&] {
    std::lock_guard lock(mu);
    workers.insert(std::this_thread::get_id());
  };
  quobex::testing::Arrivals nextRan;
  auto first = [&]() -> WorkerPool::HandOff {
    noteWorker();
    working.count_down();
    endWork.wait();
    return [&] {
      handingOff.count_down();
      endHandOff.wait();
    };
  };
  auto next = [&]() -> WorkerPool::HandOff {
    noteWorker();
    nextRan.add();
    return {};
  };
  WorkerPool pool(2, 1h);  // after what its jobs use: joined first

  ASSERT_TRUE(pool.trySubmit(first));
  ASSERT_TRUE(pool.trySubmit(first));
  working.wait();
  EXPECT_FALSE(pool.trySubmit(next)) << "both places are held while their jobs work";

  endWork.count_down();
  handingOff.wait();
  // Both workers are still busy handing their results off, so the clients may already ask again:
  // each worker takes one of these once its hand-off returns.
  EXPECT_TRUE(pool.trySubmit(next));
  EXPECT_TRUE(pool.trySubmit(next));
  EXPECT_FALSE(pool.trySubmit(next)) << "the two waiting jobs hold the places";
  EXPECT_EQ(nextRan.count(), 0);

  endHandOff.count_down();
  ASSERT_TRUE(nextRan.waitFor(2));
  std::lock_guard lock(mu);
  EXPECT_EQ(workers.size(), 2u) << "no thread past the cap";
}

}  // namespace
}  // namespace quobex::http
