// What the start-up benchmarks share: a private network for the program, a free port, the
// program's first answer, its resident memory and that of its children, and its exit.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quobex::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The body of GET / when something answers on 127.0.0.1:port.
inline std::optional<std::string> getIndex(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::optional<std::string> body;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      std::string all;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
      auto cut = all.find("\r\n\r\n");
      if (all.starts_with("HTTP/1.1 200") && cut != std::string::npos) body = all.substr(cut + 4);
    }
  }
  close(fd);
  return body;
}

inline uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A private network namespace with lo up; false (and nothing changed) when it cannot be made. Only
// the calling thread moves, so this runs before any other thread exists.
inline bool enterPrivateNetwork() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) close(fd);
  return up;
}

// Resident memory of one process, in KiB (0 when gone).
inline long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

inline pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int ppid = 0;
  char state = 0;
  std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid);
  return ppid;
}

// Resident memory of the process's descendants (the web view's processes), in KiB.
inline long descendantsRssKiB(pid_t root) {
  long sum = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pid_t pid = std::atoi(name.c_str());
    for (pid_t p = parentOf(pid), hops = 0; p > 1 && hops < 64; p = parentOf(p), ++hops) {
      if (p == root) {
        sum += rssKiB(pid);
        break;
      }
    }
  }
  return sum;
}

inline std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  do {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(5ms);
  } while (Clock::now() < end);
  return std::nullopt;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// xvfb-run's command line up to the program: a shell in between writes its pid, which the program
// keeps through exec, to pidFile.
inline std::vector<std::string> xvfbRunArgv(const fs::path& pidFile) {
  return {"xvfb-run",      "-a", "-s", "-screen 0 1440x960x24", "sh", "-c", "echo $$ >\"$0\"; exec \"$@\"",
          pidFile.string()};
}

// The page's report script of the program's smoke mode (QUOBEX_UI_SMOKE_SCRIPT), kept with the tests.
inline fs::path smokeScriptPath() { return fs::path(QUOBEX_SOURCE_DIR) / "tests/ui/smoke_report.js"; }

struct BenchSetup {
  fs::path host;  // the program to start
  int runs;
  fs::path root;  // a fresh folder under /tmp
};

// The command line [QUOBEX_HOST] [RUNS] (the program beside this one and 5 runs by default), the
// private network entered when this runs as root, and a fresh folder named after name; none, with
// the reason printed, when the program or xvfb-run is missing.
inline std::optional<BenchSetup> prepareBench(int argc, char** argv, const std::string& name) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const bool named = argc > 1 && *argv[1] != '\0';
  BenchSetup s{.host = fs::absolute(named ? fs::path(argv[1]) : self.parent_path() / "quobex-host"),
               .runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5,
               .root = {}};
  if (!fs::exists(s.host)) {
    std::fprintf(stderr, "no program at %s (build quobex-host, or pass its path)\n", s.host.c_str());
    return std::nullopt;
  }
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "xvfb-run is not installed\n");
    return std::nullopt;
  }
  const bool isolated = enterPrivateNetwork();
  std::printf("network: %s\n",
              isolated ? "private namespace" : "the machine's own (not root; advertising is off)");
  std::string tmpl = "/tmp/" + name + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return std::nullopt;
  }
  s.root = tmpl;
  return s;
}

}  // namespace quobex::bench
