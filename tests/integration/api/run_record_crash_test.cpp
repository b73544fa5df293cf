// A host killed outright right after a reply: every run a phone was answered for is in
// "config.json" when the host comes back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "api/server.h"
#include "backend/mode.h"
#include "config/config.h"
#include "devices/store.h"
#include "fakes/http_client.h"
#include "fakes/test_support.h"
#include "http/server.h"

namespace quobex::api {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCrashKey = "crash-key-0123456789";
constexpr const char* kCrashPhone = "phone-1";
const std::vector<std::string> kIDs = {"a", "b", "c", "d"};

// The child's whole life: serve until killed. Nothing here returns to the test.
[[noreturn]] void serve(const std::filesystem::path& dir, int portPipe) {
  auto cfg = config::Load(dir / "config.json");
  if (!cfg) _exit(2);
  ServerOptions opts;
  opts.runner.tickInterval = 1h;
  auto api = NewWithTrustedDevicesForBackendRuntime(*cfg, dir / "config.json", dir / "schedules.json",
                                                    devices::NewStore(dir / "trusted-devices.json"), {},
                                                    backend::kCloudflare, "install-1", {}, opts);
  http::ServerOptions limits;
  limits.headerCheck = api->headerCheck();
  auto listening = http::Server::Listen("127.0.0.1", 0, api->Handler(), limits);
  if (!listening) _exit(3);
  (*listening)->serve();
  const uint16_t port = (*listening)->port();
  if (::write(portPipe, &port, sizeof port) != sizeof port) _exit(4);
  for (;;) ::pause();
}

TEST(RunRecordCrash, EveryAnsweredRunIsInTheFileAfterAKillRightAfterAReply) {
  testing::TempDir dir;
  config::Config cfg;
  cfg.apiKeys = {kCrashKey};
  cfg.commandTimeoutSeconds = 20;
  for (const auto& id : kIDs) {
    models::Command c;
    c.id = id;
    c.name = "Item " + id;
    c.command = "echo " + id;
    c.kind = models::kKindCommand;
    c.isEnabled = true;
    cfg.commands.push_back(c);
  }
  ASSERT_TRUE(config::Save(dir / "config.json", cfg));
  {
    auto store = devices::NewStore(dir / "trusted-devices.json");
    ASSERT_TRUE(store->CheckIn({.deviceID = kCrashPhone, .name = "Phone"}, "127.0.0.1", "API Key 1", false,
                               Time::now()));
    ASSERT_TRUE(store->SetStatus(kCrashPhone, "approved"));
  }

  // Forked before this process has any thread, so the child starts clean.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) serve(dir.path(), fds[1]);
  ::close(fds[1]);
  uint16_t port = 0;
  const bool gotPort = ::read(fds[0], &port, sizeof port) == sizeof port;
  ::close(fds[0]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  ASSERT_TRUE(gotPort);

  // Sixteen phones run commands until enough answers have come; the answer that makes the count
  // kills the host at once, while the others are still running.
  constexpr int kPhones = 16, kAnswersBeforeKill = 240;
  std::map<std::string, std::atomic<int>> answered;
  for (const auto& id : kIDs) answered[id] = 0;
  std::atomic<int> total = 0;
  std::atomic<bool> killed = false;
  {
    std::vector<std::jthread> phones;
    for (int p = 0; p < kPhones; ++p) {
      phones.emplace_back([&, p] {
        for (int i = 0; !killed; ++i) {
          const std::string& id = kIDs[(p + i) % kIDs.size()];
          auto r = testing::fetch(port, "POST", "/run/" + id,
                                  {{"X-API-Key", kCrashKey}, {"X-Device-ID", kCrashPhone}});
          if (r.status != 200) continue;  // cut off by the kill
          EXPECT_NE(r.body.find(R"("success":true)"), std::string::npos) << r.body;
          ++answered[id];
          if (++total == kAnswersBeforeKill) {
            ::kill(child, SIGKILL);
            killed = true;
          }
        }
      });
    }
  }
  ASSERT_TRUE(killed);

  auto after = config::Load(dir / "config.json");
  ASSERT_TRUE(after) << after.error().message;
  for (const auto& c : after->commands) {
    SCOPED_TRACE(c.id);
    EXPECT_GE(c.numRuns, answered[c.id].load());
  }
}

}  // namespace
}  // namespace quobex::api
