// Where the application keeps its data: the first of the working folder, the executable's folder
// and the folder two levels above it that holds a "config.json" of this program (an unrelated file
// of that common name never makes a folder ours, nor its files the erase's) and is the user's own,
// in folders no one else can change; otherwise "QuobexHost" in the user's configuration folder;
// plain relative names when even that is unknown.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mode.h"

namespace quobex::app {

// One file or folder that the program keeps in its data folder.
struct DataFile {
  std::string_view name;
  // How the erase names it in a failure line.
  std::string_view label;
  // Not empty for a file kept under each backend mode's own name (NamespacedPath): the label of
  // the running mode's file. The plain name is then the other mode's.
  std::string_view modeLabel = {};
  // Held open while the program runs and removed by its holder at exit, never by the erase.
  bool removedAtExit = false;

  bool perMode() const { return !modeLabel.empty(); }
};

// Everything the program writes in a data folder, named once: the writers take their paths from
// these and the erase removes what the list holds, so a new file is erased once it is listed here.
namespace data_files {
inline constexpr DataFile kSettings{"config.json", "commands, sensors, settings and API keys"};
inline constexpr DataFile kSchedules{"schedules.json", "scheduled tasks and run history"};
inline constexpr DataFile kTrustedDevices{"trusted-devices.json", "trusted devices"};
inline constexpr DataFile kAccountToken{"account-token.dat", "account credential file",
                                        "Cloudflare account credential file"};
inline constexpr DataFile kCloudHostToken{"cloud-host-token.dat", "cloud host credential file",
                                          "Cloudflare host credential file"};
inline constexpr DataFile kCloudDataKey{"cloud-data-key.dat", "cloud encryption key file",
                                        "Cloudflare encryption key file"};
inline constexpr DataFile kAccountPreferences{"account-preferences.json", "account preferences",
                                              "Cloudflare account preferences"};
inline constexpr DataFile kInstallation{"installation-preferences.json", "installation identifier"};
inline constexpr DataFile kTrayCloseNotice{"tray-close-notice.json", "window and tray preferences"};
inline constexpr DataFile kLibraryCache{"command-library-apps.json", "installed application library cache"};
inline constexpr DataFile kProfile{"Profile", "cached account name and avatar",
                                   "Cloudflare cached account name and avatar"};
inline constexpr DataFile kPendingRevocations{"cloud-pending-revocations.json",
                                              "deleted devices awaiting cloud revocation"};
inline constexpr DataFile kRelayKeyPins{"relay-key-pins.json", "phones' pinned cloud keys"};
inline constexpr DataFile kSeenRequestNonces{"relay-seen-request-nonces.json", "cloud requests already received"};
inline constexpr DataFile kInstanceLock{"quobex-host.lock", "single-instance lock", {}, true};

// In the erase's order.
inline constexpr std::array kAll{
    kSettings,     kSchedules,          kTrustedDevices, kAccountToken,    kCloudHostToken,
    kCloudDataKey, kAccountPreferences, kInstallation,   kTrayCloseNotice, kLibraryCache,
    kProfile,      kPendingRevocations, kRelayKeyPins,   kSeenRequestNonces, kInstanceLock};
}  // namespace data_files

struct DataPaths {
  std::filesystem::path configPath;
  std::filesystem::path schedulesPath;
  // The folder of "config.json": every other data file of the application lies there.
  std::filesystem::path dir() const { return configPath.parent_path(); }
  // A file that every backend mode shares, or the plain name of a per-mode one.
  std::filesystem::path file(const DataFile& f) const { return dir() / f.name; }
  // The file of this backend mode.
  std::filesystem::path file(const DataFile& f, backend::Mode mode) const {
    return f.perMode() ? dir() / backend::NamespacedPath(mode, f.name) : file(f);
  }
};

// The candidates in order: working folder, executable folder, two levels above the executable.
std::vector<std::filesystem::path> configDirCandidates();
// A regular file holding a JSON object with at least one key of the settings file's own, matched
// as the reader matches keys. A missing, unreadable or foreign file is not ours.
bool isOurSettingsFile(const std::filesystem::path& path);
// The first candidate holding our settings file whose folder and file are owned by the effective
// user and writable by no one else (no group or other write bit), the file not a symbolic link, and
// every folder above which up to "/" is owned by root or the effective user and writable by no one
// else unless sticky, none of them a symbolic link. A candidate with our file that fails this is
// named, with why, in one stderr line and passed over.
std::optional<std::filesystem::path> findExistingConfigDir(
    const std::vector<std::filesystem::path>& candidates);
// Why someone other than root and the effective user could replace the data folder dir, or nothing:
// a folder above it, as named or as it really lies, that fails the rule above, or a symbolic link on
// the way owned by someone else. Folders not yet made count as ours.
std::optional<std::string> dataFolderExposure(const std::filesystem::path& dir);
// $XDG_CONFIG_HOME, else $HOME/.config; empty when neither is known.
std::filesystem::path userConfigDir();

DataPaths resolveDataPaths();
// The paths for an explicit data folder.
DataPaths dataPathsIn(const std::filesystem::path& dir);

}  // namespace quobex::app
