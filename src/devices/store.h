// "trusted-devices.json": the phones that have checked in with the host and their approval status.
// One store exists per process, shared by the application and the local API. It keeps the whole
// list in memory and replaces the file atomically for every change, group-committed: a change is
// queued, and one writer at a time applies every queued change, in order, to the saved list, writes
// the result once and releases all of them with that write's result. Readers see only saved
// changes and never wait for the disk; a change whose write fails leaves no trace.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/group_commit.h"
#include "base/time.h"
#include "models/device.h"

namespace quobex::devices {

// Longest metadata text kept from a check-in, in bytes (cut on a character boundary).
inline constexpr std::size_t kMaxMetadataBytes = 1024;

struct CheckInResult {
  models::TrustedDevice device;  // as stored after the check-in
  bool approvalPromptNeeded = false;
};

struct StoreOptions {
  // Writes the encoded list over the file; the atomic writer by default (temporary file, fsync,
  // rename, fsync of the folder). Tests wrap it to count or hold writes.
  std::function<Result<>(const std::filesystem::path&, std::string_view)> write;
};

class Store {
 public:
  // An empty store for the file; NewStore also loads it.
  explicit Store(std::filesystem::path path, StoreOptions options = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The error of the one load at construction. While set, every change fails with it.
  std::optional<Error> loadError() const;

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

  // Changes waiting for the next write (the one being written not counted).
  std::size_t queuedChanges() const;

  // Told the device ID of each phone removed (its status set to "removed") or deleted, once the
  // change is saved, on the changing caller's thread with no lock of the store held. One
  // observer; an empty function clears it.
  using RemovalObserver = std::function<void(const std::string& deviceID)>;
  void setRemovalObserver(RemovalObserver observer);

 private:
  using DeviceList = std::vector<models::TrustedDevice>;
  // Applies one change to the list being prepared for a write; gives whether it changed it.
  using Apply = std::function<bool(DeviceList&)>;

  friend std::shared_ptr<Store> NewStore(std::filesystem::path path, StoreOptions options);

  Result<> load();
  // Queues the change and gives the result of the write that carried it. apply runs on whichever
  // caller's thread writes the batch, before this returns, with no lock held.
  Result<> commit(const Apply& apply);
  // One batch of changes applied to a copy of the saved list and written once.
  Result<> write(const std::vector<const Apply*>& batch);
  std::shared_ptr<const DeviceList> saved() const;
  Result<std::optional<models::TrustedDevice>> setStatusMatching(std::string_view deviceID,
                                                                 std::string_view expected,
                                                                 std::string_view status);

  const std::filesystem::path path_;
  StoreOptions options_;
  std::optional<Error> loadErr_;  // set once, before the store is shared

  mutable std::mutex listMu_;               // guards the pointer only
  std::shared_ptr<const DeviceList> list_;  // as last written; file order, new phones appended

  GroupCommit<Apply> commits_;

  void notifyRemoved(const std::string& deviceID) const;
  mutable std::mutex observerMu_;
  RemovalObserver removalObserver_;  // under observerMu_
};

// Builds the store over the file and loads it once. A load error does not fail the construction:
// it stays in the store (loadError), which then serves what it read and refuses every change.
std::shared_ptr<Store> NewStore(std::filesystem::path path, StoreOptions options = {});

// A readable name for a phone's model identifier ("iPhone16,2" → "iPhone 15 Pro Max").
std::string HumanReadableModel(std::string_view model);

}  // namespace quobex::devices
