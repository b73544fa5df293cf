/*
 * Pins where the web view keeps its data and its cache, given XDG_DATA_HOME, XDG_CACHE_HOME and
 * HOME. Each table row puts the three variables in place, asks for the folders, and compares both
 * paths and empty() with the row's expected text.
 */
#include "app/local_data/web_view_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "fakes/test_support.h"

namespace quobex::app {
namespace {

using testing::ScopedEnv;

TEST(WebViewDataFolders, FollowTheBaseDirectoryRules) {
  struct Case {
    const char* what;
    std::optional<std::string> dataHome, cacheHome, home;
    std::string data, cache;
  };
  const Case cases[] = {
      {"both XDG folders set", "/x/data", "/x/cache", "/home/u", "/x/data/quobex-host/webkit",
       "/x/cache/quobex-host/webkit"},
      {"XDG unset: under HOME", std::nullopt, std::nullopt, "/home/u",
       "/home/u/.local/share/quobex-host/webkit", "/home/u/.cache/quobex-host/webkit"},
      {"relative or blank XDG values are ignored", "rel/data", "  ", "/home/u",
       "/home/u/.local/share/quobex-host/webkit", "/home/u/.cache/quobex-host/webkit"},
      {"one XDG folder set, the other from HOME", "/x/data", std::nullopt, "/home/u",
       "/x/data/quobex-host/webkit", "/home/u/.cache/quobex-host/webkit"},
      {"no base known", std::nullopt, std::nullopt, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    // All three are overridden in each pass, since a value inherited from the machine running the
    // test would otherwise decide the rows that expect a variable to be unset.
    ScopedEnv data("XDG_DATA_HOME", c.dataHome), cache("XDG_CACHE_HOME", c.cacheHome), home("HOME", c.home);
    WebViewDataFolders got = webViewDataFolders();
    EXPECT_EQ(got.data.string(), c.data) << c.what;
    EXPECT_EQ(got.cache.string(), c.cache) << c.what;
    // Only the last row, where no base is known, expects empty() to hold.
    EXPECT_EQ(got.empty(), c.data.empty() && c.cache.empty()) << c.what;
  }
}

}  // namespace
}  // namespace quobex::app
