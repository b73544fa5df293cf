/*
 * Pins down the encryption of cloud payloads and the life of the data key behind it. A 32-byte key
 * makes a Crypto, which turns plaintext or a JSON record into an Envelope of Base64 parts and
 * back. The same key is kept as Base64 text in a secret store, and is wrapped for a phone with the
 * phone's P-256 public key. Error messages are compared in full, so rewording one breaks a test.
 */
#include "cloud/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "cloud/base64.h"
#include "account/file_secret_protector.h"
#include "account/token_store.h"
#include "fakes/relay_memory_store.h"
#include "fakes/test_support.h"

namespace quobex::cloud {
namespace {

using testing::MemorySecretStore;

const std::string kKey(32, '\x42');

// Dereferences the result unchecked, which holds as long as kKey stays 32 bytes long.
Crypto testCrypto() { return *Crypto::fromKey(kKey); }

// A P-256 public key as the phone sends it: Base64 of the 65-byte uncompressed point.
std::string newPhonePublicKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  // An uncompressed point is one prefix byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
  std::string point(65, '\0');
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                  reinterpret_cast<unsigned char*>(point.data()), point.size(), &len);
  // The private half is gone after this, so the wrapping tests cannot unwrap a key and check sizes
  // and fields instead.
  EVP_PKEY_free(key);
  return base64Encode(point);
}

TEST(Crypto, KeyWrapLabelIsTheSharedFortyOneCharacters) {
  // The parts add up to 12 + 20 + 5 + 4 = 41 characters. The size check also catches a terminating
  // NUL counted into the label, which would make it 42.
  EXPECT_EQ(kKeyWrapLabel.size(), 41u);
  EXPECT_EQ(kKeyWrapLabel, "quobex-host:cloud-data-key-wrap:p256:v001");
}

TEST(Crypto, SealsAndOpens) {
  const Crypto c = testCrypto();
  // The empty text matters: its blob is empty too, and the tag alone proves that the envelope is
  // genuine.
  for (const std::string& plain : {std::string(), std::string("{\"a\":1}"), std::string(100000, 'x')}) {
    auto env = c.Encrypt(plain);
    ASSERT_TRUE(env) << env.error().message;
    EXPECT_EQ(env->algorithm, "AES-256-GCM");
    EXPECT_EQ(env->encryptionVersion, 1);
    EXPECT_EQ(base64Decode(*env->nonce)->size(), 12u);
    EXPECT_EQ(base64Decode(*env->authTag)->size(), 16u);
    // GCM adds no padding, so the ciphertext is exactly as long as the plaintext.
    EXPECT_EQ(base64Decode(env->blob)->size(), plain.size());
    auto opened = c.Decrypt(*env);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
}

// Each seal needs a fresh nonce. Two messages sealed with one key and one nonce would reveal the
// XOR of their plaintexts and weaken the authentication.
TEST(Crypto, TwoSealsOfOnePlaintextDiffer) {
  const Crypto c = testCrypto();
  auto a = c.Encrypt("same");
  auto b = c.Encrypt("same");
  EXPECT_NE(*a->nonce, *b->nonce);
  EXPECT_NE(a->blob, b->blob);
}

TEST(Crypto, RefusesTamperedEnvelopesInCheckOrder) {
  const Crypto c = testCrypto();
  const Envelope good = *c.Encrypt("payload text");
  // Changes one bit of the decoded bytes and encodes them again. The text stays valid Base64, so
  // the refusal must come from authentication and not from decoding.
  auto flipped = [](std::string b64) {
    std::string bytes = *base64Decode(b64);
    bytes[0] ^= 1;
    return base64Encode(bytes);
  };
  struct Case {
    const char* name;
    std::function<void(Envelope&)> change;
    const char* want;
  };
  // Several cases carry two defects, so the expected message shows which check comes first:
  // format, then missing metadata, then nonce, tag and blob. A decodable tag of the wrong length
  // is reported like a failed authentication.
  const Case cases[] = {
      // The format is refused before anything is decoded.
      {"lower-case algorithm",
       [](Envelope& e) {
         e.algorithm = "aes-256-gcm";
         e.nonce = "!";
       },
       "unsupported cloud encryption format"},
      {"version 2",
       [](Envelope& e) {
         e.encryptionVersion = 2;
         e.authTag.reset();
       },
       "unsupported cloud encryption format"},
      {"missing tag",
       [](Envelope& e) {
         e.authTag.reset();
         e.nonce = "!";
       },
       "cloud payload is missing encryption metadata"},
      {"missing nonce", [](Envelope& e) { e.nonce.reset(); }, "cloud payload is missing encryption metadata"},
      {"11-byte nonce", [](Envelope& e) { e.nonce = base64Encode(std::string(11, 'n')); },
       "cloud payload nonce is invalid"},
      {"16-byte nonce", [](Envelope& e) { e.nonce = base64Encode(std::string(16, 'n')); },
       "cloud payload nonce is invalid"},
      {"nonce not Base64",
       [](Envelope& e) {
         // The length is not a multiple of four, so strict Base64 refuses it. The bad tag beside
         // it shows that the nonce is checked first.
         e.nonce = "AAAAAAAAAAAAAAA";
         e.authTag = "?";
       },
       "cloud payload nonce is invalid"},
      {"tag not Base64",
       [](Envelope& e) {
         e.authTag = "AAA";
         e.blob = "?";
       },
       "cloud payload auth tag is invalid"},
      {"blob not Base64", [](Envelope& e) { e.blob += "\n"; }, "cloud payload blob is invalid"},
      {"15-byte tag", [](Envelope& e) { e.authTag = base64Encode(base64Decode(*e.authTag)->substr(0, 15)); },
       "cloud payload could not be decrypted"},
      {"17-byte tag", [](Envelope& e) { e.authTag = base64Encode(*base64Decode(*e.authTag) + "x"); },
       "cloud payload could not be decrypted"},
      {"flipped blob bit", [&](Envelope& e) { e.blob = flipped(e.blob); },
       "cloud payload could not be decrypted"},
      {"flipped tag bit", [&](Envelope& e) { e.authTag = flipped(*e.authTag); },
       "cloud payload could not be decrypted"},
      {"flipped nonce bit", [&](Envelope& e) { e.nonce = flipped(*e.nonce); },
       "cloud payload could not be decrypted"},
  };
  for (const Case& tc : cases) {
    // Each case changes its own copy, so defects do not add up from one case to the next.
    Envelope e = good;
    tc.change(e);
    auto r = c.Decrypt(e);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message, tc.want) << tc.name;
  }
  // A wrong key gives the same message as a changed envelope, so a caller cannot tell the two
  // apart by the text.
  auto otherKey = Crypto::fromKey(std::string(32, '\x43'))->Decrypt(good);
  ASSERT_FALSE(otherKey);
  EXPECT_EQ(otherKey.error().message, "cloud payload could not be decrypted");
}

struct Payload {
  std::string commandId;
  int64_t count = 0;
};
// The order of this tuple is the order of the keys in the encoded text, which the exact comparison
// in the test below depends on.
constexpr auto jsonFields(std::type_identity<Payload>) {
  using json::field;
  return std::tuple{field("commandId", &Payload::commandId), field("count", &Payload::count)};
}

TEST(Crypto, SealsAndOpensRecordsAsJSON) {
  const Crypto c = testCrypto();
  auto env = c.EncryptJSON(Payload{"a<b", 3});
  EXPECT_EQ(*c.Decrypt(*env), R"({"commandId":"a\u003cb","count":3})");
  Payload back;
  ASSERT_TRUE(c.DecryptJSON(*env, back));
  EXPECT_EQ(back.commandId, "a<b");
  EXPECT_EQ(back.count, 3);

  // Both texts are sealed correctly and decrypt well, so the failure lies in the content: one is
  // not JSON, the other has a string where an integer belongs.
  for (const char* plain : {"not json", R"({"count":"three"})"}) {
    auto r = c.DecryptJSON(*c.Encrypt(plain), back);
    ASSERT_FALSE(r) << plain;
    EXPECT_EQ(r.error().message, "cloud payload has invalid encrypted JSON");
  }
}

TEST(Crypto, KeyMustBe32Bytes) {
  // Sixteen bytes would be a valid AES-128 key, but this format is AES-256 and refuses it like the
  // other wrong lengths.
  for (std::size_t n : {0, 16, 31, 33}) {
    auto r = Crypto::fromKey(std::string(n, 'k'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cloud encryption key must be 32 bytes");
  }
}

TEST(DataKey, CreatesOnceThenLoads) {
  MemorySecretStore store;
  auto first = LoadOrCreateCrypto(store);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->created);
  // Base64 turns 32 bytes into 11 groups of four characters, padding included, which makes 44.
  EXPECT_EQ(store.text().size(), 44u);
  EXPECT_EQ(*base64Decode(store.text()), first->crypto.key());

  auto second = LoadOrCreateCrypto(store);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->crypto.key(), first->crypto.key());
  EXPECT_EQ(*LoadKeyBytes(store), first->crypto.key());
  // One save in total shows that neither the second LoadOrCreateCrypto nor LoadKeyBytes writes to
  // the store.
  EXPECT_EQ(store.saves(), 1);
}

// Runs both loaders over the same stored texts. They part ways on a missing key, which
// LoadOrCreateCrypto replaces with a new one and LoadKeyBytes refuses, and on a wrong length,
// where their messages differ.
TEST(DataKey, StoredKeyCases) {
  struct Case {
    const char* name;
    std::string stored;
    const char* loadOrCreate;  // null: loads
    const char* loadBytes;     // null: loads
  };
  const Case cases[] = {
      {"31 bytes", base64Encode(std::string(31, 'k')), "cloud encryption key must be 32 bytes",
       "stored cloud encryption key is invalid"},
      {"33 bytes", base64Encode(std::string(33, 'k')), "cloud encryption key must be 32 bytes",
       "stored cloud encryption key is invalid"},
      {"bad Base64", "not base64!", "stored cloud encryption key is invalid",
       "stored cloud encryption key is invalid"},
      {"trailing line feed", base64Encode(kKey) + "\n", "stored cloud encryption key is invalid",
       "stored cloud encryption key is invalid"},
      {"missing", "", nullptr, "stored cloud encryption key is invalid"},
      {"valid", base64Encode(kKey), nullptr, nullptr},
  };
  for (const Case& tc : cases) {
    {
      MemorySecretStore store(tc.stored);
      auto r = LoadKeyBytes(store);
      if (tc.loadBytes) {
        ASSERT_FALSE(r) << tc.name;
        EXPECT_EQ(r.error().message, tc.loadBytes) << tc.name;
      } else {
        ASSERT_TRUE(r) << tc.name;
        EXPECT_EQ(*r, kKey);
      }
      EXPECT_EQ(store.saves(), 0) << tc.name << ": loading the bytes never creates a key";
    }
    // A second store with the same content keeps this half independent of what LoadKeyBytes did
    // above.
    MemorySecretStore store(tc.stored);
    auto r = LoadOrCreateCrypto(store);
    if (tc.loadOrCreate) {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().message, tc.loadOrCreate) << tc.name;
      // Replacing a damaged key would leave the payloads sealed under the old one impossible to
      // open, so the stored text has to stay as it was.
      EXPECT_EQ(store.text(), tc.stored) << tc.name << ": an invalid key is never replaced";
    } else {
      ASSERT_TRUE(r) << tc.name;
    }
  }
}

TEST(DataKey, StoreErrorsPassThrough) {
  MemorySecretStore failingGet;
  failingGet.getError = "read cloud-data-key: is a directory";
  EXPECT_EQ(LoadOrCreateCrypto(failingGet).error().message, "read cloud-data-key: is a directory");
  EXPECT_EQ(LoadKeyBytes(failingGet).error().message, "read cloud-data-key: is a directory");

  MemorySecretStore failingSave;
  failingSave.saveError = "write cloud-data-key: no space left on device";
  // A key that could not be saved is not handed out, since data sealed with it would be unreadable
  // after a restart.
  EXPECT_EQ(LoadOrCreateCrypto(failingSave).error().message, "write cloud-data-key: no space left on device");
  EXPECT_EQ(failingSave.text(), "");
}

// Two first uses at once: without one lock around read-and-create both read an empty store and
// each saves a key of its own. The store's Get waits briefly for a second reader to arrive, which
// an unserialised read always gives it.
TEST(DataKey, ConcurrentFirstUsesShareOneKey) {
  MemorySecretStore store;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  store.onGet = [&] {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // The wait needs its time limit. When the reads are serialised, the second caller cannot
    // arrive while the first is in here, and the first goes on after 300 ms instead of hanging.
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return arrived >= 2; });
  };
  // Each thread writes its own element and both are joined before the reads, so the array needs no
  // lock.
  std::string keys[2];
  std::thread a([&] { keys[0] = LoadOrCreateCrypto(store)->crypto.key(); });
  std::thread b([&] { keys[1] = LoadOrCreateCrypto(store)->crypto.key(); });
  a.join();
  b.join();
  EXPECT_EQ(store.saves(), 1);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(*base64Decode(store.text()), keys[0]);
}

// The key as the relay keeps it: a protected file beside config.json.
TEST(DataKey, KeptInTheProtectedStore) {
  testing::TempDir dir;
  auto protector = std::make_shared<account::FileSecretProtector>(dir / "key" / "secret-store.key");
  auto store = account::NewTokenStore(dir / "data" / "cloud-data-key.cloudflare.dat", protector);
  auto created = LoadOrCreateCrypto(*store);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(created->created);
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "cloud-data-key.cloudflare.dat"));
  EXPECT_EQ(testing::readAll(dir / "data" / "cloud-data-key.cloudflare.dat").find(*store->Get()),
            std::string::npos)
      << "the key text is sealed on disk";
  EXPECT_EQ(*LoadKeyBytes(*store), created->crypto.key());
  EXPECT_FALSE(LoadOrCreateCrypto(*store)->created);

  // A folder where the file should be: the store's read error comes back, and no key is made.
  std::filesystem::create_directories(dir / "data" / "cloud-data-key.blocked.dat");
  auto blocked = account::NewTokenStore(dir / "data" / "cloud-data-key.blocked.dat", protector);
  EXPECT_FALSE(LoadOrCreateCrypto(*blocked));
  EXPECT_FALSE(LoadKeyBytes(*blocked));
  // The blocking folder must still be there, which shows that neither loader cleared it away to
  // make room for a key.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "cloud-data-key.blocked.dat"));
}

TEST(KeyWrap, FillsTheWrappedKeyFields) {
  auto w = WrapCloudDataKeyForDevice(kKey, newPhonePublicKey());
  ASSERT_TRUE(w) << w.error().message;
  // The wrapped key has the same 32 bytes as the plain one, because the nonce and the tag travel
  // in fields of their own.
  EXPECT_EQ(base64Decode(w->wrappedCloudDataKey)->size(), 32u);
  EXPECT_EQ(base64Decode(w->wrappingNonce)->size(), 12u);
  EXPECT_EQ(base64Decode(w->wrappingAuthTag)->size(), 16u);
  const std::string ephemeral = *base64Decode(w->ephemeralPublicKey);
  ASSERT_EQ(ephemeral.size(), 65u);
  // The prefix 0x04 marks an uncompressed point, the same form the phone uses for its own key.
  EXPECT_EQ(ephemeral[0], '\x04');
  EXPECT_EQ(w->wrappingAlgorithm, "P256-ECDH-HKDF-SHA256-AES-256-GCM");
  EXPECT_EQ(w->hostKeyVersion, 1);

  auto again = WrapCloudDataKeyForDevice(kKey, newPhonePublicKey());
  EXPECT_NE(again->ephemeralPublicKey, w->ephemeralPublicKey);
}

TEST(KeyWrap, RefusesKeysItCannotUse) {
  const std::string point = *base64Decode(newPhonePublicKey());
  std::string compressed = point.substr(0, 33);
  // The last byte of the point holds the lowest bit of y. A compressed key starts with 2 for an
  // even y and 3 for an odd one, so this is a well-formed key in a form that is not accepted.
  compressed[0] = char(0x02 + (uint8_t(point[64]) & 1));
  std::string offCurve = point;
  // For a given x at most two values of y lie on the curve, y and p - y, so moving y by one
  // practically always leaves it.
  offCurve[64] ^= 1;
  std::string hybrid = point;
  // The hybrid form is also 65 bytes long and names the same point, so a check of length and curve
  // alone would let it through.
  hybrid[0] = char(0x06 + (uint8_t(point[64]) & 1));
  std::string zeros(65, '\0');
  // The point (0, 0) has the right prefix and length but does not satisfy the curve equation,
  // whose constant term is not zero.
  zeros[0] = 4;
  struct Case {
    const char* name;
    std::string key;
  };
  const Case cases[] = {
      {"compressed", base64Encode(compressed)},
      {"off the curve", base64Encode(offCurve)},
      {"hybrid form", base64Encode(hybrid)},
      {"all-zero point", base64Encode(zeros)},
      {"not Base64", "%%%"},
      {"empty", ""},
  };
  for (const Case& tc : cases) {
    auto r = WrapCloudDataKeyForDevice(kKey, tc.key);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message, "cloud device public key is invalid") << tc.name;
  }
  // The phone key is valid here, so the message can come only from the length of the data key.
  auto shortKey = WrapCloudDataKeyForDevice(std::string(31, 'k'), newPhonePublicKey());
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message, "cloud encryption key must be 32 bytes");
}

}  // namespace
}  // namespace quobex::cloud
