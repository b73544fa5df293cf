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

#include "app/library/command_library.h"

namespace quobex::app {

// What an entry is shown against: the user's desktops, language and search path.
struct DesktopEnvironment {
  std::vector<std::string> desktops;              // $XDG_CURRENT_DESKTOP, split at ':'
  std::string locale;                             // the first set of $LC_ALL, $LC_MESSAGES, $LANG
  std::vector<std::filesystem::path> searchPath;  // $PATH
  static DesktopEnvironment current();
};

// What a desktop entry's "[Desktop Entry]" group says about showing it.
struct DesktopEntry {
  std::string type;
  std::string name;  // the Name for the locale, unescaped and trimmed
  bool noDisplay = false;
  bool hidden = false;
  std::string tryExec;
  std::vector<std::string> onlyShowIn;
  std::vector<std::string> notShowIn;
  // An application with a name that the menus of this environment show: its TryExec program is
  // installed (absolute, or found on the search path, and executable), and OnlyShowIn/NotShowIn
  // allow one of the desktops (names compared exactly).
  bool listed(const DesktopEnvironment& env) const;
};

// locale: "lang_COUNTRY.ENCODING@MODIFIER" with any part but lang left out. Name[...] is taken for
// lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER, lang in that order, else Name.
DesktopEntry parseDesktopEntry(std::string_view text, std::string_view locale = "");
// The Name[...] keys to try for a locale, best first; none for "C", "POSIX" or an empty one.
std::vector<std::string> localeNameKeys(std::string_view locale);

// The library entry that starts the application with this desktop entry ID.
CommandLibraryItem installedApplicationItem(std::string_view name, std::string_view id);

// $XDG_DATA_HOME/applications (default ~/.local/share), then each of $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share) with "/applications".
std::vector<std::filesystem::path> xdgApplicationDirs();

// The entries of the applications below these folders that env lists, in precedence order and,
// within a folder, by ID. A folder that is missing or not a folder is skipped; one that exists but
// cannot be listed fails the scan. Unreadable files are skipped.
Result<std::vector<CommandLibraryItem>> scanDesktopEntries(const Context& ctx,
                                                           const std::vector<std::filesystem::path>& dirs,
                                                           const DesktopEnvironment& env = {});

class DesktopEntrySource : public InstalledAppSource {
 public:
  // dirs: the "applications" folders to read; when absent, xdgApplicationDirs. The folders and the
  // environment are read here once (the environment is not read from the scan's thread).
  explicit DesktopEntrySource(std::optional<std::vector<std::filesystem::path>> dirs = std::nullopt);
  Result<std::vector<CommandLibraryItem>> scan(const Context& ctx) override;

 private:
  const std::vector<std::filesystem::path> dirs_;
  const DesktopEnvironment env_;
};

}  // namespace quobex::app
