// The page's relay operations, each within its time limit, answering with the dashboard.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "app/page/ops_common.h"
#include "base/context.h"
#include "cloud/manager.h"

namespace quobex::app {

class RelayLink;

class RelayOps {
 public:
  RelayOps(RelayLink& glue, DashboardFn dashboard) : glue_(glue), dashboard_(std::move(dashboard)) {}

  void bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive);

  Result<DashboardData> SetCloudEnabled(bool on);
  Result<DashboardData> RegisterCloudHost();
  Result<DashboardData> UploadCloudSnapshotNow();
  Result<DashboardData> TestCloudConnection();
  Result<DashboardData> RemoveCloudHostFromAccount();
  Result<DashboardData> RefreshCloudDevices();
  Result<DashboardData> RefreshCloudHostQuota();
  Result<DashboardData> ResolveCloudDeviceApproval(const std::string& approvalId,
                                                   const std::string& decision);
  Result<DashboardData> DeleteCloudDevice(const std::string& deviceId);
  Result<DashboardData> DisconnectCloudHost();
  Result<cloud::State> GetCloudState();
  Result<std::string> DeviceName();

 private:
  cloud::Manager& manager();
  // After a registration succeeded: quota, fresh state, the delayed approval reconciliation.
  cloud::State afterRegistration(const Context& ctx, std::string_view quotaWarning);
  // Registers within 15 s (then the quota and the approvals), saves the settings and pushes the
  // state: the state after it and the registration's result.
  std::pair<cloud::State, Result<>> registerAndSave();

  RelayLink& glue_;
  const DashboardFn dashboard_;
};

}  // namespace quobex::app
