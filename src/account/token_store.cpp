#include "account/token_store.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace quobex::account {

namespace {

// The C library would read a path only up to its first NUL, which names another file.
bool HasNul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

}  // namespace

Result<> writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  return files::WriteAtomic(
      path, data,
      files::WriteOptions{
          .mode = mode, .createDir = true, .dirMode = files::kPrivateDirMode, .tempPrefix = ".quobex-"});
}

Result<> platformTokenStore::Delete() {
  if (HasNul(path_)) return Fail(SystemError("remove", path_.string(), EINVAL));
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return Fail(SystemError("remove", path_.string(), errno));
  return {};
}

Result<std::string> platformTokenStore::Get() {
  if (HasNul(path_)) return Fail(SystemError("open", path_.string(), EINVAL));
  auto raw = files::ReadFile(path_);
  if (!raw) {
    if (raw.error().Is(ErrorKind::NotFound)) return std::string();
    return raw;
  }
  return protector_->Unprotect(*raw);
}

Result<> platformTokenStore::Save(std::string_view text) {
  if (text.empty()) return Fail("account token is empty");
  auto sealed = protector_->Protect(text);
  if (!sealed) return Fail(sealed.error());
  return writeFileAtomically(path_, *sealed, 0600);
}

std::shared_ptr<TokenStore> NewTokenStore(std::filesystem::path path,
                                          std::shared_ptr<const SecretProtector> protector) {
  if (!protector) protector = DefaultSecretProtector();
  return std::make_shared<platformTokenStore>(std::move(path), std::move(protector));
}

}  // namespace quobex::account
