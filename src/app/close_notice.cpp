/*
 * Remembers, in a small JSON file beside the settings file, whether the tray close notice should
 * stay away.
 */
#include "app/close_notice.h"

#include "base/files.h"

namespace quobex::app {

std::filesystem::path trayCloseNoticePath(const std::filesystem::path& configPath) {
  if (configPath.empty()) return kTrayCloseNoticeFile;
  return configPath.parent_path() / kTrayCloseNoticeFile;
}

bool readTrayCloseNoticeDontShowAgain(const std::filesystem::path& path) {
  auto text = files::ReadFile(path);
  // A missing or unreadable file counts as false, and so does text that does not decode, the same
  // answer as a stored false.
  if (!text) return false;
  auto pref = json::Decode<trayCloseNoticePreference>(*text);
  return pref && pref->dontShowAgain;
}

Result<> saveTrayCloseNoticeDontShowAgain(const std::filesystem::path& path, bool dontShowAgain) {
  return files::WriteAtomic(path, json::EncodeIndent(trayCloseNoticePreference{dontShowAgain}),
                            {.mode = 0644, .createDir = true, .dirMode = files::kPrivateDirMode});
}

}  // namespace quobex::app
