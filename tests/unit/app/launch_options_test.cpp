/*
 * Runs parseLaunchOptions over a table of argument lists and checks both results of each: a
 * request for information counts only when it is the sole argument, while the show-window flag
 * counts at any position but only in its exact spelling.
 */
#include "app/launch_options.h"

#include <gtest/gtest.h>

namespace quobex::app {
namespace {

TEST(LaunchOptions, InformationOnlyAloneAndShowWindowAnywhere) {
  using Information = LaunchOptions::Information;
  const struct {
    std::vector<std::string> args;
    Information information;
    bool showWindow;
  } cases[] = {
      {{}, Information::None, false},
      {{"--help"}, Information::Help, false},
      {{"--version"}, Information::Version, false},
      // Beside other words they are not answered: the launch goes on as before.
      {{"--help", "--version"}, Information::None, false},
      {{"--show-window", "--help"}, Information::None, true},
      {{"--show-window"}, Information::None, true},
      {{"--geometry", "x", "--show-window"}, Information::None, true},
      {{"--show-window=1"}, Information::None, false},
      {{"--SHOW-WINDOW"}, Information::None, false},
      {{"show-window"}, Information::None, false},
  };
  for (const auto& c : cases) {
    const LaunchOptions got = parseLaunchOptions(c.args);
    // The rows carry no name, so the printed argument list tells which one failed.
    const std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.information, c.information) << line;
    EXPECT_EQ(got.showWindow, c.showWindow) << line;
  }
}

}  // namespace
}  // namespace quobex::app
