// The default command tables: the Windows one exactly as a Windows build ships it, and the Linux
// one this build uses, with the same IDs, kinds, order and confirmation flags.
#pragma once

#include <string>
#include <vector>

#include "models/command.h"

namespace quobex::config {

std::vector<models::Command> defaultCommandsWindows();
std::vector<models::Command> defaultCommandsLinux();
// The table of the platform this build runs on.
std::vector<models::Command> defaultCommands();

// A fresh random key for a new installation (128 bits, hexadecimal).
std::string newDefaultAPIKey();

}  // namespace quobex::config
