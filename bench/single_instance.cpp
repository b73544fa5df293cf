// A second launch that finds a running instance: quobex-host started in a data folder whose lock
// this benchmark holds, with no display, so the second-launch choice answers "quit this launch";
// the time from its start to its exit.
//   bench_single_instance [QUOBEX_HOST] [RUNS]   (default: quobex-host beside this program, 20 runs)
//
// Baseline, in the same run: this program started in its exit-at-once mode. It links what the
// program links (the core and the platform layer with GTK and WebKit), so what is left is the
// program's own work before it ends: the application object and the single-instance check.
// Target: at most 50 ms beyond the baseline (medians).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/single_instance/instance.h"
#include "base/files.h"

#ifdef QUOBEX_BENCH_WITH_PLATFORM
#include "platform/linux/shell/gtk_shell.h"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kExitAtOnce[] = "--exit-at-once";

// The environment without a display, so no launch can show a prompt.
std::vector<std::string> headlessEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=")) continue;
    env.emplace_back(v);
  }
  return env;
}

// Starts the program in the folder and waits for its end; the milliseconds it took, or a
// negative value when it could not run or did not end with 0.
double timedRun(const std::string& exe, const std::vector<std::string>& args, const fs::path& cwd,
                std::vector<std::string> env) {
  std::vector<std::string> argvText{exe};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", exe.c_str(), std::strerror(rc));
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s ended with status %d\n", exe.c_str(), status);
    return -1;
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == kExitAtOnce) {
#ifdef QUOBEX_BENCH_WITH_PLATFORM
    // Keeps the shell, and with it every library the program loads, in this binary.
    volatile auto keep = &quobex::platform::runGtkShell;
    (void)keep;
#endif
    return 0;
  }

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Absolute: the launches start in the data folder.
  const std::string host =
      fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path(self).parent_path() / "quobex-host").string();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  if (!fs::exists(host)) {
    std::fprintf(stderr, "no program at %s\n", host.c_str());
    return 1;
  }
#ifndef QUOBEX_BENCH_WITH_PLATFORM
  std::fprintf(stderr, "note: built without the platform layer, so the baseline loads fewer libraries\n");
#endif

  std::string dirTemplate = (fs::temp_directory_path() / "quobex-bench-instance-XXXXXX").string();
  if (mkdtemp(dirTemplate.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = dirTemplate;
  // Makes the folder the program's data folder (the working folder holds a "config.json").
  if (auto r = quobex::files::writeAtomic(dir / "config.json", "{}", {.mode = 0600}); !r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  auto lock = quobex::app::acquireSingleInstanceLock(dir / quobex::app::kSingleInstanceLockName);
  if (!lock) {
    std::fprintf(stderr, "cannot take the lock: %s\n", lock.error().error.message.c_str());
    return 1;
  }
  const std::string lockText = [&] {
    auto t = quobex::files::readFile((*lock)->path());
    return t ? *t : std::string();
  }();

  const auto env = headlessEnvironment();
  std::vector<double> launch, baseline;
  // Warm-up of both, then alternating runs so that both see the same machine.
  if (timedRun(host, {}, dir, env) < 0 || timedRun(self, {kExitAtOnce}, dir, env) < 0) return 1;
  for (int i = 0; i < runs; ++i) {
    const double l = timedRun(host, {}, dir, env);
    const double b = timedRun(self, {kExitAtOnce}, dir, env);
    if (l < 0 || b < 0) return 1;
    launch.push_back(l);
    baseline.push_back(b);
  }

  // The refused launches changed nothing of the running instance.
  auto after = quobex::files::readFile((*lock)->path());
  const bool untouched = after && *after == lockText && (*lock)->messages().size() == 0;
  (*lock)->release();
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double lm = median(launch), bm = median(baseline);
  std::printf("second launch, choice 0, start to exit (%d runs)\n", runs);
  std::printf("  quobex-host          median %7.2f ms   min %7.2f ms\n", lm,
              *std::min_element(launch.begin(), launch.end()));
  std::printf("  baseline (exit only) median %7.2f ms   min %7.2f ms\n", bm,
              *std::min_element(baseline.begin(), baseline.end()));
  std::printf("  beyond the baseline  %7.2f ms (target <= 50 ms): %s\n", lm - bm,
              lm - bm <= 50 ? "met" : "MISSED");
  std::printf("  running instance untouched: %s\n", untouched ? "yes" : "NO");
  return untouched ? 0 : 1;
}
