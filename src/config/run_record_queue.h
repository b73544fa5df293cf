// The run records of the local API, written behind the reply: a run's data (last run, outcome,
// output, one more run) is queued and a writer of its own applies everything queued in one
// settings update per batch, so that many runs at once cost one or a few writes of "config.json"
// instead of one each, and no reply waits for the disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>  // std::jthread
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"

namespace quobex::config {

class CachedLoader;

// One run's data, as RecordRunChange takes it.
struct RunRecord {
  bool success = false;
  std::string executionState;
  std::string output;
  Time at;
};

struct RunRecordQueueOptions {
  // Called on the writer's thread, with no lock held, when a batch could not be written (the file
  // could not be read, or the save failed). The records of that batch are dropped: a run's reply
  // never depended on its record. It must not wait for this queue.
  std::function<void(const Error&)> onSaveError;
  // When set, batches are written through this cache (over the same file), so its next load needs
  // no decoding. It must outlive the queue.
  CachedLoader* cache = nullptr;
  // The one settings update of a batch; by default the cache's update or Update. For tests.
  std::function<Result<>(const ChangeFn&)> update;
};

class RunRecordQueue {
 public:
  explicit RunRecordQueue(std::filesystem::path path, RunRecordQueueOptions options = {});
  ~RunRecordQueue();  // stop()
  RunRecordQueue(const RunRecordQueue&) = delete;
  RunRecordQueue& operator=(const RunRecordQueue&) = delete;

  // Returns at once. The record goes to the command with this ID (compared without regard to case)
  // as the settings stand when its batch is written; a command that has gone by then gets nothing.
  // After stop() (or when no writer thread could be started) the record is written before this
  // returns, so a request that outlives the queue's owner still has its run recorded.
  void enqueue(std::string commandID, RunRecord record);

  // Blocks until every record enqueued before the call has been written (or its batch failed).
  // Call it before reloading the settings, so a phone that ran a command and then lists sees its run.
  void waitIdle();

  // Writes what is queued and ends the writer thread; idempotent.
  void stop();

 private:
  struct Pending {
    std::string commandID;
    RunRecord record;
  };

  void writerLoop();
  void writeBatch(const std::vector<Pending>& batch);

  const std::filesystem::path path_;
  RunRecordQueueOptions options_;

  std::mutex mu_;
  std::condition_variable wake_;  // the writer: records queued, or stop
  std::condition_variable idle_;  // waitIdle: a batch is done
  std::vector<Pending> queue_;
  std::uint64_t enqueued_ = 0;  // records handed to the writer
  std::uint64_t finished_ = 0;  // of those, written or failed
  bool stopping_ = false;
  bool writerDone_ = false;  // no writer thread takes records any more
  std::jthread writer_;
};

}  // namespace quobex::config
