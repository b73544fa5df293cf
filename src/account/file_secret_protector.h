// The secret protector of this platform: AES-256-GCM under a random 32-byte key of the user's own,
// kept in a 0600 file inside a 0700 folder outside the data folder, so erasing or copying the data
// folder never carries the key along. No key is built into the program.
//
// A sealed blob is: version byte 1, a fresh 12-byte nonce, the ciphertext, the 16-byte tag; a fixed
// label is the additional data, so a blob sealed for another purpose never opens here.
#pragma once

#include <filesystem>

#include "account/secret_protector.h"

namespace quobex::account {

// Every blob that cannot be opened (damaged, sealed under another key, or no key at all) fails
// with this one text.
inline constexpr std::string_view kUnprotectFailed = "the protected data cannot be opened by this user";

class FileSecretProtector : public SecretProtector {
 public:
  explicit FileSecretProtector(std::filesystem::path keyPath) : keyPath_(std::move(keyPath)) {}

  // Creates the key on first use; its folder is created with mode 0700.
  Result<std::string> protect(std::string_view plain) const override;
  // Never creates a key: without one nothing sealed can be opened.
  Result<std::string> unprotect(std::string_view sealed) const override;

  const std::filesystem::path& keyPath() const { return keyPath_; }

 private:
  std::filesystem::path keyPath_;
};

// $XDG_DATA_HOME/quobex-host/secret-store.key, with $HOME/.local/share when XDG_DATA_HOME is unset
// or relative.
std::filesystem::path defaultSecretKeyPath();

}  // namespace quobex::account
