// Running a saved command or sensor: find it in the settings under the rule the caller names, run
// it with the executor, put its run record on the disk (group-committed with the runs that end at
// the same time) and log its start and end. The local API, the window and the relay all run saved
// items through here; each keeps its own answers.
//
// Also the one gate a phone passes before its run starts: the lookup rule, the terminal refusal
// (its code and text, the same on every path) and the check of a scheduled task's command.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "config/config.h"
#include "config/run_recorder.h"
#include "diagnostics/logger.h"
#include "models/command.h"
#include "runner/executor.h"

namespace quobex::runner {

// Which saved items a reference names. IDs (and names, where they count) are compared without
// regard to letter case; the first item in the settings' order that matches is the one.
struct SavedItemLookup {
  // The kind the item must have; any kind when empty.
  std::string_view kind;
  bool kindIgnoringCase = false;
  bool enabledOnly = false;
  // The reference may be the item's name as well as its ID.
  bool idOrName = false;
};

// The window runs any saved item by its ID, sensors and disabled ones included.
constexpr SavedItemLookup anySavedItemByID() { return {}; }
// A phone on the local network names an enabled item of exactly this kind, by ID or by name.
constexpr SavedItemLookup enabledItemByIDOrName(std::string_view kind) {
  return {.kind = kind, .enabledOnly = true, .idOrName = true};
}
// A relayed request names an enabled item of this kind (in any letter case), by ID only.
constexpr SavedItemLookup enabledItemByID(std::string_view kind) {
  return {.kind = kind, .kindIgnoringCase = true, .enabledOnly = true};
}

// The item the reference (taken as given) names; null when none.
const models::Command* findSavedItem(const config::Config& cfg, std::string_view reference,
                                     const SavedItemLookup& lookup);

// A phone that cannot show a terminal is refused a terminal run with this code and text.
inline constexpr std::string_view kTerminalRefusalCode = "terminal_client_update_required";
inline constexpr std::string_view kTerminalRefusal =
    "This command runs in the new Terminal function. Update this iOS app from the App Store before running "
    "it.";

// Whether a phone with these capabilities may run the item: a terminal item needs the terminal
// capability.
bool terminalAllowed(const models::Command& item, std::span<const std::string> capabilities);
// Whether a phone with these capabilities may run a scheduled task whose command ID is commandID:
// not when a saved command of that ID (compared without regard to case; enabled or not, of either
// kind) runs in a terminal and the phone lacks the capability. A task whose command is gone passes;
// its run fails on its own.
bool taskCommandAllowed(const config::Config& cfg, std::string_view commandID,
                        std::span<const std::string> capabilities);

// The start and end entries a caller's runs write; the category is "sensor" for a sensor and
// "command" otherwise.
struct SavedRunLog {
  diagnostics::Logger& logger;
  std::string_view started;
  std::string_view completed;
};

struct SavedRunOptions {
  // When set, a terminal item runs only for a client whose capabilities allow it (terminalAllowed).
  std::optional<std::span<const std::string>> capabilities;
  // Added to the start entry's metadata.
  diagnostics::Metadata startedMetadata;
};

struct SavedRun {
  // A terminal item refused for the client's capabilities: it was logged as started, but nothing
  // ran and nothing was recorded.
  bool terminalRefused = false;
  ExecutionResult result;
  // From the start entry to the end of the recording.
  std::chrono::nanoseconds duration{0};
};

class SavedRunPath {
 public:
  // records and the logger outlive the path; without a log the runs write no entries.
  explicit SavedRunPath(config::RunRecorder& records, std::optional<SavedRunLog> log = std::nullopt)
      : records_(records), log_(std::move(log)) {}

  // Runs a copy of the item under the settings' time-out and returns once its record is on the
  // disk. A record that cannot be written does not change the run's outcome.
  SavedRun run(const Context& ctx, Executor& executor, const config::Config& cfg, const models::Command& item,
               std::string_view parameters, const SavedRunOptions& options = {});

 private:
  config::RunRecorder& records_;
  const std::optional<SavedRunLog> log_;
};

}  // namespace quobex::runner
