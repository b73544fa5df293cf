// The handle the page's device operations (page/device_ops.h) hold on the relay. It lives with the
// relay, which implements it, so the relay needs nothing of the page.
#pragma once

#include <string>

#include "base/error.h"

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

}  // namespace quobex::app
