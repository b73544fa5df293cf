// A Notifier that keeps every notice it is asked to show, and can be told to fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "notify/notify.h"

namespace quobex::testing {

class RecordingNotifier : public notify::Notifier {
 public:
  Result<> show(const notify::Notice& notice) override;

  // While set, every Show records the notice and fails with this text.
  void failWith(std::optional<std::string> error_text);

  std::vector<notify::Notice> notices() const;
  std::size_t count() const;
  // Waits until at least n notices were shown; false when the time ran out first.
  bool waitForCount(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<notify::Notice> notices_;
  std::optional<std::string> fail_;
};

}  // namespace quobex::testing
