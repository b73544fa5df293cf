// The window's decisions about phones. The trusted-device store makes each status change with an
// expected status one step under its own lock, so two decisions about one phone cannot both
// apply.
#include "app/app.h"
#include "base/text.h"

namespace quobex::app {

namespace {
constexpr std::string_view kDeviceNotFound = "trusted device not found";
}

Result<DashboardData> App::RemoveTrustedDevice(const std::string& deviceID) {
  std::string id = text::Trimmed(deviceID);
  // Marks the device as removed whatever its status was. The record stays, so
  // RequestTrustedDeviceReapproval can still find it, which it cannot after DeleteTrustedDevice.
  auto changed = trustedDevices_->SetStatus(id, models::kDeviceRemoved);
  // Two levels of result: the outer one is a failure of the store, the inner one says whether a
  // device with this ID was there.
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return Fail(std::string(kDeviceNotFound));
  return GetDashboard();
}

Result<DashboardData> App::DeleteTrustedDevice(const std::string& deviceID) {
  std::string id = text::Trimmed(deviceID);
  auto deleted = trustedDevices_->Delete(id);
  if (!deleted) return std::unexpected(deleted.error());
  if (!*deleted) return Fail(std::string(kDeviceNotFound));
  return GetDashboard();
}

Result<DashboardData> App::RequestTrustedDeviceReapproval(const std::string& deviceID) {
  std::string id = text::Trimmed(deviceID);
  auto device = trustedDevices_->Get(id);
  if (!device) return Fail(std::string(kDeviceNotFound));
  if (device->status != models::kDeviceRemoved && device->status != models::kDeviceRejected) {
    return Fail("only removed or rejected devices can be re-approved");
  }
  // The status just read is the expected one. If it was "removed" and another decision has changed
  // it since, nothing is written and no second approval request goes out.
  auto changed = trustedDevices_->SetStatusIf(id, device->status, models::kDevicePending);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return Fail("trusted device status changed; refresh and try again");
  // Asked only once the pending status is in place, because ResolveTrustedDeviceApproval accepts
  // an answer for a pending device only.
  requestDeviceApproval(**changed);
  return GetDashboard();
}

Result<DashboardData> App::ResolveTrustedDeviceApproval(const std::string& deviceID, bool approve) {
  std::string id = text::Trimmed(deviceID);
  // Whichever answer comes first moves the device out of pending. A rejection that arrives after
  // an approval therefore gets the error below and does not overturn it.
  auto changed = trustedDevices_->SetStatusIf(id, models::kDevicePending,
                                              approve ? models::kDeviceApproved : models::kDeviceRejected);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return Fail("trusted device is no longer pending approval");
  return GetDashboard();
}

}  // namespace quobex::app
