// The system's network interfaces, for the network diagnostics.
#pragma once

#include <vector>

#include "base/error.h"
#include "diagnostics/network.h"

namespace quobex::platform {

// The interfaces through getifaddrs, grouped by name in the order first seen.
Result<std::vector<diagnostics::PlatformInterface>> systemInterfaces();

}  // namespace quobex::platform
