// Which folder holds the data: only a "config.json" of this program makes a candidate folder ours,
// and only in a folder that is the user's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>

#include "app/local_data/paths.h"
#include "fakes/test_support.h"

namespace quobex::app {
namespace {

namespace fs = std::filesystem;

TEST(DataFolder, OnlyOurSettingsFileMakesACandidateTheDataFolder) {
  struct Case {
    const char* what;
    const char* content;  // null: no "config.json"; "<dir>": a folder of that name
    bool ours;
  };
  const Case cases[] = {
      {"none", nullptr, false},
      {"ours", R"({"name":"Quobex Host","port":8080,"apiKeys":["k"],"commands":[]})", true},
      {"ours, one key in another letter case", R"({"APIKEYS":["k"]})", true},
      {"ours, the legacy key alone", R"({"apiKey":"k"})", true},
      {"a project's", R"({"compilerOptions":{"strict":true},"include":["src"]})", false},
      {"an empty object", "{}", false},
      {"an array", R"([{"port":1}])", false},
      {"not JSON", "port = 8080", false},
      {"empty", "", false},
      {"a folder", "<dir>", false},
  };
  testing::ScopedUmask umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir work;
    testing::TempDir beside;
    if (c.content && std::string(c.content) == "<dir>") {
      fs::create_directories(work / "config.json");
    } else if (c.content) {
      testing::writeAll(work / "config.json", c.content);
    }
    testing::writeAll(beside / "config.json", R"({"port":9090})");
    EXPECT_EQ(isOurSettingsFile(work / "config.json"), c.ours);
    // An unrelated file passes on to the next candidate.
    EXPECT_EQ(findExistingConfigDir({work.path(), beside.path()}), c.ours ? work.path() : beside.path());
    EXPECT_EQ(findExistingConfigDir({work.path()}), c.ours ? std::optional(work.path()) : std::nullopt);
  }
}

// Makes the working folder another for the object's lifetime.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedWorkingFolder() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

constexpr uid_t kOtherUser = 65534;
constexpr char kOurs[] = R"({"port":8080,"apiKeys":["k"]})";

// Whoever may write into the folder or its "config.json" would choose the API keys and the commands
// run as this user: such a folder is named on stderr and passed over, down to the per-user folder.
TEST(DataFolder, OnlyAFolderOfTheUsersOwnCounts) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir, const fs::path& file)> make;
    const char* why;  // null: the folder is the data folder
  };
  const auto chmodTo = [](mode_t mode, bool folder) {
    return [mode, folder](const fs::path& dir, const fs::path& file) {
      ASSERT_EQ(::chmod((folder ? dir : file).c_str(), mode), 0);
    };
  };
  const auto chownToOther = [](bool folder) {
    return [folder](const fs::path& dir, const fs::path& file) {
      ASSERT_EQ(::chown((folder ? dir : file).c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
    };
  };
  const std::string otherUser = std::to_string(kOtherUser);
  const std::string folderOwned = "it is owned by uid " + otherUser;
  const std::string fileOwned = "its config.json is owned by uid " + otherUser;
  const Case cases[] = {
      {"own folder 0700, file 0600", chmodTo(0700, true), nullptr},
      {"own folder 0755, file 0644",
       [](const fs::path& dir, const fs::path& file) {
         ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
         ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
       },
       nullptr},
      {"folder of another user", chownToOther(true), folderOwned.c_str()},
      {"file of another user", chownToOther(false), fileOwned.c_str()},
      {"file 0666", chmodTo(0666, false), "its config.json is writable by others"},
      {"file writable by the group", chmodTo(0620, false), "its config.json is writable by others"},
      {"folder 0777", chmodTo(0777, true), "it is writable by others"},
      {"folder writable by the group", chmodTo(0770, true), "it is writable by others"},
      {"folder 1777, as /tmp", chmodTo(01777, true), "it is writable by others"},
      {"file a link to a file of our own",
       [](const fs::path& dir, const fs::path& file) {
         fs::rename(file, dir / "real.json");
         ASSERT_EQ(::chmod((dir / "real.json").c_str(), 0600), 0);
         fs::create_symlink(dir / "real.json", file);
       },
       "its config.json is a symbolic link"},
  };
  const bool root = ::geteuid() == 0;
  testing::ScopedUmask umask(022);
  testing::TempDir xdg;
  testing::ScopedEnv configHome("XDG_CONFIG_HOME", xdg.path().string());
  // The executable's folders take part in resolveDataPaths too; none of them may hold our file.
  auto fixed = configDirCandidates();
  fixed.erase(fixed.begin());
  ASSERT_EQ(findExistingConfigDir(fixed), std::nullopt) << "a config.json beside the test binary";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool chowns = std::string(c.what).find("another user") != std::string::npos;
    if (chowns && !root) {
      std::cout << "skipping \"" << c.what << "\": changing an owner needs root\n";
      continue;
    }
    testing::TempDir work;
    testing::TempDir beside;
    testing::writeAll(work / "config.json", kOurs);
    testing::writeAll(beside / "config.json", kOurs);
    c.make(work.path(), work / "config.json");

    testing::CapturedStderr err;
    // Named once although it is a candidate twice (the working folder is often the executable's).
    EXPECT_EQ(findExistingConfigDir({work.path(), work.path(), beside.path()}),
              c.why ? beside.path() : work.path());
    const std::string said = err.text();
    if (c.why) {
      // One prefixed line: "2025/03/07 14:05:09 Quobex does not use ...".
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
      EXPECT_EQ(
          said.find("Quobex does not use " + work.path().string() + " as its data folder: " + c.why + "\n"),
          20u)
          << said;
      EXPECT_EQ(said[4], '/') << said;
    } else {
      EXPECT_EQ(said, "");
    }

    // Started from that folder, the program keeps its data in the per-user folder instead.
    ScopedWorkingFolder cwd(work.path());
    const fs::path expected = c.why ? xdg / "QuobexHost" / "config.json" : work / "config.json";
    EXPECT_EQ(resolveDataPaths().configPath, expected);
  }
}

// Whoever may rename entries of a folder above the data folder can put a folder of their own in its
// place, with their API key and commands: every folder up to "/" is owned by root or the user and
// writable by no one else unless sticky, and none is a symbolic link. Otherwise the candidate is
// named with the folder above that failed, and passed over.
TEST(DataFolder, OnlyAFolderNoOneElseCanReplaceCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
  struct Case {
    const char* what;
    const char* at;     // the folder in the test's own that is changed
    const char* below;  // the candidate, below `at`
    std::function<void(const fs::path& at)> make;
    const char* why;  // after "a folder above it, <at>, "; null: the candidate is the data folder
  };
  const auto chmodTo = [](mode_t mode) {
    return [mode](const fs::path& at) { ASSERT_EQ(::chmod(at.c_str(), mode), 0); };
  };
  const std::string owned = "is owned by uid " + std::to_string(kOtherUser);
  const Case cases[] = {
      {"0755 parents", "shared", "proj", chmodTo(0755), nullptr},
      {"a 1777 parent above a folder of one's own", "shared", "proj", chmodTo(01777), nullptr},
      {"a group-writable parent with the sticky bit", "shared", "proj", chmodTo(01775), nullptr},
      {"a parent 0777 without the sticky bit", "shared", "proj", chmodTo(0777), "is writable by others"},
      {"a group-writable 2775 project parent", "shared", "proj", chmodTo(02775), "is writable by others"},
      {"a parent writable by others alone", "shared", "proj", chmodTo(0757), "is writable by others"},
      {"a folder two above 0777", "shared", "middle/proj", chmodTo(0777), "is writable by others"},
      {"a parent owned by another uid", "shared", "proj",
       [](const fs::path& at) {
         ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
         ASSERT_EQ(::chown(at.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
       },
       owned.c_str()},
      {"a 1777 parent owned by another uid", "shared", "proj",
       [](const fs::path& at) {
         ASSERT_EQ(::chmod(at.c_str(), 01777), 0);
         ASSERT_EQ(::chown(at.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
       },
       owned.c_str()},
      {"a parent that is a symbolic link", "link", "proj",
       [](const fs::path& at) {
         fs::rename(at, at.parent_path() / "real");
         fs::create_directory_symlink("real", at);
       },
       "is a symbolic link"},
  };
  testing::ScopedUmask umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir top;
    testing::TempDir beside;
    const fs::path at = top / c.at;
    const fs::path proj = at / c.below;
    fs::create_directories(proj);
    ASSERT_EQ(::chmod(proj.c_str(), 0700), 0);
    testing::writeAll(proj / "config.json", kOurs);
    ASSERT_EQ(::chmod((proj / "config.json").c_str(), 0600), 0);
    testing::writeAll(beside / "config.json", kOurs);
    c.make(at);

    testing::CapturedStderr err;
    EXPECT_EQ(findExistingConfigDir({proj, beside.path()}), c.why ? beside.path() : proj);
    const std::string said = err.text();
    if (c.why) {
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
      EXPECT_EQ(said.find("Quobex does not use " + proj.string() +
                          " as its data folder: a folder above it, " + at.string() + ", " + c.why + "\n"),
                20u)
          << said;
    } else {
      EXPECT_EQ(said, "");
    }
  }
}

// The per-user folder is where this user's data lives and is used all the same; the person is told
// when someone else could replace it.
TEST(DataFolder, PerUserFolderUnderAFolderOthersCanChangeIsNamed) {
  testing::ScopedUmask umask(022);
  testing::TempDir top;
  const fs::path config = top / "shared" / "home" / ".config";
  fs::create_directories(config);
  testing::ScopedEnv configHome("XDG_CONFIG_HOME", config.string());
  // The executable's folders take part too; none of them may hold our file.
  auto fixed = configDirCandidates();
  fixed.erase(fixed.begin());
  ASSERT_EQ(findExistingConfigDir(fixed), std::nullopt) << "a config.json beside the test binary";
  ScopedWorkingFolder cwd(top.path());
  const fs::path expected = config / "QuobexHost" / "config.json";
  {
    testing::CapturedStderr err;
    EXPECT_EQ(resolveDataPaths().configPath, expected);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(dataFolderExposure(expected.parent_path()), std::nullopt);
  }
  ASSERT_EQ(::chmod((top / "shared").c_str(), 0777), 0);
  // Through a link to it, the folders it really lies in count.
  fs::create_directory_symlink(top / "shared" / "home", top / "home");
  const fs::path linkedConfig = top / "home" / ".config";
  testing::ScopedEnv linked("XDG_CONFIG_HOME", linkedConfig.string());
  {
    testing::CapturedStderr err;
    const DataPaths paths = resolveDataPaths();
    EXPECT_EQ(paths.configPath, linkedConfig / "QuobexHost" / "config.json");
    const std::string why = "a folder above it, " + (top / "shared").string() + ", is writable by others";
    EXPECT_EQ(dataFolderExposure(paths.dir()), why);
    const std::string said = err.text();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.find("Quobex keeps its data in " + paths.dir().string() +
                        ", but another user could change it: " + why + "\n"),
              20u)
        << said;
  }
  // So does the link on the way: whoever owns it may point it elsewhere.
  if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
  ASSERT_EQ(::chmod((top / "shared").c_str(), 0755), 0);
  EXPECT_EQ(dataFolderExposure(linkedConfig / "QuobexHost"), std::nullopt);
  ASSERT_EQ(::lchown((top / "home").c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(dataFolderExposure(linkedConfig / "QuobexHost"), "a folder above it, " + (top / "home").string() +
                                                                 ", is a symbolic link owned by uid " +
                                                                 std::to_string(kOtherUser));
}

// A FIFO of that name in a shared folder neither holds the start-up nor counts.
TEST(DataFolder, SettingsNameThatIsAFifoIsPassedOverAtOnce) {
  testing::TempDir work;
  ASSERT_EQ(::mkfifo((work / "config.json").c_str(), 0666), 0);
  EXPECT_FALSE(isOurSettingsFile(work / "config.json"));
  EXPECT_EQ(findExistingConfigDir({work.path()}), std::nullopt);
}

}  // namespace
}  // namespace quobex::app
