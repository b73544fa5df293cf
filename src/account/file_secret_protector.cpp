/*
 * Seals and opens secrets with AES-256-GCM under a 32-byte key held in a private file. A sealed
 * value is a version byte, a 12-byte nonce, the ciphertext and a 16-byte tag, in that order.
 * protect creates the key file when there is none and then reads it back; unprotect never creates
 * one and gives the same message for every failure. The key is read from the file on each call,
 * not cached.
 */
#include "account/file_secret_protector.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/files.h"
#include "base/random.h"

namespace quobex::account {

namespace {

constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Authenticated with each value but not stored in it, so both directions must use the same bytes.
// Changing it makes every value sealed before unreadable.
constexpr std::string_view kLabel = "quobex-host:secret-store:v1";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct CipherCtx {
  // May be null when allocation fails, so users test ctx before the first call; freeing null does
  // nothing.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The key in the file, which must be a regular file of ours that nobody else may read.
Result<std::string> readKey(const std::filesystem::path& path) {
  Fd f;
  // O_NOFOLLOW makes a symbolic link at the key's name fail to open. The checks below use the
  // descriptor, not the path, so they hold for the very file that is read.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) return fail(systemError("open", path.string(), errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return fail(systemError("stat", path.string(), errno));
  // The mask covers all group and other bits: 0600 passes, while 0640 leaves 040 and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail("secret key " + path.string() + " is not a private file of this user");
  }
  auto key = files::readRest(f.fd, path);
  if (!key) return key;
  if (key->size() != kKeyBytes) return fail("secret key " + path.string() + " is damaged");
  return key;
}

// Writes a fresh key under a temporary name and links it into place, which refuses to replace a
// key that another process made meanwhile: the file at the key's name is always whole.
Result<> createKey(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  if (auto r = files::makeDirs(dir, files::kPrivateDirMode); !r) return r;
  std::string tmpl = (dir / ".secret-key-XXXXXX").string();
  Fd f;
  f.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // O_EXCL: a new file, never an existing one
  if (f.fd < 0) return fail(systemError("create", tmpl, errno));
  // Removes the temporary name on every way out. After a successful link the key's own name still
  // holds the file.
  struct Unlink {
    const std::string& p;
    ~Unlink() { ::unlink(p.c_str()); }
  } unlinkTemp{tmpl};
  if (::fchmod(f.fd, 0600) != 0) return fail(systemError("chmod", tmpl, errno));
  const std::string key = random::bytes(kKeyBytes);
  if (::write(f.fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
    return fail(systemError("write", tmpl, errno == 0 ? EIO : errno));
  }
  // Synced before the link, so the key's name does not appear ahead of its contents.
  if (::fsync(f.fd) != 0) return fail(systemError("sync", tmpl, errno));
  // EEXIST counts as success: another process was first, and protect then reads that key instead
  // of this one.
  if (::link(tmpl.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return fail(systemError("create", path.string(), errno));
  }
  return {};
}

}  // namespace

std::filesystem::path defaultSecretKeyPath() {
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is ignored, as if it were unset.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / "quobex-host" / "secret-store.key";
}

Result<std::string> FileSecretProtector::protect(std::string_view plain) const {
  auto key = readKey(keyPath_);
  // Only a missing file leads to a new key. A damaged or wrongly shared one is an error, since
  // replacing it would lose everything sealed under it.
  if (!key && key.error().is(ErrorKind::NotFound)) {
    if (auto r = createKey(keyPath_); !r) return fail(r.error().wrap("protect"));
    key = readKey(keyPath_);
  }
  if (!key) return fail(key.error().wrap("protect"));

  std::string out;
  // Ten plain bytes give 1 + 12 + 10 + 16 = 39, with the ciphertext at offset 13 and the tag at
  // 23.
  out.resize(1 + kNonceBytes + plain.size() + kTagBytes);
  out[0] = static_cast<char>(kVersion);
  const std::string nonce = random::bytes(kNonceBytes);
  out.replace(1, kNonceBytes, nonce);
  CipherCtx c;
  int n = 0;
  unsigned char* cipher = bytes(out) + 1 + kNonceBytes;
  // The order is fixed: cipher, nonce length, key and nonce, then the label (null output marks it
  // as authenticated only), the text, and the tag last, which exists only after the final step.
  bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(*key), bytes(nonce)) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &n, bytes(kLabel), static_cast<int>(kLabel.size())) == 1 &&
            EVP_EncryptUpdate(c.ctx, cipher, &n, bytes(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, cipher + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, cipher + plain.size()) == 1;
  if (!ok) return fail("protect: encryption failed");
  return out;
}

Result<std::string> FileSecretProtector::unprotect(std::string_view sealed) const {
  // The shortest valid value is 29 bytes, an empty secret. Checking this first keeps the size
  // subtractions below from wrapping.
  if (sealed.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(sealed[0]) != kVersion) {
    return fail(std::string(kUnprotectFailed));
  }
  auto key = readKey(keyPath_);
  if (!key) return fail(std::string(kUnprotectFailed));
  const std::string_view nonce = sealed.substr(1, kNonceBytes);
  const std::string_view cipher = sealed.substr(1 + kNonceBytes, sealed.size() - 1 - kNonceBytes - kTagBytes);
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  std::string out(cipher.size(), '\0');
  CipherCtx c;
  int n = 0;
  // The plain text is written to out before the tag is verified by the final step, so out may be
  // used only when the whole chain succeeded.
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(*key), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &n, bytes(kLabel), static_cast<int>(kLabel.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, bytes(out), &n, bytes(cipher), static_cast<int>(cipher.size())) == 1 &&
            // The tag's length is fixed above; OpenSSL would accept a shorter one.
            tag.size() == kTagBytes &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, bytes(out) + n, &n) == 1;
  if (!ok) return fail(std::string(kUnprotectFailed));
  return out;
}

std::shared_ptr<const SecretProtector> defaultSecretProtector() {
  // Built once, on the first call; later changes to the environment do not move the key path.
  static const auto protector = std::make_shared<const FileSecretProtector>(defaultSecretKeyPath());
  return protector;
}

}  // namespace quobex::account
