// The host's network interfaces and local IPv4 addresses, read on demand from an interface source
// (the platform's is src/platform/linux/network_interfaces.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quobex::diagnostics {

struct NetworkInterface {
  std::string name;
  std::string flags;  // "up|broadcast|multicast|running", or "0" when none is set
  std::vector<std::string> ipv4;
  bool isUp = false;
  bool isLoopback = false;
};

constexpr auto jsonFields(std::type_identity<NetworkInterface>) {
  using json::field;
  return std::tuple{
      field("name", &NetworkInterface::name),
      field("flags", &NetworkInterface::flags),
      field("ipv4", &NetworkInterface::ipv4),
      field("isUp", &NetworkInterface::isUp),
      field("isLoopback", &NetworkInterface::isLoopback),
  };
}

// What the platform reports, before any filtering.
enum InterfaceFlag : unsigned {
  kFlagUp = 1u << 0,
  kFlagBroadcast = 1u << 1,
  kFlagLoopback = 1u << 2,
  kFlagPointToPoint = 1u << 3,
  kFlagMulticast = 1u << 4,
  kFlagRunning = 1u << 5,
};

struct PlatformAddress {
  enum class Family { IPv4, IPv6, Other };
  Family family = Family::Other;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

  static PlatformAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static PlatformAddress v6(const std::array<uint8_t, 16>& bytes);
};

struct PlatformInterface {
  std::string name;
  unsigned flags = 0;  // InterfaceFlag bits
  std::vector<PlatformAddress> addresses;
};

// Lists the interfaces; a source that cannot read one interface's addresses reports none for it.
using InterfaceSource = std::function<Result<std::vector<PlatformInterface>>()>;

// The names of the set flags joined by "|", or "0".
std::string interfaceFlagsText(unsigned flags);

// Interfaces that are up, not loopback and have an IPv4 address, sorted by name, each with its
// non-loopback IPv4 addresses (IPv4-mapped IPv6 included) sorted as text. A failing or empty
// source gives an empty list.
std::vector<NetworkInterface> NetworkInterfaces(const InterfaceSource& source);

// Every address of those interfaces, each once, sorted as text.
std::vector<std::string> LocalIPv4s(const InterfaceSource& source);

}  // namespace quobex::diagnostics
