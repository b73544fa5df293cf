/*
 * Moves the saving of run records off the caller's thread. Callers append to a queue under one
 * mutex, and the writer thread takes the whole queue, applies it in a single settings update and
 * then advances a counter that waiting callers watch. Stopping drains the queue before the thread
 * ends; from then on a caller writes its own record.
 */
#include "config/run_record_queue.h"

#include <system_error>
#include <utility>

#include "base/text.h"
#include "config/cached_loader.h"
#include "models/command.h"

namespace quobex::config {

RunRecordQueue::RunRecordQueue(std::filesystem::path path, RunRecordQueueOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  if (!options_.update) {
    if (CachedLoader* cache = options_.cache) {
      options_.update = [cache](const ChangeFn& change) -> Result<> {
        if (auto r = cache->update(change); !r) return Fail(r.error());
        return {};
      };
    } else {
      options_.update = [path = path_](const ChangeFn& change) -> Result<> {
        if (auto r = Update(path, change); !r) return Fail(r.error());
        return {};
      };
    }
  }
  try {
    writer_ = std::jthread([this] { writerLoop(); });
  } catch (const std::system_error&) {
    // Out of threads: record synchronously rather than fail the owner's start.
    writerDone_ = true;
  }
}

RunRecordQueue::~RunRecordQueue() { stop(); }

void RunRecordQueue::enqueue(std::string commandID, RunRecord record) {
  {
    std::lock_guard lock(mu_);
    if (!writerDone_) {
      queue_.push_back({std::move(commandID), std::move(record)});
      ++enqueued_;
      wake_.notify_one();
      return;
    }
  }
  // Reached when no writer will take the record. It is not counted in enqueued_, since nothing
  // would later raise finished_ for it.
  writeBatch({Pending{std::move(commandID), std::move(record)}});
}

void RunRecordQueue::waitIdle() {
  std::unique_lock lock(mu_);
  // The target is fixed at entry, so records arriving later cannot prolong the wait. With 5
  // enqueued and 3 finished, a batch of 2 ends it.
  const std::uint64_t target = enqueued_;
  idle_.wait(lock, [&] { return finished_ >= target; });
}

void RunRecordQueue::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (writer_.joinable()) writer_.join();
}

void RunRecordQueue::writerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) {
      // Set under the same lock that saw the queue empty, so no record is left behind.
      writerDone_ = true;
      return;
    }
    // Taking the whole queue and unlocking lets callers go on queueing during the disk write;
    // their records form the next batch.
    std::vector<Pending> batch = std::move(queue_);
    queue_.clear();
    lock.unlock();
    writeBatch(batch);
    lock.lock();
    // Failed batches count as well, otherwise waitIdle would never return after a save error.
    finished_ += batch.size();
    idle_.notify_all();
  }
}

void RunRecordQueue::writeBatch(const std::vector<Pending>& batch) {
  auto change = [&batch](Config& cfg) -> Result<Change> {
    bool recorded = false;
    // Records are applied in queue order, so for two runs of one command the later one is applied
    // last.
    for (const Pending& p : batch) {
      for (auto& c : cfg.commands) {
        if (text::EqualFold(c.id, p.commandID)) {
          models::RecordRun(c, p.record.success, p.record.executionState, p.record.output, p.record.at);
          recorded = true;
          break;
        }
      }
    }
    return recorded ? Change::Save : Change::NothingToSave;
  };
  if (auto r = options_.update(change); !r && options_.onSaveError) options_.onSaveError(r.error());
}

}  // namespace quobex::config
