// Phones deleted locally whose relay approvals have not been revoked yet (the relay was off, or the
// revoke failed). Kept by pairing ID in a file of the data folder that the App names, a JSON list
// of texts written through the atomic writer, so a restart does not forget them; the relay Manager
// revokes them when it next lists the host's approvals.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quobex::cloud {

class PendingRevocations {
 public:
  // Over the file; without a path the list lives only in memory. A missing file is an empty list;
  // one that cannot be read is kept as the load error and never overwritten.
  explicit PendingRevocations(std::optional<std::filesystem::path> path = std::nullopt);

  std::optional<Error> loadError() const;
  std::vector<std::string> List() const;
  bool contains(const std::string& pairingId) const;
  Result<> add(const std::string& pairingId);
  Result<> remove(const std::string& pairingId);

 private:
  Result<> writeLocked(const std::vector<std::string>& next);

  std::optional<std::filesystem::path> path_;
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
  std::optional<Error> loadError_;
};

}  // namespace quobex::cloud
