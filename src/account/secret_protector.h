// Sealing of secret bytes for the current user, so a copied secret file is useless elsewhere. The
// account credentials and the relay's two secrets go through it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quobex::account {

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  virtual Result<std::string> protect(std::string_view plain) const = 0;
  virtual Result<std::string> unprotect(std::string_view sealed) const = 0;
};

// The process's protector: the per-user key file of file_secret_protector.h at its default place.
std::shared_ptr<const SecretProtector> defaultSecretProtector();

}  // namespace quobex::account
