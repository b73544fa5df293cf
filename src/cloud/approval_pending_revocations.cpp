/*
 * Keeps a list of pairing IDs in memory and mirrors it to an optional JSON file. The constructor
 * loads the file once; add and remove copy the list, change the copy and pass it to writeLocked,
 * which saves before it replaces ids_. One mutex guards the list, and a load error blocks later
 * changes.
 */
#include "cloud/approval_pending_revocations.h"

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/json.h"

namespace quobex::cloud {

PendingRevocations::PendingRevocations(std::optional<std::filesystem::path> path) : path_(std::move(path)) {
  if (!path_) return;
  std::error_code ec;
  if (!std::filesystem::exists(*path_, ec)) return;
  auto text = files::readFile(*path_);
  if (!text) {
    loadError_ = text.error();
    return;
  }
  if (!json::decodeInto(*text, ids_))
    loadError_ = Error(path_->string() + ": cannot decode pending revocations");
}

std::optional<Error> PendingRevocations::loadError() const {
  std::lock_guard lock(mu_);
  return loadError_;
}

std::vector<std::string> PendingRevocations::List() const {
  std::lock_guard lock(mu_);
  return ids_;
}

bool PendingRevocations::contains(const std::string& pairingId) const {
  std::lock_guard lock(mu_);
  return std::ranges::find(ids_, pairingId) != ids_.end();
}

// The caller must hold mu_, which is not recursive. The file is written first, so a failed write
// leaves ids_ as it was and the same add or remove can be tried again.
Result<> PendingRevocations::writeLocked(const std::vector<std::string>& next) {
  if (loadError_) return std::unexpected(*loadError_);
  if (path_) {
    if (auto w = files::writeAtomic(*path_, json::encodeIndent(next), {.mode = 0600}); !w) return w;
  }
  ids_ = next;
  return {};
}

Result<> PendingRevocations::add(const std::string& pairingId) {
  std::lock_guard lock(mu_);
  if (pairingId.empty() || std::ranges::find(ids_, pairingId) != ids_.end()) return {};
  auto next = ids_;
  next.push_back(pairingId);
  return writeLocked(next);
}

Result<> PendingRevocations::remove(const std::string& pairingId) {
  std::lock_guard lock(mu_);
  auto next = ids_;
  // Erases every copy of the ID, since a loaded file may hold duplicates; an unknown ID succeeds
  // without a write.
  if (std::erase(next, pairingId) == 0) return {};
  return writeLocked(next);
}

}  // namespace quobex::cloud
