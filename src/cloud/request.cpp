#include "cloud/request.h"

#include "base/text.h"
#include "cloud/crypto.h"
#include "diagnostics/logger.h"

namespace quobex::cloud {

namespace {

int64_t wholeMilliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

HandledResult SuccessResult(std::string_view output, std::chrono::nanoseconds duration,
                            const ClaimedRequest& request) {
  HandledResult r;
  r.result.success = true;
  r.result.requestType = request.requestType;
  r.result.exitCode = 0;
  r.result.stdoutText = std::string(output);
  r.result.durationMs = wholeMilliseconds(duration);
  r.result.completedAt = Time::now();
  return r;
}

HandledResult FailureResult(std::string_view errorCode, std::string_view message, std::string_view output,
                            std::chrono::nanoseconds duration, const ClaimedRequest& request) {
  HandledResult r;
  r.result.success = false;
  r.result.requestType = request.requestType;
  r.result.exitCode = 1;
  r.result.output = std::string(output);
  r.result.errorCode = std::string(errorCode);
  r.result.message = std::string(message);
  r.result.durationMs = wholeMilliseconds(duration);
  r.result.completedAt = Time::now();
  r.errorCode = std::string(errorCode);
  return r;
}

RequestExecution::RequestExecution(Manager& manager, RequestHandler& handler, Options options)
    : manager_(manager), handler_(handler), options_(std::move(options)) {
  if (!options_.wait) {
    options_.wait = [](std::chrono::milliseconds d, const Context& ctx) { return ctx.waitFor(d); };
  }
  if (!options_.seenNonces) options_.seenNonces = std::make_shared<SeenRequestNonces>();
}

RequestExecution::~RequestExecution() { close(); }

void RequestExecution::close() { tasks_.close(); }

void RequestExecution::log(std::string_view level, std::string_view message,
                           std::map<std::string, std::string> metadata, std::string_view category) {
  std::erase_if(metadata, [](const auto& kv) { return text::trimSpace(kv.second).empty(); });
  if (options_.log) {
    options_.log(level, category, message, metadata);
  } else {
    diagnostics::defaultLogger().Log(level, category, message, metadata);
  }
}

void RequestExecution::startClaimedRequest(const ClaimedRequest& request, std::function<void()> ended) {
  const std::string id = request.id;
  Context ctx = Context::withCancel(Context::background());
  if (!manager_.trackRequest(id, [ctx] { ctx.cancel("relayed request cancelled"); })) return;
  auto cached = cachedResult(text::trimmed(id));
  const bool started = cached ? tasks_.start([this, ctx, request, ended, record = *cached] {
    replay(ctx, request, record);
    finish(request.id, ended);
  })
                              : tasks_.start([this, ctx, request, ended] {
                                  execute(ctx, request);
                                  finish(request.id, ended);
                                });
  if (!started) finish(id, ended);
}

void RequestExecution::finish(const std::string& id, const std::function<void()>& ended) {
  if (std::function<void()> cancel = manager_.untrackRequest(id)) cancel();
  if (ended) ended();
}

bool RequestExecution::cancelHandling(const std::string& requestId) {
  const std::string id = text::trimmed(requestId);
  std::function<void()> cancel = manager_.requestCancel(id);
  if (!cancel) return false;
  cancel();
  return true;
}

void RequestExecution::cacheResult(const std::string& rawId, const UploadResultRequest& record) {
  const std::string id = text::trimmed(rawId);
  if (id.empty()) return;
  std::lock_guard lock(cacheMu_);
  if (completedResults_.contains(id)) return;
  completedResults_.emplace(id, record);
  completedResultOrder_.push_back(id);
  while (completedResults_.size() > kMaxCachedResults) {
    completedResults_.erase(completedResultOrder_.front());
    completedResultOrder_.pop_front();
  }
}

std::optional<UploadResultRequest> RequestExecution::cachedResult(const std::string& id) {
  std::lock_guard lock(cacheMu_);
  auto it = completedResults_.find(id);
  if (it == completedResults_.end()) return std::nullopt;
  return it->second;
}

void RequestExecution::clearResultCache() {
  std::lock_guard lock(cacheMu_);
  completedResults_.clear();
  completedResultOrder_.clear();
}

std::size_t RequestExecution::cachedResults() {
  std::lock_guard lock(cacheMu_);
  return completedResults_.size();
}

CallResult<> RequestExecution::retryTransient(const Context& ctx,
                                              const std::function<CallResult<>()>& attempt) {
  std::vector<std::chrono::milliseconds> delays = options_.resultRetryDelays;
  if (delays.empty()) delays.push_back(std::chrono::milliseconds(0));
  CallResult<> last;
  for (auto delay : delays) {
    if (delay > std::chrono::milliseconds(0) && options_.wait(delay, ctx)) {
      return std::unexpected(CallError(ctx.err().value_or(Error{"context canceled"})));
    }
    last = attempt();
    if (last) return last;
    const APIError* api = last.error().api();
    if (!api || !api->transient) return last;
  }
  return last;
}

CallResult<> RequestExecution::upload(const Context& ctx, const std::string& id,
                                      const UploadResultRequest& record) {
  auto creds = manager_.credentials();
  if (!creds) return std::unexpected(CallError(creds.error()));
  return retryTransient(
      ctx, [&] { return manager_.client().UploadResult(ctx, creds->hostId, creds->hostToken, id, record); });
}

void RequestExecution::replay(const Context& ctx, const ClaimedRequest& request, UploadResultRequest record) {
  if (!manager_.credentials() || ctx.done()) return;
  auto sent = upload(ctx, request.id, record);
  if (!sent) {
    manager_.handleCloudError(sent.error());
    log("error", "Cloud remote request result replay failed",
        {{"requestId", request.id}, {"type", request.requestType}});
    return;
  }
  log("info", "Cloud remote request result replayed without execution",
      {{"requestId", request.id}, {"type", request.requestType}});
}

void RequestExecution::uploadFailure(const ClaimedRequest& request, std::string_view code,
                                     std::string_view message) {
  auto loaded = LoadOrCreateCrypto(manager_.keyStore());
  if (!loaded) {
    manager_.setStatus(kStatusError, code);
    return;
  }
  ResultPlaintext plain;
  plain.success = false;
  plain.requestType = request.requestType;
  plain.errorCode = std::string(code);
  plain.message = std::string(message);
  plain.completedAt = Time::now();
  auto sealed = loaded->crypto.EncryptJSON(plain);
  if (!sealed) {
    manager_.setStatus(kStatusError, code);
    return;
  }
  UploadResultRequest record;
  record.success = false;
  record.setEnvelope(*sealed);
  record.errorCode = std::string(code);
  cacheResult(request.id, record);
  (void)upload(Context::background(), request.id, record);
}

void RequestExecution::execute(const Context& ctx, const ClaimedRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  auto creds = manager_.credentials();
  if (!creds) return;
  auto marked = retryTransient(
      ctx, [&] { return manager_.client().MarkRunning(ctx, creds->hostId, creds->hostToken, request.id); });
  if (!marked) {
    manager_.handleCloudError(marked.error());
    return;
  }
  auto loaded = LoadOrCreateCrypto(manager_.keyStore());
  if (!loaded) {
    uploadFailure(request, "cloud_disabled", "Cloud encryption is not configured.");
    return;
  }
  RequestPayload payload;
  if (!loaded->crypto.DecryptJSON(request.payloadEnvelope(), payload)) {
    uploadFailure(request, "payload_decryption_failed", "Cloud request payload could not be decrypted.");
    return;
  }
  if (ctx.done()) return;
  // The phone seals every request with a fresh random nonce, and the request ID, type and time lie
  // outside the seal: a nonce opened before is the relay handing the same sealed request over
  // again. Saved before the run, so that no restart or crash lets it run twice.
  auto fresh = options_.seenNonces->recordIfNew(request.payloadNonce.value_or(""));
  if (!fresh) {
    log("error", "Cloud remote request could not be recorded against replays",
        {{"requestId", request.id}, {"type", request.requestType}, {"error", fresh.error().message}},
        diagnostics::kCategorySecurity);
    uploadFailure(request, "host_execution_failed", "Cloud request could not be recorded: " + fresh.error().message);
    return;
  }
  if (!*fresh) {
    log("warning", "Cloud remote request refused as a replay",
        {{"requestId", request.id}, {"type", request.requestType}}, diagnostics::kCategorySecurity);
    uploadFailure(request, "request_replayed",
                  "Cloud request was refused: this sealed request was already received once.");
    return;
  }

  HandledResult handled = handler_.HandleCloudRequest(ctx, request, payload);

  // A terminal window has been opened whatever happens now, so the phone hears of it.
  Context uploadCtx = ctx;
  if (text::equalFold(text::trimmed(handled.result.executionState), "launched")) {
    uploadCtx = Context::background();
  } else if (ctx.done()) {
    return;
  }
  if (!handled.result.completedAt) handled.result.completedAt = Time::now();
  auto sealed = loaded->crypto.EncryptJSON(handled.result);
  if (!sealed) {
    uploadFailure(request, "host_execution_failed", "Cloud result could not be encrypted.");
    return;
  }
  // The answer is sealed with the same key and carries the request's item IDs: handed back as a
  // request it would open as one, so its nonce counts as seen too. The phone gets its answer even
  // when that cannot be saved.
  if (auto noted = options_.seenNonces->recordIfNew(sealed->nonce.value_or("")); !noted) {
    log("error", "Cloud remote request result could not be recorded against replays",
        {{"requestId", request.id}, {"type", request.requestType}, {"error", noted.error().message}},
        diagnostics::kCategorySecurity);
  }
  std::string code = handled.errorCode;
  if (code == "terminal_client_update_required" && !text::trimmed(handled.result.output).empty()) {
    code = text::trimmed(handled.result.output);
  }
  code = text::trimmed(code);
  UploadResultRequest record;
  record.success = handled.result.success;
  record.setEnvelope(*sealed);
  if (!code.empty()) record.errorCode = code;
  cacheResult(request.id, record);

  auto sent = upload(uploadCtx, request.id, record);
  if (!sent) {
    manager_.handleCloudError(sent.error());
    log("error", "Cloud remote request result upload failed",
        {{"requestId", request.id}, {"type", request.requestType}});
    return;
  }
  manager_.noteRequestHandled(request.id);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log(handled.result.success ? "success" : "warning", "Cloud remote request completed",
      {{"requestId", request.id},
       {"type", request.requestType},
       {"success", handled.result.success ? "true" : "false"},
       {"errorCode", handled.errorCode},
       {"durationMs", std::to_string(ms.count())}});
}

}  // namespace quobex::cloud
