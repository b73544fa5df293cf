/*
 * Keeps one boolean as a small JSON file in the settings file's folder. A failed read gives false
 * without an error, while a failed write is returned to the caller.
 */
#include "app/tray/close_notice.h"

#include "app/local_data/paths.h"
#include "base/files.h"

namespace quobex::app {

std::filesystem::path trayCloseNoticePath(const std::filesystem::path& configPath) {
  if (configPath.empty()) return data_files::kTrayCloseNotice.name;
  // A configPath of "/cfg/settings.json" puts the file in "/cfg".
  return configPath.parent_path() / data_files::kTrayCloseNotice.name;
}

bool readTrayCloseNoticeDontShowAgain(const std::filesystem::path& path) {
  auto text = files::readFile(path);
  if (!text) return false;
  auto pref = json::decode<trayCloseNoticePreference>(*text);
  return pref && pref->dontShowAgain;
}

Result<> saveTrayCloseNoticeDontShowAgain(const std::filesystem::path& path, bool dontShowAgain) {
  return files::writeAtomic(path, json::encodeIndent(trayCloseNoticePreference{dontShowAgain}),
                            {.mode = 0644, .createDir = true, .dirMode = files::kPrivateDirMode});
}

}  // namespace quobex::app
