// The close-to-tray notice's preference, "tray-close-notice.json" beside the settings file: once
// the user ticked "Don't show this again", closing the window hides it without the notice.
#pragma once

#include <filesystem>
#include <tuple>
#include <type_traits>

#include "base/error.h"
#include "base/json.h"

namespace quobex::app {

struct trayCloseNoticePreference {
  bool dontShowAgain = false;
};

constexpr auto jsonFields(std::type_identity<trayCloseNoticePreference>) {
  return std::tuple{json::field("dontShowAgain", &trayCloseNoticePreference::dontShowAgain)};
}

// In the folder of configPath; the plain relative name when configPath is empty.
std::filesystem::path trayCloseNoticePath(const std::filesystem::path& configPath);
// A file that cannot be read or decoded reads as false.
bool readTrayCloseNoticeDontShowAgain(const std::filesystem::path& path);
// Two-space JSON without a final line feed, mode 0644, through the atomic writer; a missing
// folder is made private (files::kPrivateDirMode).
Result<> saveTrayCloseNoticeDontShowAgain(const std::filesystem::path& path, bool dontShowAgain);

}  // namespace quobex::app
