/*
 * Moves commands and scheduled tasks between the saved lists and a portable JSON text. An export
 * takes the lists from the dashboard, narrows them to the chosen IDs and encodes them. An import
 * from a file takes two calls: OpenImportData returns the file's items as text, and
 * ImportSelectedData gets that text back with the user's choice, so nothing is kept here in
 * between. Both import calls end in importSelectedPayload, which saves the commands before it adds
 * the tasks.
 */
#include "app/page/transfer_ops.h"

#include <set>

#include "base/files.h"
#include "base/text.h"
#include "schedules/store.h"

namespace quobex::app {

namespace {

FileDialogOptions dialogOptions(std::string_view title, std::string_view defaultName) {
  return {.title = std::string(title),
          .defaultFilename = std::string(defaultName),
          .filters = {{.displayName = "JSON files (*.json)", .pattern = "*.json"}}};
}

std::unexpected<Error> noWindow() { return fail("the window is not open"); }

}  // namespace

Result<int64_t> TransferOps::SaveExportData(const std::vector<std::string>& commandIDs,
                                            const std::vector<std::string>& taskIDs) {
  // The text is made before the dialog opens, so it holds the lists as they were then, and a
  // failure shows up before the user picks a file.
  auto dash = dashboard_();
  if (!dash) return std::unexpected(dash.error());
  const auto commands = selectedCommands(dash->commands, commandIDs);
  const auto tasks = selectedScheduledTasks(dash->schedules, taskIDs);
  const std::string text = encodePortableImportExport(commands, tasks);

  Shell* shell = shell_.get();
  if (!shell) return noWindow();
  auto chosen = shell->saveFileDialog(dialogOptions(kExportDialogTitle, kExportDefaultName));
  if (!chosen) return std::unexpected(chosen.error());
  // An empty path means the user cancelled. -1 keeps that apart from 0, the answer when no item
  // matched and a file was still written.
  if (chosen->empty()) return -1;
  if (auto w = files::writeAtomic(withJSONExtension(*chosen), text, {.mode = 0644}); !w) {
    return std::unexpected(w.error());
  }
  // Three commands and two tasks answer 5.
  return static_cast<int64_t>(commands.size() + tasks.size());
}

Result<std::string> TransferOps::OpenImportData() {
  Shell* shell = shell_.get();
  if (!shell) return noWindow();
  auto chosen = shell->openFileDialog(dialogOptions(kImportDialogTitle, ""));
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->empty()) return std::string();
  return readImportFile(*chosen);
}

Result<std::string> readImportFile(const std::filesystem::path& path) {
  auto bytes = files::readFile(path, kImportFileLimit);
  if (!bytes) {
    // Only the size error gets its own wording; other read errors pass through unchanged.
    if (bytes.error().is(ErrorKind::TooLarge)) return fail(std::string(kImportFileTooLarge));
    return std::unexpected(bytes.error());
  }
  auto payload = decodeImportFile(std::move(*bytes));
  if (!payload) return std::unexpected(payload.error());
  // Decoding and encoding again gives the page the same format as an export, and a file that does
  // not decode fails here, before the user chooses items.
  return encodePortableImportExport(payload->commands, payload->scheduledTasks);
}

Result<DashboardData> TransferOps::ImportSelectedData(const std::string& data,
                                                      const std::vector<std::string>& commandIDs,
                                                      const std::vector<std::string>& taskIDs) {
  auto payload = decodeImportExport(data);
  if (!payload) return std::unexpected(payload.error());
  return importSelectedPayload(selectedCommands(payload->commands, commandIDs),
                               selectedScheduledTasks(payload->scheduledTasks, taskIDs));
}

Result<std::string> TransferOps::ExportData() {
  auto dash = dashboard_();
  if (!dash) return std::unexpected(dash.error());
  return encodePortableImportExport(dash->commands, dash->schedules);
}

Result<DashboardData> TransferOps::ImportData(const std::string& data) {
  auto payload = decodeImportExport(data);
  if (!payload) return std::unexpected(payload.error());
  return importSelectedPayload(payload->commands, payload->scheduledTasks);
}

Result<DashboardData> TransferOps::importSelectedPayload(const std::vector<models::Command>& commands,
                                                         const std::vector<models::ScheduledTask>& tasks) {
  if (auto r = settings_.loadConfig(); !r) return std::unexpected(r.error());
  // Saved even when nothing is new, so the answer reflects the file as written.
  auto saved = settings_.update([&commands](config::Config& cfg) -> Result<config::Change> {
    // IDs are compared in lower case, and each imported ID joins the set at once, so repeats
    // within the import are dropped too. With "abc" saved, importing "ABC", "x1" and "X1" adds
    // only "x1"; the saved "abc" stays as it was.
    std::set<std::string> taken;
    for (const auto& c : cfg.commands) taken.insert(text::toLower(c.id));
    for (const auto& c : commands) {
      if (taken.insert(text::toLower(c.id)).second) cfg.commands.push_back(c);
    }
    return config::Change::Save;
  });
  if (!saved) return std::unexpected(saved.error());

  // A store of the import's own; the file lock keeps every other writer's tasks and changes.
  auto store = schedules::NewStore(settings_.paths().schedulesPath);
  // The commands are saved by now, so an error from here on leaves them in place; repeating the
  // import skips them by ID.
  if (auto loaded = store->Load(); !loaded) return std::unexpected(loaded.error());
  if (!tasks.empty()) {
    // Gets the command list as just saved, so it includes the commands that came with these tasks.
    if (auto added = store->insertNew(tasks, saved->commands); !added) return std::unexpected(added.error());
  }
  // Called even when every item was already there.
  if (listsChanged_) listsChanged_();
  return dashboard_();
}

void TransferOps::bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive) {
  bindOp(d, "SaveExportData", this, keepAlive, &TransferOps::SaveExportData);
  bindOp(d, "OpenImportData", this, keepAlive, &TransferOps::OpenImportData);
  bindOp(d, "ImportSelectedData", this, keepAlive, &TransferOps::ImportSelectedData);
  // Bound though the page does not call them.
  bindOp(d, "ExportData", this, keepAlive, &TransferOps::ExportData);
  bindOp(d, "ImportData", this, keepAlive, &TransferOps::ImportData);
}

}  // namespace quobex::app
