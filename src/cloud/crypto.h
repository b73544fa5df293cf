// End-to-end encryption of what the host exchanges with phones through the relay: one 32-byte data
// key per host, sealed envelopes (AES-256-GCM, 12-byte nonce, 16-byte tag, no additional data) and
// the wrap of the data key for one phone's P-256 public key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "cloud/secret_store.h"

namespace quobex::cloud {

inline constexpr std::string_view kEnvelopeAlgorithm = "AES-256-GCM";
inline constexpr int64_t kEnvelopeVersion = 1;
inline constexpr std::size_t kDataKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::string_view kWrappingAlgorithm = "P256-ECDH-HKDF-SHA256-AES-256-GCM";
inline constexpr int64_t kHostKeyVersion = 1;
// The HKDF info of the key wrap; the phone app holds the same text.
inline constexpr std::string_view kKeyWrapLabel = "quobex-host:cloud-data-key-wrap:p256:v001";

// The five values of one sealed message; the records name them with a prefix per use.
struct Envelope {
  std::string blob;                    // ciphertext without its tag, Base64
  std::optional<std::string> nonce;    // Base64 of 12 bytes; always set when the host seals
  std::optional<std::string> authTag;  // Base64 of 16 bytes; always set when the host seals
  std::string algorithm;
  int64_t encryptionVersion = 0;
};

class Crypto {
 public:
  // Fails with "cloud encryption key must be 32 bytes".
  static Result<Crypto> fromKey(std::string_view key);

  Result<Envelope> Encrypt(std::string_view plaintext) const;
  Result<std::string> Decrypt(const Envelope& envelope) const;

  template <class T>
  Result<Envelope> EncryptJSON(const T& record) const {
    return Encrypt(json::encode(record));
  }
  // Fills out from the opened plaintext; "cloud payload has invalid encrypted JSON" when it does
  // not read as the record.
  template <class T>
  Result<> DecryptJSON(const Envelope& envelope, T& out) const {
    auto plain = Decrypt(envelope);
    if (!plain) return std::unexpected(plain.error());
    if (!json::decodeInto(*plain, out)) return fail("cloud payload has invalid encrypted JSON");
    return {};
  }

  const std::string& key() const { return key_; }

 private:
  explicit Crypto(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

struct LoadedCrypto {
  Crypto crypto;
  bool created = false;  // the key did not exist and was made now
};

// Reads the data key, or makes and saves a new one when none is stored. One process-wide lock
// covers the read and the save, so two first uses cannot each save a key of their own.
Result<LoadedCrypto> LoadOrCreateCrypto(SecretStore& store);
// The stored 32 key bytes; never creates a key. Anything else, an empty secret included, is
// "stored cloud encryption key is invalid".
Result<std::string> LoadKeyBytes(SecretStore& store);

// The data key sealed for one phone, as the device-key upload carries it.
struct WrappedDataKey {
  std::string wrappedCloudDataKey;
  std::string wrappingNonce;
  std::string wrappingAuthTag;
  std::string ephemeralPublicKey;  // 65-byte uncompressed P-256 point, Base64
  std::string wrappingAlgorithm;
  int64_t hostKeyVersion = 0;
};

// Ephemeral P-256 ECDH with the phone's key (Base64 of a 65-byte uncompressed point), HKDF-SHA-256
// of the X coordinate (no salt, the wrap label as info, 32 bytes), AES-256-GCM of the data key.
Result<WrappedDataKey> WrapCloudDataKeyForDevice(std::string_view dataKey, std::string_view devicePublicKey);

}  // namespace quobex::cloud
