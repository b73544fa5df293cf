/*
 * Carries out claimed relay requests and turns what happened into a HandledResult.
 * HandleCloudRequest picks a handler by request type; the handler checks the id or task in the
 * payload, then works with the settings, the runner or a schedules::Store opened for that request.
 * Bad input and missing items are answered through relayRefusal, failures through FailureResult,
 * so each path ends in an answer for the phone. A handler that changed or ran a schedule calls
 * uploadSnapshotForRequest just before it answers, once the change is saved or the run is over.
 */
#include "app/relay/requests.h"

#include "base/text.h"
#include "config/config.h"
#include "models/command.h"
#include "runner/saved_run.h"
#include "schedules/store.h"

namespace quobex::app {

namespace {

using cloud::ClaimedRequest;
using cloud::FailureResult;
using cloud::HandledResult;
using cloud::SuccessResult;
using Clock = std::chrono::steady_clock;

// Refusal texts used by the handlers below; kScheduleNotFound is shared by update, delete, toggle
// and run-now.
constexpr std::string_view kMissingItem = "Cloud request is missing a saved item id.";
constexpr std::string_view kMissingSchedule = "Cloud request is missing a schedule id.";
constexpr std::string_view kMissingTask = "Cloud request is missing a scheduled task.";
constexpr std::string_view kScheduleNotFound = "Saved schedule was not found.";

// Both the command path and run-now answer with this, so the phone gets the same code and text
// either way. The duration is zero because the refusal comes instead of a run.
HandledResult terminalRefusal(const ClaimedRequest& request) {
  return FailureResult(runner::kTerminalRefusalCode, runner::kTerminalRefusal, runner::kTerminalRefusal,
                       std::chrono::nanoseconds(0), request);
}

// For failures with no run behind them, such as settings that do not load or a schedule that
// cannot be saved: the duration is zero and the second text stays empty.
HandledResult executionFailure(const ClaimedRequest& request, std::string_view message) {
  return FailureResult("host_execution_failed", message, "", std::chrono::nanoseconds(0), request);
}

// The success answer shared by save and toggle. Callers pass the task the store handed back, so
// the phone sees what was stored rather than what it sent.
HandledResult taskAnswer(const ClaimedRequest& request, const models::ScheduledTask& task, std::string action,
                         std::string_view message) {
  HandledResult h;
  h.result.success = true;
  h.result.requestType = request.requestType;
  h.result.scheduleId = task.id;
  h.result.action = std::move(action);
  h.result.schedule = task;
  // The task goes into both fields, as it does after a run-now, so a reader of either one finds
  // it.
  h.result.task = task;
  h.result.message = std::string(message);
  h.result.completedAt = Time::now();
  return h;
}

}  // namespace

// The code is set twice, inside the result and on the HandledResult around it; keep the two equal.
HandledResult relayRefusal(const ClaimedRequest& request, std::string_view code, std::string_view message) {
  HandledResult h;
  h.result.success = false;
  h.result.requestType = request.requestType;
  h.result.errorCode = std::string(code);
  h.result.message = std::string(message);
  h.result.completedAt = Time::now();
  h.errorCode = std::string(code);
  return h;
}

HandledResult resultFromRunner(std::chrono::nanoseconds duration, const runner::ExecutionResult& run,
                               const ClaimedRequest& request) {
  if (run.Success) {
    HandledResult h = SuccessResult(run.Output, duration, request);
    h.result.executionState = run.ExecutionState;
    h.result.runId = run.RunID;
    // A launched run reports no exit code and no stdout here: what SuccessResult may have filled
    // in is cleared, and the run's text is left in output alone.
    if (run.ExecutionState == runner::kExecutionLaunched) {
      h.result.exitCode.reset();
      h.result.stdoutText.clear();
      h.result.output = run.Output;
    }
    return h;
  }
  // The error code is chosen from the text alone, in lower case, so "Timed out after 30 seconds"
  // gives "timeout" and other failures give "host_execution_failed". Rewording the runner's
  // timeout message can therefore change the code the phone receives.
  const bool timedOut = text::toLower(run.Output).find("timed out") != std::string::npos;
  return FailureResult(timedOut ? "timeout" : "host_execution_failed", run.Output, run.Output, duration,
                       request);
}

// A failed load fails the request even if an earlier copy is still held. The shared pointer keeps
// one settings object alive for the whole handler, whatever is loaded meanwhile.
Result<std::shared_ptr<const config::Config>> RelayRequestHandler::loadConfig() {
  if (auto loaded = services_.settings->loadConfig(); !loaded) return std::unexpected(loaded.error());
  auto cfg = services_.settings->current();
  if (!cfg) return fail("settings are not loaded");
  return cfg;
}

void RelayRequestHandler::uploadSnapshotForRequest(const Context& ctx) {
  // Calling an empty std::function would throw, so a missing callback simply means no upload.
  if (services_.uploadSnapshotForRequest) services_.uploadSnapshotForRequest(ctx);
}

HandledResult RelayRequestHandler::HandleCloudRequest(const Context& ctx, const ClaimedRequest& request,
                                                      const cloud::RequestPayload& payload) {
  // The type is matched trimmed and lower-cased; the result carries it as received.
  const std::string type = text::toLower(text::trimSpace(request.requestType));
  if (type == "run_command") {
    return handleCloudCommand(ctx, request, payload.commandId, models::kKindCommand, payload.parameters,
                              payload.capabilities);
  }
  // A sensor takes the same path as a command but with an empty parameter: parameters in the
  // payload are ignored for it.
  if (type == "refresh_sensor") {
    return handleCloudCommand(ctx, request, payload.sensorId, models::kKindSensor, "", payload.capabilities);
  }
  // Create and update share one handler; the flag only decides whether the task must already exist
  // and which action is reported.
  if (type == "schedule_create") return handleCloudScheduleSave(ctx, request, payload.schedule, true);
  if (type == "schedule_update") return handleCloudScheduleSave(ctx, request, payload.schedule, false);
  if (type == "schedule_delete") return handleCloudScheduleDelete(ctx, request, payload.scheduleId);
  if (type == "schedule_toggle") return handleCloudScheduleToggle(ctx, request, payload.scheduleId);
  if (type == "schedule_run_now")
    return handleCloudScheduleRun(ctx, request, payload.scheduleId, payload.capabilities);
  if (type == "reload_snapshot") return reloadSnapshot(ctx, request);
  return relayRefusal(request, "unsupported_request_type",
                      "This cloud request type is not supported by this host.");
}

HandledResult RelayRequestHandler::reloadSnapshot(const Context& ctx, const ClaimedRequest& request) {
  // Unlike the upload after a schedule change, this upload is the request itself, so a missing
  // uploader is refused and a failed upload is the answer.
  if (!services_.uploadSnapshot) return relayRefusal(request, "cloud_disabled", "Cloud is not available.");
  const auto start = Clock::now();
  auto uploaded = services_.uploadSnapshot(ctx);
  if (!uploaded) {
    return FailureResult("host_execution_failed", uploaded.error().message, "", Clock::now() - start,
                         request);
  }
  return SuccessResult("Snapshot uploaded.", Clock::now() - start, request);
}

// Runs a saved command or sensor. The id is checked before the settings are loaded, so an empty
// one costs no file read, and the kind decides which items the lookup accepts, which refusal is
// given and which id field is filled.
HandledResult RelayRequestHandler::handleCloudCommand(const Context& ctx, const ClaimedRequest& request,
                                                      std::string_view rawId, std::string_view kind,
                                                      std::string_view parameter,
                                                      const std::vector<std::string>& capabilities) {
  const std::string id = text::trimmed(rawId);
  if (id.empty()) return relayRefusal(request, "invalid_payload", kMissingItem);
  auto cfg = loadConfig();
  if (!cfg) return executionFailure(request, cfg.error().message);
  // The pointer refers to an item found in *cfg, so cfg must outlive its last use below.
  const models::Command* command = runner::findSavedItem(**cfg, id, runner::enabledItemByID(kind));
  if (!command) {
    return kind == models::kKindSensor
               ? relayRefusal(request, "sensor_not_found", "Saved sensor was not found or is disabled.")
               : relayRefusal(request, "command_not_found", "Saved command was not found or is disabled.");
  }
  // The handlers write nothing to the diagnostic log.
  runner::SavedRunPath runs(services_.settings->runRecords());
  const runner::SavedRun ran =
      runs.run(ctx, *services_.executor, **cfg, *command, parameter, {.capabilities = capabilities});
  // Checked before the result is read: a refused run is answered with the fixed refusal, not with
  // whatever ran.result holds.
  if (ran.terminalRefused) return terminalRefusal(request);
  HandledResult h = resultFromRunner(ran.duration, ran.result, request);
  if (kind == models::kKindSensor) {
    h.result.sensorId = command->id;
  } else {
    h.result.commandId = command->id;
  }
  return h;
}

HandledResult RelayRequestHandler::handleCloudScheduleSave(const Context& ctx, const ClaimedRequest& request,
                                                           const std::optional<models::ScheduledTask>& task,
                                                           bool creation) {
  // A task whose id is only blanks is refused like a missing task.
  if (!task || text::trimmed(task->id).empty()) return relayRefusal(request, "invalid_payload", kMissingTask);
  auto cfg = loadConfig();
  if (!cfg) return executionFailure(request, cfg.error().message);
  schedules::Store store(services_.schedulesPath);
  (void)store.Load();
  // Only an update looks the task up first; a create goes straight to Upsert.
  if (!creation && !store.Get(task->id))
    return relayRefusal(request, "schedule_not_found", kScheduleNotFound);
  // The outcome holds two things: the task as the store has it, and whether it could be saved. The
  // second must be checked before the first is used.
  schedules::UpsertOutcome saved = store.Upsert(*task, (*cfg)->commands);
  if (!saved.saved) return executionFailure(request, saved.saved.error().message);
  uploadSnapshotForRequest(ctx);
  // The matched type without its "schedule_".
  return taskAnswer(request, saved.task, creation ? "create" : "update", "Scheduled task saved.");
}

HandledResult RelayRequestHandler::handleCloudScheduleDelete(const Context& ctx,
                                                             const ClaimedRequest& request,
                                                             std::string_view rawId) {
  const std::string id = text::trimmed(rawId);
  if (id.empty()) return relayRefusal(request, "invalid_payload", kMissingSchedule);
  schedules::Store store(services_.schedulesPath);
  (void)store.Load();
  // The result has two levels: an error means the store failed, while a value of false means there
  // was no such task.
  auto deleted = store.Delete(id);
  // A deletion that could not be saved is not answered as done.
  if (!deleted) return executionFailure(request, deleted.error().message);
  if (!*deleted) return relayRefusal(request, "schedule_not_found", kScheduleNotFound);
  uploadSnapshotForRequest(ctx);
  HandledResult h;
  h.result.success = true;
  h.result.requestType = request.requestType;
  h.result.scheduleId = id;
  h.result.action = "delete";
  h.result.deleted = true;
  h.result.message = "Scheduled task deleted.";
  h.result.completedAt = Time::now();
  return h;
}

HandledResult RelayRequestHandler::handleCloudScheduleToggle(const Context& ctx,
                                                             const ClaimedRequest& request,
                                                             std::string_view rawId) {
  const std::string id = text::trimmed(rawId);
  if (id.empty()) return relayRefusal(request, "invalid_payload", kMissingSchedule);
  auto cfg = loadConfig();
  if (!cfg) return executionFailure(request, cfg.error().message);
  schedules::Store store(services_.schedulesPath);
  (void)store.Load();
  auto task = store.Get(id);
  if (!task) return relayRefusal(request, "schedule_not_found", kScheduleNotFound);
  // The request carries no wanted state, so the new one depends on the stored one: an enabled task
  // becomes disabled, and the same request repeated enables it again.
  task->isEnabled = !task->isEnabled;
  // task is moved from here, so the answer is built from saved.task.
  schedules::UpsertOutcome saved = store.Upsert(std::move(*task), (*cfg)->commands);
  if (!saved.saved) return executionFailure(request, saved.saved.error().message);
  uploadSnapshotForRequest(ctx);
  return taskAnswer(request, saved.task, "toggle", "Scheduled task updated.");
}

HandledResult RelayRequestHandler::handleCloudScheduleRun(const Context& ctx, const ClaimedRequest& request,
                                                          std::string_view rawId,
                                                          const std::vector<std::string>& capabilities) {
  const std::string id = text::trimmed(rawId);
  if (id.empty()) return relayRefusal(request, "invalid_payload", kMissingSchedule);
  auto cfg = loadConfig();
  if (!cfg) return executionFailure(request, cfg.error().message);
  // Shared because the runner is given the store as well, and it is read again here after the run.
  auto store = std::make_shared<schedules::Store>(services_.schedulesPath);
  (void)store->Load();
  auto task = store->Get(id);
  if (!task) return relayRefusal(request, "schedule_not_found", kScheduleNotFound);
  // The permission check comes before the runner is built. The capabilities are not handed to the
  // runner, so this is where they count for a run-now.
  if (!runner::taskCommandAllowed(**cfg, task->commandID, capabilities)) {
    HandledResult h = terminalRefusal(request);
    h.result.scheduleId = id;
    return h;
  }
  const auto start = Clock::now();
  int timeout = config::runTimeoutSeconds((*cfg)->commandTimeoutSeconds);
  // A result of 0 or less is replaced by the schedules default, so the runner gets at least one
  // second if that default is positive.
  if (timeout < 1) timeout = schedules::kDefaultRunTimeoutSeconds;
  schedules::RunnerOptions options;
  options.notifier = services_.notifier;
  options.running = services_.scheduleRuns;
  options.completed = services_.scheduleRunCompletion;
  schedules::Runner runner(store, (*cfg)->commands, timeout, services_.executor, options);
  schedules::TaskRunOutcome ran = runner.RunNowContextWithSourceResult(ctx, id, schedules::kRunSourceCloudRunNow);
  HandledResult h = resultFromRunner(Clock::now() - start, ran.result, request);
  h.result.scheduleId = id;
  // Read again so that the answer shows the task as the run left it. If it is gone, both fields
  // stay unset and only scheduleId names it.
  auto after = store->Get(id);
  if (after) {
    h.result.schedule = *after;
    h.result.task = *after;
  }
  // Uploaded after failed runs too.
  uploadSnapshotForRequest(ctx);
  return h;
}

}  // namespace quobex::app
