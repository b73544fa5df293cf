// DNS-SD advertisement of the host, so that the phone app can find it on the local network. The
// Linux build registers through the system's avahi-daemon; without one, Start fails and the host
// simply runs unadvertised.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quobex::bonjour {

// The instance name used when the configured name leaves nothing usable.
inline constexpr std::string_view kDefaultInstanceName = "Quobex Host";

// A running registration. Shutdown ends it; calling it again does nothing.
class Advertiser {
 public:
  virtual ~Advertiser() = default;
  virtual void Shutdown() = 0;
};

struct StartOptions {
  // How long Start waits for the responder to confirm (or refuse) the registration.
  std::chrono::milliseconds wait = std::chrono::seconds(5);
};

// Registers name (cleaned by safeServiceInstanceName) with serviceType, domain and port on all
// interfaces, with the TXT records "app=Quobex", "version=0.1.0" and "displayName=<name>". Returns
// once the responder has established the service; a refusal, a collision, an unreachable daemon
// or no answer within options.wait is an error, and nothing stays registered. On success writes
// the "Bonjour advertising ENABLED: ..." line to standard output.
Result<std::unique_ptr<Advertiser>> Start(std::string_view name, std::string_view serviceType,
                                          std::string_view domain, int port,
                                          const StartOptions& options = {});

// How the application starts an advertisement, so that its tests can record instead.
using StartFn = std::function<Result<std::unique_ptr<Advertiser>>(
    std::string_view name, std::string_view serviceType, std::string_view domain, int port)>;
// Start with the default options.
StartFn AvahiStartFn();

// Ends a registration when there is one; nothing for no advertiser.
void Shutdown(Advertiser* advertiser);

// The DNS-SD instance name for a configured host name: runs of dots and control characters become
// one "-" (none right after a blank or "-"), the ends are trimmed of white space and "-", and an
// empty result gives "Quobex Host".
std::string safeServiceInstanceName(std::string_view name);

}  // namespace quobex::bonjour
