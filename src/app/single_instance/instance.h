// One instance per data folder. The first instance creates "quobex-host.lock" beside the settings
// file (its process ID, start time, a loopback address and a random token), holds an exclusive
// flock on it for its whole life and listens at that address for launches forwarded to it. A later
// launch that finds the lock held asks whether to replace the running instance; to replace it, it
// forwards a quit request, waits for the old instance to end or let the lock go, ends it by force
// when it still holds the same lock, and takes the lock.
//
// The flock is what makes a lock stale: a file nobody can lock is held, and one that nobody holds
// is stale whatever process it names (the ID may have passed to another program, or be this
// launch's own in a new PID namespace); only the holder of the flock is asked to quit, waited for
// or ended. A stale file is removed only while its remover holds the flock on that very file, so
// two launches that both judge a lock stale cannot remove each other's fresh one. The file appears
// under its name already locked and complete (written under a private name, then linked into
// place), so an unlocked file that names no process (damaged, empty, even a folder) is stale too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/local_data/paths.h"
#include "app/prompts/second_launch_choice.h"
#include "app/single_instance/process_probe.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "base/time_json.h"

namespace quobex::app {

inline constexpr std::string_view kSingleInstanceLockName = data_files::kInstanceLock.name;
inline constexpr std::string_view kQuitForReplacement = "quit_for_replacement";
// What the request and the answer of a forwarded launch may take up.
inline constexpr std::size_t kMaxForwardRequestBytes = 64 * 1024;
inline constexpr std::size_t kMaxForwardResponseBytes = 1024;
// Forwarded launches waiting for the handler.
inline constexpr std::size_t kForwardQueueCapacity = 8;

// The second-launch choice (the prompt's answers): quit this launch, or quit the other instance
// and use this launch.
using prompts::kQuitThisLaunch;
using prompts::kReplaceRunningInstance;
// Asks the user the second-launch choice; the answer is 0 without a display.
using ChooseSecondInstanceLaunch = std::function<int()>;

// The lock file's content.
struct singleInstanceInfo {
  int pid = 0;
  Time startedAt;
  std::string address;
  std::string token;
};
constexpr auto jsonFields(std::type_identity<singleInstanceInfo>) {
  using json::field;
  return std::tuple{
      field("pid", &singleInstanceInfo::pid), field("startedAt", &singleInstanceInfo::startedAt),
      field("address", &singleInstanceInfo::address), field("token", &singleInstanceInfo::token)};
}

// One forwarded launch.
struct secondInstanceData {
  std::vector<std::string> args;
  std::string workingDirectory;
  std::string xdgActivationToken;
  std::string desktopStartupId;
  std::string action;
};
constexpr auto jsonFields(std::type_identity<secondInstanceData>) {
  using json::Emit;
  using json::field;
  return std::tuple{field("args", &secondInstanceData::args, Emit::NullIfEmpty),
                    field("workingDirectory", &secondInstanceData::workingDirectory),
                    field("xdgActivationToken", &secondInstanceData::xdgActivationToken, Emit::NotEmpty),
                    field("desktopStartupId", &secondInstanceData::desktopStartupId, Emit::NotEmpty),
                    field("action", &secondInstanceData::action, Emit::NotEmpty)};
}

struct instanceForwardEnvelope {
  std::string token;
  secondInstanceData data;
};
constexpr auto jsonFields(std::type_identity<instanceForwardEnvelope>) {
  using json::field;
  return std::tuple{field("token", &instanceForwardEnvelope::token),
                    field("data", &instanceForwardEnvelope::data)};
}

struct instanceForwardResponse {
  bool ok = false;
};
constexpr auto jsonFields(std::type_identity<instanceForwardResponse>) {
  using json::field;
  return std::tuple{field("ok", &instanceForwardResponse::ok)};
}

// The waits of the check; tests shorten them.
struct SingleInstanceOptions {
  // The system's probe when unset.
  std::shared_ptr<const ProcessProbe> probe;
  // Unset: the launch quits (the answer without a display).
  ChooseSecondInstanceLaunch chooseLaunch;
  std::chrono::milliseconds readRetryLimit{1'000};
  std::chrono::milliseconds readRetryInterval{25};
  std::chrono::milliseconds replaceWait{12'000};
  std::chrono::milliseconds terminateWait{3'000};
  std::chrono::milliseconds exitPoll{100};
  std::chrono::milliseconds connectTimeout{750};
  std::chrono::milliseconds exchangeTimeout{2'000};
  // A forward that is refused, reset or cut off before its answer is tried again, every interval,
  // while the limit since its first attempt lasts: the holder may be between connections, or have
  // had no place free. A time-out or an answer ends it at once.
  std::chrono::milliseconds forwardRetryLimit{2'000};
  std::chrono::milliseconds forwardRetryInterval{50};
  // Called with each failed attempt that is tried again.
  std::function<void(const Error&)> forwardRetried;
  // How long a forwarded launch's connection may take to send its whole request and be answered,
  // on the serving side; it is dropped then.
  std::chrono::milliseconds serveTimeout{2'000};
  // Connections served at once, so that no number of peers can use up the process's descriptors.
  // A connection taken while all are in use takes the place of the oldest one still waiting for
  // its request, so idle peers cannot keep a launch out; it is closed at once only while every
  // place is writing its answer.
  int maxForwardConnections = 4;
  // The pause after taking a connection failed (out of descriptors or memory) before trying again.
  std::chrono::milliseconds acceptBackoff{100};
  // Called on the listener's thread with the errno of each failure to take a connection.
  std::function<void(int)> acceptFailed;
  // How long a lock file that names an ended process may stay locked before it counts as held:
  // its descriptor can outlive the process for a moment (a child that inherited it).
  std::chrono::milliseconds releaseWait{3'000};
  // Acquisition attempts (each removal of a stale lock starts one more).
  int maxAttempts = 8;
  // Called with a lock judged stale still locked by this launch, just before it is removed; lets
  // a test hold a launch at that point.
  std::function<void()> staleLockJudged;
  // Called once a lock file naming an ended process is found still locked, before its release is
  // waited for.
  std::function<void()> endedHolderStillLocked;
};

// Forwarded launches from the listener to the handler, in arrival order. Adding never waits.
class LaunchQueue {
 public:
  explicit LaunchQueue(std::size_t capacity = kForwardQueueCapacity) : capacity_(capacity) {}
  // False when full or closed.
  bool tryPush(secondInstanceData d);
  // The next entry, waiting for one; nothing once closed.
  std::optional<secondInstanceData> pop();
  void close();
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<secondInstanceData> items_;
  bool closed_ = false;
};

// The lock this instance holds: the open, flocked lock file, the loopback listener with its serving
// thread, the token and the queue of forwarded launches.
class singleInstanceLock {
 public:
  ~singleInstanceLock();
  singleInstanceLock(const singleInstanceLock&) = delete;
  singleInstanceLock& operator=(const singleInstanceLock&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& token() const { return token_; }
  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }
  LaunchQueue& messages() { return messages_; }

  // Closes the listener (ending the serving), removes the lock file when it still holds this
  // instance's token, and closes it, which drops the flock. Only the first call does anything.
  void release();

 private:
  friend struct LockBuilder;
  struct Listener;
  singleInstanceLock();

  std::filesystem::path path_;
  int fd_ = -1;
  std::string token_;
  std::string address_;
  LaunchQueue messages_;
  std::unique_ptr<Listener> listener_;
  std::mutex releaseMu_;
};

// Why no lock was taken, with the holder when it is known.
struct LockRefusal {
  std::optional<singleInstanceInfo> holder;
  Error error;
};

Result<singleInstanceInfo> readSingleInstanceInfo(const std::filesystem::path& path);
// Retries every interval until the file reads with a process ID above 0, an address and a token,
// or the limit passes (then the last error).
Result<singleInstanceInfo> readSingleInstanceInfoWithRetry(const std::filesystem::path& path,
                                                           std::chrono::milliseconds limit,
                                                           std::chrono::milliseconds interval);
// The pid of a file that decodes, else the whole text as a decimal number; 0 when neither.
int readSingleInstancePID(const std::filesystem::path& path);
// 32 random bytes in URL-safe Base64 without padding.
std::string newInstanceToken();
// Equal texts, compared without an early exit when their lengths match.
bool tokensMatch(std::string_view a, std::string_view b);

// What became of the instance a holder names: it still holds the lock (the flock is held and the
// file names its process and token), the lock is free (no file, or nobody holds its flock), or
// another holds it now (or the file cannot be told apart from that).
enum class LockHolding { Held, Released, TakenOver };
LockHolding lockHolding(const std::filesystem::path& path, const singleInstanceInfo& holder);

std::expected<std::unique_ptr<singleInstanceLock>, LockRefusal> acquireSingleInstanceLock(
    const std::filesystem::path& path, const SingleInstanceOptions& options = {});

// Sends one launch to the holder; fails unless it answers {"ok": true}.
Result<> forwardToRunningInstance(const singleInstanceInfo& holder, const secondInstanceData& data,
                                  const SingleInstanceOptions& options = {});

// Whether the holder has gone within the limit (its process ended, or it let the lock go), ending
// it by force (and waiting the terminate wait more) while it still holds the lock with the same
// token and its process is the one that has the lock file open. False when another took the lock.
bool waitForExistingInstanceShutdown(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                     const singleInstanceInfo& holder, const SingleInstanceOptions& options);

// What a launch that asks for the running instance's window (the show-window option) forwards:
// its arguments and working folder with no action, the launch the instance shows its window for.
secondInstanceData showWindowLaunch(std::vector<std::string> args, std::string workingDirectory);

// The whole decision of a launch: the lock when this launch may run, null when it must end. A
// launch with the show-window option asks the holder to show its window, without the choice; to
// replace the holder it forwards a quit (a holder that takes it but never answers is stuck, and
// waited for all the same) and waits; a launch that ends for any reason but the user's choice
// says why in one stderr line.
std::unique_ptr<singleInstanceLock> ensureSingleInstanceAt(const std::filesystem::path& path,
                                                           const std::vector<std::string>& args,
                                                           const SingleInstanceOptions& options = {});

}  // namespace quobex::app
