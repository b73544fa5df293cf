#include "cloud/relay.h"

#include "base/text.h"

namespace quobex::cloud {

Relay::Relay(Host& host, RequestHandler& handler, Options o) {
  Manager::Options mo;
  mo.baseURL = o.baseURL;
  manager_ = std::make_unique<Manager>(host, std::move(o.tokenStore), std::move(o.keyStore),
                                       std::move(o.backendMode), Settings{}, std::move(mo));
  manager_->setPendingRevocations(std::make_shared<PendingRevocations>(o.pendingRevocationsFile));
  manager_->setRelayKeyPins(std::move(o.relayKeyPins));  // the manager keeps them in memory when null
  if (!o.approvalRetryDelays.empty()) manager_->setApprovalRetryDelays(o.approvalRetryDelays);

  RequestExecution::Options eo;
  eo.wait = o.wait;
  eo.log = o.log;
  eo.seenNonces = std::move(o.seenRequestNonces);
  execution_ = std::make_unique<RequestExecution>(*manager_, handler, std::move(eo));
  Runtime::Options ro;
  ro.repairRegistration = [this](const Context& ctx) { return repairRegistration(ctx); };
  ro.wait = std::move(o.wait);
  ro.log = std::move(o.log);
  runtime_ = std::make_unique<Runtime>(*manager_, *execution_, std::move(ro));
  runtime_->attach();
}

Relay::~Relay() {
  close();
  // The manager's own threads run the runtime's loop and call the execution, so the manager is
  // joined first. The requests' threads call the runtime when they end; close joined them.
  manager_.reset();
  runtime_.reset();
  execution_.reset();
}

bool Relay::beginClose() { return !closing_.exchange(true); }

void Relay::close() {
  beginClose();
  if (closed_.exchange(true)) return;
  manager_->Stop();
  execution_->close();
  runtime_->close();
}

std::pair<State, Result<>> Relay::RegisterHost(const Context& ctx) {
  auto [state, r] = manager_->RegisterHost(ctx);
  noteHostId(state.hostId);
  return {std::move(state), std::move(r)};
}

void Relay::noteHostId(const std::string& hostId) {
  const std::string id = text::trimmed(hostId);
  bool changed = false;
  {
    std::lock_guard lock(hostIdMu_);
    changed = id != lastHostId_;
    lastHostId_ = id;
  }
  if (changed) execution_->clearResultCache();
}

void Relay::clearResultCache() { execution_->clearResultCache(); }

void Relay::RecoverNow(const Context& ctx) { runtime_->RecoverNow(ctx); }

CallResult<> Relay::repairRegistration(const Context& ctx) {
  // A repair must not start the relay again once it is closing.
  if (closing_) return std::unexpected(CallError(Error("relay is closed")));
  auto [state, r] = RegisterHost(ctx);
  if (!r) return std::unexpected(CallError(r.error()));
  return {};
}

}  // namespace quobex::cloud
