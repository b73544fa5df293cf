/*
 * Normalises commands and records runs in place on the caller's objects, and tests a phone's
 * capability list. It keeps no state and takes no lock, so callers sharing a command must guard it
 * themselves.
 */
#include "models/command.h"

#include "base/text.h"

namespace quobex::models {

void NormalizeCommandExecution(Command& c) {
  if (c.kind == kKindSensor) {
    c.executionMode = kModeBackground;
    c.terminalCompletionBehavior = kLeaveOpen;
    return;
  }
  if (c.executionMode != kModeTerminal) c.executionMode = kModeBackground;
  if (c.terminalCompletionBehavior != kClose) c.terminalCompletionBehavior = kLeaveOpen;
}

void NormalizeCommandExecutions(std::vector<Command>& commands) {
  for (auto& c : commands) NormalizeCommandExecution(c);
}

void recordRun(Command& c, bool success, std::string_view executionState, std::string_view output,
               const Time& at) {
  c.lastRun = formatRunTime(at.local());
  // Failure is tested first, so a failed run whose state is "launched" still counts as "Fail".
  if (!success) {
    c.lastOutcome = "Fail";
  } else if (executionState == "launched") {
    c.lastOutcome = "Launched";
  } else {
    c.lastOutcome = "Success";
  }
  // Replaces the earlier response even when the output is empty.
  c.lastResponse = std::string(output);
  c.numRuns++;
}

bool SupportsTerminalExecution(std::span<const std::string> capabilities) {
  for (const auto& entry : capabilities) {
    if (text::equalFold(text::trimSpace(entry), kTerminalCapability)) return true;
  }
  return false;
}

}  // namespace quobex::models
