// Application options for tests: the data in a test folder, the local API on 127.0.0.1 only, a
// recording advertiser and notifier instead of the system's, a short final stop, and the services
// on loopback.
#pragma once

#include <filesystem>

#include "app/app.h"
#include "fakes/recording_advertiser.h"

namespace quobex::testing {

// advertisers: where the advertisements are recorded (a private recorder when null).
app::AppOptions loopbackAppOptions(const std::filesystem::path& dir,
                                   const RecordingAdvertisers* advertisers = nullptr);

}  // namespace quobex::testing
