// The handler of a phone's relayed requests (cloud::RequestExecution calls it for each one): the
// request, decrypted by the relay side, carried out with the same executor, settings copy, run
// records and schedule file (with its lock) as the page and the local API, answered with a result
// for the relay side to seal. Nothing is kept between requests; each schedule request works on a
// store of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings_copy.h"
#include "cloud/request.h"
#include "runner/executor.h"
#include "schedules/runner.h"

namespace quobex::app {

class RelayRequestHandler : public cloud::RequestHandler {
 public:
  struct Services {
    SettingsCopy* settings = nullptr;
    std::shared_ptr<runner::Executor> executor;
    std::filesystem::path schedulesPath;
    // The runs of that file in progress, so that a tick leaves a task alone while it runs here.
    std::shared_ptr<schedules::RunningTasks> scheduleRuns;
    // Uploads a fresh snapshot after a schedule change or run; its outcome does not change the
    // answer.
    std::function<void(const Context&)> uploadSnapshotForRequest;
    // The relay manager's snapshot upload for "reload_snapshot"; empty when there is no relay.
    std::function<Result<>(const Context&)> uploadSnapshot;
    // The completion callback of a relayed run-now (the schedule-run event).
    schedules::CompletionHandler scheduleRunCompletion;
    // Where the run-now runner's task notices go; the process's notifier when null.
    std::shared_ptr<notify::Notifier> notifier;
  };

  explicit RelayRequestHandler(Services services) : services_(std::move(services)) {}

  cloud::HandledResult HandleCloudRequest(const Context& ctx, const cloud::ClaimedRequest& request,
                                          const cloud::RequestPayload& payload) override;

 private:
  cloud::HandledResult handleCloudCommand(const Context& ctx, const cloud::ClaimedRequest& request,
                                          std::string_view itemId, std::string_view kind,
                                          std::string_view parameter,
                                          const std::vector<std::string>& capabilities);
  cloud::HandledResult handleCloudScheduleSave(const Context& ctx, const cloud::ClaimedRequest& request,
                                               const std::optional<models::ScheduledTask>& task,
                                               bool creation);
  cloud::HandledResult handleCloudScheduleDelete(const Context& ctx, const cloud::ClaimedRequest& request,
                                                 std::string_view id);
  cloud::HandledResult handleCloudScheduleToggle(const Context& ctx, const cloud::ClaimedRequest& request,
                                                 std::string_view id);
  cloud::HandledResult handleCloudScheduleRun(const Context& ctx, const cloud::ClaimedRequest& request,
                                              std::string_view id,
                                              const std::vector<std::string>& capabilities);
  cloud::HandledResult reloadSnapshot(const Context& ctx, const cloud::ClaimedRequest& request);
  Result<std::shared_ptr<const config::Config>> loadConfig();
  void uploadSnapshotForRequest(const Context& ctx);

  Services services_;
};

// A refusal: not successful, the type, the code, the text and the time; nothing else.
cloud::HandledResult relayRefusal(const cloud::ClaimedRequest& request, std::string_view code,
                                  std::string_view message);
// A run's outcome as a relayed result.
cloud::HandledResult resultFromRunner(std::chrono::nanoseconds duration, const runner::ExecutionResult& run,
                                      const cloud::ClaimedRequest& request);

}  // namespace quobex::app
