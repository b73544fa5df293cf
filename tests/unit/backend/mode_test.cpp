/*
 * Checks how a mode's name is worked into a file path and which mode names are valid, with upper
 * and lower case kept apart.
 */
#include "backend/mode.h"

#include <gtest/gtest.h>

#include <utility>

namespace quobex::backend {
namespace {

TEST(Mode, NamespacedPathAndValidity) {
  // The name goes before the last dot of the last path part. Both slashes end a part, so the dot
  // in a.b is passed over.
  const std::pair<const char*, const char*> cases[] = {
      {"account-token.dat", "account-token.cloudflare.dat"},
      {"/data/Profile", "/data/Profile.cloudflare"},
      {"C:\\a.b\\Profile", "C:\\a.b\\Profile.cloudflare"},
      {"/a.b/Profile", "/a.b/Profile.cloudflare"},
      {".hidden", ".cloudflare.hidden"},
      {"file.", "file.cloudflare."},
      {"a/b.tar.gz", "a/b.tar.cloudflare.gz"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(NamespacedPath(kCloudflare, in), out) << in;
  EXPECT_EQ(NamespacedPath(kVuzuDavazo, "x.dat"), "x.dat");
  EXPECT_TRUE(Valid("cloudflare"));
  EXPECT_TRUE(Valid("vuzuDavazo"));
  EXPECT_FALSE(Valid("Cloudflare"));
  EXPECT_EQ(All()[0], "vuzuDavazo");
  EXPECT_EQ(CloudAPIBaseURL(kCloudflare), AccountAPIBaseURL(kCloudflare));
}

}  // namespace
}  // namespace quobex::backend
