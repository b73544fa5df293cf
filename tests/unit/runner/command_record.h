// The enabled background command the runner's tests run (its command line and whether it takes
// parameters), and what such a command must be handed of a phone's parameter.
#pragma once

#include <string>
#include <utility>

#include "models/command.h"

namespace quobex::runner {

inline models::Command makeCommand(std::string line, bool allow_params = false) {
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

// What the program must receive: control characters (C0, DEL) as blanks, then the ends trimmed.
inline std::string asHanded(std::string s) {
  for (char& c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = ' ';
  }
  std::size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

}  // namespace quobex::runner
