// DNS-SD advertisement through the system's avahi-daemon; without one, the start fails and the
// host simply runs unadvertised.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "bonjour/advertiser.h"

namespace quobex::platform {

struct AvahiOptions {
  // How long the start waits for the daemon to confirm (or refuse) the registration.
  std::chrono::milliseconds wait = std::chrono::seconds(5);
};

// Registers name (cleaned by bonjour::safeServiceInstanceName) with serviceType, domain and port on
// all interfaces, with the TXT records "app=Quobex", "version=0.1.0" and "displayName=<name>".
// Returns once the daemon has established the service; a refusal, a collision, an unreachable
// daemon or no answer within options.wait is an error, and nothing stays registered. On success
// writes the "Bonjour advertising ENABLED: ..." line to standard output.
Result<std::unique_ptr<bonjour::Advertiser>> startAvahiAdvertiser(std::string_view name,
                                                                  std::string_view serviceType,
                                                                  std::string_view domain, int port,
                                                                  const AvahiOptions& options = {});

// startAvahiAdvertiser with the default options, in the form the application takes.
bonjour::StartFn avahiStartFn();

}  // namespace quobex::platform
