// One stored secret text per file, sealed for the current user: the account credentials, and the
// relay's host token and data key (the relay's SecretStore is this interface).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "account/secret_protector.h"
#include "base/error.h"

namespace quobex::account {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // A missing file is no error.
  virtual Result<> Delete() = 0;
  // A missing file gives the empty text and no error.
  virtual Result<std::string> Get() = 0;
  // An empty text is refused with "account token is empty"; white space counts as content.
  virtual Result<> Save(std::string_view text) = 0;
};

// The store over one protected file, written atomically with mode 0600. Holds the path and the
// protector only; every call reads or writes the file afresh.
class platformTokenStore : public TokenStore {
 public:
  platformTokenStore(std::filesystem::path path, std::shared_ptr<const SecretProtector> protector)
      : path_(std::move(path)), protector_(std::move(protector)) {}

  Result<> Delete() override;
  Result<std::string> Get() override;
  Result<> Save(std::string_view text) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<const SecretProtector> protector_;
};

// A store over path; without a protector, the process's default one.
std::shared_ptr<TokenStore> NewTokenStore(std::filesystem::path path,
                                          std::shared_ptr<const SecretProtector> protector = nullptr);

// The writer of every account file: the one atomic writer with ".quobex-" temporary names and the
// target's folder (and parents) created with mode 0700.
Result<> writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace quobex::account
