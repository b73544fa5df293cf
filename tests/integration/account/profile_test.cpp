// The profile cache over a signed-in Manager on the services double.
#include "account/profile.h"

#include <sys/stat.h>

#include <set>
#include <thread>

#include "account/profile_image.h"
#include "fakes/account_fixture.h"
#include "fakes/account_profile_routes.h"

namespace quobex::account {
namespace {

using namespace std::chrono_literals;
using testing::ProfileFixture;

// Gives each test a signed-in manager and a profile cache over an initially missing folder. The
// profile reads through a source built from the manager, so it is declared after it and destroyed
// before it.
class ProfileTest : public AccountFixture {
 protected:
  testing::ProfileRoutes routes{*svc};
  std::filesystem::path folder = dir / "Profile.cloudflare";
  std::unique_ptr<Manager> manager;
  std::unique_ptr<ProfileManager> profile;

  ProfileTest() {
    // The order matters: the session must be on disk before the manager loads it, and loaded
    // before a profile refresh can find a signed-in user. An hour of validity keeps token renewal
    // out of the request counts.
    storeServiceSession(3600s);
    manager = makeManager();
    manager->LoadExistingSession(kBg);
    profile = makeProfile();
  }
  // Each call builds a separate cache over the same folder, which stands for a restart. The clock
  // is set one hour off UTC, so 18:46:40+01:00 must appear in the file as 17:46:40Z.
  std::unique_ptr<ProfileManager> makeProfile() {
    return std::make_unique<ProfileManager>(managerProfileSource(*manager), folder, "cloudflare",
                                            [this] { return now().withOffset(3600); });
  }
  std::set<std::string> listing() const {
    std::set<std::string> out;
    std::error_code ec;
    // With an error code passed, a missing folder gives an end iterator, so the listing is empty
    // instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.insert(e.path().filename());
    return out;
  }
  std::string Metadata() const { return testing::readAll(folder / kProfileMetadataFile); }
  static std::string dataURL(std::string_view type, const std::string& bytes) {
    return "data:" + std::string(type) + ";base64," + base64Encode(bytes);
  }
};

// Each row first caches an old PNG and then applies a second profile. A null avatar removes the
// picture and a valid one replaces it. One that cannot be used leaves the old picture in place and
// prints a line, while the name and version are still updated.
TEST_F(ProfileTest, ApplyTable) {
  // The pictures differ in size and so in bytes, which lets the data URL show which of them was
  // kept.
  const std::string oldPng = testing::tinyPNG(2, 2);
  const std::string png = testing::tinyPNG(3, 3);
  const std::string jpeg = testing::tinyJPEG(5, 5);
  struct Case {
    std::string name;
    std::optional<std::string> base64;
    std::optional<std::string> type;
    std::set<std::string> wantFiles;
    std::string wantAvatarLine;  // the metadata's avatarFilename line, "" when absent
    std::string wantDataURL;     // "" when none
    std::string wantPrinted;     // what goes to standard output
  };
  const std::vector<Case> cases = {
      {"null", std::nullopt, "image/png", {"account-profile.json"}, "", "", ""},
      {"png",
       base64Encode(png),
       "image/png",
       {"account-profile.json", "avatar.png"},
       "avatar.png",
       dataURL("image/png", png),
       ""},
      {"jpeg replaces png",
       base64Encode(jpeg),
       "image/jpeg",
       {"account-profile.json", "avatar.jpg"},
       "avatar.jpg",
       dataURL("image/jpeg", jpeg),
       ""},
      {"png declared as jpeg",
       base64Encode(png),
       "image/jpeg",
       {"account-profile.json", "avatar.png"},
       "avatar.png",
       dataURL("image/png", oldPng),
       "Account profile avatar ignored: account avatar content type did not match image data\n"},
      {"empty base64",
       "",
       "image/png",
       {"account-profile.json", "avatar.png"},
       "avatar.png",
       dataURL("image/png", oldPng),
       "Account profile avatar ignored: account avatar is not a supported image\n"},
      {"bad base64",
       "%%%",
       "image/png",
       {"account-profile.json", "avatar.png"},
       "avatar.png",
       dataURL("image/png", oldPng),
       "Account profile avatar ignored: could not decode account avatar\n"},
      {"capitals and blanks",
       base64Encode(png),
       " IMAGE/PNG ",
       {"account-profile.json", "avatar.png"},
       "avatar.png",
       dataURL("image/png", png),
       ""},
      {"absent type",
       base64Encode(png),
       std::nullopt,
       {"account-profile.json", "avatar.png"},
       "avatar.png",
       dataURL("image/png", oldPng),
       "Account profile avatar ignored: unsupported account avatar content type: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a row would inherit the picture and version of the row before it.
    profile->Clear();
    // The last value is raw JSON, so a test can pass a quoted time or a bare null.
    routes.set({"  Old  ", base64Encode(oldPng), "image/png", R"("2030-01-01T10:00:00.5+02:00")"});
    ASSERT_TRUE(profile->RefreshIfNeeded(kBg, true).changed);

    routes.set({" Ann Lee ", c.base64, c.type, R"("2030-02-01T10:00:00.123+02:00")"});
    ProfileRefresh r;
    std::string printed;
    {
      // Captures file descriptor 1 for this one refresh only. The text is read before the block
      // ends and the capture with it.
      testing::CapturedOutput out(1);
      r = profile->RefreshIfNeeded(kBg, true);
      printed = out.text();
    }
    // An ignored avatar is not a failure: the error member still tests true, which means success.
    ASSERT_TRUE(r.error) << r.error.error().message;
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(printed, c.wantPrinted);
    EXPECT_EQ(listing(), c.wantFiles);
    // Built with its line break and comma so that it fits between the name and the version;
    // without an avatar the key is absent, not empty.
    const std::string avatarLine =
        c.wantAvatarLine.empty() ? "" : "\n  \"avatarFilename\": \"" + c.wantAvatarLine + "\",";
    EXPECT_EQ(Metadata(), "{\n  \"displayName\": \"Ann Lee\"," + avatarLine +
                              "\n  \"lastRemoteProfileUpdatedAt\": \"2030-02-01T10:00:00.123+02:00\","
                              "\n  \"lastProfileRefreshAt\": \"2030-03-17T17:46:40Z\"\n}");
    // The file keeps the version exactly as sent, with .123 and the offset. The state shows it to
    // whole seconds but in the same offset.
    const ProfileState want{"Ann Lee", c.wantDataURL, "2030-02-01T10:00:00+02:00", false};
    EXPECT_EQ(r.state, want);
    EXPECT_EQ(profile->Snapshot(), want);
    // A new cache built over the folder shows the same profile from the start.
    EXPECT_EQ(makeProfile()->Snapshot(), want);
  }
  // Only the owner may enter the folder or read the file. The mask covers the special bits as
  // well, so those must be clear too.
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((folder / kProfileMetadataFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ProfileTest, RequestCountSequence) {
  routes.set({"Ann", std::nullopt, std::nullopt, R"("2030-02-01T10:00:00Z")"});
  // Unforced without metadata fetches; the same refresh then answers from the file.
  auto r = profile->RefreshIfNeeded(kBg, false);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(routes.fetches(), 1);
  // The version stored by the first refresh is enough to answer this one, so the fetch count stays
  // at 1.
  r = profile->RefreshIfNeeded(kBg, false);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.state.displayName, "Ann");
  EXPECT_EQ(routes.fetches(), 1);

  // Forced without a version: applied, the stored version removed.
  routes.set({"Bea", std::nullopt, std::nullopt, "null"});
  // Forcing applies a profile even without a version. The old version has to go as well, or it
  // would be taken for the version of the new data.
  r = profile->RefreshIfNeeded(kBg, true);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(routes.fetches(), 2);
  EXPECT_EQ(r.state, (ProfileState{"Bea", "", "", false}));
  EXPECT_EQ(Metadata().find("lastRemoteProfileUpdatedAt"), std::string::npos);

  // Without a stored version any announced one is newer.
  routes.set({"Cid", std::nullopt, std::nullopt, R"("2030-02-02T00:00:00Z")"});
  const Time announced = *parseRFC3339("2030-02-02T00:00:00Z");
  r = profile->RefreshIfRemoteVersionIsNewer(kBg, announced);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(routes.fetches(), 3);
  // An equal version (in another offset), no version, and an older one make no request.
  r = profile->RefreshIfRemoteVersionIsNewer(kBg, announced.withOffset(-5 * 3600));
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.state.displayName, "Cid");
  EXPECT_FALSE(profile->RefreshIfRemoteVersionIsNewer(kBg, std::nullopt).changed);
  EXPECT_FALSE(profile->RefreshIfRemoteVersionIsNewer(kBg, announced.add(-1s)).changed);
  EXPECT_EQ(routes.fetches(), 3);
  // A newer one fetches.
  routes.set({"Dee", std::nullopt, std::nullopt, R"("2030-02-02T00:00:01Z")"});
  // One second later is enough to count as newer, which brings the fetches to 4.
  EXPECT_TRUE(profile->RefreshIfRemoteVersionIsNewer(kBg, announced.add(1s)).changed);
  EXPECT_EQ(routes.fetches(), 4);

  // Signed out: the cached profile unchanged, no request.
  ASSERT_TRUE(manager->Logout(kBg).result);
  // Even a forced refresh stays local when nobody is signed in, and that is reported as no change,
  // not as an error.
  r = profile->RefreshIfNeeded(kBg, true);
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.state.displayName, "Dee");
  EXPECT_EQ(routes.fetches(), 4);
}

TEST_F(ProfileTest, AnUnforcedFetchWithoutVersionAppliesNothingAndFetchesAgainNextTime) {
  routes.set({"Ann", std::nullopt, std::nullopt, "null"});
  auto r = profile->RefreshIfNeeded(kBg, false);
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(r.error);
  // The name Ann is not taken over, and neither a version nor a refresh time is written. With
  // nothing to mark the cache as filled, the next unforced refresh has to ask again.
  EXPECT_EQ(Metadata(), "{\n  \"displayName\": \"\"\n}");
  profile->RefreshIfNeeded(kBg, false);
  EXPECT_EQ(routes.fetches(), 2);
}

TEST_F(ProfileTest, AFailedFetchKeepsTheCacheAndReturnsTheError) {
  routes.set({"Ann", std::nullopt, std::nullopt, R"("2030-02-01T10:00:00Z")"});
  ASSERT_TRUE(profile->RefreshIfNeeded(kBg, true).changed);
  const std::string before = Metadata();
  // The failure is scripted for the refresh that follows; the profile cached above is what must
  // survive it.
  svc->script("GET", "/account/profile", testing::Scripted::json(503, R"({"error":"unavailable"})"));
  auto r = profile->RefreshIfNeeded(kBg, true);
  // False means an error is present here, as the member is a result.
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.changed);
  // The old name and version are still shown, and isRefreshing is false again although the fetch
  // failed.
  EXPECT_EQ(r.state, (ProfileState{"Ann", "", "2030-02-01T10:00:00Z", false}));
  EXPECT_EQ(Metadata(), before);
}

TEST_F(ProfileTest, AnAvatarThatCannotBeWrittenKeepsTheOldProfileAndStampsTheRefresh) {
  routes.set({"Ann", std::nullopt, std::nullopt, R"("2030-02-01T10:00:00Z")"});
  ASSERT_TRUE(profile->RefreshIfNeeded(kBg, true).changed);
  // A non-empty folder under the avatar's name makes writing the picture fail.
  std::filesystem::create_directories(folder / "avatar.png" / "inner");
  routes.set({"Bea", base64Encode(testing::tinyPNG()), "image/png", R"("2030-02-02T10:00:00Z")"});
  auto r = profile->RefreshIfNeeded(kBg, true);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.state.displayName, "Ann");
  // The new name and version are held back along with the picture. If the version were stored
  // without it, the cache would look up to date and the missing avatar would not be fetched again.
  EXPECT_EQ(Metadata(),
            "{\n  \"displayName\": \"Ann\",\n  \"lastRemoteProfileUpdatedAt\": \"2030-02-01T10:00:00Z\","
            "\n  \"lastProfileRefreshAt\": \"2030-03-17T17:46:40Z\"\n}");
}

TEST_F(ProfileTest, UnreadableCachedFilesReadAsNothingCached) {
  std::filesystem::create_directories(folder);
  testing::writeAll(folder / kProfileMetadataFile, "{not json");
  // A file that cannot be parsed gives the empty state, not an error, so a damaged cache does not
  // stop the program from starting with it.
  EXPECT_EQ(makeProfile()->Snapshot(), ProfileState{});

  // An avatar whose bytes are no longer an image, and one named outside the two known names.
  testing::writeAll(folder / kProfileMetadataFile, R"({"displayName":"Ann","avatarFilename":"avatar.png"})");
  testing::writeAll(folder / "avatar.png", "GIF89a");
  // Only the avatar is dropped; the name from the same file is still used.
  EXPECT_EQ(makeProfile()->Snapshot(), (ProfileState{"Ann", "", "", false}));
  // A valid picture, so that only its place outside the folder can be the reason for refusing it.
  testing::writeAll(dir / "elsewhere.png", testing::tinyPNG());
  testing::writeAll(folder / kProfileMetadataFile,
                    R"({"displayName":"Ann","avatarFilename":"../elsewhere.png"})");
  EXPECT_EQ(makeProfile()->Snapshot().avatarDataUrl, "");

  // The next applied profile overwrites the bad file.
  testing::writeAll(folder / kProfileMetadataFile, "{not json");
  routes.set({"Bea", std::nullopt, std::nullopt, R"("2030-02-01T10:00:00Z")"});
  // No version can be read from the damaged file, so even an unforced refresh fetches.
  EXPECT_TRUE(profile->RefreshIfNeeded(kBg, false).changed);
  // Read through a new cache, which shows that the file itself was replaced.
  EXPECT_EQ(makeProfile()->Snapshot().displayName, "Bea");
}

TEST_F(ProfileTest, ClearRemovesTheFilesButKeepsTheFolder) {
  routes.set({"Ann", base64Encode(testing::tinyJPEG()), "image/jpeg", R"("2030-02-01T10:00:00Z")"});
  ASSERT_TRUE(profile->RefreshIfNeeded(kBg, true).changed);
  EXPECT_EQ(listing(), (std::set<std::string>{"account-profile.json", "avatar.jpg"}));
  // Clear returns the state it leaves behind, which is the empty one.
  EXPECT_EQ(profile->Clear(), ProfileState{});
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(listing().empty());
  EXPECT_EQ(profile->Snapshot(), ProfileState{});
}

TEST_F(ProfileTest, AGatedFetchShowsRefreshingAndASecondRefreshReturnsAtOnce) {
  routes.set({"Ann", std::nullopt, std::nullopt, R"("2030-02-01T10:00:00Z")"});
  auto gate = std::make_shared<testing::Gate>();
  svc->script("GET", "/account/profile", testing::Scripted::passThrough(gate));
  ProfileRefresh first;
  std::jthread t([&] { first = profile->RefreshIfNeeded(kBg, true); });
  ASSERT_TRUE(gate->waitArrived(1));
  // The flag is set while the request is held at the gate and does not wait for a reply.
  EXPECT_TRUE(profile->Snapshot().isRefreshing);
  // The second call must neither wait for the first nor send its own request. If it waited, the
  // test would hang here, because the gate opens only after it returns.
  auto second = profile->RefreshIfNeeded(kBg, true);
  EXPECT_FALSE(second.changed);
  EXPECT_TRUE(second.state.isRefreshing);
  EXPECT_EQ(routes.fetches(), 1);
  gate->release();
  // The jthread would join by itself at the end of the test, but first is written by that thread
  // and may only be read after the join.
  t.join();
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(profile->Snapshot(), (ProfileState{"Ann", "", "2030-02-01T10:00:00Z", false}));
}

TEST_F(ProfileTest, AFetchInFlightAtSignOutLeavesTheCacheEmpty) {
  // The reply carries a name and a picture, so a late write would show both in the state and as
  // files in the folder.
  routes.set({"Previous User", base64Encode(testing::tinyPNG()), "image/png", R"("2030-02-01T10:00:00Z")"});
  auto gate = std::make_shared<testing::Gate>();
  svc->script("GET", "/account/profile", testing::Scripted::passThrough(gate));
  ProfileRefresh inFlight;
  std::jthread t([&] { inFlight = profile->RefreshIfNeeded(kBg, true); });
  ASSERT_TRUE(gate->waitArrived(1));
  ASSERT_TRUE(manager->Logout(kBg).result);
  // The cache is emptied while the request is still held, so the reply arrives after Clear.
  EXPECT_EQ(profile->Clear(), ProfileState{});
  gate->release();
  t.join();
  // The late reply is dropped. Applying it would put the previous user's profile into the cache of
  // whoever signs in next.
  EXPECT_FALSE(inFlight.changed);
  EXPECT_EQ(profile->Snapshot(), ProfileState{});
  EXPECT_TRUE(listing().empty());
  // A new cache over the folder is empty too, so nothing came back through the disk.
  EXPECT_EQ(makeProfile()->Snapshot(), ProfileState{});
}

TEST_F(ProfileTest, WithoutAManagerNothingHappens) {
  // A null source means there is nobody to ask. Even a forced refresh then reports no change and
  // no error.
  ProfileManager alone(nullptr, folder, "cloudflare");
  auto r = alone.RefreshIfNeeded(kBg, true);
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(routes.fetches(), 0);
  // Neither building a cache nor this refresh creates the folder.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace quobex::account
