// Starts the terminal programs of this system (x-terminal-emulator, gnome-terminal, konsole, xterm)
// for the terminal launcher.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "runner/terminal_launcher.h"

namespace quobex::platform {

// Finds programs on the search path and starts them detached. A terminal window needs a graphical
// session, so without one (neither DISPLAY nor WAYLAND_DISPLAY set) every start fails instead of
// a terminal program exiting unseen.
class TerminalProgramStarter : public runner::TerminalProcessStarter {
 public:
  // searchPath like $PATH (the process's own when absent); hasDisplay replaces the environment
  // check when given.
  explicit TerminalProgramStarter(std::optional<std::string> searchPath = std::nullopt,
                                  std::function<bool()> hasDisplay = nullptr);

  Result<std::string> LookPath(const std::string& name) override;
  Result<> Start(const std::string& program, const std::vector<std::string>& args) override;

 private:
  std::optional<std::string> searchPath_;
  std::function<bool()> hasDisplay_;
};

}  // namespace quobex::platform
