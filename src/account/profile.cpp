/*
 * Mirrors the remote account profile into a metadata file plus one avatar file, and derives the
 * in-memory state from those files. A refresh runs in three steps: under the lock it marks the
 * state as refreshing and notes the generation, without the lock it fetches, and under the lock
 * again it compares generations and applies the result. decodeAvatar checks image data before
 * apply stores it, and stateFrom turns the stored files back into what callers see. The Locked
 * helpers, stateFrom and apply do not lock for themselves; their callers hold mu_.
 */
#include "account/profile.h"

#include <cstdio>

#include "account/profile_image.h"
#include "account/token_store.h"
#include "base/files.h"
#include "base/text.h"

namespace quobex::account {

namespace {

class ManagerSource : public ProfileSource {
 public:
  explicit ManagerSource(Manager& m) : m_(m) {}
  bool IsSignedIn() const override { return m_.Snapshot().isSignedIn; }
  AccountResult<AccountProfileResponse> FetchAccountProfile(const Context& ctx) override {
    return m_.FetchAccountProfile(ctx);
  }

 private:
  Manager& m_;
};

// The only names an avatar is read under, whatever the metadata says.
bool knownAvatarName(std::string_view name) { return name == "avatar.png" || name == "avatar.jpg"; }

void printAvatarIgnored(const std::string& why) {
  const std::string line = "Account profile avatar ignored: " + why + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::shared_ptr<ProfileSource> managerProfileSource(Manager& manager) {
  return std::make_shared<ManagerSource>(manager);
}

Result<DecodedAvatar> decodeAvatar(std::string_view base64, const std::optional<std::string>& declaredType) {
  const std::string declared = text::toLower(text::trimSpace(declaredType.value_or("")));
  DecodedAvatar out;
  if (declared == "image/png") {
    out.extension = "png";
  } else if (declared == "image/jpeg") {
    out.extension = "jpg";
  } else {
    return fail("unsupported account avatar content type: " + declared);
  }
  auto bytes = base64Decode(base64);
  if (!bytes) return fail("could not decode account avatar");
  // The view points at a string literal, not into the decoded bytes, so moving the bytes out below
  // does not disturb it.
  const std::string_view sniffed = sniffImageType(*bytes);
  if (sniffed.empty()) return fail("account avatar is not a supported image");
  if (!readImageSize(*bytes, sniffed)) return fail("account avatar image could not be read");
  // The extension was chosen from the declared type, so PNG data declared as image/jpeg must stop
  // here or it would be stored as avatar.jpg.
  if (sniffed != declared) return fail("account avatar content type did not match image data");
  out.bytes = std::move(*bytes);
  return out;
}

// metadataPath_ is built from the member folder_, not from the moved-from parameter, which relies
// on folder_ being declared before it in the class. An empty now falls back to the real clock.
ProfileManager::ProfileManager(std::shared_ptr<ProfileSource> source, std::filesystem::path folder,
                               std::string mode, NowFn now)
    : source_(std::move(source)),
      mode_(std::move(mode)),
      folder_(std::move(folder)),
      metadataPath_(folder_ / kProfileMetadataFile),
      now_(now ? std::move(now) : NowFn(Time::now)) {
  std::lock_guard lock(mu_);
  state_ = stateFrom(readMetadataLocked());
}

std::unique_ptr<ProfileManager> NewProfileManagerForBackend(Manager* manager,
                                                            const std::filesystem::path& folder,
                                                            std::string_view mode) {
  return std::make_unique<ProfileManager>(manager ? managerProfileSource(*manager) : nullptr, folder,
                                          std::string(mode));
}

ProfileMetadata ProfileManager::readMetadataLocked() const {
  auto raw = files::readFile(metadataPath_);
  if (!raw) return {};
  auto m = json::decode<ProfileMetadata>(*raw);
  if (!m) return {};
  return *m;
}

Result<> ProfileManager::writeMetadataLocked(const ProfileMetadata& m) const {
  return writeFileAtomically(metadataPath_, json::encodeIndent(m), 0600);
}

// Builds the visible state from metadata and the avatar file. The data URL's type comes from the
// bytes, not the file name; a missing or unrecognised image just leaves the URL empty.
// isRefreshing is left false, so assigning this result to state_ also ends a refresh.
ProfileState ProfileManager::stateFrom(const ProfileMetadata& m) const {
  ProfileState s;
  s.displayName = m.displayName;
  if (m.lastRemoteProfileUpdatedAt) s.profileUpdatedAt = formatRFC3339(*m.lastRemoteProfileUpdatedAt);
  if (knownAvatarName(m.avatarFilename)) {
    if (auto bytes = files::readFile(folder_ / m.avatarFilename)) {
      const std::string_view type = sniffImageType(*bytes);
      if (!type.empty()) s.avatarDataUrl = "data:" + std::string(type) + ";base64," + base64Encode(*bytes);
    }
  }
  return s;
}

void ProfileManager::removeAvatar(std::string_view storedName) const {
  const std::string name = text::trimmed(storedName);
  if (name.empty()) return;
  // Only the last path component is used, so a stored "../x/avatar.png" removes avatar.png in this
  // folder and nothing in x.
  const auto last = std::filesystem::path(name).filename();
  if (last.empty()) return;
  std::error_code ec;
  std::filesystem::remove(folder_ / last, ec);
}

ProfileState ProfileManager::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

ProfileState ProfileManager::Clear() {
  std::lock_guard lock(mu_);
  // Makes a fetch already in flight fail its generation check, so it cannot write its result after
  // this.
  ++generation_;
  // The avatar's name is known only from the metadata, so it has to be read before that file is
  // removed.
  removeAvatar(readMetadataLocked().avatarFilename);
  std::error_code ec;
  std::filesystem::remove(metadataPath_, ec);
  state_ = {};
  return state_;
}

// Stores the avatar file and returns the metadata that should follow; writing that metadata is
// left to the caller. No avatar in the response means the stored one is removed.
Result<ProfileMetadata> ProfileManager::apply(const ProfileMetadata& old,
                                              const AccountProfileResponse& p) const {
  ProfileMetadata next = old;
  next.displayName = text::trimmed(p.displayName);
  next.lastRemoteProfileUpdatedAt = p.profileUpdatedAt;
  if (!p.avatarBase64) {
    removeAvatar(old.avatarFilename);
    next.avatarFilename.clear();
    return next;
  }
  auto avatar = decodeAvatar(*p.avatarBase64, p.avatarContentType);
  if (!avatar) {
    printAvatarIgnored(avatar.error().message);
    // A rejected image does not fail the refresh: the new name and remote time are kept, and the
    // previous avatar stays in place.
    return next;
  }
  const std::string name = "avatar." + avatar->extension;
  if (auto w = writeFileAtomically(folder_ / name, avatar->bytes, 0600); !w) return fail(w.error());
  // Runs only after the new file is written, so a failed write leaves the old avatar. Going from
  // avatar.png to avatar.jpg removes the PNG; with an equal name the file has just been replaced
  // and must stay.
  if (!old.avatarFilename.empty() && old.avatarFilename != name) removeAvatar(old.avatarFilename);
  next.avatarFilename = name;
  return next;
}

ProfileRefresh ProfileManager::RefreshIfNeeded(const Context& ctx, bool force) {
  if (!source_ || !source_->IsSignedIn()) return {Snapshot(), false, {}};

  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    const ProfileMetadata m = readMetadataLocked();
    // Once a refresh time is on record, an unforced call only reloads the state from disk.
    if (!force && m.lastProfileRefreshAt) {
      state_ = stateFrom(m);
      return {state_, false, {}};
    }
    // Another call's fetch is running; this one returns at once with isRefreshing true instead of
    // waiting for it.
    if (state_.isRefreshing) return {state_, false, {}};
    state_ = stateFrom(m);
    state_.isRefreshing = true;
    generation = generation_;
  }

  auto fetched = source_->FetchAccountProfile(ctx);
  const Time now = now_().utc();

  std::lock_guard lock(mu_);
  if (generation != generation_) {
    // Signed out (or cleared) while the fetch was in flight: the result belongs to a session that
    // is gone, and a refresh of the new one may already be running.
    return {state_, false, {}};
  }
  // Read again because the lock was released during the fetch.
  ProfileMetadata m = readMetadataLocked();
  // Ends the refresh: state_ follows the given metadata even if writing it fails, and the write's
  // result is left to the caller.
  auto settle = [&](const ProfileMetadata& written) {
    auto w = writeMetadataLocked(written);
    state_ = stateFrom(written);
    return w;
  };
  if (!fetched) {
    (void)settle(m);
    return {state_, false, failWith(fetched.error())};
  }
  // A response without an update time never counts as newer; one with a time does when no time is
  // stored yet.
  const bool newer =
      fetched->profileUpdatedAt &&
      (!m.lastRemoteProfileUpdatedAt || *fetched->profileUpdatedAt > *m.lastRemoteProfileUpdatedAt);
  if (!force && !newer) {
    (void)settle(m);
    return {state_, false, {}};
  }
  auto next = apply(m, *fetched);
  if (!next) {
    m.lastProfileRefreshAt = now;
    (void)settle(m);
    return {state_, false, failWith(next.error())};
  }
  next->lastProfileRefreshAt = now;
  if (auto w = settle(*next); !w) return {state_, false, failWith(w.error())};
  return {state_, true, {}};
}

ProfileRefresh ProfileManager::RefreshIfRemoteVersionIsNewer(const Context& ctx,
                                                             const std::optional<Time>& version) {
  if (!version) return {Snapshot(), false, {}};
  {
    std::lock_guard lock(mu_);
    const ProfileMetadata m = readMetadataLocked();
    // With 10:00 stored, an announced 10:00 needs no fetch, while 10:01 goes on to one. If nothing
    // is stored, any version does.
    if (m.lastRemoteProfileUpdatedAt && !(*version > *m.lastRemoteProfileUpdatedAt)) {
      state_ = stateFrom(m);
      return {state_, false, {}};
    }
  }
  // The lock's scope has to end before this call, which takes the same non-recursive mutex.
  // Forcing is needed because an unforced call stops once a refresh time is recorded.
  return RefreshIfNeeded(ctx, true);
}

}  // namespace quobex::account
