/*
 * Stores one sealed secret per file and supplies the atomic writer that the preferences and
 * profile code also use. Save seals the text and then writes it; Get reads the file and unseals
 * it. The protector does the sealing, so the file functions only handle its output.
 */
#include "account/token_store.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace quobex::account {

namespace {

// The C library would read a path only up to its first NUL, which names another file.
bool hasNul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

}  // namespace

Result<> writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  return files::writeAtomic(
      path, data,
      files::WriteOptions{
          .mode = mode, .createDir = true, .dirMode = files::kPrivateDirMode, .tempPrefix = ".quobex-"});
}

Result<> platformTokenStore::Delete() {
  // Reported as EINVAL without a system call, because unlink would act on the shortened path.
  if (hasNul(path_)) return fail(systemError("remove", path_.string(), EINVAL));
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return fail(systemError("remove", path_.string(), errno));
  return {};
}

Result<std::string> platformTokenStore::Get() {
  if (hasNul(path_)) return fail(systemError("open", path_.string(), EINVAL));
  auto raw = files::readFile(path_);
  if (!raw) {
    // Only a missing file reads as empty; other read errors reach the caller, who can then tell
    // "nothing stored" from "could not read".
    if (raw.error().is(ErrorKind::NotFound)) return std::string();
    return raw;
  }
  return protector_->unprotect(*raw);
}

Result<> platformTokenStore::Save(std::string_view text) {
  // Get uses the empty text to mean that no file exists, so it cannot also be a stored value.
  if (text.empty()) return fail("account token is empty");
  auto sealed = protector_->protect(text);
  // Sealing comes before the write, so a failure here leaves the earlier file as it was.
  if (!sealed) return fail(sealed.error());
  return writeFileAtomically(path_, *sealed, 0600);
}

std::shared_ptr<TokenStore> NewTokenStore(std::filesystem::path path,
                                          std::shared_ptr<const SecretProtector> protector) {
  if (!protector) protector = defaultSecretProtector();
  return std::make_shared<platformTokenStore>(std::move(path), std::move(protector));
}

}  // namespace quobex::account
