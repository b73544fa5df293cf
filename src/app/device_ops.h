// The window's decisions about phones. The trusted-device store makes each status change with an
// expected status one step under its own lock, so two decisions about one phone cannot both apply.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/ops_common.h"
#include "devices/store.h"
#include "models/device.h"

namespace quobex::app {

// How the relay's device approvals follow the local decisions; empty hooks are skipped.
struct RelayDeviceHooks {
  // Brings the phone's relay approvals in line with its local status (when the relay is eligible).
  std::function<Result<>(const std::string& deviceID)> reconcile;
  // Revokes every relay approval of the phone before it is deleted.
  std::function<Result<>(const std::string& deviceID)> revoke;
  // After a local approval while the relay is not eligible: the relay's approvals for the page.
  std::function<void()> refreshWhenNotEligible;
};

class DeviceOps {
 public:
  using ApprovalFn = std::function<void(const models::TrustedDevice&)>;
  // requestApproval: the App's approval callback (window to the front, prompt on the page).
  DeviceOps(std::shared_ptr<devices::Store> devices, ApprovalFn requestApproval, DashboardFn dashboard)
      : devices_(std::move(devices)),
        requestApproval_(std::move(requestApproval)),
        dashboard_(std::move(dashboard)) {}

  void bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive);
  // Set once, before the first operation.
  void setRelayHooks(RelayDeviceHooks hooks) { relay_ = std::move(hooks); }

  Result<DashboardData> RemoveTrustedDevice(const std::string& deviceID);
  Result<DashboardData> DeleteTrustedDevice(const std::string& deviceID);
  Result<DashboardData> RequestTrustedDeviceReapproval(const std::string& deviceID);
  Result<DashboardData> ResolveTrustedDeviceApproval(const std::string& deviceID, bool approve);

 private:
  const std::shared_ptr<devices::Store> devices_;
  const ApprovalFn requestApproval_;
  const DashboardFn dashboard_;
  RelayDeviceHooks relay_;
};

}  // namespace quobex::app
