/*
 * Carries out the window's decisions about phones: each method trims the ID, works on the device
 * store and answers with a rebuilt dashboard, and three of them also involve the relay. The order
 * of store and relay decides what remains when the second step fails. Store changes answer in two
 * layers: an error when the operation failed, an empty or false value when no device matched.
 */
#include "app/page/device_ops.h"

#include "base/text.h"

namespace quobex::app {

namespace {
constexpr std::string_view kDeviceNotFound = "trusted device not found";
}

// Keeps the record and only marks it removed, from whatever status it had, so
// RequestTrustedDeviceReapproval can bring the phone back.
Result<DashboardData> DeviceOps::RemoveTrustedDevice(const std::string& deviceID) {
  std::string id = text::trimmed(deviceID);
  auto changed = devices_->SetStatus(id, models::kDeviceRemoved);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return fail(std::string(kDeviceNotFound));
  // The removal stays when the relay could not follow it.
  if (auto r = relay_.reconcile(id); !r) return std::unexpected(r.error());
  return dashboard_();
}

Result<DashboardData> DeviceOps::DeleteTrustedDevice(const std::string& deviceID) {
  std::string id = text::trimmed(deviceID);
  // First, so that a phone the relay still approves is not forgotten here.
  if (auto r = relay_.revoke(id); !r) return std::unexpected(r.error());
  // If this fails, the relay has already revoked the phone while its record stays here; trying
  // again repeats the revocation first.
  auto deleted = devices_->Delete(id);
  if (!deleted) return std::unexpected(deleted.error());
  if (!*deleted) return fail(std::string(kDeviceNotFound));
  return dashboard_();
}

Result<DashboardData> DeviceOps::RequestTrustedDeviceReapproval(const std::string& deviceID) {
  std::string id = text::trimmed(deviceID);
  auto device = devices_->Get(id);
  if (!device) return fail(std::string(kDeviceNotFound));
  if (device->status != models::kDeviceRemoved && device->status != models::kDeviceRejected) {
    return fail("only removed or rejected devices can be re-approved");
  }
  // Expects the status read above. If a phone read as rejected has become pending meanwhile,
  // nothing changes and no second prompt is raised.
  auto changed = devices_->SetStatusIf(id, device->status, models::kDevicePending);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return fail("trusted device status changed; refresh and try again");
  // The outer dereference opens the Result, the inner one the changed device it holds.
  requestApproval_(**changed);
  return dashboard_();
}

Result<DashboardData> DeviceOps::ResolveTrustedDeviceApproval(const std::string& deviceID, bool approve) {
  std::string id = text::trimmed(deviceID);
  // Only a pending phone can be decided, so a second answer to the same prompt fails instead of
  // overturning the first.
  auto changed = devices_->SetStatusIf(id, models::kDevicePending,
                                       approve ? models::kDeviceApproved : models::kDeviceRejected);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return fail("trusted device is no longer pending approval");
  // The decision is already stored when this fails; the caller gets the error, and the refresh
  // below is skipped.
  if (auto r = relay_.reconcile(id); !r) return std::unexpected(r.error());
  if (approve) relay_.refreshWhenNotEligible();
  return dashboard_();
}

void DeviceOps::bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive) {
  bindOp(d, "RemoveTrustedDevice", this, keepAlive, &DeviceOps::RemoveTrustedDevice);
  bindOp(d, "DeleteTrustedDevice", this, keepAlive, &DeviceOps::DeleteTrustedDevice);
  bindOp(d, "RequestTrustedDeviceReapproval", this, keepAlive, &DeviceOps::RequestTrustedDeviceReapproval);
  bindOp(d, "ResolveTrustedDeviceApproval", this, keepAlive, &DeviceOps::ResolveTrustedDeviceApproval);
}

}  // namespace quobex::app
