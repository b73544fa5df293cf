/*
 * Gathers commands, sensors and schedules into a snapshot, uploads it sealed to the relay, and
 * shapes and sends schedule run events. uploadSnapshotOnce works in a fixed order: credentials and
 * key, content from the host, a new version, saved settings, sealing, then sending. A failing step
 * ends the upload there, and the last-upload state changes only after the relay has accepted it.
 * mu_ guards the version, settings and state, and is not held while sending.
 */
#include "cloud/snapshot.h"

#include "appinfo/appinfo.h"
#include "base/text.h"
#include "cloud/crypto.h"
#include "cloud/manager.h"
#include "config/config.h"
#include "schedules/store.h"

namespace quobex::cloud {

SnapshotContent buildSnapshotContent(const std::vector<models::Command>& commands,
                                     std::vector<models::ScheduledTask> tasks, Time now) {
  SnapshotContent c;
  c.plaintext.generatedAt = now.utc();
  c.plaintext.hostPlatform = std::string(appinfo::platform());
  c.plaintext.appVersion = std::string(appinfo::kVersion);
  c.plaintext.buildNumber = std::string(appinfo::kBuildNumber);
  for (const auto& cmd : commands) {
    if (!cmd.isEnabled) continue;
    (cmd.kind == "sensor" ? c.plaintext.sensors : c.plaintext.commands).push_back(cmd);
  }
  c.plaintext.schedules = std::move(tasks);
  // Counted after the filter and split above: five commands, one of them disabled and two enabled
  // sensors, give 2 commands and 2 sensors. The upload sends these counts beside the sealed
  // envelope.
  c.commandCount = static_cast<int64_t>(c.plaintext.commands.size());
  c.sensorCount = static_cast<int64_t>(c.plaintext.sensors.size());
  c.scheduleCount = static_cast<int64_t>(c.plaintext.schedules.size());
  return c;
}

Result<SnapshotContent> loadSnapshotContent(const std::filesystem::path& configPath,
                                            const std::filesystem::path& schedulesPath, Time now) {
  auto cfg = config::Load(configPath);
  if (!cfg) return std::unexpected(cfg.error());
  schedules::Store store(schedulesPath);
  std::vector<models::ScheduledTask> tasks;
  if (store.Load()) tasks = store.List();
  return buildSnapshotContent(cfg->commands, std::move(tasks), now);
}

std::string firstRunes(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < s.size() && count < n; ++count) at += text::decodeRune(s, at).size;
  return std::string(s.substr(0, at));
}

ScheduleRunEventRequest scheduleRunEventFor(const schedules::RunCompletion& run, std::string eventId) {
  ScheduleRunEventRequest r;
  r.eventId = std::move(eventId);
  r.scheduleId = run.Task.id;
  r.taskName = run.Task.name;
  if (run.Command) r.commandName = run.Command->name;
  r.success = run.Success;
  r.executionState = run.ExecutionState;
  // Output goes along only for a failed run. Trimming first keeps leading blanks from using up the
  // rune limit.
  if (!run.Success) r.notificationMessage = firstRunes(text::trimSpace(run.Output), kRunNoticeMaxRunes);
  r.ranAt = run.RanAt;
  r.runSource = run.RunSource;
  return r;
}

// ---- The relay Manager's upload ------------------------------------------------------------

Result<> Manager::uploadSnapshotOnce(const Context& ctx) {
  if (!host_.IsSignedIn()) return fail("sign in before uploading a cloud snapshot");
  auto creds = credentials();
  if (!creds) return std::unexpected(creds.error());
  auto crypto = LoadOrCreateCrypto(*keyStore_);
  if (!crypto) {
    setStatus(kStatusNoEncryption, crypto.error().message);
    return std::unexpected(crypto.error());
  }
  auto content = host_.SnapshotPlaintext();
  if (!content) {
    setStatus(kStatusError, content.error().message);
    return std::unexpected(content.error());
  }
  int64_t version = 0;
  {
    std::lock_guard lock(mu_);
    // Taking the larger of the two keeps the number rising when one lags: 4 in memory and 7 in the
    // settings give 8. The number is spent even if a later step fails, so the next try takes 9.
    version = std::max(snapshotVersion_, settings_.snapshotVersion) + 1;
    snapshotVersion_ = version;
    settings_.snapshotVersion = version;
  }
  // Set before sealing, so the version inside the encrypted text equals the one in the request.
  content->plaintext.snapshotVersion = version;
  // The version is on disk before anything is sent, so a restart never sends it twice.
  if (auto saved = notifySettingsChanged(); !saved) {
    setStatus(kStatusError, saved.error().message);
    return saved;
  }
  auto sealed = crypto->crypto.EncryptJSON(content->plaintext);
  if (!sealed) {
    setStatus(kStatusError, sealed.error().message);
    return std::unexpected(sealed.error());
  }
  UploadSnapshotRequest req;
  req.snapshotVersion = version;
  req.setEnvelope(*sealed);
  req.commandCount = content->commandCount;
  req.sensorCount = content->sensorCount;
  req.scheduleCount = content->scheduleCount;
  auto sent = client_->UploadSnapshot(ctx, creds->hostId, creds->hostToken, req);
  if (!sent) {
    handleCloudError(sent.error());
    return fail(sent.error().message());
  }
  std::lock_guard lock(mu_);
  state_.lastSnapshotUpload = Time::now();
  state_.lastSnapshotVersion = version;
  state_.lastError.clear();
  return {};
}

CallResult<ScheduleRunEventResponse> Manager::SendScheduleRunEvent(const Context& ctx,
                                                                   const ScheduleRunEventRequest& request) {
  {
    std::lock_guard lock(mu_);
    // The lock covers just this check and is released before the network call.
    if (!settings_.enabled) return std::unexpected(CallError(Error{"cloud access is disabled"}));
  }
  auto creds = credentials();
  if (!creds) return std::unexpected(CallError(creds.error()));
  return client_->SendScheduleRunEvent(ctx, creds->hostId, creds->hostToken, request);
}

}  // namespace quobex::cloud
