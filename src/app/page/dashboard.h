// The page's model, rebuilt on every request, and the developer page's state it carries.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "app/server_status.h"
#include "base/json.h"
#include "config/config.h"
#include "diagnostics/logger.h"
#include "models/command.h"
#include "models/device.h"
#include "models/scheduled_task.h"

namespace quobex::app {

// DeveloperOps::developerState() fills this on each call. The zero intervals here are only
// starting values: it replaces both, falling back to 2 and 30 when a configured value is not
// valid.
struct DeveloperState {
  bool loggingEnabled = false;
  std::vector<diagnostics::LogEntry> logs;
  int commandClaimIntervalSeconds = 0;
  int heartbeatIntervalSeconds = 0;
  bool canEditRuntime = false;
  std::string runtimeDisabledReason;
};

// The tag argument only selects the overload, so no DeveloperState has to exist to ask for its
// fields. A member added to the struct also needs a line here to be in the table.
constexpr auto jsonFields(std::type_identity<DeveloperState>) {
  using json::field;
  using D = DeveloperState;
  return std::tuple{
      field("loggingEnabled", &D::loggingEnabled),
      field("logs", &D::logs),
      field("commandClaimIntervalSeconds", &D::commandClaimIntervalSeconds),
      field("heartbeatIntervalSeconds", &D::heartbeatIntervalSeconds),
      field("canEditRuntime", &D::canEditRuntime),
      field("runtimeDisabledReason", &D::runtimeDisabledReason, json::Emit::NotEmpty),
  };
}

// Commands has its own member although config holds a commands list too, so code that fills the
// model has to set both.
struct DashboardData {
  std::string appVersion;
  std::string buildNumber;
  std::string hostPlatform;
  std::string hostArchitecture;
  std::string backendMode;
  config::Config config;
  std::vector<models::Command> commands;
  std::vector<models::ScheduledTask> schedules;
  LocalServerStatus serverStatus;
  std::vector<models::TrustedDevice> trustedDevices;
  // The account, profile and relay parts come from their subsystems; until those are part of the
  // build they are the empty records the page expects.
  json::RawJSON account{R"({"isSignedIn":false,"isLoading":false})"};
  json::RawJSON accountProfile{R"({"displayName":"","isRefreshing":false})"};
  json::RawJSON cloud{R"({"status":"Disabled"})"};
  // The text is the JSON literal null and not an empty array, so a reader of this key has to
  // accept null until something fills it.
  json::RawJSON cloudDevices{"null"};
  DeveloperState developer;
};

// The quoted keys are the names the page sees. A C++ member can be renamed freely as long as its
// key stays the same.
constexpr auto jsonFields(std::type_identity<DashboardData>) {
  using json::field;
  using D = DashboardData;
  return std::tuple{
      field("appVersion", &D::appVersion),
      field("buildNumber", &D::buildNumber),
      field("hostPlatform", &D::hostPlatform),
      field("hostArchitecture", &D::hostArchitecture),
      field("backendMode", &D::backendMode),
      field("config", &D::config),
      field("commands", &D::commands),
      field("schedules", &D::schedules),
      field("serverStatus", &D::serverStatus),
      field("trustedDevices", &D::trustedDevices),
      field("account", &D::account),
      field("accountProfile", &D::accountProfile),
      field("cloud", &D::cloud),
      field("cloudDevices", &D::cloudDevices),
      field("developer", &D::developer),
  };
}

}  // namespace quobex::app
