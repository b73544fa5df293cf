// The nonces of the sealed requests this host has opened, so that a request the relay hands over
// again (under a new request ID, or after a restart) is refused as a replay instead of run twice.
// Bounded: the newest kMaxSeenRequestNonces are kept, oldest forgotten first. A JSON list of the
// nonces' Base64 texts, oldest first, in a file of the data folder that the App names; each new
// nonce is saved through the atomic writer before its request runs, so a crash right after a run
// cannot forget it.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"

namespace quobex::cloud {

inline constexpr std::size_t kMaxSeenRequestNonces = 4096;

class SeenRequestNonces {
 public:
  // Over the file; without a path the nonces live only in memory. A missing file holds none; one
  // that cannot be read is kept as the load error, never overwritten, and refuses every record.
  explicit SeenRequestNonces(std::optional<std::filesystem::path> path = std::nullopt,
                             std::size_t capacity = kMaxSeenRequestNonces);

  // True when the nonce is new and has been saved; false when it was seen before. A save that
  // fails records nothing and gives its error.
  Result<bool> recordIfNew(const std::string& nonce);
  bool seen(const std::string& nonce) const;
  std::size_t size() const;
  std::optional<Error> loadError() const;

 private:
  std::optional<std::filesystem::path> path_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::string> order_;  // oldest first
  std::set<std::string> nonces_;
  std::optional<Error> loadError_;
};

}  // namespace quobex::cloud
