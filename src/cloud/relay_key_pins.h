// The public key each phone was first given the data key for, kept by the phone's pairing ID (the
// SHA-256 of the device ID the trusted-device store holds) as a SHA-256 fingerprint of the key's
// bytes. A later approval of the same phone naming another key is not provisioned: the relay could
// otherwise name a key of its own and read and seal this host's requests. The pin goes when the
// phone is removed or deleted here, so approving it again trusts whatever key it then brings.
//
// A JSON object (pairing ID → fingerprint) in a file of the data folder that the App names,
// written through the atomic writer before the key it pins is uploaded.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quobex::cloud {

// 64 lower-case hex digits of the SHA-256 of the key's bytes (the decoded 65-byte point).
std::string relayKeyFingerprint(std::string_view keyBytes);

class RelayKeyPins {
 public:
  // Over the file; without a path the pins live only in memory. A missing file holds no pins; one
  // that cannot be read is kept as the load error, never overwritten, and refuses every check.
  explicit RelayKeyPins(std::optional<std::filesystem::path> path = std::nullopt);

  enum class Check { PinnedNow, Matches, Differs };
  // Pins the fingerprint for the phone when it has none (saved before this returns) and gives
  // what it found. A save that fails pins nothing and gives its error.
  Result<Check> pinOrMatch(const std::string& pairingId, const std::string& fingerprint);
  // Forgets the phone's pin; nothing to do when it has none.
  Result<> forget(const std::string& pairingId);
  std::optional<std::string> pinned(const std::string& pairingId) const;
  std::optional<Error> loadError() const;

 private:
  Result<> writeLocked(const std::map<std::string, std::string>& next);

  std::optional<std::filesystem::path> path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> pins_;
  std::optional<Error> loadError_;
};

}  // namespace quobex::cloud
