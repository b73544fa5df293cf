// Start-up benchmark of the real program: the time from starting quobex-host under xvfb-run to
// the local API's first answer (target: within 100 ms of the baseline), the page ready (its first
// dashboard rendered, from the program's process start; target: 1,500 ms), and the host's
// resident memory when idle, with an empty data folder and with 100 commands and 100 scheduled
// tasks.
//   bench_startup [QUOBEX_HOST] [RUNS] [OTHER_HOST]
// (default: quobex-host beside this program, 5 runs). OTHER_HOST, another build of the program
// (an earlier one, say), is measured in the same runs, with an empty data folder.
//
// Baseline, in the same run and under the same xvfb-run: this program in its serving mode, which
// only listens and answers GET / (what is left is the X server's start and the process launch).
// As root the whole benchmark runs in a private network namespace, so the host's listener on all
// interfaces stays inside; DNS-SD advertising is off in every data folder it writes.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "config/config.h"
#include "config/defaults.h"
#include "schedules/store.h"
#include "support/launch.h"

namespace {

using namespace quobex::bench;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kIndexPrefix = "Quobex Host is running.";
constexpr auto kStartLimit = 60s;
constexpr auto kIdleSettle = 2s;  // after the page has rendered, before memory is read

// ---- the baseline's serving mode -----------------------------------------------------------

int serve(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    std::perror("baseline listen");
    return 1;
  }
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
      std::to_string(kIndexPrefix.size()) + "\r\n\r\n" + std::string(kIndexPrefix);
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char buf[2048];
    (void)!read(c, buf, sizeof buf);
    (void)!write(c, reply.data(), reply.size());
    close(c);
  }
}

// ---- helpers -----------------------------------------------------------------------------------

// ---- one launch --------------------------------------------------------------------------------

struct Launch {
  pid_t xvfbRun = -1;
  fs::path dir;  // working folder, home and smoke folder below it
};

// Starts `program args` under xvfb-run with the data folder as working folder; the program's own
// pid is written to dir/pid.
Launch Start(const fs::path& dir, const std::vector<std::string>& command, bool smoke) {
  Launch l{.dir = dir};
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  std::vector<std::string> argv = xvfbRunArgv(dir / "pid");
  argv.insert(argv.end(), command.begin(), command.end());
  l.xvfbRun = fork();
  if (l.xvfbRun == 0) {
    setpgid(0, 0);
    if (chdir((dir / "data").c_str()) != 0) _exit(126);
    for (const char* v : {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QUOBEX_UI_SMOKE_DIR"}) unsetenv(v);
    const std::string home = (dir / "home").string();
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    if (smoke) {
      setenv("QUOBEX_UI_SMOKE_DIR", (dir / "report").c_str(), 1);
      setenv("QUOBEX_UI_SMOKE_SCRIPT", smokeScriptPath().c_str(), 1);
      setenv("QUOBEX_UI_SMOKE_KEEP_OPEN", "1", 1);
    }
    FILE* log = std::fopen((dir / "output.log").c_str(), "w");
    if (log != nullptr) {
      dup2(fileno(log), 1);
      dup2(fileno(log), 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return l;
}

pid_t programPid(const Launch& l) {
  std::ifstream in(l.dir / "pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// The process's start, in milliseconds since 1970 (to the clock tick), from /proc.
std::optional<double> startedAtMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  std::ifstream procStat("/proc/stat");
  std::string line;
  double bootS = 0;
  while (std::getline(procStat, line))
    if (line.starts_with("btime ")) bootS = std::atof(line.c_str() + 6);
  if (close == std::string::npos || bootS == 0) return std::nullopt;
  // After ") ": state is field 3, starttime field 22.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return bootS * 1000 + std::atof(field.c_str()) * 1000 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The page ready in the smoke report (its "quobex:ready" mark, in the page's clock since 1970),
// from startedAtMs.
std::optional<double> pageReadyMs(const fs::path& report, double startedAtMs) {
  std::ifstream in(report);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_array() || v.as_array().empty()) return std::nullopt;
  const auto* timing = v.as_array()[0].as_object().if_contains("timing");
  if (timing == nullptr || !timing->is_object()) return std::nullopt;
  const auto* origin = timing->as_object().if_contains("origin");
  const auto* marks = timing->as_object().if_contains("marks");
  const auto* ready = marks != nullptr && marks->is_object() ? marks->as_object().if_contains("quobex:ready") : nullptr;
  if (origin == nullptr || ready == nullptr) return std::nullopt;
  return origin->to_number<double>() + ready->to_number<double>() - startedAtMs;
}

struct Sample {
  double startupMs = 0;   // start to the API's first answer
  double readyMs = 0;     // the program's process start to the page ready
  long rssKiB = 0;        // the program itself, idle
  long webRssKiB = 0;     // its descendants (the web view's processes)
  double shutdownMs = 0;  // SIGTERM to exit
  bool ok = false;
};

Sample measure(const fs::path& dir, const std::vector<std::string>& command, uint16_t port, bool host) {
  Sample s;
  const auto t0 = Clock::now();
  Launch l = Start(dir, command, host);
  std::optional<std::string> body;
  while (Clock::now() - t0 < kStartLimit) {
    body = getIndex(port);
    if (body) break;
    int status;
    if (waitpid(l.xvfbRun, &status, WNOHANG) == l.xvfbRun) {
      std::fprintf(stderr, "%s ended before answering; see %s\n", command[0].c_str(),
                   (dir / "output.log").c_str());
      return s;
    }
    std::this_thread::sleep_for(2ms);
  }
  s.startupMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!body || !body->starts_with(kIndexPrefix)) {
    std::fprintf(stderr, "no answer from %s on port %u\n", command[0].c_str(), port);
    kill(-l.xvfbRun, SIGKILL);
    waitExit(l.xvfbRun, 5s);
    return s;
  }
  pid_t pid = programPid(l);
  const std::optional<double> startedAt = startedAtMs(pid);
  if (host) {
    // Idle means: the page has shown its dashboard and nothing has happened for a while.
    const fs::path report = dir / "report" / "page-report.json";
    const auto limit = Clock::now() + kStartLimit;
    while (!fs::exists(report) && Clock::now() < limit) std::this_thread::sleep_for(10ms);
    const std::optional<double> ready = startedAt ? pageReadyMs(report, *startedAt) : std::nullopt;
    if (!ready) {
      std::fprintf(stderr, "no page ready time in %s\n", report.c_str());
      kill(-l.xvfbRun, SIGKILL);
      waitExit(l.xvfbRun, 5s);
      return s;
    }
    s.readyMs = *ready;
  }
  std::this_thread::sleep_for(kIdleSettle);
  s.rssKiB = rssKiB(pid);
  s.webRssKiB = descendantsRssKiB(pid);
  const auto t1 = Clock::now();
  kill(pid, SIGTERM);
  auto rc = waitExit(l.xvfbRun, 30s);
  s.shutdownMs = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  if (!rc) {
    std::fprintf(stderr, "%s did not end after SIGTERM\n", command[0].c_str());
    kill(-l.xvfbRun, SIGKILL);
    waitExit(l.xvfbRun, 5s);
    return s;
  }
  // The baseline has no handler: its SIGTERM death is its normal end.
  s.ok = host ? *rc == 0 : true;
  if (!s.ok) std::fprintf(stderr, "%s exited with %d\n", command[0].c_str(), *rc);
  return s;
}

// ---- data folders ------------------------------------------------------------------------------

void writeDataFolder(const fs::path& data, uint16_t port, int commands, int tasks) {
  fs::create_directories(data);
  quobex::config::Config cfg = quobex::config::Default();
  cfg.name = "Bench Host";
  cfg.port = port;
  cfg.advertiseForIOS = false;
  cfg.commands.clear();
  const auto defaults = quobex::config::defaultCommands();
  for (int i = 0; i < commands; ++i) {
    quobex::models::Command c = defaults[static_cast<std::size_t>(i) % 2];  // whoami, hostname
    c.id = "bench-command-" + std::to_string(i);
    c.name = "Bench command " + std::to_string(i);
    cfg.commands.push_back(c);
  }
  if (auto r = quobex::config::Save(data / "config.json", cfg); !r) {
    std::fprintf(stderr, "config.json: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  if (tasks == 0) return;
  // Daily tasks, all due at least ten hours from now, so that none runs while measured.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int nowMinutes = local.tm_hour * 60 + local.tm_min;
  auto store = quobex::schedules::NewStore(data / "schedules.json");
  (void)store->Load();
  for (int i = 0; i < tasks; ++i) {
    quobex::models::ScheduledTask t;
    t.id = "bench-task-" + std::to_string(i);
    t.name = "Bench task " + std::to_string(i);
    t.commandID = cfg.commands[static_cast<std::size_t>(i) % cfg.commands.size()].id;
    t.isEnabled = true;
    t.scheduleType = "daily";
    t.timeOfDayMinutes = (nowMinutes + 600 + i) % 1440;
    if (auto out = store->Upsert(t, cfg.commands); !out.saved) {
      std::fprintf(stderr, "schedules.json: %s\n", out.saved.error().message.c_str());
      std::exit(1);
    }
  }
  // What the host will read back.
  auto saved = quobex::config::Load(data / "config.json");
  auto reread = quobex::schedules::NewStore(data / "schedules.json");
  if (!saved || static_cast<int>(saved->commands.size()) != commands || !reread->Load() ||
      static_cast<int>(reread->List().size()) != tasks) {
    std::fprintf(stderr, "the data folder %s does not read back as written\n", data.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return serve(static_cast<uint16_t>(std::atoi(argv[2])));

  const auto setup = prepareBench(argc, argv, "quobex-bench-startup");
  if (!setup) return 1;
  const auto& [host, runs, root] = *setup;
  const fs::path self = fs::read_symlink("/proc/self/exe");

  struct Kind {
    std::string name;
    fs::path program;  // none: the baseline
    int commands, tasks;
    std::vector<Sample> samples;
  };
  std::vector<Kind> kinds = {{"baseline (listener only)", {}, 0, 0, {}},
                             {"host, empty data", host, 0, 0, {}},
                             {"host, 100 commands + 100 tasks", host, 100, 100, {}}};
  if (argc > 3) kinds.push_back({"other host, empty data", fs::absolute(argv[3]), 0, 0, {}});
  bool allOk = true;
  for (int run = 0; run < runs; ++run) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      Kind& kind = kinds[k];
      const bool isHost = !kind.program.empty();
      const fs::path dir = root / ("run" + std::to_string(run) + "-" + std::to_string(k));
      const uint16_t port = freePort();
      fs::create_directories(dir / "data");
      std::vector<std::string> command;
      if (isHost) {
        writeDataFolder(dir / "data", port, kind.commands, kind.tasks);
        command = {kind.program.string()};
      } else {
        command = {self.string(), "--serve", std::to_string(port)};
      }
      Sample s = measure(dir, command, port, isHost);
      allOk = allOk && s.ok;
      if (s.ok) kind.samples.push_back(s);
    }
  }

  auto stat = [](const Kind& k, auto field) {
    std::vector<double> v;
    for (const auto& s : k.samples) v.push_back(static_cast<double>(field(s)));
    return median(v);
  };
  auto startup = [](const Sample& s) { return s.startupMs; };
  const double base = stat(kinds[0], startup);
  std::printf("\nstart under xvfb-run to the first answer of GET / (median of %d):\n", runs);
  for (const Kind& k : kinds) {
    const double ms = stat(k, startup);
    std::printf("  %-32s %8.1f ms   x%.2f of baseline\n", k.name.c_str(), ms, base > 0 ? ms / base : 0);
  }
  std::printf("  host start beyond the baseline: %.1f ms (empty), %.1f ms (100 + 100); target <= 100 ms\n",
              stat(kinds[1], startup) - base, stat(kinds[2], startup) - base);
  if (kinds.size() > 3)
    std::printf("  other host beyond the baseline: %.1f ms (empty)\n", stat(kinds[3], startup) - base);

  std::printf("\nthe program's process start to the page ready (first dashboard rendered; median, worst):\n");
  for (const Kind& k : kinds) {
    if (k.program.empty()) continue;
    double worst = 0;
    for (const auto& s : k.samples) worst = std::max(worst, s.readyMs);
    std::printf("  %-32s %8.1f ms   worst %8.1f ms\n", k.name.c_str(), stat(k, [](const Sample& s) { return s.readyMs; }),
                worst);
  }
  std::printf("  target: ready <= 1500 ms\n");

  std::printf("\nresident memory when idle (median, KiB):\n");
  const double emptyRss = stat(kinds[1], [](const Sample& s) { return s.rssKiB; });
  for (const Kind& k : kinds) {
    const double rss = stat(k, [](const Sample& s) { return s.rssKiB; });
    const double web = stat(k, [](const Sample& s) { return s.webRssKiB; });
    std::printf("  %-32s %8.0f program   %8.0f web view processes   x%.3f of the empty host\n", k.name.c_str(), rss,
                web, emptyRss > 0 ? rss / emptyRss : 0);
  }
  std::printf("  cost of 100 commands + 100 tasks: %+.0f KiB in the program\n",
              stat(kinds[2], [](const Sample& s) { return s.rssKiB; }) - emptyRss);

  std::printf("\nSIGTERM to exit (median): %.1f ms empty, %.1f ms with 100 + 100\n",
              stat(kinds[1], [](const Sample& s) { return s.shutdownMs; }),
              stat(kinds[2], [](const Sample& s) { return s.shutdownMs; }));

  std::error_code ec;
  if (allOk) {
    fs::remove_all(root, ec);
  } else {
    std::printf("\nsome runs failed; their folders are kept under %s\n", root.c_str());
  }
  return allOk ? 0 : 1;
}
