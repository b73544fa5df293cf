/*
 * Finds terminal programs and starts them as separate processes through base/process. Start()
 * first asks for a graphical session, either from the given hasDisplay or from the environment,
 * and launches nothing without one.
 */
#include "platform/linux/terminal_programs.h"

#include <cstdlib>
#include <utility>

#include "base/process.h"

namespace quobex::platform {

namespace {

// A variable that is set but empty counts as not set.
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

TerminalProgramStarter::TerminalProgramStarter(std::optional<std::string> searchPath,
                                               std::function<bool()> hasDisplay)
    : searchPath_(std::move(searchPath)), hasDisplay_(std::move(hasDisplay)) {}

Result<std::string> TerminalProgramStarter::LookPath(const std::string& name) {
  return process::LookPath(name, searchPath_);
}

Result<> TerminalProgramStarter::Start(const std::string& program, const std::vector<std::string>& args) {
  bool display = hasDisplay_ ? hasDisplay_() : (envSet("DISPLAY") || envSet("WAYLAND_DISPLAY"));
  if (!display) return fail("no graphical session: DISPLAY and WAYLAND_DISPLAY are not set");
  process::Invocation invocation;
  invocation.program = program;
  invocation.args = args;
  Result<pid_t> pid = process::Start(invocation);
  if (!pid) return fail(pid.error());
  // The pid is dropped: success means the program was started, not that its window opened.
  return {};
}

}  // namespace quobex::platform
