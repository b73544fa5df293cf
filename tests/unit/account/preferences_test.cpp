/*
 * Drives the preferences file through real reads and writes in a temporary folder with a fixed
 * clock. Each test compares either the exact bytes on disk or what a second Preferences object
 * reads from the same path. Together they pin down that a save keeps the fields it does not touch,
 * and that nothing is written while writes are suspended.
 */
#include "account/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fakes/test_support.h"

namespace quobex::account {
namespace {

namespace fs = std::filesystem;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// This instant is 14:05:09.12 UTC, shown as 15:05:09.12 at +01:00. The offset is there so that the
// saved "14:05:09.12Z" proves the conversion to UTC.
Time fixedNow() { return Time::fromUnix(1'741'356'309, 120'000'000).withOffset(3600); }

class PreferencesTest : public ::testing::Test {
 protected:
  // The order of these three matters: path is built from dir, and prefs from path.
  TempDir dir;
  fs::path path = dir / "account-preferences.cloudflare.json";
  Preferences prefs{path, fixedNow};
};

TEST_F(PreferencesTest, ABrokenFileReadsAsDefaultsAndIsReplacedMinimally) {
  writeAll(path, "{");
  EXPECT_FALSE(prefs.HasMadePromptChoice());
  EXPECT_FALSE(prefs.CachedUser());
  ASSERT_TRUE(prefs.MarkPromptChoiceMade());
  EXPECT_EQ(readAll(path), "{\n  \"promptChoiceMade\": true\n}");
  EXPECT_TRUE(prefs.HasMadePromptChoice());
}

TEST_F(PreferencesTest, ClientDeviceIDIsAStableVersion4UUID) {
  auto first = prefs.ClientDeviceID();
  ASSERT_TRUE(first) << first.error().message;
  const std::string& id = *first;
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  // Index 14 opens the third group and holds the UUID version. Index 19 opens the fourth and holds
  // the variant, whose top bits 10 allow just 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  EXPECT_EQ(*prefs.ClientDeviceID(), id);
  EXPECT_EQ(*Preferences(path).ClientDeviceID(), id);  // read back from the file
}

TEST_F(PreferencesTest, ExactBytesKeyOrderAndMode) {
  // Starts from a known identifier so the whole file can be compared; it must survive both saves
  // below, and moves from first key to last.
  writeAll(path, R"({"clientDeviceId":"0f3a6c1e-8b2d-4e7f-9a10-123456789abc"})");
  User u{"usr_1", "a@b.example", true, *parseRFC3339("2025-03-07T14:05:09+01:00"), Time()};
  ASSERT_TRUE(prefs.SaveCachedUser(u));
  ASSERT_TRUE(prefs.MarkPromptChoiceMade());
  EXPECT_EQ(readAll(path),
            "{\n"
            "  \"promptChoiceMade\": true,\n"
            "  \"cachedUser\": {\n"
            "    \"id\": \"usr_1\",\n"
            "    \"email\": \"a@b.example\",\n"
            "    \"emailVerified\": true,\n"
            "    \"createdAt\": \"2025-03-07T14:05:09+01:00\",\n"
            "    \"updatedAt\": \"0001-01-01T00:00:00Z\"\n"
            "  },\n"
            "  \"cachedUserSavedAt\": \"2025-03-07T14:05:09.12Z\",\n"
            "  \"clientDeviceId\": \"0f3a6c1e-8b2d-4e7f-9a10-123456789abc\"\n"
            "}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto cached = prefs.CachedUser();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->user, u);
  EXPECT_EQ(cached->savedAt, fixedNow());

  // Clearing the user keeps the prompt answer and the device identifier.
  ASSERT_TRUE(prefs.SaveCachedUser(std::nullopt));
  EXPECT_EQ(
      readAll(path),
      "{\n  \"promptChoiceMade\": true,\n  \"clientDeviceId\": \"0f3a6c1e-8b2d-4e7f-9a10-123456789abc\"\n}");
}

// An erase removes the file; a late start-up load must not write it back.
TEST_F(PreferencesTest, NothingIsWrittenWhileWritesAreSuspended) {
  bool suspended = true;
  // The lambda refers to the local flag, so changing the flag below is enough to allow writes
  // again.
  prefs.suspendWritesWhile([&] { return suspended; });
  User u{"usr_1", "a@b.example", true, Time(), Time()};
  EXPECT_FALSE(prefs.SaveCachedUser(std::nullopt));
  EXPECT_FALSE(prefs.SaveCachedUser(u));
  EXPECT_FALSE(prefs.MarkPromptChoiceMade());
  // An identifier that could not be stored would differ on the next start, so an error is wanted
  // here rather than an unsaved value.
  EXPECT_FALSE(prefs.ClientDeviceID());
  prefs.fenceWrites();
  EXPECT_FALSE(fs::exists(path));

  suspended = false;
  ASSERT_TRUE(prefs.MarkPromptChoiceMade());
  EXPECT_TRUE(Preferences(path).HasMadePromptChoice());
}

}  // namespace
}  // namespace quobex::account
