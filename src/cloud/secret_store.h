// One stored secret text of the relay: the host token or the data key. The account's protected
// store implements it for the files beside config.json; tests use an in-memory one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quobex::cloud {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Deleting a missing secret is no error.
  virtual Result<> Delete() = 0;
  // A missing secret is an empty text and no error.
  virtual Result<std::string> Get() = 0;
  // An empty text is refused.
  virtual Result<> Save(std::string_view text) = 0;
};

}  // namespace quobex::cloud
