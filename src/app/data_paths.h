// Where the application keeps its data: the first of the working folder, the executable's folder
// and the folder two levels above it that holds a "config.json" of this program (an unrelated file
// of that common name never makes a folder ours, nor its files the erase's); otherwise "QuobexHost" in the
// user's configuration folder; plain relative names when even that is unknown.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace quobex::app {

struct DataPaths {
  std::filesystem::path configPath;
  std::filesystem::path schedulesPath;
  // The folder of "config.json": every other data file of the application lies there.
  std::filesystem::path Dir() const { return configPath.parent_path(); }
  std::filesystem::path File(const std::string& name) const { return Dir() / name; }
};

// The candidates in order: working folder, executable folder, two levels above the executable.
std::vector<std::filesystem::path> configDirCandidates();
// A JSON object with at least one key of the settings file's own, matched as the reader matches
// keys. A missing, unreadable or foreign file is not ours.
bool isOurSettingsFile(const std::filesystem::path& path);
std::optional<std::filesystem::path> findExistingConfigDir(
    const std::vector<std::filesystem::path>& candidates);
// $XDG_CONFIG_HOME, else $HOME/.config; empty when neither is known.
std::filesystem::path userConfigDir();

DataPaths resolveDataPaths();
// The paths for an explicit data folder.
DataPaths dataPathsIn(const std::filesystem::path& dir);

}  // namespace quobex::app
