#include "cloud/base64.h"

#include <gtest/gtest.h>

namespace quobex::cloud {
namespace {

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Base64, DecodesEveryLengthBack) {
  std::string bytes;
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << i;
    bytes += char(i * 37 + 11);
  }
}

TEST(Base64, RefusesEverythingButTheStrictStandardForm) {
  const char* bad[] = {
      "Zg",        // no padding
      "Zg=",       // short padding
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Zm9v\n",    // line feed
      " Zm9v",     // blank
      "Zm 9v",     // inner blank
      "Zm-_",      // URL alphabet
      "Zg==Zg==",  // padding before the end
      "=Zg=",      // padding first
      "Z===",      // three padding characters
      "Zm9v====",  // a whole group of padding
  };
  for (const char* text : bad) EXPECT_FALSE(base64Decode(text).has_value()) << text;
}

}  // namespace
}  // namespace quobex::cloud
