// An App over a temporary data folder, serving the local API on 127.0.0.1 at a free port, with a
// recording shell, its own diagnostic log (switched on) and the page's dispatcher; and the named
// pipes with which a test holds a command at a point of its own choosing.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// A named pipe that a command writes a line into when it reaches a point ("echo started > PATH");
// the test waits on the pipe itself.
class RunSignal {
 public:
  explicit RunSignal(std::filesystem::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~RunSignal() { ::close(fd_); }
  std::string path() const { return path_.string(); }
  bool wait(std::chrono::milliseconds limit) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & POLLIN);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// A named pipe that a command blocks on ("read x < PATH") until the test releases it.
class RunGate {
 public:
  explicit RunGate(std::filesystem::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  }
  std::string path() const { return path_.string(); }
  // Opening for writing succeeds once the command is reading.
  bool release() {
    int fd = -1;
    if (!testing::waitUntil(
            [&] { return (fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
            std::chrono::seconds(10))) {
      return false;
    }
    bool ok = ::write(fd, "go\n", 3) == 3;
    ::close(fd);
    return ok;
  }

 private:
  std::filesystem::path path_;
};

// The threads of this process that carry the App's thread name.
inline int appThreadsAlive() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == kAppThreadName ? 1 : 0;
  }
  return n;
}

class AppFixture : public ::testing::Test {
 protected:
  // commands: the JSON list of saved commands.
  void writeConfig(const std::string& commands, int timeoutSeconds = 10) {
    port_ = reserved_.port();
    testing::writeAll(dir_ / "config.json", R"({"apiKeys":["key-1"],"port":)" + std::to_string(port_) +
                                                R"(,"commandTimeoutSeconds":)" +
                                                std::to_string(timeoutSeconds) + R"(,"commands":)" +
                                                commands + "}");
  }

  AppOptions options() {
    AppOptions o = testing::loopbackAppOptions(dir_.path());
    o.api.notifier = notifier_;
    o.logger = &log_;
    return o;
  }

  void Start(AppOptions options) {
    log_.SetEnabled(true);
    app_ = App::NewApp(std::move(options));
    app_->bindOperations(d_);
    app_->startup(shell_);
  }
  void TearDown() override {
    if (app_) app_->shutdown();
  }

  // A call from the page; the parsed result.
  Result<boost::json::value> call(std::string_view op, std::string_view args) {
    auto r = d_.call(op, args);
    if (!r) return std::unexpected(r.error());
    if (r->empty()) return boost::json::value();
    return boost::json::parse(*r);
  }
  std::string callError(std::string_view op, std::string_view args) {
    auto r = d_.call(op, args);
    return r ? "(no error: " + *r + ")" : r.error().message;
  }

  // The task with this ID in "schedules.json" as it stands, or null.
  boost::json::value taskInFile(std::string_view id) {
    auto text = testing::readAll(dir_ / "schedules.json");
    auto doc = boost::json::parse(text);
    for (const auto& t : doc.as_array()) {
      if (t.at("id").as_string() == id) return t;
    }
    return nullptr;
  }

  testing::HttpResult phone(const std::string& target, const std::string& deviceID) {
    return testing::fetch(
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
