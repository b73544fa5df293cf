// The local server's status as the page and the tray show it, with a revision raised on every
// change so that the page can ignore a report older than one it has seen.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>

#include "base/json.h"
#include "bonjour/advertiser.h"

namespace quobex::app {

struct LocalServerStatus {
  std::string state;  // "started", "failed", "stopped" or "restarting"
  std::string error;
  uint64_t revision = 0;
};

constexpr auto jsonFields(std::type_identity<LocalServerStatus>) {
  using json::field;
  return std::tuple{
      field("state", &LocalServerStatus::state),
      field("error", &LocalServerStatus::error, json::Emit::NotEmpty),
      field("revision", &LocalServerStatus::revision),
  };
}

// Holds the status and the HTTP server that is current (whose unexpected end may still mark the
// status failed). The server is identified by an opaque pointer.
class localServerStatusTracker {
 public:
  void set(std::string state, std::string error, const void* currentServer);
  // Marks the status failed when server is still the current one; gives whether it did.
  bool failIfCurrent(const void* server, std::string error);
  // A copy; before the first change, "stopped" with revision 0.
  LocalServerStatus snapshot() const;
  // Called after every change, outside the lock, on the thread that made it (the tray's tooltip).
  void onChange(std::function<void()> fn);

 private:
  mutable std::shared_mutex mu_;
  LocalServerStatus status_;
  const void* current_ = nullptr;
  std::function<void()> onChange_;

  void changed();
};

// Why no advertiser runs while the host services are stopped or failed.
inline constexpr std::string_view kNotAdvertisedServerDown = "the Quobex server is not running";

// What the Diagnostics tab shows of the DNS-SD advertisement: the running advertiser's own word, or
// why none runs. It has a lock of its own, as a start holds the lifecycle lock through the
// responder's wait; the advertiser's state is read under it, so the owner calls notRunning before
// it shuts the advertiser down and lets it go.
class AdvertisementTracker {
 public:
  // The advertiser of the running services.
  void running(const bonjour::Advertiser* advertiser);
  // None runs, for this cause.
  void notRunning(std::string cause);
  // None runs because its start failed; gives whether this cause is new: not the one of the last
  // failed start since the last advertiser ran, so that a start failing again for the same reason
  // is named once.
  bool startFailed(std::string cause);
  bonjour::AdvertisementState snapshot() const;

 private:
  mutable std::mutex mu_;
  const bonjour::Advertiser* advertiser_ = nullptr;
  std::string cause_{kNotAdvertisedServerDown};
  std::string lastFailure_;
};

}  // namespace quobex::app
