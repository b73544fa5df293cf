// The saved command or sensor, its execution-field normalisation and the phone capability test.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace quobex::models {

inline constexpr std::string_view kKindCommand = "command";
inline constexpr std::string_view kKindSensor = "sensor";
inline constexpr std::string_view kModeBackground = "background";
inline constexpr std::string_view kModeTerminal = "terminal";
inline constexpr std::string_view kLeaveOpen = "leaveOpen";
inline constexpr std::string_view kClose = "close";
inline constexpr std::string_view kTerminalCapability = "terminal-execution-v1";

struct Command {
  std::string id;
  std::string name;
  std::string command;
  std::string voice;
  std::string kind;
  bool allowParameters = false;
  bool requiresConfirmation = false;
  bool isEnabled = false;
  std::string executionMode;               // "background" or "terminal"
  std::string terminalCompletionBehavior;  // "leaveOpen" or "close"
  std::optional<std::string> lastRun;
  std::optional<std::string> lastOutcome;
  std::optional<std::string> lastResponse;
  int64_t numRuns = 0;
};

constexpr auto jsonFields(std::type_identity<Command>) {
  using json::Emit;
  using json::field;
  return std::tuple{
      field("id", &Command::id),
      field("name", &Command::name),
      field("command", &Command::command),
      field("voice", &Command::voice),
      field("kind", &Command::kind),
      field("allowParameters", &Command::allowParameters),
      field("requiresConfirmation", &Command::requiresConfirmation),
      field("isEnabled", &Command::isEnabled),
      field("executionMode", &Command::executionMode),
      field("terminalCompletionBehavior", &Command::terminalCompletionBehavior),
      field("lastRun", &Command::lastRun, Emit::NotEmpty),
      field("lastOutcome", &Command::lastOutcome, Emit::NotEmpty),
      field("lastResponse", &Command::lastResponse, Emit::NotEmpty),
      field("numRuns", &Command::numRuns, Emit::NotEmpty),
  };
}

// A sensor always runs in the background and leaves its window open; otherwise only the exact
// texts "terminal" and "close" survive, anything else becoming "background" and "leaveOpen".
void NormalizeCommandExecution(Command& c);
void NormalizeCommandExecutions(std::vector<Command>& commands);

// The run data both run recorders write: local time "7 Mar 2025 at 14:05:09", the outcome
// ("Fail", "Launched" for a successful terminal launch, else "Success"), the output, one more run.
void recordRun(Command& c, bool success, std::string_view executionState, std::string_view output,
               const Time& at);

// True when any entry, trimmed, equals "terminal-execution-v1" without regard to case.
bool SupportsTerminalExecution(std::span<const std::string> capabilities);

}  // namespace quobex::models
