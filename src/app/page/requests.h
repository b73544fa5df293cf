// Records that the page sends with its calls, and the answer of every run started from the page.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "models/command.h"

namespace quobex::app {

// The answer of every run started from the page.
struct RunResult {
  bool success = false;
  std::string executionState;  // "completed" or "launched"
  std::string runId;
  std::string output;
};

constexpr auto jsonFields(std::type_identity<RunResult>) {
  using json::field;
  using R = RunResult;
  return std::tuple{
      field("success", &R::success),
      field("executionState", &R::executionState, json::Emit::NotEmpty),
      field("runId", &R::runId, json::Emit::NotEmpty),
      field("output", &R::output),
  };
}

struct CommandSaveRequest {
  models::Command command;
};

constexpr auto jsonFields(std::type_identity<CommandSaveRequest>) {
  using json::field;
  return std::tuple{field("command", &CommandSaveRequest::command)};
}

// An unsaved command to try.
struct CommandTestRequest {
  std::string command;
  std::string parameters;
  bool allowParameters = false;
  std::string executionMode;
  std::string terminalCompletionBehavior;
};

constexpr auto jsonFields(std::type_identity<CommandTestRequest>) {
  using json::field;
  using R = CommandTestRequest;
  return std::tuple{
      field("command", &R::command),
      field("parameters", &R::parameters),
      field("allowParameters", &R::allowParameters),
      field("executionMode", &R::executionMode),
      field("terminalCompletionBehavior", &R::terminalCompletionBehavior),
  };
}

// The host settings from the settings form. The numbers are read wide, so that any integer the
// form sends meets the range rules instead of failing to decode.
struct SettingsSaveRequest {
  std::string name;
  int64_t port = 0;
  std::vector<std::string> apiKeys;
  bool advertiseForIOS = false;
  int64_t commandTimeoutSeconds = 0;
};

constexpr auto jsonFields(std::type_identity<SettingsSaveRequest>) {
  using json::field;
  using R = SettingsSaveRequest;
  return std::tuple{
      field("name", &R::name),
      field("port", &R::port),
      field("apiKeys", &R::apiKeys),
      field("advertiseForIOS", &R::advertiseForIOS),
      field("commandTimeoutSeconds", &R::commandTimeoutSeconds),
  };
}

struct DeveloperRuntimeSettingsRequest {
  int commandClaimIntervalSeconds = 0;
  int heartbeatIntervalSeconds = 0;
};

constexpr auto jsonFields(std::type_identity<DeveloperRuntimeSettingsRequest>) {
  using json::field;
  using R = DeveloperRuntimeSettingsRequest;
  return std::tuple{
      field("commandClaimIntervalSeconds", &R::commandClaimIntervalSeconds),
      field("heartbeatIntervalSeconds", &R::heartbeatIntervalSeconds),
  };
}

// The e-mail and password of the sign-in and registration sheets.
struct Credentials {
  std::string email;
  std::string password;
};

constexpr auto jsonFields(std::type_identity<Credentials>) {
  return std::tuple{json::field("email", &Credentials::email),
                    json::field("password", &Credentials::password)};
}

}  // namespace quobex::app
