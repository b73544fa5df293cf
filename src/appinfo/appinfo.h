// What this build is and where its services live: version, build number, the platform identity
// reported to the page, the services and the phone, and the installation's addresses (the service
// base address shared by the relay, the account service and the update check; the web site; the
// support mailbox; the phone app's store page).
#pragma once

#include <string>
#include <string_view>

#include "appinfo/build_version.h"

namespace quobex::appinfo {

inline constexpr std::string_view kVersion = QUOBEX_VERSION;
inline constexpr std::string_view kBuildNumber = QUOBEX_BUILD_NUMBER;

// "linux" on this build; a Windows build reports "windows".
std::string_view platform();
// The machine's architecture as Go names it ("amd64", "arm64", "386").
std::string_view architecture();

struct Installation {
  std::string serviceBaseURL;
  std::string websiteURL;
  std::string supportEmail;
  std::string appStoreURL;
  // An HTTPS address that answers a plain GET with the caller's public IP address as text.
  std::string publicIPEchoURL;
};

// The installation's settings: the built-in values, each overridable by the environment
// (QUOBEX_SERVICE_BASE_URL, QUOBEX_WEBSITE_URL, QUOBEX_SUPPORT_EMAIL, QUOBEX_APP_STORE_URL,
// QUOBEX_PUBLIC_IP_URL), read once.
const Installation& currentInstallation();
// Replaces the settings for the rest of the process (tests point the services at loopback).
void setInstallationForTesting(Installation settings);

}  // namespace quobex::appinfo
