/*
 * Keeps the same nonces in two containers under one mutex: the set answers lookups, the deque
 * holds arrival order for eviction and is what gets written out. The constructor fills both from
 * the data file; afterwards recordIfNew alone changes them, writing the file before memory so that
 * a failed save leaves both as they were.
 */
#include "cloud/request_nonces.h"

#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "cloud/data_file.h"

namespace quobex::cloud {

SeenRequestNonces::SeenRequestNonces(std::optional<std::filesystem::path> path, std::size_t capacity)
    : path_(std::move(path)), capacity_(capacity == 0 ? 1 : capacity) {
  std::vector<std::string> list;
  if ((loadError_ = readDataFile(path_, list, "seen request nonces"))) return;
  for (auto& n : list) {
    if (nonces_.insert(n).second) order_.push_back(std::move(n));
  }
  while (order_.size() > capacity_) {
    nonces_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<Error> SeenRequestNonces::loadError() const {
  std::lock_guard lock(mu_);
  return loadError_;
}

bool SeenRequestNonces::seen(const std::string& nonce) const {
  std::lock_guard lock(mu_);
  return nonces_.contains(nonce);
}

std::size_t SeenRequestNonces::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

Result<bool> SeenRequestNonces::recordIfNew(const std::string& nonce) {
  std::lock_guard lock(mu_);
  if (loadError_) return std::unexpected(*loadError_);
  if (nonces_.contains(nonce)) return false;
  std::deque<std::string> next = order_;
  next.push_back(nonce);
  while (next.size() > capacity_) next.pop_front();
  if (path_) {
    const std::vector<std::string> list(next.begin(), next.end());
    if (auto w = files::writeAtomic(*path_, json::encode(list), {.mode = 0600}); !w)
      return std::unexpected(w.error());
  }
  // Must come before order_ is replaced, since it reads the old front. At capacity 3 holding a, b,
  // c, adding d gives b, c, d: no longer than before, so a leaves the set.
  if (next.size() <= order_.size()) nonces_.erase(order_.front());
  nonces_.insert(nonce);
  order_ = std::move(next);
  return true;
}

}  // namespace quobex::cloud
