// A phone known to the host, and the values a phone sends when it checks in.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/json.h"
#include "base/time.h"
#include "base/time_json.h"

namespace quobex::models {

inline constexpr std::string_view kDevicePending = "pending";
inline constexpr std::string_view kDeviceApproved = "approved";
inline constexpr std::string_view kDeviceRejected = "rejected";
inline constexpr std::string_view kDeviceRemoved = "removed";

struct TrustedDevice {
  std::string deviceID;  // compared exactly
  std::string name;
  std::string model;
  std::string systemName;
  std::string systemVersion;
  std::string appVersion;
  Time firstSeen;
  Time lastSeen;
  std::string lastIPAddress;
  std::string status;      // "pending", "approved", "rejected" or "removed"
  std::string apiKeyName;  // "API Key 2"
};

constexpr auto jsonFields(std::type_identity<TrustedDevice>) {
  using json::Emit;
  using json::field;
  using D = TrustedDevice;
  return std::tuple{
      field("deviceID", &D::deviceID),
      field("name", &D::name),
      field("model", &D::model),
      field("systemName", &D::systemName),
      field("systemVersion", &D::systemVersion),
      field("appVersion", &D::appVersion),
      field("firstSeen", &D::firstSeen),
      field("lastSeen", &D::lastSeen),
      field("lastIPAddress", &D::lastIPAddress),
      field("status", &D::status),
      field("apiKeyName", &D::apiKeyName, Emit::NotEmpty),
  };
}

// What a phone sends at check-in, in header order.
struct DeviceMetadata {
  std::string deviceID;
  std::string name;
  std::string model;
  std::string systemName;
  std::string systemVersion;
  std::string appVersion;
};

}  // namespace quobex::models
