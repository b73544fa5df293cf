// The command library inside a running App: the cache at start-up, the scan that follows it, and
// the scans that the window's focus and the page ask for.
#include "app/library/command_library.h"
#include "app/library/desktop_entries.h"
#include "fakes/scripted_app_source.h"
#include "integration/app/fixture.h"

namespace quobex::app {
namespace {

namespace fs = std::filesystem;
using testing_support::AppFixture;

class LibraryInApp : public AppFixture {
 protected:
  bool offers(std::string_view name) {
    auto lib = call("GetCommandLibrary", "[]");
    if (!lib) return false;
    for (const auto& e : lib->as_array()) {
      if (e.at("name").as_string() == name) return true;
    }
    return false;
  }
  std::size_t Size() { return call("GetCommandLibrary", "[]")->as_array().size(); }
};

TEST_F(LibraryInApp, StartUpOffersTheCacheScansAndScansAgainOnFocus) {
  writeConfig("[]");
  const fs::path cache = dir_ / "command-library-apps.json";
  testing::writeAll(cache, encodeLibraryCache({installedApplicationItem("Cached", "cached.desktop")}));
  auto source = std::make_shared<testing::ScriptedAppSource>();
  source->setAnswer(std::vector{installedApplicationItem("Scanned", "scanned.desktop")});
  AppOptions o = options();
  o.installedApps = source;
  Start(std::move(o));

  ASSERT_TRUE(source->waitForCalls(1));  // start-up scans at once, after taking the cache
  EXPECT_TRUE(offers("Open Cached"));
  EXPECT_TRUE(offers("Open Website"));
  EXPECT_EQ(Size(), 34u);

  source->open();
  ASSERT_TRUE(testing::waitUntil([&] { return offers("Open Scanned"); }));
  EXPECT_FALSE(offers("Open Cached"));
  EXPECT_EQ(Size(), 34u);
  ASSERT_TRUE(testing::waitUntil([&] {
    return testing::readAll(cache) ==
           encodeLibraryCache({installedApplicationItem("Scanned", "scanned.desktop")});
  }));

  // The scan's task may still be finishing after its cache write; until then a focus starts none.
  EXPECT_TRUE(testing::waitUntil([&] {
    app_->windowFocused();
    return source->calls() >= 2;
  }));
  // The page's request starts one once the focus's scan has ended.
  EXPECT_TRUE(testing::waitUntil([&] {
    EXPECT_EQ(boost::json::serialize(*call("RefreshCommandLibrary", "[]")), "null");
    return source->calls() >= 3;
  }));
}

}  // namespace
}  // namespace quobex::app
