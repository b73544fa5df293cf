/*
 * Keeps a few account facts in one JSON file that is read again for each query or change. Every
 * operation takes mu_ first, then goes through readLocked and, if it has something to store,
 * writeLocked. Because the whole read-modify-write runs under that lock, two calls on one object
 * cannot lose each other's fields.
 */
#include "account/preferences.h"

#include "account/token_store.h"
#include "base/files.h"
#include "base/random.h"

namespace quobex::account {

Preferences::Preferences(std::filesystem::path path, NowFn now)
    : path_(std::move(path)), now_(std::move(now)) {}

std::shared_ptr<Preferences> NewPreferences(std::filesystem::path path, NowFn now) {
  return std::make_shared<Preferences>(std::move(path), std::move(now));
}

preferencesData Preferences::readLocked() const {
  // A missing, unreadable or undecodable file reads as the defaults; the next write replaces it.
  auto raw = files::readFile(path_);
  if (!raw) return {};
  auto data = json::decode<preferencesData>(*raw);
  if (!data) return {};
  return *data;
}

Result<> Preferences::writeLocked(const preferencesData& data) const {
  // Asked while mu_ is held, so fenceWrites, which takes the same lock, returns only after a write
  // that passed this check has ended.
  if (suspended_ && suspended_()) return fail("local data erasure is in progress");
  return writeFileAtomically(path_, json::encodeIndent(data), 0600);
}

Result<std::string> Preferences::ClientDeviceID() {
  std::lock_guard lock(mu_);
  preferencesData data = readLocked();
  if (!data.clientDeviceId.empty()) return data.clientDeviceId;
  data.clientDeviceId = random::newUUID();
  // An identifier that could not be stored is not handed out, since the next call would generate a
  // different one.
  if (auto r = writeLocked(data); !r) return fail(r.error());
  return data.clientDeviceId;
}

bool Preferences::HasMadePromptChoice() {
  std::lock_guard lock(mu_);
  return readLocked().promptChoiceMade;
}

Result<> Preferences::MarkPromptChoiceMade() {
  std::lock_guard lock(mu_);
  preferencesData data = readLocked();
  data.promptChoiceMade = true;
  return writeLocked(data);
}

std::optional<CachedUserRecord> Preferences::CachedUser() {
  std::lock_guard lock(mu_);
  preferencesData data = readLocked();
  if (!data.cachedUser) return std::nullopt;
  return CachedUserRecord{*data.cachedUser, data.cachedUserSavedAt};
}

Result<> Preferences::SaveCachedUser(const std::optional<User>& user) {
  std::lock_guard lock(mu_);
  preferencesData data = readLocked();
  data.cachedUser = user;
  // The stamp is set and dropped together with the user, so it never outlives the record it dates.
  data.cachedUserSavedAt = user ? std::optional<Time>(now_().utc()) : std::nullopt;
  return writeLocked(data);
}

}  // namespace quobex::account
