// An App over a temporary data folder, serving the local API on 127.0.0.1 at a free port, with a
// recording shell, its own diagnostic log (switched on) and the page's dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "fakes/app_options.h"
#include "fakes/http_client.h"
#include "fakes/recording_notifier.h"
#include "fakes/recording_shell.h"
#include "fakes/test_support.h"

namespace quobex::app::testing_support {

using namespace std::chrono_literals;

class AppFixture : public ::testing::Test {
 protected:
  // commands: the JSON list of saved commands.
  void WriteConfig(const std::string& commands) {
    port_ = reserved_.port();
    testing::WriteAll(dir_ / "config.json", R"({"apiKeys":["key-1"],"port":)" + std::to_string(port_) +
                                                R"(,"commandTimeoutSeconds":10,"commands":)" + commands +
                                                "}");
  }

  AppOptions Options() {
    AppOptions o = testing::LoopbackAppOptions(dir_.path());
    o.api.notifier = notifier_;
    o.logger = &log_;
    return o;
  }

  void Start(AppOptions options) {
    log_.SetEnabled(true);
    app_ = App::NewApp(std::move(options));
    app_->BindOperations(d_);
    app_->startup(shell_);
  }
  void TearDown() override {
    if (app_) app_->shutdown();
  }

  // A call from the page; the parsed result.
  Result<boost::json::value> Call(std::string_view op, std::string_view args) {
    auto r = d_.Call(op, args);
    if (!r) return std::unexpected(r.error());
    if (r->empty()) return boost::json::value();
    return boost::json::parse(*r);
  }
  std::string CallError(std::string_view op, std::string_view args) {
    auto r = d_.Call(op, args);
    return r ? "(no error: " + *r + ")" : r.error().message;
  }

  // The task with this ID in "schedules.json" as it stands, or null.
  boost::json::value TaskInFile(std::string_view id) {
    auto text = testing::ReadAll(dir_ / "schedules.json");
    auto doc = boost::json::parse(text);
    for (const auto& t : doc.as_array()) {
      if (t.at("id").as_string() == id) return t;
    }
    return nullptr;
  }

  testing::HttpResult Phone(const std::string& target, const std::string& deviceID) {
    return testing::Fetch(
        static_cast<uint16_t>(port_), "GET", target,
        {{"X-API-Key", "key-1"}, {"X-Device-ID", deviceID}, {"X-Device-Name", "Test Phone"}});
  }

  testing::TempDir dir_;
  testing::ReservedPort reserved_;
  int port_ = 0;
  diagnostics::Logger log_;
  std::shared_ptr<testing::RecordingNotifier> notifier_ = std::make_shared<testing::RecordingNotifier>();
  testing::RecordingShell shell_;
  Dispatcher d_;
  std::shared_ptr<App> app_;
};

}  // namespace quobex::app::testing_support
