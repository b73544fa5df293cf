// One upload at a time, on a thread of its own: every request made while an upload runs is served
// by one more upload after it, so a burst of changes costs two uploads, not one each. It remembers
// whether the last upload failed, so that a later chance (a reconnect) can retry it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_owner.h"

namespace quobex::cloud {

class UploadBatch {
 public:
  // upload runs on the batch's thread with a context of `limit`.
  UploadBatch(std::function<Result<>(const Context&)> upload, std::chrono::milliseconds limit,
              std::string threadName);
  ~UploadBatch();
  UploadBatch(const UploadBatch&) = delete;
  UploadBatch& operator=(const UploadBatch&) = delete;

  // Asks for an upload and waits for its outcome or for ctx. A caller that gives up leaves it
  // running.
  Result<> Request(const Context& ctx);
  // Asks for an upload from a thread of the batch's own, without waiting.
  void requestInBackground();
  // Requests one more upload when the last drained one failed.
  void retryIfRequired();
  // Requests waiting for the next upload to start.
  std::size_t waiting();
  // Joins the batch's threads.
  void close();

 private:
  struct Waiter;
  void drain();

  const std::function<Result<>(const Context&)> upload_;
  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  bool uploading_ = false;                        // under mu_
  std::vector<std::shared_ptr<Waiter>> waiting_;  // under mu_
  bool retryRequired_ = false;                    // under mu_
  ThreadOwner threads_;
};

}  // namespace quobex::cloud
