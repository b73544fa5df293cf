// The window's decisions about phones. The trusted-device store makes each status change with an
// expected status one step under its own lock, so two decisions about one phone cannot both apply.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/page/ops_common.h"
#include "devices/store.h"
#include "models/device.h"

namespace quobex::app {

// How the relay's device approvals follow the local decisions; the relay glue implements it.
class RelayForDevices {
 public:
  virtual ~RelayForDevices() = default;
  // Brings the phone's relay approvals in line with its local status (when the relay is eligible).
  virtual Result<> reconcile(const std::string& deviceID) = 0;
  // Revokes every relay approval of the phone before it is deleted.
  virtual Result<> revoke(const std::string& deviceID) = 0;
  // After a local approval while the relay is not eligible: the relay's approvals for the page.
  virtual void refreshWhenNotEligible() = 0;
};

class DeviceOps {
 public:
  using ApprovalFn = std::function<void(const models::TrustedDevice&)>;
  // requestApproval: the App's approval callback (window to the front, prompt on the page).
  DeviceOps(std::shared_ptr<devices::Store> devices, ApprovalFn requestApproval, DashboardFn dashboard,
            RelayForDevices& relay)
      : devices_(std::move(devices)),
        requestApproval_(std::move(requestApproval)),
        dashboard_(std::move(dashboard)),
        relay_(relay) {}

  void bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive);

  Result<DashboardData> RemoveTrustedDevice(const std::string& deviceID);
  Result<DashboardData> DeleteTrustedDevice(const std::string& deviceID);
  Result<DashboardData> RequestTrustedDeviceReapproval(const std::string& deviceID);
  Result<DashboardData> ResolveTrustedDeviceApproval(const std::string& deviceID, bool approve);

 private:
  const std::shared_ptr<devices::Store> devices_;
  const ApprovalFn requestApproval_;
  const DashboardFn dashboard_;
  RelayForDevices& relay_;
};

}  // namespace quobex::app
