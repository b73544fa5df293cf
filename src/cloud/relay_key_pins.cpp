#include "cloud/relay_key_pins.h"

#include "base/files.h"
#include "base/json.h"
#include "cloud/approval_policy.h"
#include "cloud/data_file.h"

namespace quobex::cloud {

std::string relayKeyFingerprint(std::string_view keyBytes) { return sha256Hex(keyBytes); }

RelayKeyPins::RelayKeyPins(std::optional<std::filesystem::path> path)
    : path_(std::move(path)), loadError_(readDataFile(path_, pins_, "relay key pins")) {}

std::optional<Error> RelayKeyPins::loadError() const {
  std::lock_guard lock(mu_);
  return loadError_;
}

std::optional<std::string> RelayKeyPins::pinned(const std::string& pairingId) const {
  std::lock_guard lock(mu_);
  auto it = pins_.find(pairingId);
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

Result<> RelayKeyPins::writeLocked(const std::map<std::string, std::string>& next) {
  if (loadError_) return std::unexpected(*loadError_);
  if (path_) {
    if (auto w = files::writeAtomic(*path_, json::encodeIndent(next), {.mode = 0600}); !w) return w;
  }
  pins_ = next;
  return {};
}

Result<RelayKeyPins::Check> RelayKeyPins::pinOrMatch(const std::string& pairingId,
                                                      const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  if (loadError_) return std::unexpected(*loadError_);
  if (auto it = pins_.find(pairingId); it != pins_.end())
    return it->second == fingerprint ? Check::Matches : Check::Differs;
  auto next = pins_;
  next.emplace(pairingId, fingerprint);
  if (auto w = writeLocked(next); !w) return std::unexpected(w.error());
  return Check::PinnedNow;
}

Result<> RelayKeyPins::forget(const std::string& pairingId) {
  std::lock_guard lock(mu_);
  if (!pins_.contains(pairingId)) return {};
  auto next = pins_;
  next.erase(pairingId);
  return writeLocked(next);
}

}  // namespace quobex::cloud
