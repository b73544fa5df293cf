/*
 * Saves run records in batches while their callers wait for the result. Each record enters the
 * group commit, which hands a batch to the write step; that step folds the whole batch into one
 * change function and passes it to the configured settings update.
 */
#include "config/run_recorder.h"

#include <utility>

#include "config/cached_loader.h"

namespace quobex::config {

RunRecorder::RunRecorder(std::filesystem::path path, RunRecorderOptions options)
    : path_(std::move(path)),
      options_(std::move(options)),
      commits_([this](const std::vector<const Queued*>& batch) { return write(batch); }) {
  // An update supplied by the caller takes precedence over both the cache and the path.
  if (options_.update) return;
  if (CachedLoader* cache = options_.cache) {
    options_.update = [cache](const ChangeFn& change) -> Result<> {
      if (auto r = cache->update(change); !r) return fail(r.error());
      return {};
    };
  } else {
    options_.update = [path = path_](const ChangeFn& change) -> Result<> {
      if (auto r = Update(path, change); !r) return fail(r.error());
      return {};
    };
  }
}

Result<> RunRecorder::record(std::string commandID, RunRecord record) {
  return commits_.commit(Queued{.commandID = std::move(commandID), .record = std::move(record)});
}

std::size_t RunRecorder::queued() const { return commits_.queued(); }

Result<> RunRecorder::write(const std::vector<const Queued*>& batch) {
  auto change = [&batch](Config& cfg) -> Result<Change> {
    Change batchChange = Change::NothingToSave;
    for (const Queued* q : batch) {
      const RunRecord& r = q->record;
      // Each change works on the same configuration, so a later record builds on the earlier ones.
      // One record that needs saving is enough to save the batch.
      auto one = recordRunChange(q->commandID, r.success, r.executionState, r.output, r.at)(cfg);
      if (one && *one == Change::Save) batchChange = Change::Save;
    }
    return batchChange;
  };
  return options_.update(change);
}

}  // namespace quobex::config
