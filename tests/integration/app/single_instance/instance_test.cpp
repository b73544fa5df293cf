// The single-instance lock between real processes: the test binary starts copies of itself as the
// other launches (see ChildMode), which report over a pipe what they did and take orders on stdin.
#include "app/single_instance/instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/app.h"
#include "fakes/app_options.h"
#include "fakes/recording_shell.h"
#include "fakes/test_support.h"

extern char** environ;

namespace quobex::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kRoleVariable[] = "QUOBEX_SINGLE_INSTANCE_CHILD";
constexpr char kPathVariable[] = "QUOBEX_SINGLE_INSTANCE_LOCK";
constexpr int kReportFd = 3;
// The test a child is started for; it never runs, the child ends first.
constexpr char kChildFilter[] = "--gtest_filter=SingleInstanceAddress.MustBeLoopbackIPv4";

// ---- The child side ------------------------------------------------------------------------

void report(std::string line) {
  line += "\n";
  (void)!::write(kReportFd, line.data(), line.size());
}

// A line from stdin; nothing at its end.
std::optional<std::string> readInputLine() {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line += c;
  }
}

// Roles: "idle" runs and holds nothing; "hold" takes the lock and never acts on forwarded launches;
// "lend" does the same and first forks a keeper that shares the lock's descriptor until the end of
// its input, reporting "lent <pid>"; "threads" ends its main thread after "ready" while another
// thread reads its input;
// "rotate" takes it and, on the first forwarded launch, writes a new token into the lock file;
// "obey" takes it, reports "launch <action>" for each forwarded launch and, asked to quit, gives
// the lock up and ends as an instance does; "flock" only holds the flock of the file there
// ("locked") until the end of its input;
// "race" takes it once told "go"; "pause" stops after judging a lock stale, before removing it,
// reports "judged" and goes on at the next line. Each reports "ready", "held" or "refused" and "rotated";
// "crash" on stdin ends it at once without releasing anything, the end of stdin releases and ends it.
// "flood" has its own (runFloodedHolder).
int runFloodedHolder(const fs::path& path);
int runChild(const std::string& role, const fs::path& path) {
  if (role == "flood") return runFloodedHolder(path);
  if (role == "threads") {
    std::thread([] {
      while (readInputLine()) {
      }
      ::_exit(0);
    }).detach();
    report("ready");
    ::syscall(SYS_exit, 0);  // this thread only; the process goes on
  }
  if (role == "flock") {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    report(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "locked" : "not locked");
    while (readInputLine()) {
    }
    return 0;
  }
  if (role == "idle" || role == "race") {
    report("ready");
    if (role == "idle") {
      while (readInputLine()) {
      }
      return 0;
    }
    if (readInputLine() != "go") return 2;
  }
  SingleInstanceOptions options;
  options.chooseLaunch = [] { return kQuitThisLaunch; };
  // Idle connections are never ended by their deadline while a test runs: only a served request
  // or a newer connection frees a place.
  options.serveTimeout = 60s;
  if (role == "pause") {
    options.staleLockJudged = [] {
      report("judged");
      (void)readInputLine();
    };
  }
  auto lock = ensureSingleInstanceAt(path, {}, options);
  if (!lock) {
    report("refused");
    return 0;
  }
  if (role == "lend") {
    const pid_t keeper = ::fork();
    if (keeper == 0) {
      // Only what is safe after a fork of a threaded process: read to the end, then leave.
      ::close(kReportFd);
      char c;
      for (;;) {
        const ssize_t n = ::read(0, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) ::_exit(0);
      }
    }
    report("lent " + std::to_string(keeper));
  }
  if (role == "obey") {
    report("held");
    while (auto launch = lock->messages().pop()) {
      report("launch " + launch->action);
      if (launch->action == kQuitForReplacement) break;
    }
    lock->release();
    return 0;
  }
  std::thread rotator;
  if (role == "rotate") {
    rotator = std::thread([&] {
      if (!lock->messages().pop()) return;
      auto info = readSingleInstanceInfo(path);
      if (!info) return;
      info->token = newInstanceToken();
      testing::writeAll(path, json::encodeIndent(*info));
      report("rotated");
    });
  }
  report("held");
  while (auto line = readInputLine()) {
    if (*line == "crash") ::_exit(3);
  }
  lock->release();
  if (rotator.joinable()) rotator.join();
  return 0;
}

// Holds the lock at a soft limit of kFloodDescriptorLimit descriptors, serving forwarded launches
// for a minute each, and reports "acceptfail <errno>" at the first failure to take a connection and
// "launch <working folder>" for each forwarded launch. Told "fill", it opens descriptors until none
// is left ("full"); told "free", it closes them again ("freed").
constexpr rlim_t kFloodDescriptorLimit = 1024;
int runFloodedHolder(const fs::path& path) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  limit.rlim_cur = std::min(kFloodDescriptorLimit, limit.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  SingleInstanceOptions options;
  options.serveTimeout = 60s;
  options.acceptBackoff = 20ms;
  std::atomic<bool> failed{false};
  options.acceptFailed = [&failed](int err) {
    if (!failed.exchange(true)) report("acceptfail " + std::to_string(err));
  };
  auto lock = acquireSingleInstanceLock(path, options);
  if (!lock) {
    report("refused");
    return 0;
  }
  std::thread handler([&] {
    while (auto launch = (*lock)->messages().pop()) report("launch " + launch->workingDirectory);
  });
  report("held");
  std::vector<int> fillers;
  while (auto line = readInputLine()) {
    if (*line == "fill") {
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
      report(errno == EMFILE ? "full" : "fill failed");
    } else if (*line == "free") {
      for (int fd : fillers) ::close(fd);
      fillers.clear();
      report("freed");
    }
  }
  (*lock)->release();
  handler.join();
  return 0;
}

class ChildMode : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* role = std::getenv(kRoleVariable);
    const char* path = std::getenv(kPathVariable);
    if (role == nullptr || path == nullptr) return;
    ::_exit(runChild(role, path));
  }
};
[[maybe_unused]] ::testing::Environment* const kChildMode =
    ::testing::AddGlobalTestEnvironment(new ChildMode);

// ---- The test side ---------------------------------------------------------------------------

class Child {
 public:
  Child(const std::string& role, const fs::path& lockPath) {
    int input[2], reports[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(reports, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, reports[1], kReportFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kRoleVariable) + "=" + role);
    env.push_back(std::string(kPathVariable) + "=" + lockPath.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = kChildFilter;
    char* argv[] = {exe.data(), filter.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(reports[1]);
    input_ = input[1];
    reports_ = reports[0];
  }
  ~Child() {
    closeInput();
    if (reports_ >= 0) ::close(reports_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The child's next report; "" when it ended or said nothing within the limit.
  std::string next(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{reports_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char c;
      if (::read(reports_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Waits for the exit without reaping, so the child stays a zombie.
  void awaitExitKeepingZombie() { ASSERT_TRUE(awaitExit()) << "child " << pid_ << " did not end"; }
  bool hasExited() {
    siginfo_t info{};
    info.si_pid = 0;
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  // Its exit status; a child that does not end within the limit fails the test and is killed.
  int reap() {
    if (!awaitExit()) {
      ADD_FAILURE() << "child " << pid_ << " did not end; killed";
      ::kill(pid_, SIGKILL);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    reaped_ = true;
    return status;
  }

 private:
  bool awaitExit(std::chrono::milliseconds limit = 30s) {
    return pid_ > 0 && testing::waitUntil([&] { return hasExited(); }, limit);
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int reports_ = -1;
  bool reaped_ = false;
};

struct CountingChoice {
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  ChooseSecondInstanceLaunch answer(int choice) const {
    return [asked = asked, choice] {
      ++*asked;
      return choice;
    };
  }
};

SingleInstanceOptions quickOptions() {
  SingleInstanceOptions o;
  o.readRetryLimit = 200ms;
  o.replaceWait = 300ms;
  o.terminateWait = 5s;
  o.exitPoll = 10ms;
  // Generous for a loaded machine (or a sanitizer build): no case here waits these out.
  o.connectTimeout = 5s;
  o.exchangeTimeout = 10s;
  o.serveTimeout = 10s;
  return o;
}

// ---- Taking the lock -------------------------------------------------------------------------

TEST(SingleInstanceLock, FileNamesThisProcessWithMode0600InANewFolder) {
  testing::TempDir dir;
  const fs::path path = dir / "data" / "nested" / "quobex-host.lock";
  auto lock = acquireSingleInstanceLock(path);
  ASSERT_TRUE(lock) << lock.error().error.message;

  const std::string text = testing::readAll(path);
  EXPECT_NE(text.back(), '\n');
  auto info = readSingleInstanceInfo(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, getpid());
  EXPECT_EQ(info->address, (*lock)->address());
  EXPECT_TRUE(info->address.starts_with("127.0.0.1:")) << info->address;
  EXPECT_EQ(info->token, (*lock)->token());
  EXPECT_EQ(info->token.size(), 43u);
  EXPECT_EQ(json::encodeIndent(*info), text);
  EXPECT_TRUE(text.find("Z\",") != std::string::npos) << text;  // startedAt in UTC

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The folders it made (the data folder) are the user's alone.
  for (const fs::path& folder : {path.parent_path(), path.parent_path().parent_path()}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  // Nothing but the lock file is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);

  // A second taker in this process finds it held.
  auto again = acquireSingleInstanceLock(path, quickOptions());
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().holder);
  EXPECT_EQ(again.error().holder->token, (*lock)->token());
  EXPECT_EQ(again.error().error.message, "quobex is already running with pid " + std::to_string(getpid()));
}

TEST(SingleInstanceLock, ReleaseRemovesOnlyAFileWithOurToken) {
  testing::TempDir dir;
  const fs::path path = dir / "quobex-host.lock";
  {
    auto lock = acquireSingleInstanceLock(path);
    ASSERT_TRUE(lock);
    (*lock)->release();
    EXPECT_FALSE(fs::exists(path));
  }
  auto lock = acquireSingleInstanceLock(path);
  ASSERT_TRUE(lock);
  singleInstanceInfo foreign = *readSingleInstanceInfo(path);
  foreign.token = newInstanceToken();
  const std::string foreignText = json::encodeIndent(foreign);
  testing::writeAll(path, foreignText);
  (*lock)->release();
  EXPECT_EQ(testing::readAll(path), foreignText);
}

TEST(SingleInstanceLock, StaleLockOfAnExitedChildIsTakenWithoutAPrompt) {
  for (const bool reaped : {false, true}) {
    SCOPED_TRACE(reaped ? "reaped child" : "zombie child");
    testing::TempDir dir;
    const fs::path path = dir / "quobex-host.lock";
    Child holder("hold", path);
    ASSERT_EQ(holder.next(), "held");
    const auto before = readSingleInstanceInfo(path);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->pid, holder.pid());
    holder.send("crash");  // ends without giving the lock up
    holder.awaitExitKeepingZombie();
    if (reaped) holder.reap();

    CountingChoice choice;
    SingleInstanceOptions o = quickOptions();
    o.chooseLaunch = choice.answer(kQuitThisLaunch);
    auto lock = ensureSingleInstanceAt(path, {}, o);
    ASSERT_TRUE(lock);
    EXPECT_EQ(*choice.asked, 0);
    const auto after = readSingleInstanceInfo(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pid, getpid());
    EXPECT_EQ(after->token, lock->token());
    EXPECT_NE(after->token, before->token);
  }
}

// A loopback listener that never takes a connection: a connect succeeds, and nothing is answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string port() const { return std::to_string(port_); }
  std::string address() const { return "127.0.0.1:" + port(); }
  // Whether a connection has come in (and waits in the queue) since the last look.
  bool connected() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A lock file whose flock nobody holds is stale whatever process it names: a live program that has
// the process ID now (with something at the address that takes connections and never answers), or
// this very launch (every start has the same ID in a new PID namespace). It is taken at once:
// nobody is asked, nothing is sent, nothing is ended.
TEST(SingleInstanceLock, FreeLockIsTakenAtOnceWhateverProcessItNames) {
  testing::TempDir dir;
  Child stranger("idle", dir / "unused.lock");
  ASSERT_EQ(stranger.next(), "ready");
  SilentListener silent;
  ASSERT_NE(silent.port(), "0");
  const auto lockOf = [&](int pid) {
    return json::encodeIndent(singleInstanceInfo{.pid = pid,
                                                 .startedAt = Time::now().utc(),
                                                 .address = silent.address(),
                                                 .token = newInstanceToken()});
  };
  const struct {
    std::string name, text;
  } cases[] = {
      {"a live unrelated process", lockOf(stranger.pid())},
      {"a live unrelated process, pid only", "  " + std::to_string(stranger.pid()) + "\n"},
      {"this process", lockOf(getpid())},
      {"this process, pid only", std::to_string(getpid())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (c.name + ".lock");
    testing::writeAll(path, c.text);
    CountingChoice choice;
    SingleInstanceOptions o = quickOptions();
    o.chooseLaunch = choice.answer(kReplaceRunningInstance);
    bool waitedForRelease = false;
    o.endedHolderStillLocked = [&] { waitedForRelease = true; };
    testing::CapturedStderr err;
    auto lock = ensureSingleInstanceAt(path, {}, o);
    ASSERT_TRUE(lock) << err.text();
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(*choice.asked, 0);
    EXPECT_FALSE(waitedForRelease);
    const auto info = readSingleInstanceInfo(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, getpid());
    EXPECT_EQ(info->token, lock->token());
    EXPECT_FALSE(silent.connected());
    EXPECT_FALSE(stranger.hasExited());
  }
  EXPECT_TRUE(processIsRunning(stranger.pid()));
}

// A lock that an instance holds is forwarded to, as ever: asked to quit, the instance gives the
// lock up and ends by itself, and the launch takes the lock.
TEST(SingleInstanceReplace, HeldLockIsForwardedToAndItsHolderQuits) {
  testing::TempDir dir;
  const fs::path path = dir / "quobex-host.lock";
  Child holder("obey", path);
  ASSERT_EQ(holder.next(), "held");
  CountingChoice choice;
  SingleInstanceOptions o = quickOptions();
  o.chooseLaunch = choice.answer(kReplaceRunningInstance);
  o.replaceWait = 30s;  // ends as soon as the holder has gone
  auto lock = ensureSingleInstanceAt(path, {"--open"}, o);
  ASSERT_TRUE(lock);
  EXPECT_EQ(*choice.asked, 1);
  EXPECT_EQ(holder.next(), "launch " + std::string(kQuitForReplacement));
  const int status = holder.reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto info = readSingleInstanceInfo(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, getpid());
}

// The flock is held, but the process the file names is a stranger that does not have the file
// open (as when the holder runs in another PID namespace): it is asked and waited for like a
// holder, and never ended.
TEST(SingleInstanceReplace, NamedProcessWithoutTheLockFileOpenIsNotEnded) {
  testing::TempDir dir;
  const fs::path path = dir / "quobex-host.lock";
  Child stranger("idle", dir / "unused.lock");
  ASSERT_EQ(stranger.next(), "ready");
  SilentListener silent;
  const singleInstanceInfo named{.pid = stranger.pid(),
                                 .startedAt = Time::now().utc(),
                                 .address = silent.address(),
                                 .token = newInstanceToken()};
  testing::writeAll(path, json::encodeIndent(named));
  Child locker("flock", path);
  ASSERT_EQ(locker.next(), "locked");

  CountingChoice choice;
  SingleInstanceOptions o = quickOptions();
  o.chooseLaunch = choice.answer(kReplaceRunningInstance);
  o.exchangeTimeout = 100ms;  // nothing ever answers at the address
  testing::CapturedStderr err;
  EXPECT_FALSE(ensureSingleInstanceAt(path, {}, o));
  EXPECT_EQ(*choice.asked, 1);
  EXPECT_TRUE(silent.connected());
  EXPECT_NE(err.text().find("Quobex could not replace the running instance (pid " +
                            std::to_string(stranger.pid()) + "): it did not quit and could not be ended"),
            std::string::npos)
      << err.text();
  EXPECT_FALSE(stranger.hasExited());
  EXPECT_FALSE(locker.hasExited());
  EXPECT_EQ(testing::readAll(path), json::encodeIndent(named));
}

// A process ID that no process has: a child that has ended and been reaped.
int endedProcessID() {
  pid_t pid = 0;
  const char* argv[] = {"/bin/true", nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  (void)::waitpid(pid, nullptr, 0);
  return pid;
}

// A lock file that no instance holds is taken over whatever it holds, and one that cannot be read
// is named on stderr as it goes; a lock that a live process holds is left as it is.
TEST(SingleInstanceLock, DamagedOrDeadLockIsTakenOverButAHeldOneIsNot) {
  enum class Want { Taken, TakenAndNamed, Refused };
  const auto write = [](std::string text) {
    return [text](const fs::path& p) { testing::writeAll(p, text); };
  };
  const int ended = endedProcessID();
  ASSERT_GT(ended, 0);
  const struct {
    std::string name;
    std::function<void(const fs::path&)> make;
    Want want;
  } cases[] = {
      {"garbage", write("\x01not a lock\xff"), Want::TakenAndNamed},
      {"empty", write(""), Want::TakenAndNamed},
      {"cut short", write("{\"pid\": "), Want::TakenAndNamed},
      {"array", write("[1, 2]"), Want::TakenAndNamed},
      {"object naming no process", write(R"({"address": "127.0.0.1:1", "token": "t"})"), Want::TakenAndNamed},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, Want::TakenAndNamed},
      {"valid, of an ended process",
       write(json::encodeIndent(singleInstanceInfo{.pid = ended,
                                                   .startedAt = Time::now().utc(),
                                                   .address = "127.0.0.1:1",
                                                   .token = newInstanceToken()})),
       Want::Taken},
      {"pid only, of an ended process", write(std::to_string(ended)), Want::Taken},
      {"folder with a file in it",
       [](const fs::path& p) {
         fs::create_directory(p);
         testing::writeAll(p / "x", "x");
       },
       Want::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir / "quobex-host.lock";
    c.make(path);
    CountingChoice choice;
    SingleInstanceOptions o = quickOptions();
    o.chooseLaunch = choice.answer(kQuitThisLaunch);
    testing::CapturedStderr err;
    auto lock = ensureSingleInstanceAt(path, {}, o);
    const std::string said = err.text();
    EXPECT_EQ(*choice.asked, 0);
    const std::string named = "removed the damaged single-instance lock " + path.string() + " (";
    if (c.want == Want::Refused) {
      EXPECT_FALSE(lock);
      EXPECT_TRUE(fs::exists(path / "x"));
      EXPECT_NE(said.find("Quobex cannot take the single-instance lock " + path.string() + ": remove"),
                std::string::npos)
          << said;
      continue;
    }
    ASSERT_TRUE(lock);
    const auto info = readSingleInstanceInfo(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, getpid());
    EXPECT_EQ(info->token, lock->token());
    if (c.want == Want::TakenAndNamed) {
      // One prefixed line: "2025/03/07 14:05:09 removed ...".
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
      EXPECT_EQ(said.find(named), 20u) << said;
      EXPECT_EQ(said[4], '/');
    } else {
      EXPECT_EQ(said, "");
    }
  }
}

TEST(SingleInstanceLock, LockOfALiveHolderIsLeftAsItIs) {
  testing::TempDir dir;
  const fs::path path = dir / "quobex-host.lock";
  SingleInstanceOptions o = quickOptions();
  o.chooseLaunch = [] { return kQuitThisLaunch; };

  // A live instance: asked, and nothing touched.
  {
    Child holder("hold", path);
    ASSERT_EQ(holder.next(), "held");
    const std::string text = testing::readAll(path);
    testing::CapturedStderr err;
    EXPECT_FALSE(ensureSingleInstanceAt(path, {}, o));
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(testing::readAll(path), text);
    EXPECT_FALSE(holder.hasExited());
  }

  // Damaged, but its flock is held (here by another open description of this process): the launch
  // ends, says why, and leaves it.
  testing::writeAll(path, "garbage");
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  testing::CapturedStderr err;
  EXPECT_FALSE(ensureSingleInstanceAt(path, {}, o));
  EXPECT_NE(err.text().find("Quobex cannot take the single-instance lock " + path.string()),
            std::string::npos)
      << err.text();
  EXPECT_EQ(testing::readAll(path), "garbage");
  ::close(held);
}

TEST(SingleInstanceLock, LaunchThatQuitsSendsNothing) {
  testing::TempDir dir;
  const fs::path path = dir / "quobex-host.lock";
  auto lock = acquireSingleInstanceLock(path);
  ASSERT_TRUE(lock);
  CountingChoice choice;
  SingleInstanceOptions o = quickOptions();
  o.chooseLaunch = choice.answer(kQuitThisLaunch);
  EXPECT_FALSE(ensureSingleInstanceAt(path, {"--x"}, o));
  EXPECT_EQ(*choice.asked, 1);
  EXPECT_EQ((*lock)->messages().size(), 0u);
}

// Asked for the window, a launch offers no choice: it forwards itself as a plain launch, says why
// when the holder refuses it, and runs as usual once no instance holds the lock.
TEST(SingleInstanceShowWindow, ForwardedWithoutTheChoiceOrRunAloneOnceFree) {
  testing::TempDir dir;
  const fs::path path = dir / "quobex-host.lock";
  auto lock = acquireSingleInstanceLock(path);
  ASSERT_TRUE(lock);
  CountingChoice choice;
  SingleInstanceOptions o = quickOptions();
  o.chooseLaunch = choice.answer(kReplaceRunningInstance);

  EXPECT_FALSE(ensureSingleInstanceAt(path, {"--show-window"}, o));
  ASSERT_EQ((*lock)->messages().size(), 1u);
  const auto sent = (*lock)->messages().pop();
  EXPECT_EQ(sent->args, std::vector<std::string>{"--show-window"});
  EXPECT_EQ(sent->workingDirectory, fs::current_path().string());
  EXPECT_EQ(sent->action, "");

  for (int i = 0; i < static_cast<int>(kForwardQueueCapacity); ++i)
    ASSERT_TRUE((*lock)->messages().tryPush({}));
  {
    testing::CapturedStderr err;
    EXPECT_FALSE(ensureSingleInstanceAt(path, {"--show-window"}, o));
    EXPECT_NE(err.text().find("Quobex could not ask the running instance (pid " + std::to_string(getpid()) +
                              ") to show its window: running instance rejected the forwarded launch"),
              std::string::npos)
        << err.text();
  }
  EXPECT_EQ(*choice.asked, 0);

  (*lock)->release();
  auto alone = ensureSingleInstanceAt(path, {"--show-window"}, o);
  ASSERT_TRUE(alone);
  EXPECT_EQ(*choice.asked, 0);
  EXPECT_EQ(readSingleInstanceInfo(path)->token, alone->token());
}

// ---- Replacing a running instance ----------------------------------------------------------

TEST(SingleInstanceReplace, ChildThatIgnoresTheQuitRequestIsTerminated) {
  testing::TempDir dir;
  const fs::path path = dir / "quobex-host.lock";
  Child holder("hold", path);
  ASSERT_EQ(holder.next(), "held");

  CountingChoice choice;
  SingleInstanceOptions o = quickOptions();
  o.chooseLaunch = choice.answer(kReplaceRunningInstance);
  auto lock = ensureSingleInstanceAt(path, {"--open"}, o);
  ASSERT_TRUE(lock);
  EXPECT_EQ(*choice.asked, 1);
  const int status = holder.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  auto info = readSingleInstanceInfo(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, getpid());
  EXPECT_EQ(info->token, lock->token());
}

// The killed holder's lock outlives it in a process that shares its descriptor: the replacement
// waits for it to let go, within a bound, and takes the lock then; past the bound it ends.
TEST(SingleInstanceReplace, KilledHolderWhoseLockLivesOnInAChildIsWaitedFor) {
  for (const bool letsGo : {true, false}) {
    SCOPED_TRACE(letsGo ? "the keeper lets go" : "the keeper holds on");
    testing::TempDir dir;
    const fs::path path = dir / "quobex-host.lock";
    Child holder("lend", path);
    const std::string lent = holder.next();
    ASSERT_TRUE(lent.starts_with("lent ")) << lent;
    const int keeper = std::stoi(lent.substr(5));
    ASSERT_EQ(holder.next(), "held");

    int stillLocked = 0;
    SingleInstanceOptions o = quickOptions();
    o.chooseLaunch = [] { return kReplaceRunningInstance; };
    o.releaseWait = letsGo ? 20s : 300ms;
    o.endedHolderStillLocked = [&] {
      ++stillLocked;
      EXPECT_TRUE(holder.hasExited());
      EXPECT_TRUE(processIsRunning(keeper));
      if (letsGo) holder.closeInput();  // the keeper leaves at the end of its input
    };
    testing::CapturedStderr err;
    auto lock = ensureSingleInstanceAt(path, {}, o);
    EXPECT_EQ(stillLocked, 1);
    EXPECT_EQ(err.text().find("Quobex could not take over from the running instance"),
              letsGo ? std::string::npos : 20u)
        << err.text();
    const int status = holder.reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    auto info = readSingleInstanceInfo(path);
    ASSERT_TRUE(info);
    if (letsGo) {
      ASSERT_TRUE(lock);
      EXPECT_EQ(info->pid, getpid());
      EXPECT_EQ(info->token, lock->token());
    } else {
      EXPECT_FALSE(lock);
      EXPECT_EQ(info->pid, holder.pid());
    }
    holder.closeInput();
    EXPECT_TRUE(testing::waitUntil([&] { return !processIsRunning(keeper); }, 30s));
  }
}

TEST(SingleInstanceReplace, ChildWhoseTokenChangedIsNotTerminated) {
  testing::TempDir dir;
  const fs::path path = dir / "quobex-host.lock";
  Child holder("rotate", path);
  ASSERT_EQ(holder.next(), "held");
  const auto asked = readSingleInstanceInfo(path);
  ASSERT_TRUE(asked);

  SingleInstanceOptions o = quickOptions();
  ASSERT_TRUE(forwardToRunningInstance(*asked, {.action = std::string(kQuitForReplacement)}, o));
  ASSERT_EQ(holder.next(), "rotated");
  EXPECT_FALSE(waitForExistingInstanceShutdown(path, 50ms, *asked, o));
  EXPECT_FALSE(holder.hasExited());

  holder.closeInput();
  const int status = holder.reap();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A stopped instance takes the quit request into its connection's queue and never answers: it is
// waited for, ended by force, and its lock taken. Resuming it then changes nothing, and the quit it
// was sent cannot reach the new instance.
TEST(SingleInstanceReplace, StoppedInstanceIsEndedAndItsLockTaken) {
  testing::TempDir dir;
  const fs::path path = dir / "quobex-host.lock";
  Child holder("hold", path);
  ASSERT_EQ(holder.next(), "held");
  const auto old = readSingleInstanceInfo(path);
  ASSERT_TRUE(old);
  ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
  siginfo_t stopped{};
  ASSERT_EQ(::waitid(P_PID, holder.pid(), &stopped, WSTOPPED | WNOWAIT), 0);

  SingleInstanceOptions o = quickOptions();
  o.chooseLaunch = [] { return kReplaceRunningInstance; };
  o.exchangeTimeout = 200ms;  // a stopped process never answers
  testing::CapturedStderr err;
  auto lock = ensureSingleInstanceAt(path, {"--open"}, o);
  ASSERT_TRUE(lock) << err.text();
  EXPECT_EQ(err.text(), "");
  (void)::kill(holder.pid(), SIGCONT);
  const int status = holder.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  const auto info = readSingleInstanceInfo(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, getpid());
  EXPECT_EQ(info->token, lock->token());

  // The quit carried the old token: the new instance refuses it, and the first launch it gets is
  // the next one sent to it.
  singleInstanceInfo oldTokenHere = *info;
  oldTokenHere.token = old->token;
  EXPECT_FALSE(forwardToRunningInstance(oldTokenHere, {.action = std::string(kQuitForReplacement)}, quickOptions()));
  ASSERT_TRUE(forwardToRunningInstance(*info, {.workingDirectory = "next"}, quickOptions()));
  ASSERT_EQ(lock->messages().size(), 1u);
  EXPECT_EQ(lock->messages().pop()->workingDirectory, "next");
}

// The system's probe, except that ending a process fails.
class UnkillableProbe final : public ProcessProbe {
 public:
  bool isRunning(int pid) const override { return processIsRunning(pid); }
  Result<> terminate(int) const override { return fail("operation not permitted"); }
};

TEST(SingleInstanceReplace, InstanceThatCannotBeEndedLeavesTheLaunchSayingSo) {
  testing::TempDir dir;
  const fs::path path = dir / "quobex-host.lock";
  Child holder("hold", path);
  ASSERT_EQ(holder.next(), "held");
  SingleInstanceOptions o = quickOptions();
  o.chooseLaunch = [] { return kReplaceRunningInstance; };
  o.probe = std::make_shared<UnkillableProbe>();
  testing::CapturedStderr err;
  EXPECT_FALSE(ensureSingleInstanceAt(path, {}, o));
  EXPECT_EQ(err.text().find("Quobex could not replace the running instance (pid " +
                            std::to_string(holder.pid()) + "): it did not quit and could not be ended"),
            20u)
      << err.text();
  EXPECT_FALSE(holder.hasExited());
  EXPECT_EQ(readSingleInstanceInfo(path)->pid, holder.pid());
}

TEST(SingleInstanceReplace, TwoLaunchesRacingOnAStaleLockEndWithOneInstance) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TempDir dir;
    const fs::path path = dir / "quobex-host.lock";
    {
      Child gone("hold", path);
      ASSERT_EQ(gone.next(), "held");
      gone.send("crash");
      gone.reap();
    }
    ASSERT_TRUE(fs::exists(path));

    Child a("race", path), b("race", path);
    ASSERT_EQ(a.next(), "ready");
    ASSERT_EQ(b.next(), "ready");
    a.send("go");
    b.send("go");
    const std::string ra = a.next(), rb = b.next();
    ASSERT_TRUE((ra == "held" && rb == "refused") || (ra == "refused" && rb == "held")) << ra << " / " << rb;
    Child& winner = ra == "held" ? a : b;
    Child& loser = ra == "held" ? b : a;
    const int loserStatus = loser.reap();
    EXPECT_TRUE(WIFEXITED(loserStatus) && WEXITSTATUS(loserStatus) == 0);
    auto info = readSingleInstanceInfo(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, winner.pid());
    // The winner still holds it: a third launch finds it held.
    auto third = acquireSingleInstanceLock(path, quickOptions());
    ASSERT_FALSE(third);
    ASSERT_TRUE(third.error().holder);
    EXPECT_EQ(third.error().holder->pid, winner.pid());
    winner.closeInput();
    EXPECT_EQ(winner.reap(), 0);
    EXPECT_FALSE(fs::exists(path));
  }
}

// The interleaving that let two launches both run: one has judged the lock stale and is about to
// remove it while the other looks at it. The second must neither take over nor lose its own lock.
TEST(SingleInstanceReplace, LaunchFindingALockBeingReplacedDoesNotRunToo) {
  testing::TempDir dir;
  const fs::path path = dir / "quobex-host.lock";
  {
    Child gone("hold", path);
    ASSERT_EQ(gone.next(), "held");
    gone.send("crash");
    gone.reap();
  }
  Child first("pause", path);
  ASSERT_EQ(first.next(), "judged");
  Child second("race", path);
  ASSERT_EQ(second.next(), "ready");
  second.send("go");
  EXPECT_EQ(second.next(), "refused");
  first.send("go");
  EXPECT_EQ(first.next(), "held");
  auto info = readSingleInstanceInfo(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, first.pid());
  first.closeInput();
  second.closeInput();
  EXPECT_EQ(first.reap(), 0);
  EXPECT_EQ(second.reap(), 0);
}

// ---- The process probe ---------------------------------------------------------------------

// Its main thread shows as a zombie, yet the process still runs (and holds its descriptors).
TEST(SingleInstanceProbe, ProcessWhoseMainThreadEndedRunsWhileAnotherThreadDoes) {
  testing::TempDir dir;
  Child child("threads", dir / "quobex-host.lock");
  ASSERT_EQ(child.next(), "ready");
  const fs::path stat = "/proc/" + std::to_string(child.pid()) + "/stat";
  ASSERT_TRUE(testing::waitUntil([&] {
    const std::string text = testing::readAll(stat);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }));
  EXPECT_TRUE(processIsRunning(child.pid()));
  EXPECT_FALSE(waitForProcessExit(*systemProcessProbe(), child.pid(), 50ms, 10ms));

  child.closeInput();
  child.awaitExitKeepingZombie();
  EXPECT_FALSE(processIsRunning(child.pid()));
  const int status = child.reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- Forwarding ----------------------------------------------------------------------------

// A loopback connection to "127.0.0.1:<port>", or -1.
int connectTo(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds the connect and later sends, should the listener have stopped taking connections.
  const timeval limit{.tv_sec = 30, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes on the connection and reads one line of answer, keeping its side open.
std::string exchangeOn(int fd, const std::string& bytes) {
  std::string answer;
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char c;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10'000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') answer += c;
  }
  return answer;
}

std::string exchangeRaw(const std::string& address, const std::string& bytes) {
  const int fd = connectTo(address);
  if (fd < 0) return "";
  std::string answer = exchangeOn(fd, bytes);
  ::close(fd);
  return answer;
}

// Whether the other side closes the connection within the limit (its end, or a reset).
bool peerCloses(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(fd, &c, 1) <= 0;
}

class Connections {
 public:
  ~Connections() { closeAll(); }
  std::vector<int>& fds() { return fds_; }
  void closeAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// An envelope of exactly size bytes (args padded).
std::string envelopeOfSize(const std::string& token, std::size_t size) {
  const std::string head = R"({"token":")" + token + R"(","data":{"args":[")";
  const std::string tail = R"("],"workingDirectory":"/w"}})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

class SingleInstanceForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    auto taken = acquireSingleInstanceLock(dir_ / "quobex-host.lock");
    ASSERT_TRUE(taken);
    lock_ = std::move(*taken);
    holder_ = *readSingleInstanceInfo(lock_->path());
  }
  singleInstanceInfo withToken(std::string token) const {
    singleInstanceInfo h = holder_;
    h.token = std::move(token);
    return h;
  }

  testing::TempDir dir_;
  std::unique_ptr<singleInstanceLock> lock_;
  singleInstanceInfo holder_;
};

TEST_F(SingleInstanceForwarding, OnlyTheExactTokenIsQueued) {
  std::string oneByte = holder_.token;
  oneByte[20] = oneByte[20] == 'A' ? 'B' : 'A';
  const struct {
    std::string name, token;
    bool ok;
  } cases[] = {
      {"other length", holder_.token + "x", false},
      {"shorter", holder_.token.substr(0, 42), false},
      {"one byte changed", oneByte, false},
      {"empty", "", false},
      {"good", holder_.token, true},
  };
  for (const auto& c : cases) {
    const secondInstanceData data{.args = {"--a"}, .workingDirectory = "/w/" + c.name, .action = "show"};
    auto r = forwardToRunningInstance(withToken(c.token), data);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "running instance rejected the forwarded launch") << c.name;
    }
  }
  ASSERT_EQ(lock_->messages().size(), 1u);
  auto got = lock_->messages().pop();
  EXPECT_EQ(got->workingDirectory, "/w/good");
  EXPECT_EQ(got->args, std::vector<std::string>{"--a"});
  EXPECT_EQ(got->action, "show");
}

TEST_F(SingleInstanceForwarding, NinthWaitingLaunchIsRefused) {
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(forwardToRunningInstance(holder_, {.workingDirectory = std::to_string(i)})) << i;
  }
  auto ninth = forwardToRunningInstance(holder_, {.workingDirectory = "9"});
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().message, "running instance rejected the forwarded launch");
  ASSERT_EQ(lock_->messages().size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(lock_->messages().pop()->workingDirectory, std::to_string(i));
}

TEST_F(SingleInstanceForwarding, RequestsAreReadUpTo64KiBAndAnsweredWithoutWaitingForTheirEnd) {
  const std::string justFits = envelopeOfSize(holder_.token, 64 * 1024);
  // The first 64 KiB of a request that needs one byte more.
  const std::string tooLong = envelopeOfSize(holder_.token, 64 * 1024 + 1).substr(0, 64 * 1024);
  const struct {
    std::string name, bytes;
    std::string answer;
    std::size_t queued;
  } cases[] = {
      {"whole value, stream left open", R"({"token":")" + holder_.token + R"(","data":{"args":null}})",
       R"({"ok":true})", 1},
      {"exactly 64 KiB", justFits, R"({"ok":true})", 1},
      {"over 64 KiB", tooLong, R"({"ok":false})", 0},
      {"malformed", R"({"token": "x", "data": [}})", R"({"ok":false})", 0},
      {"not an object", R"(["token"])", R"({"ok":false})", 0},
      {"wrong type", R"({"token":")" + holder_.token + R"(","data":{"args":"one"}})", R"({"ok":false})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchangeRaw(holder_.address, c.bytes), c.answer) << c.name;
    EXPECT_EQ(lock_->messages().size(), c.queued) << c.name;
    while (lock_->messages().size() > 0) (void)lock_->messages().pop();
  }
}

// Four connections are served at once. One more, taken while all four wait for their request,
// takes the place of the oldest (whose peer sees the end of the stream), so idle peers cannot keep
// a launch out however long their deadline.
TEST(SingleInstanceListener, NewConnectionPushesOutTheOldestIdleOne) {
  testing::TempDir dir;
  SingleInstanceOptions o = quickOptions();
  o.serveTimeout = 60s;  // the idle ones are never ended by their deadline here
  auto taken = acquireSingleInstanceLock(dir / "quobex-host.lock", o);
  ASSERT_TRUE(taken);
  auto& lock = **taken;
  const auto holder = readSingleInstanceInfo(lock.path());
  ASSERT_TRUE(holder);

  Connections silent;
  for (int i = 0; i < 4; ++i) {
    silent.fds().push_back(connectTo(holder->address));
    ASSERT_GE(silent.fds().back(), 0);
  }
  const int fifth = connectTo(holder->address);
  ASSERT_GE(fifth, 0);
  silent.fds().push_back(fifth);
  EXPECT_TRUE(peerCloses(silent.fds()[0], 10s));
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(peerCloses(silent.fds()[i], 0ms)) << i;

  // A launch gets in past four idle connections, pushing out the next oldest.
  ASSERT_TRUE(forwardToRunningInstance(*holder, {.workingDirectory = "busy"}, quickOptions()));
  EXPECT_TRUE(peerCloses(silent.fds()[1], 10s));
  ASSERT_EQ(lock.messages().size(), 1u);
  EXPECT_EQ(lock.messages().pop()->workingDirectory, "busy");

  // The ones left are still served.
  EXPECT_EQ(exchangeOn(silent.fds()[2], "[]"), R"({"ok":false})");
  for (int i = 3; i < 5; ++i) EXPECT_FALSE(peerCloses(silent.fds()[i], 0ms)) << i;
}

TEST(SingleInstanceListener, SilentConnectionIsEndedAtItsDeadline) {
  testing::TempDir dir;
  SingleInstanceOptions o = quickOptions();
  o.serveTimeout = 100ms;
  auto taken = acquireSingleInstanceLock(dir / "quobex-host.lock", o);
  ASSERT_TRUE(taken);
  // Two say nothing, two only the start of a request.
  Connections silent;
  for (int i = 0; i < 4; ++i) silent.fds().push_back(connectTo((*taken)->address()));
  const std::string start = R"({"token":")";
  for (int i = 2; i < 4; ++i) {
    ASSERT_EQ(::send(silent.fds()[i], start.data(), start.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(start.size()));
  }
  for (int fd : silent.fds()) EXPECT_TRUE(peerCloses(fd, 10s));
  const auto holder = readSingleInstanceInfo((*taken)->path());
  ASSERT_TRUE(holder);
  EXPECT_TRUE(forwardToRunningInstance(*holder, {.workingDirectory = "after"}, quickOptions()));
}

// The descriptors of the process that is (or runs) a listener that are sockets.
int socketCount(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code linkError;
    if (fs::read_symlink(it->path(), linkError).string().starts_with("socket:")) ++n;
  }
  return n;
}

// How many of the connections the other side has closed once at least `want` have been, or the
// limit passed; the closed ones are left open on this side.
int awaitClosedByPeer(const std::vector<int>& fds, int want, std::chrono::milliseconds limit) {
  std::vector<pollfd> watch;
  for (int fd : fds) watch.push_back({fd, POLLIN, 0});
  int closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (closed < want && std::chrono::steady_clock::now() < deadline) {
    if (::poll(watch.data(), watch.size(), 100) <= 0) continue;
    for (pollfd& p : watch) {
      if (p.fd < 0 || p.revents == 0) continue;
      char c;
      if (::read(p.fd, &c, 1) <= 0) ++closed;
      p.fd = -1;  // closed, or (wrongly) spoke: either way no longer watched
    }
  }
  return closed;
}

// A flood of connections that say nothing, twice as many as the holder may have descriptors, part
// of them while it has none left at all: it serves four, closes the rest at once, takes
// connections again once descriptors are free, and a launch with the token gets through after.
TEST(SingleInstanceListener, FloodAtTheDescriptorLimitLeavesTheHolderServing) {
  constexpr int kConnections = 2'000;
  constexpr int kWhileFull = 50;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  const rlim_t need = kConnections + 512;
  if (limit.rlim_cur < need) {
    limit.rlim_cur = need;
    limit.rlim_max = std::max(limit.rlim_max, need);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << "this test needs " << need << " descriptors";
  }
  struct Restore {
    rlimit saved;
    ~Restore() { (void)::setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{saved};

  testing::TempDir dir;
  const fs::path path = dir / "quobex-host.lock";
  Child holder("flood", path);
  ASSERT_EQ(holder.next(), "held");
  const auto info = readSingleInstanceInfo(path);
  ASSERT_TRUE(info);
  const int idleSockets = socketCount(holder.pid());
  ASSERT_GE(idleSockets, 1);

  Connections peers;
  holder.send("fill");
  ASSERT_EQ(holder.next(), "full");
  for (int i = 0; i < kWhileFull; ++i) {
    peers.fds().push_back(connectTo(info->address));
    ASSERT_GE(peers.fds().back(), 0);
  }
  EXPECT_EQ(holder.next(), "acceptfail " + std::to_string(EMFILE));
  holder.send("free");
  ASSERT_EQ(holder.next(), "freed");
  while (peers.fds().size() < kConnections) {
    peers.fds().push_back(connectTo(info->address));
    ASSERT_GE(peers.fds().back(), 0) << "connection " << peers.fds().size();
  }

  EXPECT_EQ(awaitClosedByPeer(peers.fds(), kConnections - 4, 60s), kConnections - 4);
  // A connection pushed out by the last one is seen closed a moment before its descriptor goes.
  EXPECT_TRUE(testing::waitUntil([&] { return socketCount(holder.pid()) == idleSockets + 4; }, 10s))
      << socketCount(holder.pid());
  EXPECT_FALSE(holder.hasExited());

  peers.closeAll();
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        return forwardToRunningInstance(*info, {.workingDirectory = "after"}, quickOptions()).has_value();
      },
      30s));
  EXPECT_EQ(holder.next(), "launch after");
  holder.closeInput();
  EXPECT_EQ(holder.reap(), 0);
}

TEST(SingleInstanceAddress, MustBeLoopbackIPv4) {
  // A listener that would see any connection made to it.
  SilentListener listener;
  const std::string port = listener.port();
  ASSERT_NE(port, "0");

  const std::vector<std::string> addresses = {"localhost:" + port,  "[::1]:" + port, "127.0.0.2:" + port,
                                              "127.0.0.1",          "127.0.0.1:",    "127.0.0.1:x" + port,
                                              " 127.0.0.1:" + port, "127.0.0.1:0",   "127.0.0.1:70000",
                                              std::string()};
  for (const std::string& address : addresses) {
    auto r = forwardToRunningInstance({.pid = 1, .address = address, .token = "t"}, {});
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error().message, "invalid single-instance forwarding address") << address;
  }
  EXPECT_FALSE(listener.connected());
}

TEST(SingleInstanceAddress, ClosedPortFailsTheForward) {
  testing::ReservedPort closed;
  SingleInstanceOptions o;
  o.forwardRetryLimit = 100ms;  // refused every time it is tried
  auto r = forwardToRunningInstance(
      {.pid = 1, .address = "127.0.0.1:" + std::to_string(closed.port()), .token = "t"}, {}, o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("connection refused"), std::string::npos) << r.error().message;
}

// Stands in for a holder's listener on a listening socket: each connection's request is read up to
// its line feed, then the connection is answered, reset or closed as the script says for it.
class ScriptedHolder {
 public:
  enum class Reply { Accept, Reset, Close, Refuse };
  ScriptedHolder(int listening, std::function<Reply(int)> script)
      : fd_(listening), script_(std::move(script)), thread_([this] { serve(); }) {}
  ~ScriptedHolder() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  ScriptedHolder(const ScriptedHolder&) = delete;
  ScriptedHolder& operator=(const ScriptedHolder&) = delete;

  int connections() const { return served_.load(); }

 private:
  void serve() {
    for (int n = 0;; ++n) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') {
      }
      ++served_;
      const Reply reply = script_(n);
      const std::string answer = reply == Reply::Accept ? "{\"ok\":true}\n" : "{\"ok\":false}\n";
      if (reply == Reply::Reset) {
        const linger abort{.l_onoff = 1, .l_linger = 0};
        (void)::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      } else if (reply != Reply::Close) {
        (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  int fd_;
  std::function<Reply(int)> script_;
  std::atomic<int> served_{0};
  std::thread thread_;
};

// A forward that is refused, reset or cut off before its answer is tried again within its limit;
// an answer is final at once.
TEST(SingleInstanceForwardRetry, RefusedOrCutOffForwardIsTriedAgain) {
  using Reply = ScriptedHolder::Reply;
  const struct {
    std::string name;
    bool refusedFirst;  // nothing listens until the first retry
    std::function<Reply(int)> script;
    bool ok;
    std::string error;  // part of the final error
    int connections;    // that reached the holder (-1: at least two)
  } cases[] = {
      {"refused at first", true, [](int) { return Reply::Accept; }, true, "", 1},
      {"reset at first", false, [](int n) { return n == 0 ? Reply::Reset : Reply::Accept; }, true, "", 2},
      {"closed before the answer", false, [](int n) { return n < 2 ? Reply::Close : Reply::Accept; }, true,
       "", 3},
      {"reset every time", false, [](int) { return Reply::Reset; }, false, "connection reset by peer", -1},
      {"answered no", false, [](int) { return Reply::Refuse; }, false,
       "running instance rejected the forwarded launch", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ReservedPort port;
    std::unique_ptr<ScriptedHolder> holder;
    if (!c.refusedFirst) holder = std::make_unique<ScriptedHolder>(testing::listenBeside(port), c.script);
    SingleInstanceOptions o = quickOptions();
    o.forwardRetryLimit = c.ok ? 30s : 300ms;  // the first only a hang reaches
    o.forwardRetryInterval = 5ms;
    std::vector<std::string> retried;
    o.forwardRetried = [&](const Error& e) {
      retried.push_back(e.message);
      if (!holder) holder = std::make_unique<ScriptedHolder>(testing::listenBeside(port), c.script);
    };
    auto r = forwardToRunningInstance(
        {.pid = 1, .address = "127.0.0.1:" + std::to_string(port.port()), .token = "t"}, {}, o);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    if (!c.ok) {
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
    ASSERT_TRUE(holder);
    if (c.connections < 0) {
      EXPECT_GE(holder->connections(), 2);
    } else {
      EXPECT_EQ(holder->connections(), c.connections);
      EXPECT_EQ(static_cast<int>(retried.size()), c.connections - (c.refusedFirst ? 0 : 1));
    }
    if (c.refusedFirst) {
      ASSERT_FALSE(retried.empty());
      EXPECT_NE(retried[0].find("connection refused"), std::string::npos) << retried[0];
    }
  }
}

// Idle connections holding every serving place of a running instance do not keep out its
// replacement: the quit gets in, the instance quits by itself, and the launch takes the lock.
TEST(SingleInstanceReplace, IdleConnectionsFillingThePlacesDoNotStopAReplacement) {
  testing::TempDir dir;
  const fs::path path = dir / "quobex-host.lock";
  Child holder("obey", path);
  ASSERT_EQ(holder.next(), "held");
  const auto info = readSingleInstanceInfo(path);
  ASSERT_TRUE(info);
  Connections idle;
  for (int i = 0; i < 4; ++i) {
    idle.fds().push_back(connectTo(info->address));
    ASSERT_GE(idle.fds().back(), 0);
  }
  SingleInstanceOptions o = quickOptions();
  o.chooseLaunch = [] { return kReplaceRunningInstance; };
  o.replaceWait = 30s;  // ends as soon as the holder has gone
  o.forwardRetried = [](const Error& e) { ADD_FAILURE() << "retried after " << e.message; };
  testing::CapturedStderr err;
  auto lock = ensureSingleInstanceAt(path, {"--open"}, o);
  ASSERT_TRUE(lock) << err.text();
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(holder.next(), "launch " + std::string(kQuitForReplacement));
  const int status = holder.reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readSingleInstanceInfo(path)->token, lock->token());
}

// Peers that take a new connection as soon as one of theirs is pushed out keep every place busy
// all the time; a launch with the token still gets through.
TEST(SingleInstanceListener, PeersThatReconnectAtOnceDoNotKeepALaunchOut) {
  testing::TempDir dir;
  SingleInstanceOptions o = quickOptions();
  o.serveTimeout = 60s;
  auto taken = acquireSingleInstanceLock(dir / "quobex-host.lock", o);
  ASSERT_TRUE(taken);
  const auto holder = readSingleInstanceInfo((*taken)->path());
  ASSERT_TRUE(holder);
  std::atomic<bool> stop{false};
  testing::Arrivals connected, reconnects;
  std::thread crowd([&] {
    std::vector<pollfd> fds;
    for (int i = 0; i < 4; ++i) fds.push_back({connectTo(holder->address), POLLIN, 0});
    connected.add();
    while (!stop) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (pollfd& p : fds) {
        if (p.revents == 0) continue;
        ::close(p.fd);
        p = {connectTo(holder->address), POLLIN, 0};
        reconnects.add();
      }
    }
    for (pollfd& p : fds) ::close(p.fd);
  });
  // Accepted in the order they came: the four hold every place before the launch arrives.
  EXPECT_TRUE(connected.waitFor(1));
  SingleInstanceOptions forwarding = quickOptions();
  forwarding.forwardRetryLimit = 30s;  // only a hang reaches it
  const auto sent = forwardToRunningInstance(*holder, {.workingDirectory = "through"}, forwarding);
  EXPECT_TRUE(reconnects.waitFor(1));  // the crowd did push back
  stop = true;
  crowd.join();
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_EQ((*taken)->messages().size(), 1u);
  EXPECT_EQ((*taken)->messages().pop()->workingDirectory, "through");
}

// A forward cut off every time while the flock is still held ends the launch saying so; an
// instance that lets the lock go meanwhile is replaced.
TEST(SingleInstanceReplace, ForwardCutOffWhileTheLockIsHeldIsSaidOrReplacedOnceLetGo) {
  for (const bool letsGo : {false, true}) {
    SCOPED_TRACE(letsGo ? "the holder lets go" : "the holder keeps the lock");
    testing::TempDir dir;
    const fs::path path = dir / "quobex-host.lock";
    Child stranger("idle", dir / "unused.lock");
    ASSERT_EQ(stranger.next(), "ready");
    testing::ReservedPort port;
    ScriptedHolder resets(testing::listenBeside(port), [](int) { return ScriptedHolder::Reply::Reset; });
    const singleInstanceInfo named{.pid = stranger.pid(),
                                   .startedAt = Time::now().utc(),
                                   .address = "127.0.0.1:" + std::to_string(port.port()),
                                   .token = newInstanceToken()};
    testing::writeAll(path, json::encodeIndent(named));
    auto locker = std::make_unique<Child>("flock", path);
    ASSERT_EQ(locker->next(), "locked");

    SingleInstanceOptions o = quickOptions();
    o.chooseLaunch = [] { return kReplaceRunningInstance; };
    o.forwardRetryLimit = 300ms;
    o.forwardRetryInterval = 5ms;
    o.forwardRetried = [&](const Error&) {
      if (!letsGo || !locker) return;
      locker->closeInput();  // it leaves at the end of its input, dropping the flock
      EXPECT_EQ(locker->reap(), 0);
      locker.reset();
    };
    testing::CapturedStderr err;
    auto lock = ensureSingleInstanceAt(path, {}, o);
    EXPECT_GE(resets.connections(), 2);
    if (letsGo) {
      ASSERT_TRUE(lock) << err.text();
      EXPECT_EQ(err.text(), "");
      EXPECT_EQ(readSingleInstanceInfo(path)->token, lock->token());
    } else {
      EXPECT_FALSE(lock);
      EXPECT_EQ(
          err.text().find("Quobex could not ask the running instance (pid " + std::to_string(stranger.pid()) +
                          ") to quit: read tcp " + named.address + ": connection reset by peer"),
          20u)
          << err.text();
      EXPECT_EQ(testing::readAll(path), json::encodeIndent(named));
    }
    EXPECT_FALSE(stranger.hasExited());
  }
}

// ---- The application's side ------------------------------------------------------------------

TEST(SingleInstanceApp, ForwardedLaunchesAreActedOnInOrderOnceTheWindowExists) {
  testing::TempDir dir;
  auto app = App::NewApp(testing::loopbackAppOptions(dir.path()));
  ASSERT_TRUE(app->ensureSingleInstance({}));
  EXPECT_EQ(app->singleInstanceLockPath(), dir / "quobex-host.lock");
  const auto holder = readSingleInstanceInfo(app->singleInstanceLockPath());
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, getpid());

  // Before the window: waits in the queue.
  ASSERT_TRUE(forwardToRunningInstance(*holder, {.args = {"--show"}, .workingDirectory = "/w"}));
  ASSERT_TRUE(forwardToRunningInstance(*holder, {.action = std::string(kQuitForReplacement)}));
  EXPECT_FALSE(app->quitAllowed());

  testing::RecordingShell shell;
  app->attachShell(shell);
  const std::vector<std::string> want = {"show", "unminimise", "top:on", "top:off", "quit"};
  EXPECT_TRUE(testing::waitUntil([&] { return shell.actions().size() >= want.size(); }));
  EXPECT_EQ(shell.actions(), want);
  EXPECT_TRUE(app->quitAllowed());

  app->shutdown();
  app->releaseSingleInstance();
  EXPECT_FALSE(fs::exists(dir / "quobex-host.lock"));
}

// The window action's launch: the running App shows its window (hidden or not) and goes on
// running; the launch asks nothing and ends.
TEST(SingleInstanceApp, ShowWindowLaunchShowsTheRunningWindowWithoutAsking) {
  testing::TempDir dir;
  auto first = App::NewApp(testing::loopbackAppOptions(dir.path()));
  ASSERT_TRUE(first->ensureSingleInstance({}));
  testing::RecordingShell shell;
  first->attachShell(shell);

  CountingChoice choice;
  AppOptions o = testing::loopbackAppOptions(dir.path());
  o.singleInstance = quickOptions();
  o.singleInstance.chooseLaunch = choice.answer(kReplaceRunningInstance);
  auto second = App::NewApp(std::move(o));
  EXPECT_FALSE(second->ensureSingleInstance({"--show-window"}));
  EXPECT_EQ(*choice.asked, 0);
  EXPECT_TRUE(shell.waitForEvent("host-window-shown", 10s));
  EXPECT_EQ(shell.actions(), (std::vector<std::string>{"show", "unminimise", "top:on", "top:off"}));
  EXPECT_FALSE(first->quitAllowed());

  first->shutdown();
  first->releaseSingleInstance();
}

TEST(SingleInstanceApp, SecondAppOnTheSameDataFolderAsksAndEnds) {
  testing::TempDir dir;
  auto first = App::NewApp(testing::loopbackAppOptions(dir.path()));
  ASSERT_TRUE(first->ensureSingleInstance({}));

  CountingChoice choice;
  AppOptions o = testing::loopbackAppOptions(dir.path());
  o.singleInstance = quickOptions();
  o.singleInstance.chooseLaunch = choice.answer(kQuitThisLaunch);
  auto second = App::NewApp(std::move(o));
  EXPECT_FALSE(second->ensureSingleInstance({"--x"}));
  EXPECT_EQ(*choice.asked, 1);
  second.reset();
  EXPECT_TRUE(fs::exists(dir / "quobex-host.lock"));

  // A folder of its own is no conflict.
  testing::TempDir other;
  auto third = App::NewApp(testing::loopbackAppOptions(other.path()));
  EXPECT_TRUE(third->ensureSingleInstance({}));
}

}  // namespace
}  // namespace quobex::app
