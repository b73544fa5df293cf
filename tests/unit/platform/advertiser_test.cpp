// The Avahi advertiser's start where no daemon can be reached; the test against a real daemon is
// tests/integration/platform/advertiser_netns_test.cpp.
#include "platform/linux/advertiser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "fakes/test_support.h"

namespace quobex::platform {
namespace {

using testing::ScopedEnv;

TEST(StartTest, WithoutReachableDaemonFailsSilently) {
  testing::TempDir dir;
  // Points libdbus at a system bus that does not exist, so no daemon on this machine is reached.
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());

  Result<std::unique_ptr<bonjour::Advertiser>> advertiser = fail("not started");
  std::string out;
  {
    testing::CapturedOutput captured(1);
    advertiser = startAvahiAdvertiser("Living.Room", "_quobex._tcp", "local.", 8765,
                                      AvahiOptions{.wait = std::chrono::milliseconds(500)});
    out = captured.text();
  }

  ASSERT_FALSE(advertiser.has_value());
  // The text the Diagnostics tab shows after "Enabled, not advertised: ".
  EXPECT_EQ(advertiser.error().message, "the Avahi daemon is not running");
  EXPECT_EQ(out, "");

  bonjour::Shutdown(nullptr);  // the application's stop path with nothing started
}

TEST(StartTest, RejectsPortOutOfRange) {
  for (int port : {-1, 65536}) {
    auto advertiser = startAvahiAdvertiser("Host", "_quobex._tcp", "local.", port);
    ASSERT_FALSE(advertiser.has_value()) << port;
    EXPECT_NE(advertiser.error().message.find(std::to_string(port)), std::string::npos);
  }
}

}  // namespace
}  // namespace quobex::platform
