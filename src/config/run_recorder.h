// The run records of "config.json" (last run, outcome, output, one more run), group-committed: a
// caller's record is queued, and whichever caller finds no write under way applies every record
// queued so far in one settings update, then releases each of their callers with that update's
// result. So a run's record is on the disk before its caller answers, and many runs at once cost
// one or a few writes of the file instead of one each.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/group_commit.h"
#include "base/time.h"
#include "config/config.h"

namespace quobex::config {

class CachedLoader;

// One run's data, as recordRunChange takes it.
struct RunRecord {
  bool success = false;
  std::string executionState;
  std::string output;
  Time at;
};

struct RunRecorderOptions {
  // When set, records are written through this cache (over the same file), so its next load needs
  // no decoding. It must outlive the recorder.
  CachedLoader* cache = nullptr;
  // The one settings update of a batch; by default the cache's update or Update.
  std::function<Result<>(const ChangeFn&)> update;
};

class RunRecorder {
 public:
  explicit RunRecorder(std::filesystem::path path, RunRecorderOptions options = {});
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  // Returns once the record is written, with the result of the update that carried it (shared with
  // every record of its batch). The record goes to the command with this ID (compared without
  // regard to case) as the settings stand when the batch is written; a command that has gone by
  // then gets nothing, which is no error.
  Result<> record(std::string commandID, RunRecord record);

  // Callers waiting for a write under way to end; for tests.
  std::size_t queued() const;

 private:
  struct Queued {
    std::string commandID;
    RunRecord record;
  };

  Result<> write(const std::vector<const Queued*>& batch);

  const std::filesystem::path path_;
  RunRecorderOptions options_;
  GroupCommit<Queued> commits_;
};

}  // namespace quobex::config
