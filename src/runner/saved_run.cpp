/*
 * Finds a saved item in the settings and runs it, with the logging and record keeping around the
 * run. A caller looks the item up first, then passes it to the run, which works on its own copy,
 * checks the terminal capability if asked to, executes, stores the outcome and logs it. The
 * outcome goes back to the caller as a value.
 */
#include "runner/saved_run.h"

#include "base/text.h"
#include "base/time.h"

namespace quobex::runner {

namespace {

bool kindMatches(const models::Command& c, const SavedItemLookup& lookup) {
  // An empty kind in the lookup matches items of every kind.
  if (lookup.kind.empty()) return true;
  return lookup.kindIgnoringCase ? text::equalFold(c.kind, lookup.kind) : c.kind == lookup.kind;
}

std::string_view runCategory(const models::Command& c) {
  return c.kind == models::kKindSensor ? diagnostics::kCategorySensor : diagnostics::kCategoryCommand;
}

}  // namespace

// Returns the first match in settings order, or null. The filters come before the comparison, so a
// disabled item or one of another kind does not hide a later match. The pointer leads into
// cfg.commands and is valid only while that list is unchanged.
const models::Command* findSavedItem(const config::Config& cfg, std::string_view reference,
                                     const SavedItemLookup& lookup) {
  for (const auto& c : cfg.commands) {
    if (lookup.enabledOnly && !c.isEnabled) continue;
    if (!kindMatches(c, lookup)) continue;
    if (text::equalFold(c.id, reference) || (lookup.idOrName && text::equalFold(c.name, reference)))
      return &c;
  }
  return nullptr;
}

// Items in other modes pass whatever the capabilities are; only terminal mode needs support for
// it.
bool terminalAllowed(const models::Command& item, std::span<const std::string> capabilities) {
  return item.executionMode != models::kModeTerminal || models::SupportsTerminalExecution(capabilities);
}

// An ID that matches nothing gives true, so the result does not show that the command exists.
bool taskCommandAllowed(const config::Config& cfg, std::string_view commandID,
                        std::span<const std::string> capabilities) {
  for (const auto& c : cfg.commands) {
    if (text::equalFold(c.id, commandID) && !terminalAllowed(c, capabilities)) return false;
  }
  return true;
}

SavedRun SavedRunPath::run(const Context& ctx, Executor& executor, const config::Config& cfg,
                           const models::Command& saved, std::string_view parameters,
                           const SavedRunOptions& options) {
  // The settings may change under a long run; the run keeps the item as it was found.
  const models::Command item = saved;
  const std::string_view category = runCategory(item);
  if (log_) {
    // The options are const, so the caller's entries are copied before the item's own are added.
    diagnostics::Metadata started = options.startedMetadata;
    started.insert({{"id", item.id}, {"name", item.name}, {"kind", item.kind}});
    log_->logger.Log(diagnostics::kLevelInfo, category, log_->started, started);
  }
  // A steady clock keeps the duration right when the system time is changed during the run.
  const auto start = std::chrono::steady_clock::now();

  SavedRun ran;
  // Without capabilities in the options there is no check. A refused run returns here with only
  // its start logged: nothing is executed or recorded.
  if (options.capabilities && !terminalAllowed(item, *options.capabilities)) {
    ran.terminalRefused = true;
    return ran;
  }

  ran.result = executor.ExecuteCommandContext(ctx, item, parameters,
                                              config::runTimeoutSeconds(cfg.commandTimeoutSeconds));
  // Recorded by ID in the settings as they stand now: a command deleted meanwhile gets nothing.
  (void)records_.record(item.id, config::RunRecord{.success = ran.result.Success,
                                                   .executionState = ran.result.ExecutionState,
                                                   .output = ran.result.Output,
                                                   .at = Time::now()});
  // Taken after record() returns, so the time spent recording is included.
  ran.duration = std::chrono::steady_clock::now() - start;

  if (log_) {
    // The cast drops fractions: 1999.6 ms is logged as 1999.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(ran.duration).count();
    log_->logger.Log(ran.result.Success ? diagnostics::kLevelSuccess : diagnostics::kLevelError, category,
                     log_->completed,
                     {{"id", item.id},
                      {"name", item.name},
                      {"kind", item.kind},
                      {"success", ran.result.Success ? "true" : "false"},
                      {"durationMs", std::to_string(millis)}});
  }
  return ran;
}

}  // namespace quobex::runner
