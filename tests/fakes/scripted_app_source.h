// An installed-application source for tests: each scan is counted, waits at a gate until the test
// opens it, and then gives the answer set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/library/command_library.h"

namespace quobex::testing {

class ScriptedAppSource : public app::InstalledAppSource {
 public:
  Result<std::vector<app::CommandLibraryItem>> scan(const Context& ctx) override;

  // Lets every scan, waiting or to come, give its answer.
  void open();
  // From now on a scan ignores the gate and answers only once its context has fired (its time
  // limit, or the library closing).
  void answerAfterDeadline();
  // Until n scans have begun; false when the limit came first.
  bool waitForCalls(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  int calls();
  void setAnswer(Result<std::vector<app::CommandLibraryItem>> answer);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Result<std::vector<app::CommandLibraryItem>> answer_;
  int calls_ = 0;
  bool open_ = false;
  bool afterDeadline_ = false;
};

}  // namespace quobex::testing
