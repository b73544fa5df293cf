// "/commands", "/run/{id}" and "/sensor/{id}".
#include <chrono>

#include "api/reply.h"
#include "api/request_info.h"
#include "api/server.h"
#include "base/text.h"
#include "models/api_responses.h"

namespace quobex::api {

void writeTerminalRefusal(http::Reply& reply) {
  writeJSON(reply, 426,
            Map{{"error", V(kTerminalRefusal)},
                {"errorCode", V("terminal_client_update_required")},
                {"message", V(kTerminalRefusal)},
                {"output", V(kTerminalRefusal)},
                {"success", V(false)}});
}

namespace {

std::string_view AfterPrefix(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) ? path.substr(prefix.size()) : std::string_view{};
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

// cfg is the cached settings version (authorize hands on what the cache gave), so its address
// names the version for as long as the encoded list keeps it.
void Server::handleCommands(const http::Request&, http::Reply& reply, const config::Config& cfg) {
  std::shared_ptr<const std::string> body;
  {
    std::lock_guard lock(listMu_);
    if (commandList_.version.get() == &cfg) body = commandList_.body;
  }
  if (!body) {
    models::CommandsResponse resp{.success = true};
    for (const auto& c : cfg.commands) {
      if (c.isEnabled) resp.commands.push_back(c);
    }
    resp.count = static_cast<int64_t>(resp.commands.size());
    std::string encoded = json::Encode(resp);
    encoded.push_back('\n');
    body = std::make_shared<const std::string>(std::move(encoded));
    std::lock_guard lock(mu_);
    // Only the server's current version is kept; a request that handles an older one encodes it
    // for itself.
    if (config_.get() == &cfg) {
      std::lock_guard listLock(listMu_);
      commandList_ = EncodedList{config_, body};
    }
  }
  reply.headers.Set("Content-Type", "application/json");
  reply.status = 200;
  reply.body.clear();
  reply.sharedBody = std::move(body);
}

void Server::handleRun(const http::Request& req, http::Reply& reply, const config::Config& cfg) {
  executeByKind(req, reply, cfg, AfterPrefix(req.path, "/run/"), models::kKindCommand);
}

void Server::handleSensor(const http::Request& req, http::Reply& reply, const config::Config& cfg) {
  executeByKind(req, reply, cfg, AfterPrefix(req.path, "/sensor/"), models::kKindSensor);
}

void Server::executeByKind(const http::Request& req, http::Reply& reply, const config::Config& cfg,
                           std::string_view reference, std::string_view kind) {
  const std::string ref = text::Trimmed(reference);
  const models::Command* found = nullptr;
  for (const auto& c : cfg.commands) {
    if (c.isEnabled && c.kind == kind && (text::EqualFold(c.id, ref) || text::EqualFold(c.name, ref))) {
      found = &c;
      break;
    }
  }
  if (!found) {
    writeJSON(reply, 404, Map{{"command", V(ref)}, {"error", V("Command not found")}, {"success", V(false)}});
    return;
  }
  const models::Command item = *found;
  countRequest();

  const std::string category(kind);
  log_.Log(diagnostics::kLevelInfo, category, "Local API item started",
           {{"id", item.id},
            {"name", item.name},
            {"kind", item.kind},
            {"device", cleanHeader(req, "X-Device-ID")}});

  const std::string params = text::Trimmed(req.Query("params"));
  const auto start = std::chrono::steady_clock::now();

  if (item.executionMode == models::kModeTerminal &&
      !models::SupportsTerminalExecution(requestCapabilities(req))) {
    writeTerminalRefusal(reply);
    return;
  }

  // A phone that hangs up does not stop the run: the record must still be written.
  runner::RunOutcome result = executor()->ExecuteCommandContext(
      Context::Background(), item, params, config::RunTimeoutSeconds(cfg.commandTimeoutSeconds));
  recordCommandRun(item, result);

  log_.Log(result.Success ? diagnostics::kLevelSuccess : diagnostics::kLevelError, category,
           "Local API item completed",
           {{"id", item.id},
            {"name", item.name},
            {"kind", item.kind},
            {"success", result.Success ? "true" : "false"},
            {"durationMs", std::to_string(MillisSince(start))}});

  writeJSON(reply, 200,
            models::RunResponse{
                .success = result.Success,
                .id = item.id,
                .command = item.name,
                .executionState = result.ExecutionState,
                .runId = result.RunID,
                .output = result.Output,
            });
}

void Server::recordCommandRun(const models::Command& item, const runner::RunOutcome& result) {
  // On the disk before the reply. A failed save is not the phone's concern: its reply does not change.
  if (writesSuspended_ && writesSuspended_()) return;
  (void)records_->record(item.id, config::RunRecord{.success = result.Success,
                                                    .executionState = result.ExecutionState,
                                                    .output = result.Output,
                                                    .at = Time::Now()});
}

}  // namespace quobex::api
