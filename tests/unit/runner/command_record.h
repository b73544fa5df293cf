// The enabled background command the runner's tests run: its command line and whether it takes
// parameters.
#pragma once

#include <string>
#include <utility>

#include "models/command.h"

namespace quobex::runner {

inline models::Command MakeCommand(std::string line, bool allow_params = false) {
  models::Command c;
  c.id = "cmd-1";
  c.name = "Test command";
  c.command = std::move(line);
  c.kind = std::string(models::kKindCommand);
  c.allowParameters = allow_params;
  c.isEnabled = true;
  c.executionMode = std::string(models::kModeBackground);
  c.terminalCompletionBehavior = std::string(models::kLeaveOpen);
  return c;
}

}  // namespace quobex::runner
