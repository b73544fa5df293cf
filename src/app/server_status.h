// The local server's status as the page and the tray show it, with a revision raised on every
// change so that the page can ignore a report older than one it has seen.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>

#include "base/json.h"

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

}  // namespace quobex::app
