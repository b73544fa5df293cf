// "/schedules", "/schedule/{id}" and "/schedule/{id}/run".
#include <chrono>

#include "api/reply.h"
#include "api/request_info.h"
#include "api/server.h"
#include "base/text.h"
#include "models/api_responses.h"
#include "runner/saved_run.h"

namespace quobex::api {

namespace {

using models::ScheduledTaskAPIResponse;

void methodNotAllowed(http::Reply& reply) {
  writeJSON(reply, 405, Map{{"error", jsonOf("Method Not Allowed")}, {"success", jsonOf(false)}});
}

void taskNotFound(http::Reply& reply) {
  writeJSON(reply, 404, ScheduledTaskAPIResponse{.success = false, .error = "Scheduled task not found"});
}

// The body as one task; a body that is no task, or a task the store would refuse, is answered 400.
Result<models::ScheduledTask> decodeTask(const http::Request& req, http::Reply& reply) {
  // On failure the 400 reply is already written when this returns, so callers just return and must
  // not write another.
  auto task = json::decode<models::ScheduledTask>(req.body);
  if (!task) {
    writeJSON(reply, 400,
              ScheduledTaskAPIResponse{
                  .success = false, .message = task.error().message, .error = "Invalid scheduled task JSON"});
    return task;
  }
  // Checked before the store is touched, so a bad task is the client's error (400), while a
  // failure inside the store is answered 500 by saveFailed.
  if (auto valid = models::validateTimes(*task); !valid) {
    writeJSON(reply, 400,
              ScheduledTaskAPIResponse{
                  .success = false, .message = valid.error().message, .error = "Invalid scheduled task"});
    return std::unexpected(valid.error());
  }
  return task;
}

// Also answers a failed delete, with the same "error" text; the cause is in "message".
void saveFailed(http::Reply& reply, const Error& err) {
  writeJSON(reply, 500,
            ScheduledTaskAPIResponse{
                .success = false, .message = err.message, .error = "Could not save scheduled task"});
}

}  // namespace

// Serves both "/schedules" and the paths below "/schedules/", without looking at what follows the
// prefix. POST is the one method registered with a body; a new method that reads one must also be
// added to the route's list, or checkHead will answer it with the body unread.
void Server::handleSchedules(const http::Request& req, http::Reply& reply, const config::Config& cfg) {
  if (req.method == "GET" || req.method == "HEAD") {
    models::ScheduledTaskListAPIResponse resp{.success = true, .schedules = store_->List()};
    resp.count = static_cast<int64_t>(resp.schedules.size());
    writeJSON(reply, 200, resp);
    return;
  }
  if (req.method != "POST") return methodNotAllowed(reply);
  auto task = decodeTask(req, reply);
  if (!task) return;
  // The posted task is moved into the store, so the reply has to use outcome.task, the one the
  // store hands back.
  schedules::UpsertOutcome outcome = store_->Upsert(std::move(*task), cfg.commands);
  if (!outcome.saved) return saveFailed(reply, outcome.saved.error());
  writeJSON(reply, 200,
            ScheduledTaskAPIResponse{
                .success = true, .task = std::move(outcome.task), .message = "Scheduled task created."});
}

// Splits the path into an id and an optional action: "/schedule/abc/run/" leaves "abc/run" after
// the slashes are stripped, giving the id "abc" and a run. A second segment other than "run" is
// ignored, so "/schedule/abc/x" acts on "abc".
void Server::handleSchedule(const http::Request& req, http::Reply& reply, const config::Config& cfg) {
  // The route's pattern guarantees this prefix. substr would throw on a shorter path, so the
  // handler must not be registered under another pattern without changing this line.
  std::string_view rest = std::string_view(req.path).substr(std::string_view("/schedule/").size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // "/schedule/" leaves empty text here; reading parts[0] relies on split giving at least one
  // piece for it.
  std::vector<std::string_view> parts = text::split(rest, '/');
  if (text::trimSpace(parts[0]).empty()) {
    writeJSON(reply, 400, Map{{"error", jsonOf("Invalid scheduled task ID")}, {"success", jsonOf(false)}});
    return;
  }
  // Trimming was used only to detect a blank id; the id itself is taken as sent.
  const std::string id(parts[0]);
  // Tested before the methods below, because a run has its own method rule: GET starts a run here
  // but reads the task otherwise.
  if (parts.size() > 1 && parts[1] == "run") return handleScheduleRun(req, reply, cfg, id);

  if (req.method == "GET" || req.method == "HEAD") {
    auto task = store_->Get(id);
    if (!task) return taskNotFound(reply);
    writeJSON(reply, 200, ScheduledTaskAPIResponse{.success = true, .task = std::move(*task)});
    return;
  }
  if (req.method == "PUT" || req.method == "POST") {
    auto task = decodeTask(req, reply);
    if (!task) return;
    // The id in the path replaces any id in the body, so a request cannot change a task other than
    // the one it addresses.
    task->id = id;
    // An unknown id has to stop here with 404, because Upsert is also how handleSchedules creates
    // tasks.
    if (!store_->Get(id)) return taskNotFound(reply);
    schedules::UpsertOutcome outcome = store_->Upsert(std::move(*task), cfg.commands);
    if (!outcome.saved) return saveFailed(reply, outcome.saved.error());
    writeJSON(reply, 200,
              ScheduledTaskAPIResponse{
                  .success = true, .task = std::move(outcome.task), .message = "Scheduled task updated."});
    return;
  }
  if (req.method == "DELETE") {
    auto deleted = store_->Delete(id);
    // Two results are nested: the outer one tells whether the delete worked, the inner flag
    // whether there was a task with that id.
    if (!deleted) return saveFailed(reply, deleted.error());
    if (!*deleted) return taskNotFound(reply);
    writeJSON(
        reply, 200,
        Map{{"id", jsonOf(id)}, {"message", jsonOf("Scheduled task deleted.")}, {"success", jsonOf(true)}});
    return;
  }
  methodNotAllowed(reply);
}

// The reply is written after the runner returns, so the client waits for its outcome. A run that
// fails is still answered 200, with "success" and the error code telling the result; HEAD gets 405
// and starts nothing.
void Server::handleScheduleRun(const http::Request& req, http::Reply& reply, const config::Config& cfg,
                               const std::string& id) {
  if (req.method != "POST" && req.method != "GET") return methodNotAllowed(reply);

  // A missing task passes this test on purpose: the runner then reports it and the 404 below
  // answers. A refused command stops before anything is logged or started.
  if (auto task = store_->Get(id);
      task && !runner::taskCommandAllowed(cfg, task->commandID, requestCapabilities(req))) {
    writeTerminalRefusal(reply);
    return;
  }

  // The steady clock keeps the logged duration right when the system time is changed during a run.
  const auto start = std::chrono::steady_clock::now();
  log_.Log(diagnostics::kLevelInfo, diagnostics::kCategorySchedule, "Local API scheduled task run started",
           {{"id", id}});
  // The request's own cancellation: a phone that hangs up stops the run.
  schedules::TaskRunOutcome run =
      runner_->RunNowContextWithSourceResult(req.context, id, schedules::kRunSourceRunNow);
  // An empty task means the id was not found. The log then holds the start entry without a
  // completed one.
  if (!run.task) {
    writeJSON(reply, 404,
              ScheduledTaskAPIResponse{
                  .success = false, .message = run.result.Output, .error = "Scheduled task not found"});
    return;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log_.Log(run.result.Success ? diagnostics::kLevelSuccess : diagnostics::kLevelError,
           diagnostics::kCategorySchedule, "Local API scheduled task run completed",
           {{"id", id},
            {"success", run.result.Success ? "true" : "false"},
            {"durationMs", std::to_string(ms.count())}});

  std::string message;
  // The launched state is tested first, so its text wins over the general success text. A failed
  // run shows its own output as the message.
  if (run.result.ExecutionState == runner::kExecutionLaunched) {
    message = "Scheduled task launched in Terminal.";
  } else if (run.result.Success) {
    message = "Scheduled task run requested.";
  } else {
    message = run.result.Output;
  }
  writeJSON(reply, 200,
            ScheduledTaskAPIResponse{
                .success = run.result.Success,
                .task = std::move(run.task),
                .executionState = run.result.ExecutionState,
                .output = run.result.Output,
                .errorCode = run.result.FailureKind,
                .message = std::move(message),
            });
}

}  // namespace quobex::api
