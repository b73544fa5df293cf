// Schedule changes a phone sends while "schedules.json" lies in a full folder: what is answered
// 500 is not applied, neither in what the API serves nor in a later save.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "api/server.h"
#include "backend/mode.h"
#include "config/config.h"
#include "devices/store.h"
#include "fakes/full_folder.h"
#include "fakes/http_client.h"
#include "fakes/test_support.h"
#include "http/server.h"

namespace quobex::api {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFullFolderKey = "full-folder-key-0123456789";
constexpr const char* kFullFolderPhone = "phone-full-folder";

TEST(ScheduleRoutesInAFullFolder, RefusedCreateAndUpdateAreNeitherServedNorSavedLater) {
  // Whether a full folder can be set up depends on the machine, so the test skips with the reason
  // instead of failing.
  testing::FullFolder full;
  if (!full.ready()) GTEST_SKIP() << full.whyNot();
  testing::TempDir dir;
  config::Config cfg;
  cfg.apiKeys = {kFullFolderKey};
  models::Command echo;
  echo.id = "echo";
  echo.name = "Echo";
  echo.command = "echo";
  echo.kind = models::kKindCommand;
  echo.isEnabled = true;
  cfg.commands = {echo};
  ASSERT_TRUE(config::Save(dir / "config.json", cfg));
  auto devices = devices::NewStore(dir / "trusted-devices.json");
  // The phone is checked in and approved in the same store the API is given below, so its requests
  // are not stopped at the approval step and a 500 can only concern the save.
  ASSERT_TRUE(devices->CheckIn({.deviceID = kFullFolderPhone}, "127.0.0.1", "API Key 1", false, Time::now()));
  ASSERT_TRUE(devices->SetStatus(kFullFolderPhone, "approved"));

  // Only the schedules live in the full folder. Settings and trusted devices stay in the ordinary
  // temporary folder, so the key and device checks keep working while a schedule save fails.
  const std::filesystem::path schedules = full / "schedules.json";
  ServerOptions opts;
  opts.runner.tickInterval = 1h;
  auto api = NewWithTrustedDevicesForBackendRuntime(cfg, dir / "config.json", schedules, devices, {},
                                                    backend::kCloudflare, "install-full", {}, opts);
  http::ServerOptions limits;
  limits.headerCheck = api->headerCheck();
  auto listening = http::Server::Listen("127.0.0.1", 0, api->Handler(), limits);
  ASSERT_TRUE(listening) << listening.error().message;
  std::unique_ptr<http::Server> server = std::move(*listening);
  server->serve();
  // Declared after the server and the API, so it runs before either is destroyed, also when an
  // ASSERT leaves the test early. Requests are ended first, then the API behind them is stopped.
  struct Stopper {
    http::Server& server;
    Server& api;
    ~Stopper() {
      (void)server.Shutdown(2s);
      api.Stop();
    }
  } stopper{*server, *api};

  auto phone = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    return testing::fetch(server->port(), method, target,
                          {{"X-API-Key", kFullFolderKey}, {"X-Device-ID", kFullFolderPhone}}, body);
  };
  auto body = [](const testing::HttpResult& r) { return boost::json::parse(r.body).as_object(); };
  const std::string task =
      R"({"id":"morning","name":"Morning","commandID":"echo","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":480})";
  auto created = phone("POST", "/schedules", task);
  ASSERT_EQ(created.status, 200) << created.body;
  // The task as the server serves it, not as the request spelled it, so later comparisons also
  // cover fields the request did not send.
  const auto stored = body(phone("GET", "/schedule/morning")).at("task");
  const std::string before = testing::readAll(schedules);

  // Filled only after one save has succeeded, so there is an earlier task and an earlier file for
  // the refused changes to damage.
  ASSERT_TRUE(full.fill());
  auto refusedCreate = phone(
      "POST", "/schedules",
      R"({"id":"evening","name":"Evening","commandID":"echo","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":1200})");
  EXPECT_EQ(refusedCreate.status, 500) << refusedCreate.body;
  EXPECT_EQ(testing::stringField(body(refusedCreate), "error"), "Could not save scheduled task");
  EXPECT_EQ(phone("GET", "/schedule/evening").status, 404);

  // Name, enabled flag and schedule type all differ from the stored task, so even a partly applied
  // update shows in the comparison below.
  auto refusedUpdate = phone(
      "PUT", "/schedule/morning",
      R"({"name":"Renamed","commandID":"echo","isEnabled":false,"scheduleType":"interval","intervalMinutes":5})");
  EXPECT_EQ(refusedUpdate.status, 500) << refusedUpdate.body;
  auto served = phone("GET", "/schedule/morning");
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(body(served).at("task"), stored);
  auto list = body(phone("GET", "/schedules"));
  EXPECT_EQ(list.at("count").as_int64(), 1);
  EXPECT_EQ(testing::readAll(schedules), before);

  // With room again, the next save writes its own change only.
  full.release();
  // A refused change still sitting in memory would go out with this save, which is why the file is
  // searched for "evening" and "Renamed" afterwards.
  auto later = phone(
      "POST", "/schedules",
      R"({"id":"noon","name":"Noon","commandID":"echo","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":720})");
  ASSERT_EQ(later.status, 200) << later.body;
  const std::string after = testing::readAll(schedules);
  EXPECT_EQ(after.find("evening"), std::string::npos) << after;
  EXPECT_EQ(after.find("Renamed"), std::string::npos) << after;
  auto saved = boost::json::parse(after).as_array();
  ASSERT_EQ(saved.size(), 2u) << after;
  // The untouched task keeps first place and its served form; the new one follows it, giving two
  // entries and not three.
  EXPECT_EQ(saved[0], stored);
  EXPECT_EQ(testing::stringField(saved[1].as_object(), "id"), "noon");
}

}  // namespace
}  // namespace quobex::api
