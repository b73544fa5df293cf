// Which folder holds the data: only a "config.json" of this program makes a candidate folder ours.
#include <gtest/gtest.h>

#include "app/data_paths.h"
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

}  // namespace
}  // namespace quobex::app
