// The host's envelope and key wrap against the simulated phone, a second implementation of the
// same wire format.
#include <gtest/gtest.h>

#include "cloud/crypto.h"
#include "fakes/relay_phone.h"

namespace quobex::cloud {
namespace {

using testing::SimulatedPhone;

class PhoneCrypto : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = SimulatedPhone::create();
    ASSERT_TRUE(p) << p.error().message;
    phone = std::move(*p);
    ASSERT_EQ(phone.publicKey().size(), 88u);
  }
  SimulatedPhone phone;
  const std::string dataKey = std::string("0123456789abcdef0123456789ABCDEF");
};

TEST_F(PhoneCrypto, PhoneUnwrapsTheHostsWrap) {
  auto wrapped = WrapCloudDataKeyForDevice(dataKey, phone.publicKey());
  ASSERT_TRUE(wrapped) << wrapped.error().message;
  auto unwrapped = phone.unwrap(*wrapped);
  ASSERT_TRUE(unwrapped) << unwrapped.error().message;
  EXPECT_EQ(*unwrapped, dataKey);

  // A wrap for another phone does not open with this phone's key.
  auto other = SimulatedPhone::create();
  ASSERT_TRUE(other);
  EXPECT_FALSE(phone.unwrap(*WrapCloudDataKeyForDevice(dataKey, other->publicKey())));
}

TEST_F(PhoneCrypto, HostOpensWhatThePhoneSealed) {
  const Crypto host = *Crypto::fromKey(dataKey);
  const std::string payload = R"({"commandId":"whoami","params":"caf\u00e9 <&>"})";
  auto sealed = phone.seal(dataKey, payload);
  ASSERT_TRUE(sealed) << sealed.error().message;
  auto opened = host.Decrypt(*sealed);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, payload);

  auto empty = phone.seal(dataKey, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->blob, "");
  EXPECT_EQ(*host.Decrypt(*empty), "");
}

TEST_F(PhoneCrypto, PhoneOpensWhatTheHostSealed) {
  const Crypto host = *Crypto::fromKey(dataKey);
  const std::string result = "{\"success\":true,\"output\":\"h\u00e9llo\"}";
  auto opened = phone.open(dataKey, *host.Encrypt(result));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, result);

  Envelope tampered = *host.Encrypt(result);
  tampered.blob[0] = tampered.blob[0] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(phone.open(dataKey, tampered));
}

}  // namespace
}  // namespace quobex::cloud
