/*
 * Feeds made-up interface lists to the functions that pick the host's usable IPv4 addresses, so
 * the results do not depend on the machine. sampleHost() supplies entries that must be kept or
 * dropped for different reasons, and fixed() wraps them as a source. The tests check the flag
 * text, the filtering and sorting, and what a failing or absent source gives.
 */
#include "diagnostics/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"

namespace quobex::diagnostics {
namespace {

// Bytes not given stay zero. At most 16 may be passed, since the copy has no bound of its own.
PlatformAddress v6(std::initializer_list<uint8_t> bytes) {
  std::array<uint8_t, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return PlatformAddress::v6(b);
}

// An IPv4 address in its IPv6 form: ten zero bytes, two of 0xff, then the four address bytes.
PlatformAddress mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}

// A host with the usual mix: loopback, a down interface, v6-only and link-layer-only entries.
std::vector<PlatformInterface> sampleHost() {
  PlatformAddress other;  // neither IPv4 nor IPv6 (a link-layer entry)
  return {
      {"wlan0",
       kFlagUp | kFlagBroadcast | kFlagMulticast | kFlagRunning,
       {PlatformAddress::v4(192, 168, 1, 20), v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
        PlatformAddress::v4(192, 168, 1, 100), mapped(10, 0, 0, 7), other}},
      {"lo", kFlagUp | kFlagLoopback | kFlagRunning, {PlatformAddress::v4(127, 0, 0, 1)}},
      {"eth1", kFlagBroadcast | kFlagMulticast, {PlatformAddress::v4(10, 1, 1, 1)}},
      {"veth9",
       kFlagUp,
       {PlatformAddress::v4(127, 0, 0, 5), mapped(127, 0, 0, 6),
        v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}},
      {"tun0",
       kFlagUp | kFlagPointToPoint | kFlagRunning,
       {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9})}},
      {"eth0", kFlagUp | kFlagRunning, {PlatformAddress::v4(10, 0, 0, 7)}},
  };
}

// The source owns a copy of the list, so it can be called repeatedly and outlive the argument.
InterfaceSource fixed(std::vector<PlatformInterface> list) {
  return [list] { return Result<std::vector<PlatformInterface>>(list); };
}

TEST(Network, FlagsText) {
  EXPECT_EQ(interfaceFlagsText(0), "0");
  // Names come in a fixed order, not in the order the flags were combined.
  EXPECT_EQ(interfaceFlagsText(kFlagRunning | kFlagUp), "up|running");
  EXPECT_EQ(interfaceFlagsText(kFlagUp | kFlagBroadcast | kFlagLoopback | kFlagPointToPoint | kFlagMulticast |
                               kFlagRunning),
            "up|broadcast|loopback|pointtopoint|multicast|running");
}

// lo is a loopback, eth1 is down, veth9 is up but has loopback addresses only, and tun0 has no
// IPv4 address. That leaves eth0 and wlan0, sorted by name.
TEST(Network, KeepsUpNonLoopbackInterfacesWithIPv4) {
  std::vector<NetworkInterface> got = NetworkInterfaces(fixed(sampleHost()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::encode(got),
            R"([{"name":"eth0","flags":"up|running","ipv4":["10.0.0.7"],"isUp":true,"isLoopback":false},)"
            R"({"name":"wlan0","flags":"up|broadcast|multicast|running",)"
            R"("ipv4":["10.0.0.7","192.168.1.100","192.168.1.20"],"isUp":true,"isLoopback":false}])");
}

TEST(Network, LocalIPv4sEachOnceSortedAsText) {
  EXPECT_EQ(LocalIPv4s(fixed(sampleHost())),
            (std::vector<std::string>{"10.0.0.7", "192.168.1.100", "192.168.1.20"}));
}

TEST(Network, FailingOrAbsentSourceGivesEmptyLists) {
  InterfaceSource failing = [] { return Result<std::vector<PlatformInterface>>(fail("netlink down")); };
  // An empty source has to be recognised before it is called; both kinds end as empty lists, not
  // as an error.
  for (const InterfaceSource& source : {failing, InterfaceSource{}}) {
    EXPECT_TRUE(NetworkInterfaces(source).empty());
    EXPECT_TRUE(LocalIPv4s(source).empty());
  }
}

}  // namespace
}  // namespace quobex::diagnostics
