/*
 * Folds the getifaddrs list, where an interface can have several entries, into one record per name
 * that gathers its IPv4 and IPv6 addresses.
 */
#include "platform/linux/network_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quobex::platform {

using diagnostics::PlatformAddress;
using diagnostics::PlatformInterface;

namespace {

// Bits without a diagnostics counterpart are dropped.
unsigned flagsFromSystem(unsigned sys) {
  unsigned f = 0;
  if (sys & IFF_UP) f |= diagnostics::kFlagUp;
  if (sys & IFF_BROADCAST) f |= diagnostics::kFlagBroadcast;
  if (sys & IFF_LOOPBACK) f |= diagnostics::kFlagLoopback;
  if (sys & IFF_POINTOPOINT) f |= diagnostics::kFlagPointToPoint;
  if (sys & IFF_MULTICAST) f |= diagnostics::kFlagMulticast;
  if (sys & IFF_RUNNING) f |= diagnostics::kFlagRunning;
  return f;
}

}  // namespace

Result<std::vector<PlatformInterface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail("getifaddrs: " + errnoText(errno));
  std::vector<PlatformInterface> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const PlatformInterface& p) { return p.name == it->ifa_name; });
    // The first entry of a name sets its flags; later ones only add addresses, so entries for eth0
    // with link-layer, IPv4 and IPv6 addresses give one record with two addresses.
    if (found == out.end()) {
      out.push_back(PlatformInterface{it->ifa_name, flagsFromSystem(it->ifa_flags), {}});
      // push_back may move the elements and leaves the old end iterator invalid, so it is taken
      // afresh.
      found = out.end() - 1;
    }
    // Checked after the record is made, so an interface without an address is still listed.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      PlatformAddress a;
      a.family = PlatformAddress::Family::IPv4;
      std::memcpy(a.bytes.data(), &sin.sin_addr, 4);
      found->addresses.push_back(a);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      PlatformAddress a;
      a.family = PlatformAddress::Family::IPv6;
      std::memcpy(a.bytes.data(), &sin6.sin6_addr, 16);
      found->addresses.push_back(a);
    }
    // Link-layer entries carry the flags only.
  }
  freeifaddrs(list);
  return out;
}

}  // namespace quobex::platform
