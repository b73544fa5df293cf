/*
 * Carries out the page's cloud actions by calling the cloud manager, which is reached through the
 * relay link, and answers with a dashboard built after the change. The usual path is a manager
 * call under a deadline, a push of the new state through the link, then dashboard_(). Errors leave
 * through failed(), so the page gets either a dashboard or one error. Registration is shared:
 * RegisterCloudHost and SetCloudEnabled both go through registerAndSave, which has already pushed
 * a state when it returns.
 */
#include "app/page/relay_ops.h"

#include "app/relay/link.h"

namespace quobex::app {

namespace {

using std::chrono::seconds;

// Two overloads let callers write failed(r.error()) for either error type; the cloud one keeps
// only the message text.
Result<DashboardData> failed(const quobex::Error& e) { return std::unexpected(e); }
Result<DashboardData> failed(const cloud::CallError& e) { return fail(e.message()); }

}  // namespace

cloud::Manager& RelayOps::manager() { return glue_.relay().manager(); }

cloud::State RelayOps::afterRegistration(const Context& ctx, std::string_view quotaWarning) {
  // The host is already registered here, so a failed quota refresh is logged and does not undo
  // that.
  if (auto q = manager().RefreshHostQuota(ctx); !q) glue_.log("warning", quotaWarning);
  manager().ReconcileApprovalsAfterRegistration();
  // Taken last, so that it can show what the two calls above changed.
  return manager().Snapshot();
}

Result<DashboardData> RelayOps::SetCloudEnabled(bool on) {
  // Sent before the manager is switched off, while it is still in its enabled state.
  if (!on) glue_.sendCloudOfflineNow();
  const cloud::State state = manager().SetEnabled(on);
  // Switching off needs nothing more. Switching on is complete only with all three parts present:
  // a registered host without a stored token, for example, goes on to registerAndSave below.
  if (!on || (state.registered && state.hostTokenStored && state.encryptionConfigured)) {
    if (auto r = glue_.persistCloudSettings(); !r) return failed(r.error());
    glue_.pushState(state);
    glue_.log("info", "Cloud enabled state changed",
              {{"enabled", on ? "true" : "false"}, {"status", state.status}});
    return dashboard_();
  }
  auto [after, r] = registerAndSave();
  if (r) {
    glue_.log("success", "Cloud host registration repaired during enable",
              {{"hostId", after.hostId}, {"status", after.status}});
    return dashboard_();
  }
  // The repair failed, so the switch goes back to off. The push below replaces the state that
  // registerAndSave pushed, and the answer is the registration's error, whatever the save did.
  const cloud::State off = manager().SetEnabled(false);
  (void)glue_.persistCloudSettings();
  glue_.pushState(off);
  return failed(r.error());
}

std::pair<cloud::State, Result<>> RelayOps::registerAndSave() {
  // One deadline covers the registration and the quota refresh: if registering takes 12 s, the
  // refresh has 3 s left.
  const Context ctx = Context::withTimeout(Context::background(), seconds(15));
  auto [registered, r] = glue_.relay().RegisterHost(ctx);
  cloud::State after = registered;
  if (r) after = afterRegistration(ctx, "Cloud host quota could not be refreshed after registration");
  // A failure to save is ignored here: the manager keeps its settings and the next change saves.
  (void)glue_.persistCloudSettings();
  // Pushed after a failed registration too, then with the state RegisterHost returned, so callers
  // need no push for that case.
  glue_.pushState(after);
  return {after, r};
}

Result<DashboardData> RelayOps::RegisterCloudHost() {
  auto [after, r] = registerAndSave();
  // Unlike SetCloudEnabled, a failure here does not switch the cloud off.
  if (!r) return failed(r.error());
  glue_.log("success", "Cloud host registered", {{"hostId", after.hostId}, {"status", after.status}});
  return dashboard_();
}

Result<DashboardData> RelayOps::UploadCloudSnapshotNow() {
  auto r = manager().UploadSnapshot(Context::withTimeout(Context::background(), seconds(15)));
  // Pushed before the result is checked, so the page also sees the state a failed upload leaves;
  // TestCloudConnection does the same.
  glue_.pushState(manager().Snapshot());
  if (!r) return failed(r.error());
  return dashboard_();
}

Result<DashboardData> RelayOps::TestCloudConnection() {
  auto r = manager().TestConnection(Context::withTimeout(Context::background(), seconds(10)));
  glue_.pushState(manager().Snapshot());
  if (!r) return failed(r.error());
  return dashboard_();
}

Result<DashboardData> RelayOps::RemoveCloudHostFromAccount() {
  if (auto r = glue_.removeFromCloudAccount(); !r) return failed(r.error());
  return dashboard_();
}

Result<DashboardData> RelayOps::RefreshCloudDevices() {
  auto r = manager().RefreshCloudApprovals(Context::withTimeout(Context::background(), seconds(10)));
  if (!r) return failed(r.error());
  // The device list goes out as its own event, ahead of the state.
  glue_.emitCloudDevices(manager().CloudApprovals());
  glue_.pushState(manager().Snapshot());
  return dashboard_();
}

Result<DashboardData> RelayOps::RefreshCloudHostQuota() {
  auto r = manager().RefreshHostQuota(Context::withTimeout(Context::background(), seconds(10)));
  if (!r) return failed(r.error());
  glue_.pushState(manager().Snapshot());
  return dashboard_();
}

Result<DashboardData> RelayOps::ResolveCloudDeviceApproval(const std::string& approvalId,
                                                           const std::string& decision) {
  auto r = manager().ResolveApproval(Context::withTimeout(Context::background(), seconds(10)), approvalId,
                                     decision);
  if (!r) return failed(r.error());
  glue_.pushState(manager().Snapshot());
  return dashboard_();
}

Result<DashboardData> RelayOps::DeleteCloudDevice(const std::string& deviceId) {
  auto r = manager().DeleteDevice(Context::withTimeout(Context::background(), seconds(10)), deviceId);
  if (!r) return failed(r.error());
  glue_.pushState(manager().Snapshot());
  return dashboard_();
}

Result<DashboardData> RelayOps::DisconnectCloudHost() {
  const cloud::State state = manager().Disconnect(Context::background());
  // Cleared before the save, so a failed save cannot leave old results cached.
  glue_.relay().clearResultCache();
  if (auto r = glue_.persistCloudSettings(); !r) return failed(r.error());
  glue_.pushState(state);
  glue_.log("warning", "Cloud host disconnected");
  return dashboard_();
}

Result<cloud::State> RelayOps::GetCloudState() { return manager().Snapshot(); }

Result<std::string> RelayOps::DeviceName() { return glue_.host().DeviceName(); }

// The bindings hold a plain pointer to this object, so keepAlive must keep it alive for as long as
// the dispatcher can call it.
void RelayOps::bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive) {
  bindOp(d, "SetCloudEnabled", this, keepAlive, &RelayOps::SetCloudEnabled);
  bindOp(d, "RegisterCloudHost", this, keepAlive, &RelayOps::RegisterCloudHost);
  bindOp(d, "UploadCloudSnapshotNow", this, keepAlive, &RelayOps::UploadCloudSnapshotNow);
  bindOp(d, "TestCloudConnection", this, keepAlive, &RelayOps::TestCloudConnection);
  bindOp(d, "RemoveCloudHostFromAccount", this, keepAlive, &RelayOps::RemoveCloudHostFromAccount);
  bindOp(d, "RefreshCloudDevices", this, keepAlive, &RelayOps::RefreshCloudDevices);
  bindOp(d, "RefreshCloudHostQuota", this, keepAlive, &RelayOps::RefreshCloudHostQuota);
  bindOp(d, "ResolveCloudDeviceApproval", this, keepAlive, &RelayOps::ResolveCloudDeviceApproval);
  bindOp(d, "DeleteCloudDevice", this, keepAlive, &RelayOps::DeleteCloudDevice);
  bindOp(d, "DisconnectCloudHost", this, keepAlive, &RelayOps::DisconnectCloudHost);
  bindOp(d, "GetCloudState", this, keepAlive, &RelayOps::GetCloudState);
  bindOp(d, "DeviceName", this, keepAlive, &RelayOps::DeviceName);
}

}  // namespace quobex::app
