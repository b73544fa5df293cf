#include "config/run_recorder.h"

#include <utility>

#include "config/cached_loader.h"

namespace quobex::config {

RunRecorder::RunRecorder(std::filesystem::path path, RunRecorderOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  if (options_.update) return;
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

Result<> RunRecorder::record(std::string commandID, RunRecord record) {
  Queued mine{.commandID = std::move(commandID), .record = std::move(record)};
  std::unique_lock lock(mu_);
  queue_.push_back(&mine);
  cv_.wait(lock, [&] { return mine.done || !writing_; });
  if (mine.done) return mine.outcome;

  // This caller writes: every record queued so far, its own among them, in queue order.
  writing_ = true;
  std::vector<Queued*> batch;
  batch.swap(queue_);
  lock.unlock();
  Result<> written = write(batch);
  lock.lock();
  for (Queued* q : batch) {
    q->outcome = written;
    q->done = true;
  }
  writing_ = false;
  lock.unlock();
  // Wakes the released callers, and one of those still queued to write the next batch.
  cv_.notify_all();
  return written;
}

std::size_t RunRecorder::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

Result<> RunRecorder::write(const std::vector<Queued*>& batch) {
  auto change = [&batch](Config& cfg) -> Result<Change> {
    Change batchChange = Change::NothingToSave;
    for (const Queued* q : batch) {
      const RunRecord& r = q->record;
      auto one = RecordRunChange(q->commandID, r.success, r.executionState, r.output, r.at)(cfg);
      if (one && *one == Change::Save) batchChange = Change::Save;
    }
    return batchChange;
  };
  return options_.update(change);
}

}  // namespace quobex::config
