#include "fakes/app_options.h"

#include "appinfo/appinfo.h"
#include "fakes/recording_notifier.h"

namespace quobex::testing {

app::AppOptions loopbackAppOptions(const std::filesystem::path& dir,
                                   const RecordingAdvertisers* advertisers) {
  // The App reports its installation and loads the session at start; unless a test points the
  // services somewhere on loopback, they go to a port where nothing listens.
  appinfo::Installation inst = appinfo::currentInstallation();
  if (!inst.serviceBaseURL.starts_with("http://127.") && !inst.serviceBaseURL.starts_with("https://127.")) {
    inst.serviceBaseURL = "http://127.0.0.1:1";
    appinfo::setInstallationForTesting(inst);
  }
  app::AppOptions o;
  o.paths = app::dataPathsIn(dir);
  o.listenAddress = "127.0.0.1";
  // Advertisers handed out keep their recorder's state alive, so a private one may go now.
  o.startAdvertiser = advertisers ? advertisers->fn() : RecordingAdvertisers().fn();
  o.api.notifier = std::make_shared<RecordingNotifier>();
  o.shutdownLimit = std::chrono::seconds(2);
  // A local data erase stays inside the test's folder and starts no clean-up process.
  const std::filesystem::path home = dir / ".erase-home";
  o.erase.where =
      app::EraseLocations{.userConfigDir = home / "config",
                          .webView = {.data = home / "webkit-data", .cache = home / "webkit-cache"}};
  o.erase.scheduleCleanup = [](const std::vector<std::filesystem::path>&) { return Result<>(); };
  return o;
}

}  // namespace quobex::testing
