// The account service's installation report route on the services double: "/installations/upsert"
// answers {"ok":true} unless a reply is scripted for it (ok false, an empty body, 204, 500, a hang
// through a gate).
#pragma once

#include <string>

#include "fakes/services_double.h"

namespace quobex::testing {

inline constexpr const char* kUpsertPath = "/installations/upsert";

void installInstallationRoutes(ServicesDouble& svc);

// Scripted replies for the next report.
Scripted upsertReply(int status, std::string body);
// Held until gate is released (or the double stops).
Scripted upsertHang(std::shared_ptr<Gate> gate);

}  // namespace quobex::testing
