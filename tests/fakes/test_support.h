// Small helpers shared by the tests: a temporary folder removed at the end, file reading and
// writing, pinning the local time zone, a held loopback port, polling, capturing stderr, and a
// count and a latch for threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace quobex::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string readAll(const std::filesystem::path& p);
// The string member key of o; empty when it is absent or no string.
std::string stringField(const boost::json::object& o, std::string_view key);
void writeAll(const std::filesystem::path& p, const std::string& data);

// Sets the process's file-mode creation mask for the test's lifetime and restores it afterwards.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_;
};

// Sets TZ for the test's lifetime and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz);
  ~ScopedTZ();

 private:
  std::string old_;
  bool had_ = false;
};

// Sets (or unsets, for nullopt) one environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace quobex::testing

namespace quobex::testing {

// A TCP port on 127.0.0.1 held for the object's lifetime: the socket is bound with SO_REUSEADDR and
// never listens, so nothing else is given the port, a server that sets SO_REUSEADDR can still
// listen on it, and a connection to it is refused while no one does.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Listens on a reserved port beside its reservation, as another process holding the port would:
// the listening descriptor, or -1.
int listenBeside(const ReservedPort& reserved);

// Polls until pred holds or the limit passes; gives whether it held. For conditions the code under
// test offers no signal for (a file appearing, a counter in another process).
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Redirects a standard stream (fd 2 by default) into an unnamed temporary file for the object's
// lifetime, so a test reads what the code wrote there.
class CapturedOutput {
 public:
  explicit CapturedOutput(int fd = 2);
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Everything written since the capture began.
  std::string text() const;

 private:
  void flush() const;

  int fd_;
  int saved_ = -1;
  int file_ = -1;
};
using CapturedStderr = CapturedOutput;

// A count that threads raise and a test waits on: how many requests reached a handler, say.
class Arrivals {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  int count() {
    std::lock_guard lock(mu_);
    return n_;
  }
  // Until the count reaches want; false when the limit came first.
  bool waitFor(int want, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= want; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A latch that threads wait on until the test releases it (a scripted reply of the services
// double, a write held so that others queue behind it); counts the threads that reached it.
class Gate {
 public:
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Blocks the caller until Release.
  void wait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  // Until n threads have reached the gate; false when the limit came first.
  bool waitArrived(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int arrived_ = 0;
};

// True under CI=true, where the install script has put every tool the tests use in place.
bool inCI();

}  // namespace quobex::testing

// Skips a test that cannot run here for a reason outside it (a tool that is not installed, a
// namespace that cannot be made); under CI=true that is a broken machine, so it fails instead.
// The message is a stream expression: QUOBEX_SKIP_MISSING(tool << " is not installed").
#define QUOBEX_SKIP_MISSING(message)                                 \
  do {                                                               \
    if (::quobex::testing::inCI()) FAIL() << "CI=true: " << message; \
    GTEST_SKIP() << message;                                         \
  } while (0)
