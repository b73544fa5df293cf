// Cost of the relay's envelope: a seal and an open of 1 KiB and 1 MiB payloads against the raw
// OpenSSL calls for the same bytes, measured in the same run. Two baselines: AES-256-GCM alone,
// and AES-256-GCM with OpenSSL's own Base64 (EVP_EncodeBlock / EVP_DecodeBlock), which is the
// least any envelope on the wire costs. Then one key wrap for a phone (ephemeral P-256, ECDH,
// HKDF, AES-256-GCM). Targets: at most 1.2 times the raw calls with Base64 for 1 MiB; a wrap
// under 1 ms.
//
//   bench_cloud_crypto [rounds, default 200]
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cloud/base64.h"
#include "cloud/crypto.h"

namespace {

using Clock = std::chrono::steady_clock;
using quobex::cloud::Crypto;

// The median of rounds runs, in microseconds.
double medianMicros(int rounds, const std::function<void()>& fn) {
  std::vector<double> times;
  times.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // With an even count this takes the upper of the two middle values: 200 runs give index 100, the
  // 101st smallest. It needs at least one run, which main guarantees by clamping its counts.
  return times[times.size() / 2];
}

unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytesOf(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct RawSealed {
  std::string ciphertext, nonce, tag;
};

RawSealed rawSeal(const std::string& key, const std::string& plain) {
  // GCM ciphertext is exactly as long as the plaintext, so the buffer needs no room for padding.
  RawSealed out{std::string(plain.size(), '\0'), std::string(12, '\0'), std::string(16, '\0')};
  RAND_bytes(bytesOf(out.nonce), 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, bytesOf(key), bytesOf(out.nonce));
  EVP_EncryptUpdate(ctx, bytesOf(out.ciphertext), &len, bytesOf(plain), int(plain.size()));
  EVP_EncryptFinal_ex(ctx, bytesOf(out.ciphertext) + len, &len);
  // The tag exists only once EncryptFinal has run, so this call has to come after it.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, bytesOf(out.tag));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Returns true only if every step succeeds and the tag matches. Plaintext is written before the
// tag is checked, so on false the contents of plain must not be used.
bool rawOpen(const std::string& key, const RawSealed& s, std::string& plain) {
  plain.assign(s.ciphertext.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The control call takes a non-const pointer, hence a copy of the tag. It must be set before
  // DecryptFinal, which does the comparison.
  std::string tag = s.tag;
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, bytesOf(key), bytesOf(s.nonce)) == 1 &&
      EVP_DecryptUpdate(ctx, bytesOf(plain), &len, bytesOf(s.ciphertext), int(s.ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, bytesOf(tag)) == 1 &&
      EVP_DecryptFinal_ex(ctx, bytesOf(plain) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

std::string evpB64(const std::string& bytes) {
  // Every 3 bytes, or part of 3, become 4 characters, and EVP_EncodeBlock also writes a closing
  // NUL. For 1024 bytes that is 342 * 4 + 1 = 1369; the returned count, 1368, leaves the NUL out,
  // so the resize drops it.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(bytesOf(out), bytesOf(bytes), int(bytes.size()));
  out.resize(n);
  return out;
}

// EVP_DecodeBlock counts padding as zero bytes, so the result is always a multiple of 3 long and
// the caller has to cut it to the real length. Malformed text returns -1, which becomes an empty
// string.
std::string evpUnB64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(bytesOf(out), bytesOf(text), int(text.size()));
  out.resize(std::max(n, 0));
  return out;
}

std::string phonePublicKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  // An uncompressed P-256 point is one format byte and two 32-byte coordinates, 65 in all.
  std::string point(65, '\0');
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, bytesOf(point), point.size(),
                                  &len);
  EVP_PKEY_free(key);
  return quobex::cloud::base64Encode(point);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::string key(32, '\0');
  RAND_bytes(bytesOf(key), 32);
  const Crypto crypto = *Crypto::fromKey(key);

  std::printf("%-8s %12s %12s %12s %10s %10s\n", "payload", "envelope us", "raw us", "raw+b64 us", "vs raw",
              "vs raw+b64");
  bool ok = true;
  for (std::size_t size : {std::size_t(1024), std::size_t(1 << 20)}) {
    std::string plain(size, '\0');
    RAND_bytes(bytesOf(plain), int(size));
    // With the default 200 rounds, 1 KiB runs 2000 times and 1 MiB 50 times; the large payload
    // never runs fewer than 5.
    const int n = size > 4096 ? std::max(rounds / 4, 5) : rounds * 10;

    const double envelope = medianMicros(n, [&] {
      auto env = crypto.Encrypt(plain);
      auto back = crypto.Decrypt(*env);
      if (!back || back->size() != size) std::abort();
    });
    const double raw = medianMicros(n, [&] {
      RawSealed s = rawSeal(key, plain);
      std::string back;
      if (!rawOpen(key, s, back)) std::abort();
    });
    const double rawB64 = medianMicros(n, [&] {
      RawSealed s = rawSeal(key, plain);
      std::string blob = evpB64(s.ciphertext), nonce = evpB64(s.nonce), tag = evpB64(s.tag);
      RawSealed in{evpUnB64(blob), evpUnB64(nonce), evpUnB64(tag)};
      // Trims the zero bytes that stand for padding: 1024 bytes come back as 1026, and the 16-byte
      // tag as 18. Left in, the extra ciphertext bytes would make the tag check fail.
      in.ciphertext.resize(size);
      in.nonce.resize(12);
      in.tag.resize(16);
      std::string back;
      if (!rawOpen(key, in, back)) std::abort();
    });
    const double vsRaw = envelope / raw, vsB64 = envelope / rawB64;
    std::printf("%-8s %12.1f %12.1f %12.1f %9.2fx %9.2fx\n", size == 1024 ? "1 KiB" : "1 MiB", envelope, raw,
                rawB64, vsRaw, vsB64);
    // Only the 1 MiB payload is held to the ratio; the 1 KiB figures are just printed.
    if (size > 4096 && vsB64 > 1.2) ok = false;
  }

  const std::string phone = phonePublicKey();
  const double wrap = medianMicros(rounds, [&] {
    if (!quobex::cloud::WrapCloudDataKeyForDevice(key, phone)) std::abort();
  });
  std::printf("key wrap %12.1f us (target under 1000 us)\n", wrap);
  if (wrap >= 1000) ok = false;
  std::printf("%s\n", ok ? "within targets" : "OUTSIDE TARGETS");
  return 0;
}
