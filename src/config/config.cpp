/*
 * Reads, repairs and writes the settings file, with one process-wide lock around the file work:
 * shared for loads, exclusive for saves and updates. Reading decodes the JSON, fills in defaults,
 * normalises the cloud records and folds the legacy key into the key list; writing folds and
 * normalises again before encoding. The Locked helpers expect the caller to hold the lock, and the
 * public functions and the detail ones used by the cache take it for them. Each successful write
 * raises a generation number that lets the cache order what it has read.
 */
#include "config/config.h"

#include <shared_mutex>

#include "base/files.h"
#include "base/text.h"
#include "config/defaults.h"
#include "config/settings_file.h"

namespace quobex::config {

namespace {

std::shared_mutex g_settings_lock;
std::uint64_t g_write_generation = 0;  // guarded by g_settings_lock

// Values outside the allowed sets fall back to the shortest interval: a claim interval of 7, or
// the 0 of a missing field, becomes 2, and a heartbeat of 45 becomes 30.
void normalizeCloudSettings(CloudSettings& c) {
  c.hostId = text::trimmed(c.hostId);
  c.ownerUserId = text::trimmed(c.ownerUserId);
  if (c.snapshotVersion < 0) c.snapshotVersion = 0;
  if (!ValidCloudCommandClaimInterval(c.commandClaimIntervalSeconds)) c.commandClaimIntervalSeconds = 2;
  if (!ValidCloudHeartbeatInterval(c.heartbeatIntervalSeconds)) c.heartbeatIntervalSeconds = 30;
}

void foldLegacyKey(Config& cfg) {
  cfg.apiKeys = NormalizeAPIKeys(cfg.apiKeys, cfg.apiKey);
  cfg.apiKey.clear();
}

Result<Config> parseBytes(std::string_view data) {
  Config cfg;
  if (auto r = json::decodeInto(data, cfg); !r) return std::unexpected(r.error());
  if (cfg.port == 0) cfg.port = kDefaultPort;
  if (cfg.name.empty()) cfg.name = kDefaultName;
  if (cfg.bonjourType.empty()) cfg.bonjourType = kDefaultBonjourType;
  if (cfg.bonjourDomain.empty()) cfg.bonjourDomain = kDefaultBonjourDomain;
  if (cfg.commandTimeoutSeconds <= 0) cfg.commandTimeoutSeconds = kDefaultCommandTimeoutSeconds;
  models::NormalizeCommandExecutions(cfg.commands);
  normalizeCloudSettings(cfg.cloud);
  if (cfg.cloudflare) normalizeCloudSettings(*cfg.cloudflare);
  // Must come before the empty test, so that a file holding just the legacy key still loads.
  foldLegacyKey(cfg);
  if (cfg.apiKeys.empty()) return fail("config apiKeys is empty");
  return cfg;
}

Result<Config> loadLocked(const std::filesystem::path& path) {
  auto data = files::readFile(path);
  if (!data) return std::unexpected(data.error());
  return parseBytes(*data);
}

// The caller holds g_settings_lock exclusively. cfg is changed in place, so after a save it
// matches what was written, with apiKey cleared.
Result<> SaveLocked(const std::filesystem::path& path, Config& cfg, std::optional<detail::Written>* written) {
  foldLegacyKey(cfg);
  models::NormalizeCommandExecutions(cfg.commands);
  std::string bytes = json::encodeIndent(cfg);
  // The file holds the API keys, so only the user may read it.
  if (auto r = files::writeAtomic(path, bytes, {.mode = 0600}); !r) return r;
  // Raised only after the write succeeded and before the lock is released, so a reader holding the
  // lock never pairs new bytes with an old number.
  ++g_write_generation;
  if (written) {
    // Still under the lock, so no other save of this process can slip in between the write and the
    // stat. A failed stat does not fail the save; the cache then has no identity to match and
    // reads the file again.
    auto identity = statIdentity(path);
    *written = detail::Written{.bytes = std::move(bytes),
                               .identity = identity ? std::optional(*identity) : std::nullopt,
                               .generation = g_write_generation};
  }
  return {};
}

Result<Config> updateLocked(const std::filesystem::path& path, const ChangeFn& change,
                            std::optional<detail::Written>* written) {
  auto cfg = loadLocked(path);
  if (!cfg) return cfg;
  auto outcome = change(*cfg);
  // A change that fails leaves the file as it was, since its edits were made to the loaded copy
  // alone.
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == Change::NothingToSave) return cfg;
  if (auto r = SaveLocked(path, *cfg, written); !r) return std::unexpected(r.error());
  return cfg;
}

}  // namespace

void jsonWrite(json::Writer& w, const CommandList& list) {
  if (!list.listed()) return w.null();
  json::writeValue(w, static_cast<const std::vector<models::Command>&>(list));
}

Result<> jsonRead(const boost::json::value& j, CommandList& out, json::ReadContext& ctx) {
  if (auto r = json::readValue(j, static_cast<std::vector<models::Command>&>(out), ctx); !r) return r;
  // Set after the elements were read, so that null and an empty array, which both leave an empty
  // vector, are written back as null and [] respectively.
  out.listed_ = !j.is_null();
  return {};
}

CloudSettings Config::CloudSettingsFor(backend::Mode) const {
  // The mode is not consulted: the cloudflare record is used whichever is passed. Without one the
  // result is a disabled record with intervals 2 and 30, and the Config itself stays unchanged.
  CloudSettings c = cloudflare.value_or(CloudSettings{});
  normalizeCloudSettings(c);
  return c;
}

void Config::SetCloudSettingsFor(backend::Mode, const CloudSettings& settings) {
  CloudSettings c = settings;
  normalizeCloudSettings(c);
  cloudflare = c;
}

Config Default() {
  Config cfg;
  cfg.name = kDefaultName;
  cfg.port = kDefaultPort;
  cfg.apiKeys = {newDefaultAPIKey()};
  cfg.advertiseForIOS = true;
  cfg.bonjourType = kDefaultBonjourType;
  cfg.bonjourDomain = kDefaultBonjourDomain;
  cfg.commandTimeoutSeconds = kDefaultCommandTimeoutSeconds;
  cfg.commands = defaultCommands();
  models::NormalizeCommandExecutions(cfg.commands);
  return cfg;
}

Result<Config> Load(const std::filesystem::path& path) {
  std::shared_lock lock(g_settings_lock);
  return loadLocked(path);
}

Result<> Save(const std::filesystem::path& path, Config& cfg) {
  std::unique_lock lock(g_settings_lock);
  return SaveLocked(path, cfg, nullptr);
}

Result<Config> Update(const std::filesystem::path& path, const ChangeFn& change) {
  // The mutex is not recursive and is held while change runs, which is why a change must not call
  // back into Load, Save or Update.
  std::unique_lock lock(g_settings_lock);
  return updateLocked(path, change, nullptr);
}

namespace detail {

std::shared_mutex& settingsLock() { return g_settings_lock; }

// Takes no lock itself: the caller must hold settingsLock(), at least shared, as
// CachedLoader::load does.
std::uint64_t writeGeneration() { return g_write_generation; }

Result<Config> parse(std::string_view bytes) { return parseBytes(bytes); }

Result<> saveReporting(const std::filesystem::path& path, Config& cfg, std::optional<Written>& written) {
  written.reset();
  std::unique_lock lock(g_settings_lock);
  return SaveLocked(path, cfg, &written);
}

Result<Config> updateReporting(const std::filesystem::path& path, const ChangeFn& change,
                               std::optional<Written>& written) {
  // Cleared first, so that a value afterwards means a write took place; a failure or NothingToSave
  // leaves it empty.
  written.reset();
  std::unique_lock lock(g_settings_lock);
  return updateLocked(path, change, &written);
}

}  // namespace detail

ChangeFn recordRunChange(std::string commandID, bool success, std::string executionState, std::string output,
                         Time at) {
  // Captures copies, because the change may run after the arguments of recordRunChange are gone.
  return [=](Config& cfg) -> Result<Change> {
    for (auto& c : cfg.commands) {
      if (text::equalFold(c.id, commandID)) {
        models::recordRun(c, success, executionState, output, at);
        return Change::Save;
      }
    }
    return Change::NothingToSave;
  };
}

std::vector<std::string> NormalizeAPIKeys(std::span<const std::string> keys, std::string_view legacy) {
  std::vector<std::string> out;
  auto add = [&](std::string_view raw) {
    std::string_view k = text::trimSpace(raw);
    if (k.empty()) return;
    // Compared after trimming and with regard to case, and the first occurrence keeps its place:
    // keys "a", " b " and "a" with legacy "b" give "a", "b".
    for (const auto& have : out) {
      if (have == k) return;
    }
    out.emplace_back(k);
  };
  for (const auto& k : keys) add(k);
  add(legacy);
  return out;
}

bool ValidCloudCommandClaimInterval(int s) { return s == 2 || s == 5 || s == 10 || s == 15 || s == 30; }

bool ValidCloudHeartbeatInterval(int s) { return s == 30 || s == 60 || s == 120 || s == 300; }

}  // namespace quobex::config
