/*
 * Gathers upload requests and serves them in batches from one drain loop, which starts when a
 * request finds none running and ends when nobody is waiting. Request queues a Waiter and blocks
 * on it; drain takes the queue, runs the upload and hands its outcome to the waiters it took. mu_
 * guards the queue and both flags, and is free while the upload runs.
 */
#include "cloud/upload_batch.h"

#include <condition_variable>
#include <optional>
#include <utility>

namespace quobex::cloud {

struct UploadBatch::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<>> result;

  void deliver(const Result<>& r) {
    {
      std::lock_guard lock(mu);
      result = r;
    }
    cv.notify_all();
  }
};

UploadBatch::UploadBatch(std::function<Result<>(const Context&)> upload, std::chrono::milliseconds limit,
                         std::string threadName)
    : upload_(std::move(upload)), limit_(limit), threads_(std::move(threadName)) {}

UploadBatch::~UploadBatch() { close(); }

void UploadBatch::close() { threads_.close(); }

Result<> UploadBatch::Request(const Context& ctx) {
  if (ctx.done()) return std::unexpected(*ctx.err());
  auto waiter = std::make_shared<Waiter>();
  bool startDrainer = false;
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(waiter);
    if (!uploading_) {
      uploading_ = true;
      startDrainer = true;
    }
  }
  if (startDrainer && !threads_.start([this] { drain(); })) {
    std::lock_guard lock(mu_);
    uploading_ = false;
    std::erase(waiting_, waiter);
    return fail("cloud snapshot upload could not start");
  }
  auto wake = ctx.onCancel([waiter] {
    // Locking before the notify closes the gap between the predicate's test of ctx.done() and the
    // sleep, where the wake-up would be lost.
    std::lock_guard lock(waiter->mu);
    waiter->cv.notify_all();
  });
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->result.has_value() || ctx.done(); });
  if (waiter->result) return *waiter->result;
  return std::unexpected(*ctx.err());
}

void UploadBatch::requestInBackground() {
  threads_.start([this] { (void)Request(Context::background()); });
}

void UploadBatch::drain() {
  for (;;) {
    std::vector<std::shared_ptr<Waiter>> batch;
    {
      std::lock_guard lock(mu_);
      // The queue is emptied before the upload starts, so a request that arrives during it gets
      // the next upload, which sees its change.
      batch = std::exchange(waiting_, {});
    }
    const Result<> r = upload_(Context::withTimeout(Context::background(), limit_));
    {
      std::lock_guard lock(mu_);
      retryRequired_ = !r.has_value();
    }
    for (auto& w : batch) w->deliver(r);
    // The empty test and the clearing of uploading_ share one lock: a new request is either seen
    // here or starts a new drainer.
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      uploading_ = false;
      return;
    }
  }
}

std::size_t UploadBatch::waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void UploadBatch::retryIfRequired() {
  {
    std::lock_guard lock(mu_);
    if (!std::exchange(retryRequired_, false)) return;
  }
  (void)Request(Context::withTimeout(Context::background(), limit_));
}

}  // namespace quobex::cloud
