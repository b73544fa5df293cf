/*
 * Seals and opens cloud messages with AES-256-GCM under one 32-byte data key, keeps that key in a
 * secret store, and wraps it for a device's P-256 public key. Messages and key wraps share
 * sealGCM, which takes a new random nonce on each call. The helpers work on raw bytes; Base64 is
 * applied when an Envelope or WrappedDataKey is built and removed before a message is opened.
 * OpenSSL handles sit in unique_ptrs, so an early return frees them. Failures travel as Result
 * errors, and a failed open gives one text whichever GCM check refused it.
 */
#include "cloud/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

#include "cloud/base64.h"

namespace quobex::cloud {

namespace {

// Deleters for the OpenSSL handles. unique_ptr calls them only for a non-null pointer, so a failed
// allocation needs no cleanup path of its own.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// OpenSSL works on unsigned char. A std::string_view picks the read-only overload and a non-const
// std::string the writable one, so output buffers must be passed as strings.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Only a return of 1 counts as success. Any other value drops the buffer, so its initial zero
// bytes cannot end up as a key or nonce.
Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(bytes(out), int(n)) != 1) return fail("crypto/rand: random source failed");
  return out;
}

// Raw bytes, not yet Base64. GCM adds no padding, so the ciphertext is as long as the plaintext
// and the tag travels apart from it.
struct Sealed {
  std::string ciphertext;
  std::string nonce;
  std::string tag;
};

// AES-256-GCM with a fresh 12-byte nonce and no additional data.
Result<Sealed> sealGCM(std::string_view key, std::string_view plaintext) {
  // GCM loses its protection when a nonce repeats under the same key, so the nonce is drawn here
  // and callers cannot supply one.
  auto nonce = randomBytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Sealed out{std::string(plaintext.size(), '\0'), std::move(*nonce), std::string(kTagSize, '\0')};
  int len = 0;
  // The init call takes bare pointers without lengths: the key must already be 32 bytes, which
  // fromKey and hkdfSha256 ensure, and the 12-byte nonce is OpenSSL's default length for GCM. The
  // tag can be read only after the final step, so the order of the chain matters.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(out.nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(out.ciphertext), &len, bytes(plaintext), int(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(out.ciphertext) + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), bytes(out.tag)) != 1) {
    return fail("cloud payload could not be encrypted");
  }
  return out;
}

// Opens ciphertext+tag; false for any failed authentication. The tag length is checked here
// because OpenSSL accepts a shorter tag and then checks only its bytes.
bool openGCM(std::string_view key, std::string_view nonce, std::string_view ciphertext, std::string tag,
             std::string& plaintext) {
  // These sizes must hold before OpenSSL sees the pointers, because the init call would read 32
  // and 12 bytes whatever the strings hold.
  if (key.size() != kDataKeySize || nonce.size() != kNonceSize || tag.size() != kTagSize) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The buffer receives decrypted bytes before the tag has been compared. After a false return its
  // content is unauthenticated and the caller must drop it, as Decrypt does.
  plaintext.assign(ciphertext.size(), '\0');
  int len = 0;
  // The expected tag has to be set before the final step, which makes the comparison; only its
  // result of 1 shows that the text is authentic.
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1 &&
         EVP_DecryptUpdate(ctx.get(), bytes(plaintext), &len, bytes(ciphertext), int(ciphertext.size())) ==
             1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), bytes(tag)) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), bytes(plaintext) + len, &len) == 1;
}

// The phone's key: only a 65-byte uncompressed point on P-256 that passes the public-key check.
Pkey readDevicePublicKey(std::string_view text) {
  auto raw = base64Decode(text);
  // 65 bytes are the format byte 0x04 plus 32 bytes each for X and Y. A compressed point has 33
  // bytes and is refused here.
  if (!raw || raw->size() != 65 || (*raw)[0] != 0x04) return nullptr;
  // The parameter builder takes a non-const char pointer, hence an array instead of a literal. The
  // size 0 passed with it makes OpenSSL measure the text itself.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, raw->data(), raw->size()),
      OSSL_PARAM_construct_end(),
  };
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  // Ownership is taken before the check below, so a key that fails it is freed.
  Pkey owned(key);
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, owned.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return owned;
}

Result<std::string> hkdfSha256(std::string_view secret, std::string_view info) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return fail("cloud device key derivation failed");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // 32 bytes are exactly one AES-256 key, so sealGCM can use the result as it is.
  std::string out(32, '\0');
  if (!ctx || EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params) != 1) {
    return fail("cloud device key derivation failed");
  }
  return out;
}

// One mutex for the whole process rather than one per store. A function-local static is
// initialised once even when two threads arrive together.
std::mutex& dataKeyMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// The constructor is private, so outside callers get a Crypto through this size check. Encrypt
// relies on it because sealGCM does not check the key length.
Result<Crypto> Crypto::fromKey(std::string_view key) {
  if (key.size() != kDataKeySize) return fail("cloud encryption key must be 32 bytes");
  return Crypto(std::string(key));
}

Result<Envelope> Crypto::Encrypt(std::string_view plaintext) const {
  auto sealed = sealGCM(key_, plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  return Envelope{base64Encode(sealed->ciphertext), base64Encode(sealed->nonce), base64Encode(sealed->tag),
                  std::string(kEnvelopeAlgorithm), kEnvelopeVersion};
}

Result<std::string> Crypto::Decrypt(const Envelope& e) const {
  // The format is checked first, so an envelope of another algorithm or version is reported as
  // unsupported and not as damaged.
  if (e.algorithm != kEnvelopeAlgorithm || e.encryptionVersion != kEnvelopeVersion) {
    return fail("unsupported cloud encryption format");
  }
  if (!e.nonce || !e.authTag) return fail("cloud payload is missing encryption metadata");
  auto nonce = base64Decode(*e.nonce);
  if (!nonce || nonce->size() != kNonceSize) return fail("cloud payload nonce is invalid");
  auto tag = base64Decode(*e.authTag);
  // Only the encoding is judged here. A tag that decodes to 15 bytes is refused by openGCM and
  // reported as a payload that could not be decrypted.
  if (!tag) return fail("cloud payload auth tag is invalid");
  auto blob = base64Decode(e.blob);
  if (!blob) return fail("cloud payload blob is invalid");
  std::string plain;
  if (!openGCM(key_, *nonce, *blob, std::move(*tag), plain))
    return fail("cloud payload could not be decrypted");
  return plain;
}

Result<LoadedCrypto> LoadOrCreateCrypto(SecretStore& store) {
  std::lock_guard lock(dataKeyMutex());
  auto text = store.Get();
  if (!text) return std::unexpected(text.error());
  // An empty text means that no key is stored. A read error has already returned above, so a
  // failing store is not taken for an empty one and its key is not replaced.
  if (!text->empty()) {
    auto key = base64Decode(*text);
    // A damaged key is reported, not replaced: a new key could not open anything sealed under the
    // old one.
    if (!key) return fail("stored cloud encryption key is invalid");
    auto crypto = Crypto::fromKey(*key);
    if (!crypto) return std::unexpected(crypto.error());
    return LoadedCrypto{std::move(*crypto), false};
  }
  auto key = randomBytes(kDataKeySize);
  if (!key) return std::unexpected(key.error());
  // The key is handed out only after it has been saved; otherwise messages could be sealed under a
  // key that is lost at the next start.
  if (auto saved = store.Save(base64Encode(*key)); !saved) return std::unexpected(saved.error());
  // fromKey cannot fail here because randomBytes returned exactly kDataKeySize bytes, so the
  // result is dereferenced without a test.
  return LoadedCrypto{*Crypto::fromKey(*key), true};
}

Result<std::string> LoadKeyBytes(SecretStore& store) {
  auto text = store.Get();
  if (!text) return std::unexpected(text.error());
  auto key = base64Decode(*text);
  if (!key || key->size() != kDataKeySize) return fail("stored cloud encryption key is invalid");
  return *key;
}

Result<WrappedDataKey> WrapCloudDataKeyForDevice(std::string_view dataKey, std::string_view devicePublicKey) {
  if (dataKey.size() != kDataKeySize) return fail("cloud encryption key must be 32 bytes");
  Pkey peer = readDevicePublicKey(devicePublicKey);
  if (!peer) return fail("cloud device public key is invalid");

  // A new key pair for each wrap. Its private half is freed on return, and only the public half
  // goes into the result.
  Pkey ephemeral(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!ephemeral) return fail("cloud device key generation failed");
  std::string ephemeralPublic(65, '\0');
  std::size_t publicLen = 0;
  if (EVP_PKEY_get_octet_string_param(ephemeral.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      bytes(ephemeralPublic), ephemeralPublic.size(), &publicLen) != 1 ||
      publicLen != 65) {
    return fail("cloud device key generation failed");
  }

  PkeyCtx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, ephemeral.get(), nullptr));
  std::string shared(32, '\0');
  // In and out value: the buffer size going in, the number of bytes written coming out.
  std::size_t sharedLen = shared.size();
  if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
      EVP_PKEY_derive_set_peer(derive.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(derive.get(), bytes(shared), &sharedLen) != 1 || sharedLen != 32) {
    return fail("cloud device key agreement failed");
  }

  // The ECDH output is not used as a key directly. The label is part of the derivation, so a
  // device using another label gets another key and cannot open the wrap.
  auto wrappingKey = hkdfSha256(shared, kKeyWrapLabel);
  if (!wrappingKey) return std::unexpected(wrappingKey.error());
  auto sealed = sealGCM(*wrappingKey, dataKey);
  if (!sealed) return std::unexpected(sealed.error());
  // The device needs the ephemeral public key to repeat the key agreement with its own private
  // key.
  return WrappedDataKey{base64Encode(sealed->ciphertext), base64Encode(sealed->nonce),
                        base64Encode(sealed->tag),        base64Encode(ephemeralPublic),
                        std::string(kWrappingAlgorithm),  kHostKeyVersion};
}

}  // namespace quobex::cloud
