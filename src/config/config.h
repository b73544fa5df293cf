// "config.json": the host's settings, the built-in first-run defaults, and the one settings lock
// under which every load-change-save cycle of the file runs, so that no writer drops another's
// change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "backend/mode.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "models/command.h"

namespace quobex::config {

struct CloudSettings {
  bool enabled = false;
  std::string hostId;
  std::string ownerUserId;
  int64_t snapshotVersion = 0;
  int commandClaimIntervalSeconds = 0;  // one of 2, 5, 10, 15, 30
  int heartbeatIntervalSeconds = 0;     // one of 30, 60, 120, 300

  friend bool operator==(const CloudSettings&, const CloudSettings&) = default;
};

constexpr auto jsonFields(std::type_identity<CloudSettings>) {
  using json::Emit;
  using json::field;
  using C = CloudSettings;
  return std::tuple{
      field("enabled", &C::enabled),
      field("hostId", &C::hostId, Emit::NotEmpty),
      field("ownerUserId", &C::ownerUserId, Emit::NotEmpty),
      field("snapshotVersion", &C::snapshotVersion, Emit::NotEmpty),
      field("commandClaimIntervalSeconds", &C::commandClaimIntervalSeconds, Emit::NotEmpty),
      field("heartbeatIntervalSeconds", &C::heartbeatIntervalSeconds, Emit::NotEmpty),
  };
}

// The saved commands. A file without a list (no key, or null) reads as none and is written back as
// null; a list that is there, even an empty one, stays a list, and so does one given or added to.
class CommandList : public std::vector<models::Command> {
 public:
  CommandList() = default;
  CommandList(std::vector<models::Command> commands)  // NOLINT: a list given is a list
      : std::vector<models::Command>(std::move(commands)), listed_(true) {}
  CommandList(std::initializer_list<models::Command> commands)
      : std::vector<models::Command>(commands), listed_(true) {}

  bool listed() const { return listed_ || !empty(); }

 private:
  friend Result<> jsonRead(const boost::json::value& j, CommandList& out, json::ReadContext& ctx);
  bool listed_ = false;
};

void jsonWrite(json::Writer& w, const CommandList& list);
Result<> jsonRead(const boost::json::value& j, CommandList& out, json::ReadContext& ctx);

struct Config {
  std::string name;
  int port = 0;
  std::string apiKey;  // legacy single key: read, folded into apiKeys, never written
  std::vector<std::string> apiKeys;
  bool advertiseForIOS = false;
  std::string bonjourType;
  std::string bonjourDomain;
  int64_t commandTimeoutSeconds = 0;        // wide as stored; runTimeoutSeconds for a run
  CloudSettings cloud;                      // the other backend mode's record, kept as it is
  std::optional<CloudSettings> cloudflare;  // the running mode's record
  CommandList commands;

  CloudSettings CloudSettingsFor(backend::Mode mode) const;
  void SetCloudSettingsFor(backend::Mode mode, const CloudSettings& settings);
};

constexpr auto jsonFields(std::type_identity<Config>) {
  using json::Emit;
  using json::field;
  return std::tuple{
      field("name", &Config::name),
      field("port", &Config::port),
      field("apiKey", &Config::apiKey, Emit::Never),
      field("apiKeys", &Config::apiKeys),
      field("advertiseForIOS", &Config::advertiseForIOS),
      field("bonjourType", &Config::bonjourType),
      field("bonjourDomain", &Config::bonjourDomain),
      field("commandTimeoutSeconds", &Config::commandTimeoutSeconds),
      field("cloud", &Config::cloud),
      field("cloudflare", &Config::cloudflare, Emit::NotEmpty),
      field("commands", &Config::commands),
  };
}

inline constexpr std::string_view kDefaultName = "Quobex Host";
inline constexpr int kDefaultPort = 8080;
inline constexpr std::string_view kDefaultBonjourType = "_quobex._tcp";
inline constexpr std::string_view kDefaultBonjourDomain = "local.";
inline constexpr int kDefaultCommandTimeoutSeconds = 15;

// A stored time-out as the runners count it: a longer one waits as long as they can.
constexpr int runTimeoutSeconds(int64_t seconds) {
  return seconds > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                   : static_cast<int>(seconds);
}

// The first-run settings, with a fresh random API key.
Config Default();

// Reads and normalises the file under the settings lock (shared). A missing file fails with kind
// NotFound; an empty key list fails with "config apiKeys is empty".
Result<Config> Load(const std::filesystem::path& path);
// Normalises cfg in place and writes it under the settings lock. Only for a record that was not
// read from the file; every change to an existing file goes through Update.
Result<> Save(const std::filesystem::path& path, Config& cfg);

// What a change asks Update to do with the record.
enum class Change { Save, NothingToSave };
using ChangeFn = std::function<Result<Change>(Config&)>;

// The one load-change-save cycle, under the settings lock held for writing. The change must not
// call Load, Save or Update. Gives the saved (or, with NothingToSave, the loaded) record.
Result<Config> Update(const std::filesystem::path& path, const ChangeFn& change);

// A run recorder's change: the run data goes to the command with this ID (compared without
// regard to case) as the settings stand when the run ends; a command that has gone meanwhile gets
// nothing and nothing is written.
ChangeFn recordRunChange(std::string commandID, bool success, std::string executionState, std::string output,
                         Time at);

// The given keys followed by the legacy key, trimmed, with empty entries and exact repeats dropped.
std::vector<std::string> NormalizeAPIKeys(std::span<const std::string> keys, std::string_view legacy);

bool ValidCloudCommandClaimInterval(int seconds);
bool ValidCloudHeartbeatInterval(int seconds);

}  // namespace quobex::config
