/*
 * Turns the platform's raw interface list into the IPv4 addresses at which other machines may
 * reach the host. NetworkInterfaces calls the source, filters and sorts; LocalIPv4s flattens its
 * result into one list without duplicates. No state is kept, so each call asks the source again.
 */
#include "diagnostics/network.h"

#include <algorithm>
#include <optional>

namespace quobex::diagnostics {

PlatformAddress PlatformAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  PlatformAddress p;
  p.family = Family::IPv4;
  p.bytes[0] = a;
  p.bytes[1] = b;
  p.bytes[2] = c;
  p.bytes[3] = d;
  return p;
}

PlatformAddress PlatformAddress::v6(const std::array<uint8_t, 16>& bytes) {
  PlatformAddress p;
  p.family = Family::IPv6;
  p.bytes = bytes;
  return p;
}

namespace {

// The address as four IPv4 bytes, when it is IPv4 or holds one in the ::ffff:a.b.c.d form.
std::optional<std::array<uint8_t, 4>> asIPv4(const PlatformAddress& a) {
  switch (a.family) {
    case PlatformAddress::Family::IPv4:
      return std::array<uint8_t, 4>{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]};
    case PlatformAddress::Family::IPv6: {
      for (int i = 0; i < 10; ++i) {
        if (a.bytes[i] != 0) return std::nullopt;
      }
      if (a.bytes[10] != 0xff || a.bytes[11] != 0xff) return std::nullopt;
      return std::array<uint8_t, 4>{a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]};
    }
    case PlatformAddress::Family::Other:
      break;
  }
  return std::nullopt;
}

bool isIPv6Loopback(const PlatformAddress& a) {
  if (a.family != PlatformAddress::Family::IPv6) return false;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

std::string dotted(const std::array<uint8_t, 4>& b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

std::string interfaceFlagsText(unsigned flags) {
  // The table's order fixes the order of the names: flags 49 (1 + 16 + 32) give
  // "up|multicast|running". Bits not listed here are ignored.
  static constexpr std::pair<unsigned, std::string_view> kNames[] = {
      {kFlagUp, "up"},
      {kFlagBroadcast, "broadcast"},
      {kFlagLoopback, "loopback"},
      {kFlagPointToPoint, "pointtopoint"},
      {kFlagMulticast, "multicast"},
      {kFlagRunning, "running"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out.empty() ? "0" : out;
}

std::vector<NetworkInterface> NetworkInterfaces(const InterfaceSource& source) {
  std::vector<NetworkInterface> out;
  // Calling an empty std::function would throw.
  if (!source) return out;
  Result<std::vector<PlatformInterface>> listed = source();
  if (!listed) return out;
  for (const PlatformInterface& p : *listed) {
    NetworkInterface ni;
    ni.name = p.name;
    ni.flags = interfaceFlagsText(p.flags);
    ni.isUp = (p.flags & kFlagUp) != 0;
    ni.isLoopback = (p.flags & kFlagLoopback) != 0;
    for (const PlatformAddress& a : p.addresses) {
      if (isIPv6Loopback(a)) continue;
      std::optional<std::array<uint8_t, 4>> v4 = asIPv4(a);
      if (!v4 || (*v4)[0] == 127) continue;
      ni.ipv4.push_back(dotted(*v4));
    }
    // Tested after the addresses are gathered, so an interface left with none is dropped.
    if (!ni.isUp || ni.isLoopback || ni.ipv4.empty()) continue;
    std::sort(ni.ipv4.begin(), ni.ipv4.end());
    out.push_back(std::move(ni));
  }
  std::sort(out.begin(), out.end(),
            [](const NetworkInterface& a, const NetworkInterface& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> LocalIPv4s(const InterfaceSource& source) {
  std::vector<std::string> out;
  for (NetworkInterface& ni : NetworkInterfaces(source)) {
    for (std::string& ip : ni.ipv4) out.push_back(std::move(ip));
  }
  // std::unique removes only neighbouring duplicates, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quobex::diagnostics
