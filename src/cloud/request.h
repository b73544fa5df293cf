// Relayed requests, relay side: the decrypted payload a phone sends, the result the host answers
// with, and the execution of one claimed request: refuse a request ID already being handled,
// replay a result already produced for it, or mark it running, decrypt it, refuse a sealed
// payload opened before (its nonce seen, whatever its request ID), hand it to the handler, seal
// the result and upload it with retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/thread_owner.h"
#include "cloud/manager.h"
#include "cloud/models.h"
#include "cloud/request_nonces.h"
#include "models/scheduled_task.h"

namespace quobex::cloud {

inline constexpr std::size_t kMaxCachedResults = 128;

struct RequestPayload {
  std::string commandId;
  std::string sensorId;
  std::string scheduleId;
  std::optional<models::ScheduledTask> schedule;
  std::string parameters;
  std::string requestedAt;
  std::vector<std::string> capabilities;
};
constexpr auto jsonFields(std::type_identity<RequestPayload>) {
  using json::field, json::Emit;
  using R = RequestPayload;
  return std::tuple{field("commandId", &R::commandId, Emit::NotEmpty),
                    field("sensorId", &R::sensorId, Emit::NotEmpty),
                    field("scheduleId", &R::scheduleId, Emit::NotEmpty),
                    field("schedule", &R::schedule, Emit::NotEmpty),
                    field("parameters", &R::parameters, Emit::NotEmpty),
                    field("requestedAt", &R::requestedAt, Emit::NotEmpty),
                    field("capabilities", &R::capabilities, Emit::NotEmpty)};
}

struct ResultPlaintext {
  bool success = false;
  std::string requestType;
  std::string executionState;
  std::string runId;
  std::string commandId;
  std::string sensorId;
  std::string scheduleId;
  std::optional<int64_t> exitCode;
  std::string stdoutText;
  std::string stderrText;
  std::string output;
  std::string action;
  std::optional<models::ScheduledTask> schedule;
  std::optional<models::ScheduledTask> task;
  bool deleted = false;
  std::string errorCode;
  std::string message;
  int64_t durationMs = 0;
  OptionalTime completedAt;
};
constexpr auto jsonFields(std::type_identity<ResultPlaintext>) {
  using json::field, json::Emit;
  using R = ResultPlaintext;
  return std::tuple{field("success", &R::success),
                    field("requestType", &R::requestType),
                    field("executionState", &R::executionState, Emit::NotEmpty),
                    field("runId", &R::runId, Emit::NotEmpty),
                    field("commandId", &R::commandId, Emit::NotEmpty),
                    field("sensorId", &R::sensorId, Emit::NotEmpty),
                    field("scheduleId", &R::scheduleId, Emit::NotEmpty),
                    field("exitCode", &R::exitCode, Emit::NotEmpty),
                    field("stdout", &R::stdoutText, Emit::NotEmpty),
                    field("stderr", &R::stderrText, Emit::NotEmpty),
                    field("output", &R::output, Emit::NotEmpty),
                    field("action", &R::action, Emit::NotEmpty),
                    field("schedule", &R::schedule, Emit::NotEmpty),
                    field("task", &R::task, Emit::NotEmpty),
                    field("deleted", &R::deleted, Emit::NotEmpty),
                    field("errorCode", &R::errorCode, Emit::NotEmpty),
                    field("message", &R::message, Emit::NotEmpty),
                    field("durationMs", &R::durationMs, Emit::NotEmpty),
                    field("completedAt", &R::completedAt)};
}

// A result and its error code (empty after a success).
struct HandledResult {
  ResultPlaintext result;
  std::string errorCode;
};

HandledResult SuccessResult(std::string_view output, std::chrono::nanoseconds duration,
                            const ClaimedRequest& request);
HandledResult FailureResult(std::string_view errorCode, std::string_view message, std::string_view output,
                            std::chrono::nanoseconds duration, const ClaimedRequest& request);

// What carries a decrypted request out; the application's handlers implement it.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual HandledResult HandleCloudRequest(const Context& ctx, const ClaimedRequest& request,
                                           const RequestPayload& payload) = 0;
};

// Receives a log entry: level, category, message, metadata.
using LogFn = std::function<void(std::string_view, std::string_view, std::string_view,
                                 const std::map<std::string, std::string>&)>;

// Where the event runtime hands claimed requests and their cancellations: the request execution
// below; tests of the runtime stand in for it.
class ClaimedRequestSink {
 public:
  virtual ~ClaimedRequestSink() = default;
  // Never blocks. ended runs once the request's handling is over (the runtime then claims the
  // next one); not for a request refused because its ID is being handled already.
  virtual void startClaimedRequest(const ClaimedRequest& request, std::function<void()> ended) = 0;
  // True when the trimmed ID was being handled and its cancellation has been fired.
  virtual bool cancelHandling(const std::string& requestId) = 0;
};

class RequestExecution final : public ClaimedRequestSink {
 public:
  struct Options {
    // Waits d unless ctx fires first; gives true when ctx fired.
    std::function<bool(std::chrono::milliseconds, const Context&)> wait;
    // Receives each log entry; optional, the process log when empty.
    LogFn log;
    // The waits before each try of a mark or an upload that failed transiently.
    std::vector<std::chrono::milliseconds> resultRetryDelays{
        std::chrono::milliseconds(0), std::chrono::milliseconds(500), std::chrono::seconds(2)};
    // The nonces of the payloads opened so far; one in memory only when null.
    std::shared_ptr<SeenRequestNonces> seenNonces;
  };

  RequestExecution(Manager& manager, RequestHandler& handler, Options options);
  ~RequestExecution() override;
  RequestExecution(const RequestExecution&) = delete;
  RequestExecution& operator=(const RequestExecution&) = delete;

  // Refuses an ID already handled, else replays or runs it on a thread of its own.
  void startClaimedRequest(const ClaimedRequest& request, std::function<void()> ended) override;
  bool cancelHandling(const std::string& requestId) override;
  // Forgets every cached result (binding cleared, disconnected, host ID changed).
  void clearResultCache();
  std::size_t cachedResults();
  // Joins every request thread; the manager must be stopped (or the requests cancelled) first.
  void close();

 private:
  void replay(const Context& ctx, const ClaimedRequest& request, UploadResultRequest record);
  void execute(const Context& ctx, const ClaimedRequest& request);
  void uploadFailure(const ClaimedRequest& request, std::string_view code, std::string_view message);
  void finish(const std::string& id, const std::function<void()>& ended);
  void cacheResult(const std::string& id, const UploadResultRequest& record);
  std::optional<UploadResultRequest> cachedResult(const std::string& id);
  CallResult<> retryTransient(const Context& ctx, const std::function<CallResult<>()>& attempt);
  CallResult<> upload(const Context& ctx, const std::string& id, const UploadResultRequest& record);
  void log(std::string_view level, std::string_view message, std::map<std::string, std::string> metadata,
           std::string_view category = "remote");

  Manager& manager_;
  RequestHandler& handler_;
  Options options_;
  std::mutex cacheMu_;
  std::map<std::string, UploadResultRequest> completedResults_;
  std::deque<std::string> completedResultOrder_;
  ThreadOwner tasks_{"relay-requests"};
};

}  // namespace quobex::cloud
