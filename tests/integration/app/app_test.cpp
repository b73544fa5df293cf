#include "app/app.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "config/config.h"
#include "fakes/app_options.h"
#include "fakes/http_client.h"
#include "fakes/recording_advertiser.h"
#include "fakes/recording_notifier.h"
#include "fakes/recording_shell.h"
#include "fakes/test_support.h"

namespace quobex::app {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::RecordingShell;
using testing::TempDir;

AppOptions TestOptions(const TempDir& dir, const testing::RecordingAdvertisers* advertisers = nullptr) {
  return testing::LoopbackAppOptions(dir.path(), advertisers);
}

void WriteConfig(const TempDir& dir, int port, const std::string& commands = "[]") {
  testing::WriteAll(dir / "config.json", R"({"apiKeys":["key-1"],"port":)" + std::to_string(port) +
                                             R"(,"advertiseForIOS":true,"commands":)" + commands + "}");
}

bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(App, FirstStartWritesTheDefaultsAndAnswersAPhone) {
  if (!PortFree(8080)) GTEST_SKIP() << "127.0.0.1:8080, the default port, is in use on this machine";
  TempDir dir;
  auto app = App::NewApp(TestOptions(dir));
  RecordingShell shell;
  app->startup(shell);

  auto cfg = config::Load(dir / "config.json");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->port, 8080);
  EXPECT_EQ(cfg->commands.size(), 11u);
  EXPECT_EQ(app->GetServerStatus().state, "started");
  EXPECT_EQ(app->GetServerStatus().revision, 1u);

  auto res = Fetch(8080, "GET", "/api/device/check-in",
                   {{"X-API-Key", cfg->apiKeys[0]}, {"X-Device-ID", "phone-1"}, {"X-Device-Name", "Phone"}});
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_NE(res.body.find("\"status\":\"pending_approval\""), std::string::npos) << res.body;
  ASSERT_TRUE(shell.WaitForEvent("trusted-device-approval-requested", 5s));
  EXPECT_NE(
      shell.EventsNamed("trusted-device-approval-requested")[0].payload.find("\"deviceID\":\"phone-1\""),
      std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(dir / "trusted-devices.json"));

  app->shutdown();
  EXPECT_EQ(app->GetServerStatus().state, "stopped");
  EXPECT_EQ(app->GetServerStatus().revision, 2u);
}

TEST(App, RestartRaisesTheRevisionAndServesAgain) {
  TempDir dir;
  testing::ReservedPort reserved;
  int port = reserved.port();
  WriteConfig(dir, port);
  testing::RecordingAdvertisers advertisers;
  auto app = App::NewApp(TestOptions(dir, &advertisers));
  EXPECT_EQ(app->GetServerStatus().state, "stopped");
  EXPECT_EQ(app->GetServerStatus().revision, 0u);
  RecordingShell shell;
  app->startup(shell);
  ASSERT_EQ(app->GetServerStatus().state, "started");

  for (int round = 1; round <= 2; ++round) {
    auto dash = app->RestartHostServices();
    ASSERT_TRUE(dash) << dash.error().message;
    EXPECT_EQ(dash->serverStatus.state, "started");
    EXPECT_EQ(dash->serverStatus.revision, 1u + 2u * round);
    auto res = Fetch(static_cast<uint16_t>(port), "GET", "/");
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body.starts_with("Quobex Host is running."));
  }
  EXPECT_EQ(advertisers.starts().size(), 3u);  // one advertisement per start, the old one ended
  EXPECT_EQ(advertisers.running(), 1);
  app->shutdown();
  EXPECT_EQ(advertisers.running(), 0);
}

TEST(App, BusyPortGivesFailedWithTheReason) {
  TempDir dir;
  testing::ReservedPort reserved;
  int port = reserved.port();
  WriteConfig(dir, port);
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;  // shares the reserved port until it listens
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  auto app = App::NewApp(TestOptions(dir));
  RecordingShell shell;
  app->startup(shell);
  auto st = app->GetServerStatus();
  EXPECT_EQ(st.state, "failed");
  EXPECT_EQ(st.error, "Local server could not start on port " + std::to_string(port) +
                          ": listen tcp4 127.0.0.1:" + std::to_string(port) +
                          ": bind: address already in use");
  auto restart = app->RestartHostServices();
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message, st.error);
  ::close(blocker);
  ASSERT_TRUE(app->RestartHostServices());
  EXPECT_EQ(app->GetServerStatus().state, "started");
  app->shutdown();
}

TEST(App, UnreadableSettingsLeaveTheServerFailed) {
  TempDir dir;
  testing::WriteAll(dir / "config.json", "{not json");
  auto app = App::NewApp(TestOptions(dir));
  RecordingShell shell;
  app->startup(shell);
  EXPECT_EQ(app->GetServerStatus().state, "failed");
  EXPECT_EQ(app->GetServerStatus().error, "server configuration is not loaded");
  auto dash = app->GetDashboard();
  ASSERT_FALSE(dash);
  EXPECT_EQ(testing::ReadAll(dir / "config.json"), "{not json");
  app->shutdown();
}

TEST(App, ShutdownWithARunInProgressEndsWithinItsLimit) {
  TempDir dir;
  testing::ReservedPort reserved;
  int port = reserved.port();
  WriteConfig(dir, port,
              R"([{"id":"slow","name":"Slow","command":"sleep 30","kind":"command","isEnabled":true}])");
  std::string devices =
      R"([{"deviceID":"phone","status":"approved","firstSeen":"2024-01-01T00:00:00Z","lastSeen":"2024-01-01T00:00:00Z"}])";
  testing::WriteAll(dir / "trusted-devices.json", devices);
  AppOptions opts = TestOptions(dir);
  opts.shutdownLimit = 300ms;
  auto app = App::NewApp(opts);
  RecordingShell shell;
  app->startup(shell);
  ASSERT_EQ(app->GetServerStatus().state, "started");

  std::thread phone([&] {
    Fetch(static_cast<uint16_t>(port), "GET", "/run/slow", {{"X-API-Key", "key-1"}, {"X-Device-ID", "phone"}},
          {}, 40s);
  });
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  app->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(app->GetServerStatus().state, "stopped");
  phone.join();
}

}  // namespace
}  // namespace quobex::app
