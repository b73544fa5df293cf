// The portable file of commands, sensors and scheduled tasks: its record, the encoder, the decoder
// of the portable shape and of the two older ones (with the completion and checks of every item),
// and the selection of items by ID.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "models/command.h"
#include "models/scheduled_task.h"

namespace quobex::app {

inline constexpr std::string_view kPortableFormat = "quobex-portable";
inline constexpr int64_t kPortableFormatVersion = 1;

// The largest import file: far beyond any real collection of commands and tasks, and small enough
// that the page can show its items.
inline constexpr std::size_t kImportFileLimit = 16u << 20;
inline constexpr std::string_view kImportFileTooLarge =
    "this file is too large to import: import files may be at most 16 MiB";

struct ImportExportPayload {
  std::string format;
  int64_t formatVersion = 0;
  std::vector<models::Command> commands;
  std::vector<models::ScheduledTask> scheduledTasks;
};

constexpr auto jsonFields(std::type_identity<ImportExportPayload>) {
  using json::Emit;
  using json::field;
  using P = ImportExportPayload;
  return std::tuple{
      field("format", &P::format, Emit::NotEmpty),
      field("formatVersion", &P::formatVersion),
      field("commands", &P::commands, Emit::NullIfEmpty),
      field("scheduledTasks", &P::scheduledTasks, Emit::NullIfEmpty),
  };
}

// The file's bytes as a payload: its format and version as read, its items completed and checked.
Result<ImportExportPayload> decodeImportExport(std::string_view data);
// The same for bytes it may let go of once parsed, so a large file is not held twice.
Result<ImportExportPayload> decodeImportFile(std::string bytes);
Result<ImportExportPayload> decodeImportExportDocument(boost::json::value doc);

// The portable text of these items: two-space indentation, no final line feed. Commands get their
// execution fields normalised and their lastRun written as RFC 3339 (see exportedLastRun); tasks
// go as they are.
std::string encodePortableImportExport(std::span<const models::Command> commands,
                                       std::span<const models::ScheduledTask> tasks);

// A command's lastRun as the file holds it: RFC 3339 as it is, the settings' "7 Mar 2025 at
// 14:05:09" read in local time and written with the local offset, anything else left out.
std::optional<std::string> exportedLastRun(const std::optional<std::string>& lastRun);

// The wanted IDs, trimmed and lower-cased.
std::set<std::string> normalizedIDSet(std::span<const std::string> ids);
// The items whose lower-cased ID is wanted, in their own order.
std::vector<models::Command> selectedCommands(std::span<const models::Command> items,
                                              std::span<const std::string> ids);
std::vector<models::ScheduledTask> selectedScheduledTasks(std::span<const models::ScheduledTask> items,
                                                          std::span<const std::string> ids);

// The chosen export file name, with ".json" added when its last element has no extension.
std::string withJSONExtension(std::string path);

}  // namespace quobex::app
