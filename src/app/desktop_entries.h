// The installed applications of a Linux desktop: the desktop entries (".desktop" files) of the XDG
// data folders' "applications" folders, in the folders' order of precedence. An entry's ID is its
// path below "applications" with "/" as "-"; the first file of an ID decides (IDs compared
// lower-cased), so a user's hidden copy hides the system's entry, as the desktop's menus do.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_library.h"

namespace quobex::app {

// What a desktop entry's "[Desktop Entry]" group says about showing it.
struct DesktopEntry {
  std::string type;
  std::string name;  // the unlocalised Name, unescaped and trimmed
  bool noDisplay = false;
  bool hidden = false;
  // An application with a name that the menus show.
  bool Listed() const { return type == "Application" && !name.empty() && !noDisplay && !hidden; }
};

DesktopEntry ParseDesktopEntry(std::string_view text);

// The library entry that starts the application with this desktop entry ID.
CommandLibraryItem InstalledApplicationItem(std::string_view name, std::string_view id);

// $XDG_DATA_HOME/applications (default ~/.local/share), then each of $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share) with "/applications".
std::vector<std::filesystem::path> XdgApplicationDirs();

// The entries of the listed applications below these folders, in precedence order and, within a
// folder, by ID. A folder that is missing or not a folder is skipped; one that exists but cannot
// be listed fails the scan. Unreadable files are skipped.
Result<std::vector<CommandLibraryItem>> ScanDesktopEntries(const Context& ctx,
                                                           const std::vector<std::filesystem::path>& dirs);

class DesktopEntrySource : public InstalledAppSource {
 public:
  // dirs: the "applications" folders to read; when absent, XdgApplicationDirs, read here once
  // (the environment is not read from the scan's thread).
  explicit DesktopEntrySource(std::optional<std::vector<std::filesystem::path>> dirs = std::nullopt);
  Result<std::vector<CommandLibraryItem>> Scan(const Context& ctx) override;

 private:
  const std::vector<std::filesystem::path> dirs_;
};

}  // namespace quobex::app
