// The Diagnostics tab and the Developer page: the diagnostics map the page polls, and switching,
// clearing and reading the diagnostic log. The relay's polling intervals are shown but never
// edited: this host talks to the relay over its event connection.
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/page/ops_common.h"
#include "app/page/requests.h"
#include "app/settings_copy.h"
#include "app/shell_link.h"
#include "app/uptimes.h"
#include "backend/mode.h"
#include "bonjour/advertiser.h"
#include "diagnostics/logger.h"
#include "diagnostics/network.h"

namespace quobex::app {

class DeveloperOps {
 public:
  DeveloperOps(SettingsCopy& settings, diagnostics::Logger& logger, const ShellLink& shell,
               const Uptimes& uptimes, backend::Mode mode, diagnostics::InterfaceSource interfaces,
               DashboardFn dashboard)
      : settings_(settings),
        logger_(logger),
        shell_(shell),
        uptimes_(uptimes),
        mode_(std::move(mode)),
        interfaces_(std::move(interfaces)),
        dashboard_(std::move(dashboard)) {}

  void bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive);
  // The relay's settings hand-over; without one there is no relay manager.
  void setRelaySync(std::function<void()> sync) { relaySync_ = std::move(sync); }
  // The DNS-SD advertisement's state; without one, the map does not say whether it is registered.
  void setAdvertisementState(std::function<bonjour::AdvertisementState()> state) {
    advertisement_ = std::move(state);
  }

  Result<boost::json::object> GetDiagnostics();
  Result<DeveloperState> GetDeveloperState();
  Result<DeveloperState> SetDiagnosticsLoggingEnabled(bool on);
  Result<DeveloperState> ClearDiagnosticsLogs();
  // Always refused: the relay's intervals only matter to a transport this host does not use.
  Result<DashboardData> SaveDeveloperRuntimeSettings(const DeveloperRuntimeSettingsRequest& request);
  Result<DashboardData> ResetDeveloperDefaults();

  // The state of the current settings copy, without loading it (the dashboard carries it too).
  DeveloperState developerState() const;
  // Whether the relay's intervals can be edited, and why not.
  std::pair<bool, std::string> canEditDeveloperRuntime() const;
  // The map of the current settings copy; {"success": false} without one.
  boost::json::object diagnosticsMap() const;

 private:
  SettingsCopy& settings_;
  diagnostics::Logger& logger_;
  const ShellLink& shell_;
  const Uptimes& uptimes_;
  const backend::Mode mode_;
  const diagnostics::InterfaceSource interfaces_;  // the system's network interfaces
  const DashboardFn dashboard_;
  std::function<void()> relaySync_;
  std::function<bonjour::AdvertisementState()> advertisement_;
};

}  // namespace quobex::app
