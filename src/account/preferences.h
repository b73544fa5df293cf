// The account's small local facts: whether the optional-account prompt was answered, the last
// user the service confirmed (so an offline start still shows who is signed in), and this
// installation's client device identifier. Nothing is cached: every call reads the file afresh.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "account/models.h"
#include "base/error.h"

namespace quobex::account {

struct preferencesData {
  bool promptChoiceMade = false;
  std::optional<User> cachedUser;
  std::optional<Time> cachedUserSavedAt;
  std::string clientDeviceId;
};

constexpr auto jsonFields(std::type_identity<preferencesData>) {
  using json::Emit;
  using json::field;
  using R = preferencesData;
  return std::tuple{field("promptChoiceMade", &R::promptChoiceMade),
                    field("cachedUser", &R::cachedUser, Emit::NotEmpty),
                    field("cachedUserSavedAt", &R::cachedUserSavedAt, Emit::NotEmpty),
                    field("clientDeviceId", &R::clientDeviceId, Emit::NotEmpty)};
}

struct CachedUserRecord {
  User user;
  std::optional<Time> savedAt;
};

class Preferences {
 public:
  // Reads nothing until an operation asks. now stamps the cached user (UTC is taken of it).
  explicit Preferences(std::filesystem::path path, NowFn now = Time::now);

  // The stored identifier, or a new version-4 UUID stored with the other fields unchanged.
  Result<std::string> ClientDeviceID();
  bool HasMadePromptChoice();
  Result<> MarkPromptChoiceMade();
  std::optional<CachedUserRecord> CachedUser();
  // With a user, stores it and the current UTC time; with none, removes both.
  Result<> SaveCachedUser(const std::optional<User>& user);

  const std::filesystem::path& path() const { return path_; }

  // While suspended() holds (a local data erase), nothing is written. Set before any other call.
  void suspendWritesWhile(std::function<bool()> suspended) { suspended_ = std::move(suspended); }
  // Returns once a write that began before the suspension has ended.
  void fenceWrites() { std::lock_guard lock(mu_); }

 private:
  preferencesData readLocked() const;
  Result<> writeLocked(const preferencesData& data) const;

  std::mutex mu_;
  std::filesystem::path path_;
  NowFn now_;
  std::function<bool()> suspended_;
};

std::shared_ptr<Preferences> NewPreferences(std::filesystem::path path, NowFn now = Time::now);

}  // namespace quobex::account
