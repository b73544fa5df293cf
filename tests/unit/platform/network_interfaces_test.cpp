/*
 * Reads this machine's interfaces through the system source and checks what the diagnostics keep
 * of them. The raw list must hold a loopback interface; the filtered list must leave it out and
 * hold only interfaces that are up and have an IPv4 address.
 */
#include "platform/linux/network_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quobex::platform {
namespace {

using diagnostics::NetworkInterface;
using diagnostics::PlatformInterface;

TEST(NetworkInterfacesTest, SystemSourceSeesLoopbackAndTheDiagnosticsFilterIt) {
  Result<std::vector<PlatformInterface>> sys = systemInterfaces();
  ASSERT_TRUE(sys.has_value()) << sys.error().message;
  auto lo = std::find_if(sys->begin(), sys->end(), [](const PlatformInterface& p) {
    return (p.flags & diagnostics::kFlagLoopback) != 0;
  });
  // Ends the test here if there is no loopback, since the loop below reads lo->name.
  ASSERT_NE(lo, sys->end());
  for (const NetworkInterface& ni : diagnostics::NetworkInterfaces(systemInterfaces)) {
    EXPECT_NE(ni.name, lo->name);
    EXPECT_TRUE(ni.isUp);
    EXPECT_FALSE(ni.ipv4.empty());
  }
  std::vector<std::string> ips = diagnostics::LocalIPv4s(systemInterfaces);
  EXPECT_TRUE(std::is_sorted(ips.begin(), ips.end()));
  EXPECT_EQ(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
}

}  // namespace
}  // namespace quobex::platform
