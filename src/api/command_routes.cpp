// "/commands", "/run/{id}" and "/sensor/{id}".

#include "api/reply.h"
#include "api/request_info.h"
#include "api/server.h"
#include "base/text.h"
#include "models/api_responses.h"
#include "runner/saved_run.h"

namespace quobex::api {

void writeTerminalRefusal(http::Reply& reply) {
  writeJSON(reply, 426,
            Map{{"error", jsonOf(runner::kTerminalRefusal)},
                {"errorCode", jsonOf(runner::kTerminalRefusalCode)},
                {"message", jsonOf(runner::kTerminalRefusal)},
                {"output", jsonOf(runner::kTerminalRefusal)},
                {"success", jsonOf(false)}});
}

namespace {

std::string_view afterPrefix(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) ? path.substr(prefix.size()) : std::string_view{};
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
    std::string encoded = json::encode(resp);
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
  reply.headers.set("Content-Type", "application/json");
  reply.status = 200;
  reply.body.clear();
  reply.sharedBody = std::move(body);
}

void Server::handleRun(const http::Request& req, http::Reply& reply, const config::Config& cfg) {
  executeByKind(req, reply, cfg, afterPrefix(req.path, "/run/"), models::kKindCommand);
}

void Server::handleSensor(const http::Request& req, http::Reply& reply, const config::Config& cfg) {
  executeByKind(req, reply, cfg, afterPrefix(req.path, "/sensor/"), models::kKindSensor);
}

void Server::executeByKind(const http::Request& req, http::Reply& reply, const config::Config& cfg,
                           std::string_view reference, std::string_view kind) {
  const std::string ref = text::trimmed(reference);
  const models::Command* item = runner::findSavedItem(cfg, ref, runner::enabledItemByIDOrName(kind));
  if (!item) {
    writeJSON(
        reply, 404,
        Map{{"command", jsonOf(ref)}, {"error", jsonOf("Command not found")}, {"success", jsonOf(false)}});
    return;
  }
  countRequest();

  const std::string params = text::trimmed(req.query("params"));
  const std::vector<std::string> capabilities = requestCapabilities(req);
  // A phone that hangs up does not stop the run: the record must still be written.
  runner::SavedRun ran = runs_->run(
      Context::background(), *executor(), cfg, *item, params,
      {.capabilities = capabilities, .startedMetadata = {{"device", cleanHeader(req, "X-Device-ID")}}});
  if (ran.terminalRefused) {
    writeTerminalRefusal(reply);
    return;
  }
  writeJSON(reply, 200,
            models::RunResponse{
                .success = ran.result.Success,
                .id = item->id,
                .command = item->name,
                .executionState = ran.result.ExecutionState,
                .runId = ran.result.RunID,
                .output = ran.result.Output,
            });
}

}  // namespace quobex::api
