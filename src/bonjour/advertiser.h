// DNS-SD advertisement of the host, so that the phone app can find it on the local network. The
// responder is the platform's (src/platform/linux/advertiser.h); the application is handed its
// start function.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quobex::bonjour {

// The instance name used when the configured name leaves nothing usable.
inline constexpr std::string_view kDefaultInstanceName = "Quobex Host";

// Whether the responder holds the registration now, and why not when it does not. The cause is
// written for the person reading the Diagnostics tab: "the Avahi daemon is not running".
struct AdvertisementState {
  bool registered = false;
  std::string cause;  // empty while registered
};

// A running registration. Shutdown ends it; calling it again does nothing.
class Advertiser {
 public:
  virtual ~Advertiser() = default;
  virtual void Shutdown() = 0;
  // The registration as the responder last reported it: it may be lost after the start (the
  // daemon stops, another host takes the name). Callable from any thread.
  virtual AdvertisementState State() const = 0;
};

// Starts an advertisement of name (cleaned by safeServiceInstanceName) with serviceType, domain and
// port; an error when the responder did not establish it, and then nothing stays registered. The
// error's text is the cause in the form AdvertisementState gives it.
using StartFn = std::function<Result<std::unique_ptr<Advertiser>>(
    std::string_view name, std::string_view serviceType, std::string_view domain, int port)>;

// Ends a registration when there is one; nothing for no advertiser.
void Shutdown(Advertiser* advertiser);

// The DNS-SD instance name for a configured host name: runs of dots and control characters become
// one "-" (none right after a blank or "-"), the ends are trimmed of white space and "-", and an
// empty result gives "Quobex Host".
std::string safeServiceInstanceName(std::string_view name);

}  // namespace quobex::bonjour
