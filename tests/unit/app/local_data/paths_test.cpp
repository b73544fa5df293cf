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

// A FIFO of that name in a shared folder neither holds the start-up nor counts.
TEST(DataFolder, SettingsNameThatIsAFifoIsPassedOverAtOnce) {
  testing::TempDir work;
  ASSERT_EQ(::mkfifo((work / "config.json").c_str(), 0666), 0);
  EXPECT_FALSE(isOurSettingsFile(work / "config.json"));
  EXPECT_EQ(findExistingConfigDir({work.path()}), std::nullopt);
}

}  // namespace
}  // namespace quobex::app
