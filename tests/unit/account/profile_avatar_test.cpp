/*
 * Follows avatar data from base64 text to an accepted image: the strict decoder first, then
 * decodeAvatar with its type and content checks, then the reader that takes the size from the
 * image header. The images are tiny ones made by the test helpers, so their dimensions are known.
 * The last test fixes the JSON form in which the profile is handed on.
 */
#include <gtest/gtest.h>

#include "account/profile.h"
#include "account/profile_image.h"
#include "fakes/account_profile_routes.h"

namespace quobex::account {
namespace {

TEST(Base64, RoundTripAndStrictPadding) {
  // One, two and three bytes cover the three padding lengths. The last string gives its length,
  // since it starts with a NUL that would otherwise end it.
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\x00\xff\x10", 3)}) {
    auto back = base64Decode(base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base64Encode("ab"), "YWI=");
  EXPECT_EQ(base64Decode("YW\nI="), "ab");
  // In turn: padding missing, data after padding, too much padding, two encodings joined, a
  // character outside the alphabet, and padding alone.
  for (const char* bad : {"YWI", "YW=I", "Y===", "YWI=YWI=", "YW*=", "====="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(DecodeAvatar, CheckTable) {
  const std::string png = base64Encode(testing::tinyPNG(3, 2));
  const std::string jpeg = base64Encode(testing::tinyJPEG(4, 5));
  struct Case {
    std::string base64;
    std::optional<std::string> type;
    std::string wantError;  // "" when the avatar passes
    std::string wantExtension;
  };
  // The declared type is trimmed and lowercased before it is compared and quoted, so " Image/GIF "
  // is reported as image/gif. "image/jpg" is no alias for image/jpeg. A bare PNG signature is
  // recognised as an image but then fails for want of a size, as does a width of 0.
  const std::vector<Case> cases = {
      {png, "image/png", "", "png"},
      {jpeg, "image/jpeg", "", "jpg"},
      {png, " IMAGE/PNG ", "", "png"},
      {png, std::nullopt, "unsupported account avatar content type: ", ""},
      {png, " Image/GIF ", "unsupported account avatar content type: image/gif", ""},
      {png, "image/jpg", "unsupported account avatar content type: image/jpg", ""},
      {"!!!!", "image/png", "could not decode account avatar", ""},
      {"", "image/png", "account avatar is not a supported image", ""},
      {base64Encode("GIF89a......"), "image/png", "account avatar is not a supported image", ""},
      {base64Encode("\x89PNG\r\n\x1a\n"), "image/png", "account avatar image could not be read", ""},
      {base64Encode(testing::tinyPNG(0, 1)), "image/png", "account avatar image could not be read", ""},
      {base64Encode("\xff\xd8\xff\xd9"), "image/jpeg", "account avatar image could not be read", ""},
      {png, "image/jpeg", "account avatar content type did not match image data", ""},
      {jpeg, "image/png", "account avatar content type did not match image data", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("<absent>") + " / " + c.base64.substr(0, 12));
    auto r = decodeAvatar(c.base64, c.type);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->extension, c.wantExtension);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.wantError);
    }
  }
}

TEST(ReadImageSize, GivesTheHeaderDimensions) {
  // Sides above 255 need two bytes in the header, so a byte order mistake would show: 640 is
  // 0x0280.
  auto p = readImageSize(testing::tinyPNG(640, 480), "image/png");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 640u);
  EXPECT_EQ(p->height, 480u);
  // A JPEG frame header stores height before width; unequal sides catch a swap.
  auto j = readImageSize(testing::tinyJPEG(300, 200), "image/jpeg");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->width, 300u);
  EXPECT_EQ(j->height, 200u);
}

TEST(ProfileState, JsonForm) {
  // The avatar and the update time are left out when unset, while the name and the refresh flag
  // are written even at their defaults.
  EXPECT_EQ(json::encode(ProfileState{}), R"({"displayName":"","isRefreshing":false})");
  EXPECT_EQ(json::encode(ProfileState{"A", "data:x", "2030-01-01T00:00:00Z", true}),
            R"({"displayName":"A","avatarDataUrl":"data:x","profileUpdatedAt":"2030-01-01T00:00:00Z",)"
            R"("isRefreshing":true})");
}

}  // namespace
}  // namespace quobex::account
