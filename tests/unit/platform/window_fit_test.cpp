/*
 * Checks the window geometry on plain numbers, without opening a window. One test shrinks the
 * content and its minimum size to what the work area leaves after the decorations; the other
 * shifts a frame into an area.
 */
#include "platform/linux/shell/window_fit.h"

#include <gtest/gtest.h>

namespace quobex::platform {
namespace {

struct FitCase {
  const char* name;
  Extent decorations, workArea;
  ContentFit want;
};

// The window's 1280 x 820 and 900 x 620 with a drawn title bar and shadow of 52 x 99.
TEST(WindowFit, TheContentGivesWayToTheWorkAreaDecorationsIncluded) {
  const Extent wanted{1280, 820}, minimum{900, 620};
  // Each limit is the work area less the decorations: 1280 x 772 less 52 x 99 leaves 1228 x 673,
  // which cuts the wanted size but not the minimum. In the last case 40 - 52 is negative, and the
  // result is held at 1.
  const FitCase cases[] = {
      {"room for everything", {52, 99}, {1440, 932}, {{1280, 820}, {900, 620}}},
      {"exactly room", {52, 99}, {1332, 919}, {{1280, 820}, {900, 620}}},
      {"1366 x 768 with a panel: the height gives way", {52, 99}, {1366, 740}, {{1280, 641}, {900, 620}}},
      {"1280 x 800 with a panel: both", {52, 99}, {1280, 772}, {{1228, 673}, {900, 620}}},
      {"1024 x 700 with a panel: the minimum height too", {52, 99}, {1024, 672}, {{972, 573}, {900, 573}}},
      {"smaller than the minimum both ways", {10, 56}, {800, 600}, {{790, 544}, {790, 544}}},
      {"no room at all keeps a pixel", {52, 99}, {40, 60}, {{1, 1}, {1, 1}}},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ContentFit got = fitContent(wanted, minimum, c.decorations, c.workArea);
    EXPECT_EQ(got.size, c.want.size);
    EXPECT_EQ(got.minimum, c.want.minimum);
  }
}

TEST(WindowFit, AFrameMovesTheLeastDistanceIntoTheArea) {
  // Covers x from 0 to 1366 and y from 28 to 768, so an 800 x 600 frame can start at 566,168 at
  // the furthest.
  const GdkRectangle area{0, 28, 1366, 740};
  auto moved = [&](GdkRectangle frame) {
    const GdkRectangle r = moveInside(frame, area);
    return std::to_string(r.x) + "," + std::to_string(r.y);
  };
  EXPECT_EQ(moved({100, 100, 800, 600}), "100,100");  // inside already
  EXPECT_EQ(moved({-30, 0, 800, 600}), "0,28");       // off the top left
  EXPECT_EQ(moved({900, 400, 800, 600}), "566,168");  // off the bottom right
  EXPECT_EQ(moved({-5, -5, 1400, 800}), "0,28");      // larger: its top left corner inside
}

}  // namespace
}  // namespace quobex::platform
