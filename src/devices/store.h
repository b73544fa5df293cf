// "trusted-devices.json": the phones that have checked in with the host and their approval status.
// One store exists per process, shared by the application and the local API. It keeps the whole
// list in memory behind a reader/writer lock and replaces the file atomically after every change;
// a change whose save fails leaves memory as it was.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "models/device.h"

namespace quobex::devices {

inline constexpr std::string_view kFileName = "trusted-devices.json";
// Longest metadata text kept from a check-in, in bytes (cut on a character boundary).
inline constexpr std::size_t kMaxMetadataBytes = 1024;

struct CheckInResult {
  models::TrustedDevice device;  // as stored after the check-in
  bool approvalPromptNeeded = false;
};

class Store {
 public:
  // An empty store for the file; NewStore also loads it.
  explicit Store(std::filesystem::path path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The error of the one load at construction. While set, every change fails with it.
  std::optional<Error> LoadError() const;

  // Every phone, newest "lastSeen" first; equal times keep file order.
  std::vector<models::TrustedDevice> List() const;
  // The first phone whose ID equals deviceID exactly (case-sensitive).
  std::optional<models::TrustedDevice> Get(std::string_view deviceID) const;

  // Records a check-in. metadata comes from the request headers, already cleaned by the caller;
  // approvalRequested is the phone's "X-Device-Approval-Request".
  Result<CheckInResult> CheckIn(const models::DeviceMetadata& metadata, std::string_view address,
                                std::string_view apiKeyName, bool approvalRequested, Time now);
  // Records an authenticated request of an approved phone; any other phone is left alone.
  Result<> UpdateApprovedActivity(std::string_view deviceID, std::string_view address, Time now);
  // Gives the changed phone, or nothing when no phone has that ID.
  Result<std::optional<models::TrustedDevice>> SetStatus(std::string_view deviceID, std::string_view status);
  // As SetStatus, but only while the phone's status is expected; an empty expected matches any.
  Result<std::optional<models::TrustedDevice>> SetStatusIf(std::string_view deviceID,
                                                           std::string_view expected,
                                                           std::string_view status);
  // Gives whether a phone was removed.
  Result<bool> Delete(std::string_view deviceID);

 private:
  friend std::shared_ptr<Store> NewStore(std::filesystem::path path);

  Result<> LoadLocked();
  Result<> SaveLocked() const;
  Result<std::optional<models::TrustedDevice>> SetStatusImpl(std::string_view deviceID,
                                                             std::string_view expected,
                                                             std::string_view status);
  models::TrustedDevice* FindLocked(std::string_view deviceID);

  const std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  std::vector<models::TrustedDevice> devices_;  // file order; new phones appended
  std::optional<Error> loadErr_;
};

// Builds the store over the file and loads it once. A load error does not fail the construction:
// it stays in the store (LoadError), which then serves what it read and refuses every change.
std::shared_ptr<Store> NewStore(std::filesystem::path path);

// A readable name for a phone's model identifier ("iPhone16,2" → "iPhone 15 Pro Max").
std::string HumanReadableModel(std::string_view model);

}  // namespace quobex::devices
