// The window's decisions about phones. The trusted-device store makes each status change with an
// expected status one step under its own lock, so two decisions about one phone cannot both apply.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/page/ops_common.h"
#include "app/relay/device_links.h"
#include "devices/store.h"
#include "models/device.h"

namespace quobex::app {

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
