/*
 * Checks how the device store gathers changes made by several threads into shared file writes. The
 * store gets a writer whose first write stops at a gate; while it is held, a test queues more
 * changes behind it, then releases it and compares the results, the store's memory and the file.
 * One test opens the gate at the start and lets its threads run freely instead. A thread whose
 * change waits on the held write cannot be joined until the gate is released, so each test
 * releases before it joins.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "devices/store.h"
#include "fakes/test_support.h"

namespace quobex::devices {
namespace {

namespace fs = std::filesystem;
using models::DeviceMetadata;
using models::TrustedDevice;
using testing::TempDir;
using testing::waitUntil;

// The starting records carry this as both first and last seen, so a record that still shows it was
// neither updated with a later time nor made again.
const Time kCommitT0 = Time::fromUnix(1714550400);

// The real atomic writer, counted, with a hook before each write and the first write held until
// the test releases it, so that changes can be queued behind it.
class HeldWriter {
 public:
  // The callback captures this object, so the writer has to outlive every store opened with its
  // options.
  StoreOptions options() {
    return {.write = [this](const fs::path& p, std::string_view bytes) -> Result<> {
      int n;
      {
        // The lock covers the count alone. Held across the gate, it would make writes() and
        // written() block for as long as the first write is held.
        std::lock_guard lock(mu_);
        n = ++writes_;
      }
      // Write 1 blocks here, on whichever thread called the writer, until release(). Later writes
      // do not touch the gate.
      if (n == 1) gate_.wait();
      // Runs after the gate and just before the real write, so a hook can change what the write
      // will find at the path. The hook is read without the lock, so a test sets it before it
      // starts a change.
      if (beforeWrite) beforeWrite(n, p);
      auto r = files::writeAtomic(p, bytes, {.mode = 0600});
      std::lock_guard lock(mu_);
      // Keeps the bytes of successful writes only, so after a failed write this list is shorter
      // than the count in writes_.
      if (r) written_.emplace_back(bytes);
      return r;
    }};
  }
  // Once this returns, the bytes of the first write are already fixed, so a change started
  // afterwards cannot be part of it and has to go into a later write.
  void waitHeld() { EXPECT_TRUE(gate_.waitArrived(1)) << "the first write did not begin"; }
  void release() { gate_.release(); }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mu_);
    return written_;
  }

  // Gets the number of the write, counted from 1, and the target path. Left empty, it is skipped.
  std::function<void(int n, const fs::path&)> beforeWrite;

 private:
  testing::Gate gate_;  // holds the first write
  std::mutex mu_;
  int writes_ = 0;
  std::vector<std::string> written_;
};

// Approved, because UpdateApprovedActivity changes approved phones only. All records made here
// differ in ID alone.
TrustedDevice approved(std::string id) {
  TrustedDevice d;
  d.deviceID = std::move(id);
  d.name = "Phone";
  d.model = "iPhone 15 Pro Max";
  d.firstSeen = kCommitT0;
  d.lastSeen = kCommitT0;
  d.lastIPAddress = "10.0.0.1";
  d.status = "approved";
  return d;
}

DeviceMetadata commitMeta(std::string id) {
  return {.deviceID = std::move(id), .name = "Phone", .model = "iPhone16,2"};
}

// Decodes the file itself, not through a store, so that the checks see what is on disk. Text that
// does not decode fails the test and gives an empty list, which lets the caller carry on.
std::vector<TrustedDevice> readFileList(const fs::path& p) {
  auto list = json::decode<std::vector<TrustedDevice>>(testing::readAll(p));
  EXPECT_TRUE(list) << list.error().message;
  return list ? *list : std::vector<TrustedDevice>{};
}

// The result points into the list, so the caller keeps the list in a variable while using it. It
// is nullptr when the ID is absent.
const TrustedDevice* findIn(const std::vector<TrustedDevice>& list, std::string_view id) {
  for (const auto& d : list) {
    if (d.deviceID == id) return &d;
  }
  return nullptr;
}

class StoreGroupCommitTest : public ::testing::Test {
 protected:
  fs::path file() const { return *dir_ / "trusted-devices.json"; }
  // A fresh folder and writer, for a table's next case.
  void reset() {
    // Replacing the writer also brings a closed gate and a count of zero; with the old one the
    // next case's first write would not be held. The old folder goes too, so a store of the
    // previous case must be gone by now.
    dir_ = std::make_unique<TempDir>();
    writer_ = std::make_unique<HeldWriter>();
  }
  std::shared_ptr<Store> open(const std::vector<TrustedDevice>& initial) {
    // Written directly, not through the held writer, so that preparing the file does not use up
    // the one write that is held.
    testing::writeAll(file(), json::encodeIndent(initial));
    auto store = NewStore(file(), writer_->options());
    EXPECT_FALSE(store->loadError());
    return store;
  }
  // Starts the first change, waits until its write is held, then starts the others one by one in
  // order, each queued before the next starts; gives the threads. Releasing the writer then writes
  // the others as one batch.
  std::vector<std::jthread> queueBehindHeldWrite(Store& store, std::function<void()> first,
                                                 const std::vector<std::function<void()>>& rest) {
    // A jthread joins when it is destroyed, so the caller has to release the writer while it still
    // holds the returned threads. The end of the caller's block then waits for all the changes.
    std::vector<std::jthread> threads;
    threads.emplace_back(std::move(first));
    writer_->waitHeld();
    for (std::size_t i = 0; i < rest.size(); ++i) {
      threads.emplace_back(rest[i]);
      // The held change is not counted: with rest[0] queued the count is 1. Waiting for each count
      // before starting the next thread fixes the queue order, which starting the threads in order
      // would not do by itself.
      EXPECT_TRUE(waitUntil([&] { return store.queuedChanges() == i + 1; }));
    }
    return threads;
  }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  std::unique_ptr<HeldWriter> writer_ = std::make_unique<HeldWriter>();
};

// Each of sixteen threads updates its own phone. The first update is held in its write while the
// other fifteen queue, so two writes must be enough to bring all sixteen updates to the file.
TEST_F(StoreGroupCommitTest, ConcurrentChangesShareOneWriteAndAllReachTheFile) {
  constexpr int kPhones = 16;
  std::vector<TrustedDevice> initial;
  for (int i = 0; i < kPhones; ++i) initial.push_back(approved("phone-" + std::to_string(i)));
  auto store = open(initial);

  // Each thread assigns its own element and the vector keeps its size, so no lock is needed. The
  // elements are read only after the threads have been joined.
  std::vector<Result<>> results(kPhones);
  const Time later = kCommitT0.add(std::chrono::hours(1));
  auto activity = [&](int i) {
    // Copies i, because the closure runs after activity() has returned. The address follows from
    // it: phone 3 gets 10.0.0.5.
    return [&, i] {
      results[i] = store->UpdateApprovedActivity("phone-" + std::to_string(i),
                                                 "10.0.0." + std::to_string(i + 2), later);
    };
  };
  std::vector<std::function<void()>> rest;
  for (int i = 1; i < kPhones; ++i) rest.push_back(activity(i));
  {
    auto threads = queueBehindHeldWrite(*store, activity(0), rest);
    writer_->release();
  }

  EXPECT_EQ(writer_->writes(), 2) << "the first change alone, then the fifteen queued behind it";
  const auto onDisk = readFileList(file());
  for (int i = 0; i < kPhones; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results[i]) << results[i].error().message;
    const TrustedDevice* d = findIn(onDisk, "phone-" + std::to_string(i));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->lastSeen, later);
    EXPECT_EQ(d->lastIPAddress, "10.0.0." + std::to_string(i + 2));
  }
}

// With the gate open from the start, how many changes share a write depends on scheduling. The 16
// * 20 = 320 changes are therefore only an upper limit for the number of writes.
TEST_F(StoreGroupCommitTest, ManyWritersFreelyLoseNothing) {
  constexpr int kThreads = 16, kRounds = 20;
  std::vector<TrustedDevice> initial;
  for (int i = 0; i < kThreads; ++i) initial.push_back(approved("phone-" + std::to_string(i)));
  auto store = open(initial);
  writer_->release();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        const std::string id = "phone-" + std::to_string(i);
        for (int r = 1; r <= kRounds; ++r) {
          // A failed ASSERT returns from this lambda only: it ends the rounds of this thread while
          // the others go on.
          ASSERT_TRUE(store->UpdateApprovedActivity(id, "10.0.0.2", kCommitT0.add(std::chrono::seconds(r))));
          // A reader between writes sees this thread's own change at once.
          ASSERT_EQ(store->Get(id)->lastSeen, kCommitT0.add(std::chrono::seconds(r)));
        }
      });
    }
  }
  EXPECT_LE(writer_->writes(), kThreads * kRounds);
  // Each thread sets rising times on its own phone, so the file has to end at 20 seconds past the
  // start. A smaller value would mean a lost or reordered change.
  for (const auto& d : readFileList(file()))
    EXPECT_EQ(d.lastSeen, kCommitT0.add(std::chrono::seconds(kRounds))) << d.deviceID;
}

// The reads run on the same thread that later releases the write. If they waited for the write,
// the test would never reach release() and would hang.
TEST_F(StoreGroupCommitTest, ReadersDoNotWaitForTheDiskAndSeeOnlySavedChanges) {
  auto store = open({approved("a")});
  std::jthread change([&] { ASSERT_TRUE(store->SetStatus("a", "removed")); });
  writer_->waitHeld();
  // The write is held: these return at once and show the list as saved.
  EXPECT_EQ(store->Get("a")->status, "approved");
  EXPECT_EQ(store->List().size(), 1u);
  writer_->release();
  // release() only lets the write go on. The join makes sure SetStatus has returned before the new
  // status is expected.
  change.join();
  EXPECT_EQ(store->Get("a")->status, "removed");
}

// Write 1 saves the first change and write 2 carries the four queued ones. As write 2 fails, all
// four callers must get its error and memory must go back to the list of write 1.
TEST_F(StoreGroupCommitTest, AFailedWriteUndoesAndFailsEveryChangeOfItsBatch) {
  auto store = open({approved("a"), approved("b")});
  // The second write (the queued batch) finds a folder where the file should be.
  writer_->beforeWrite = [](int n, const fs::path& p) {
    // Spoils the batch only. The later SetStatus on "b" is write 3 and passes through here
    // untouched.
    if (n != 2) return;
    fs::remove(p);
    fs::create_directory(p);
  };
  Result<> first, activity;
  // These start as failures with a text of their own, so a change that never ran cannot pass for
  // one whose write failed: the check below looks for "is a directory".
  Result<CheckInResult> checkIn = fail("not run");
  Result<bool> deleted = fail("not run");
  Result<std::optional<TrustedDevice>> status = fail("not run");
  const Time later = kCommitT0.add(std::chrono::hours(1));
  {
    auto threads = queueBehindHeldWrite(
        *store, [&] { first = store->UpdateApprovedActivity("a", "10.0.0.9", later); },
        {
            [&] { checkIn = store->CheckIn(commitMeta("new"), "10.0.0.3", "API Key 1", true, later); },
            [&] { deleted = store->Delete("b"); },
            [&] { status = store->SetStatus("a", "rejected"); },
            [&] { activity = store->UpdateApprovedActivity("a", "10.0.0.4", later); },
        });
    writer_->release();
  }
  ASSERT_TRUE(first) << first.error().message;
  for (const Error* e : {&checkIn.error(), &deleted.error(), &status.error(), &activity.error()}) {
    EXPECT_NE(e->message.find("is a directory"), std::string::npos) << e->message;
  }
  EXPECT_FALSE(checkIn);
  EXPECT_FALSE(deleted);
  EXPECT_FALSE(status);
  EXPECT_FALSE(activity);

  // Only the first batch is in memory: no new phone, "b" kept, "a" approved with the first address.
  const auto list = store->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(store->Get("new"));
  EXPECT_TRUE(store->Get("b"));
  EXPECT_EQ(store->Get("a")->status, "approved");
  EXPECT_EQ(store->Get("a")->lastIPAddress, "10.0.0.9");

  // Once the file can be written again, the next change writes the saved list with it alone.
  fs::remove(file());
  ASSERT_TRUE(store->SetStatus("b", "removed"));
  const auto onDisk = readFileList(file());
  ASSERT_EQ(onDisk.size(), 2u);
  EXPECT_EQ(findIn(onDisk, "a")->status, "approved");
  EXPECT_EQ(findIn(onDisk, "a")->lastIPAddress, "10.0.0.9");
  EXPECT_EQ(findIn(onDisk, "b")->status, "removed");
}

// The first operation of a case is one write and the others form a second, so the order has to
// hold within a batch as well as from one batch to the next.
TEST_F(StoreGroupCommitTest, ChangesApplyInTheOrderTheyWereMade) {
  using Op = std::function<void(Store&)>;
  const Time later = kCommitT0.add(std::chrono::hours(1));
  const Op approve = [](Store& s) { ASSERT_TRUE(s.SetStatus("x", "approved")); };
  const Op remove = [](Store& s) { ASSERT_TRUE(s.SetStatus("x", "removed")); };
  const Op del = [](Store& s) { ASSERT_TRUE(s.Delete("x")); };
  // Runs at the later time, which tells two outcomes apart: a phone that still has a record keeps
  // firstSeen at kCommitT0, while one made again after a deletion starts at later.
  const Op checkInAsking = [&](Store& s) {
    ASSERT_TRUE(s.CheckIn(commitMeta("x"), "10.0.0.5", "API Key 1", true, later));
  };
  // The assertion shows only that the call did not fail; it would also pass if the phone were not
  // pending. The final status shows whether the approval took effect.
  const Op approveIfPending = [](Store& s) { ASSERT_TRUE(s.SetStatusIf("x", "pending", "approved")); };
  struct Case {
    const char* name;
    std::vector<Op> ops;     // the first is written alone, the others queue behind it in order
    const char* wantStatus;  // nullptr: "x" is gone
    bool wantNewRecord;      // "x" was made again after a deletion
  };
  // In the second case, approve is write 1, while the deletion and the check-in share write 2.
  // That leaves "x" pending with firstSeen at later.
  const Case cases[] = {
      {"remove then delete", {remove, approve, del}, nullptr, false},
      {"delete then check in again", {approve, del, checkInAsking}, "pending", true},
      {"check in asking then approve the prompt",
       {remove, checkInAsking, approveIfPending},
       "approved",
       false},
      {"approve then remove across batches", {approve, remove}, "removed", false},
      {"remove then approve across batches", {remove, approve}, "approved", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto store = open({approved("x"), approved("other")});
    std::vector<std::function<void()>> rest;
    // Starts at 1 because ops[0] goes in as the held change. The index is copied, since the
    // closures run after the loop has moved on.
    for (std::size_t i = 1; i < c.ops.size(); ++i) rest.push_back([&, i] { c.ops[i](*store); });
    {
      auto threads = queueBehindHeldWrite(
          *store, [&] { c.ops[0](*store); }, rest);
      writer_->release();
    }
    EXPECT_EQ(writer_->writes(), 2);
    const auto written = writer_->written();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(testing::readAll(file()), written.back()) << "the later batch is the file";

    const auto onDisk = readFileList(file());
    const TrustedDevice* x = findIn(onDisk, "x");
    // Puts the record from the file and the one from the store through the same checks, so memory
    // and disk have to agree.
    for (const auto& got : {x ? std::optional(*x) : std::nullopt, store->Get("x")}) {
      if (!c.wantStatus) {
        EXPECT_FALSE(got);
        continue;
      }
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, c.wantStatus);
      EXPECT_EQ(got->firstSeen, c.wantNewRecord ? later : kCommitT0);
    }
  }
}

}  // namespace
}  // namespace quobex::devices
