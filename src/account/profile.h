// The account profile cache: the signed-in user's display name and avatar mirrored into a folder
// of their own ("Profile.cloudflare"), so the window shows them at once and offline. It fetches
// only when asked (forced or not) or when the event stream announces a newer version.
//
// One lock covers the files and the state; the fetch runs without it. Clear raises a generation
// counter, and a fetch applies its result only while the generation it started under is still
// current, so a fetch that was in flight at sign-out never writes the previous user back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "account/errors.h"
#include "account/manager.h"
#include "account/models.h"
#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "base/time_json.h"

namespace quobex::account {

inline constexpr std::string_view kProfileMetadataFile = "account-profile.json";

struct ProfileState {
  std::string displayName;
  std::string avatarDataUrl;
  std::string profileUpdatedAt;
  bool isRefreshing = false;
  friend bool operator==(const ProfileState&, const ProfileState&) = default;
};

constexpr auto jsonFields(std::type_identity<ProfileState>) {
  using json::Emit;
  using json::field;
  using R = ProfileState;
  return std::tuple{field("displayName", &R::displayName),
                    field("avatarDataUrl", &R::avatarDataUrl, Emit::NotEmpty),
                    field("profileUpdatedAt", &R::profileUpdatedAt, Emit::NotEmpty),
                    field("isRefreshing", &R::isRefreshing)};
}

// "account-profile.json".
struct ProfileMetadata {
  std::string displayName;
  std::string avatarFilename;
  std::optional<Time> lastRemoteProfileUpdatedAt;
  std::optional<Time> lastProfileRefreshAt;
};

constexpr auto jsonFields(std::type_identity<ProfileMetadata>) {
  using json::Emit;
  using json::field;
  using R = ProfileMetadata;
  return std::tuple{field("displayName", &R::displayName),
                    field("avatarFilename", &R::avatarFilename, Emit::NotEmpty),
                    field("lastRemoteProfileUpdatedAt", &R::lastRemoteProfileUpdatedAt, Emit::NotEmpty),
                    field("lastProfileRefreshAt", &R::lastProfileRefreshAt, Emit::NotEmpty)};
}

struct ProfileRefresh {
  ProfileState state;
  bool changed = false;
  AccountResult<> error;
};

// The account manager as the cache uses it.
class ProfileSource {
 public:
  virtual ~ProfileSource() = default;
  virtual bool IsSignedIn() const = 0;
  virtual AccountResult<AccountProfileResponse> FetchAccountProfile(const Context& ctx) = 0;
};

// The source over an account Manager that outlives it.
std::shared_ptr<ProfileSource> managerProfileSource(Manager& manager);

class ProfileManager {
 public:
  // source may be null (no account manager): refreshes then do nothing.
  ProfileManager(std::shared_ptr<ProfileSource> source, std::filesystem::path folder, std::string mode,
                 NowFn now = Time::now);

  ProfileState Snapshot() const;
  ProfileState Clear();
  ProfileRefresh RefreshIfNeeded(const Context& ctx, bool force);
  ProfileRefresh RefreshIfRemoteVersionIsNewer(const Context& ctx, const std::optional<Time>& version);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  ProfileMetadata readMetadataLocked() const;
  Result<> writeMetadataLocked(const ProfileMetadata& m) const;
  ProfileState stateFrom(const ProfileMetadata& m) const;
  // The new metadata, or the error that kept the old one.
  Result<ProfileMetadata> apply(const ProfileMetadata& old, const AccountProfileResponse& p) const;
  void removeAvatar(std::string_view storedName) const;

  mutable std::mutex mu_;
  std::shared_ptr<ProfileSource> source_;
  std::string mode_;
  std::filesystem::path folder_;
  std::filesystem::path metadataPath_;
  NowFn now_;
  ProfileState state_;
  uint64_t generation_ = 0;
};

std::unique_ptr<ProfileManager> NewProfileManagerForBackend(Manager* manager,
                                                            const std::filesystem::path& folder,
                                                            std::string_view mode);

// The avatar's extension ("png" or "jpg") and bytes, or the check's error.
struct DecodedAvatar {
  std::string extension;
  std::string bytes;
};
Result<DecodedAvatar> decodeAvatar(std::string_view base64, const std::optional<std::string>& declaredType);

}  // namespace quobex::account
