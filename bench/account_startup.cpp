// Start-up benchmark of the real program signed in to an account with the relay online, against the
// same program signed out, in one run: the time from starting quobex-host under xvfb-run to the
// local API's first answer, and the host's resident memory once idle (page shown, relay connected).
// Targets: signed in at most 1.2x the start-up and 1.1x the memory of signed out.
//   bench_account_startup [QUOBEX_HOST] [RUNS]   (default: quobex-host beside this program, 5 runs)
// QUOBEX_BENCH_KEEP=1 keeps the run folders (logs, page reports, snapshots).
//
// The services double of the tests runs inside this process and the program reaches it through
// QUOBEX_SERVICE_BASE_URL. The two data folders are made by the application's own code before the
// runs: an App of this process starts over each folder, and for the signed-in one logs in and
// enables the relay (registration; host token and data key in the protected files, the binding in
// "config.json"), then stops. Each run starts from a fresh copy of its folder and of the user's
// secret key. The kinds alternate, the order swapped every run, after one warm-up run of each that
// is not counted; medians. Every run is checked on the double: signed in means "/auth/me" with a
// live session's token, no token renewal, and one relay event connection for this host on which
// the host sent its claim (its answer to "connected"), still open when memory is read; signed out
// means no such call, no relay connection and no account event stream. A run that fails its check
// fails the benchmark.
//
// As root the whole benchmark runs in a private network namespace (entered before the double's
// threads exist), so the host's listener on all interfaces stays inside; DNS-SD advertising is off.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/page/bridge.h"
#include "appinfo/appinfo.h"
#include "base/time.h"
#include "config/config.h"
#include "config/defaults.h"
#include "fakes/account_event_routes.h"
#include "fakes/app_options.h"
#include "fakes/installation_routes.h"
#include "fakes/recording_shell.h"
#include "fakes/relay_routes.h"
#include "fakes/services_double.h"
#include "support/launch.h"

extern char** environ;

namespace {

using namespace quobex::bench;

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace testing = quobex::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kIndexPrefix = "Quobex Host is running.";
constexpr auto kStartLimit = 60s;
constexpr auto kIdleSettle = 2s;  // after the page has rendered (and the relay connected)
constexpr double kStartupTarget = 1.2;
constexpr double kMemoryTarget = 1.1;
constexpr const char* kEmail = "bench@quobex.test";
constexpr const char* kPassword = "bench password";
constexpr const char* kSecretKey = ".local/share/quobex-host/secret-store.key";  // below a home

// ---- helpers -----------------------------------------------------------------------------------

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

// ---- the services ------------------------------------------------------------------------------

// The double with the account, the relay, the account event stream and the installation report,
// and one verified user.
struct Services {
  std::unique_ptr<testing::ServicesDouble> svc = testing::ServicesDouble::Start();
  testing::RelayModel relay{*svc};  // after the double: it ends the event connections still open
  testing::AccountEventRoutes events{*svc};
  std::string userId;

  Services() {
    testing::installInstallationRoutes(*svc);
    // The real clock, and an access token that outlives the benchmark, so that no run renews it:
    // every run starts from a copy of the same credentials, and a renewal rotates the refresh token.
    svc->account().setNow(quobex::Time::now());
    svc->account().configure({.accessLifetime = std::chrono::hours(24)});
    userId = svc->account().addUser(kEmail, kPassword, true);
  }

  // Requests of the double that carry the token of a live session, for a method and path.
  int liveBearerCalls(std::string_view method, std::string_view path) const {
    std::vector<std::string> live;
    for (const auto& s : svc->account().sessions())
      if (!s.revoked) live.push_back("Bearer " + s.accessToken);
    int n = 0;
    for (const auto& r : svc->journal()) {
      n += r.method == method && r.path == path &&
           std::find(live.begin(), live.end(), r.header("Authorization")) != live.end();
    }
    return n;
  }
};

// ---- the data folders, made by the application's own code ---------------------------------------

struct Seed {
  fs::path data;
  std::string hostId;  // the signed-in folder's relay host
};

// Writes the settings (advertising off), starts an App of this process over the folder until its
// session loader has run, and, when signIn, logs in from the page's operation and enables the
// relay, which registers the host and connects it; then the App stops.
Seed makeSeed(Services& s, const fs::path& data, bool signIn) {
  fs::create_directories(data);
  quobex::config::Config cfg = quobex::config::Default();
  cfg.name = "Bench Host";
  cfg.port = freePort();
  cfg.advertiseForIOS = false;
  if (auto r = quobex::config::Save(data / "config.json", cfg); !r) die("config.json: " + r.error().message);

  quobex::app::AppOptions options = testing::loopbackAppOptions(data);
  options.relay.computerName = [] { return std::string("bench-host"); };
  auto app = quobex::app::App::NewApp(std::move(options));
  quobex::app::Dispatcher d;
  testing::RecordingShell shell;
  app->bindOperations(d);
  app->startup(shell);
  if (!shell.waitForEvent("account-state-changed", 20s)) die("seed: the session loader did not report");

  Seed seed{.data = data};
  if (signIn) {
    auto login = d.call("LoginAccount",
                        std::string(R"([{"email":")") + kEmail + R"(","password":")" + kPassword + R"("}])");
    if (!login || !bj::parse(*login).at("isSignedIn").as_bool())
      die("seed: login failed: " + (login ? *login : login.error().message));
    // The relay accepts the session's access token for the user's own calls (registration).
    for (const auto& session : s.svc->account().sessions())
      s.relay.addUser(session.accessToken, session.userId);
    const int before = s.relay.connections();
    auto enabled = d.call("SetCloudEnabled", "[true]");
    if (!enabled) die("seed: enabling the relay failed: " + enabled.error().message);
    seed.hostId = std::string(bj::parse(*enabled).at("cloud").at("hostId").as_string());
    if (seed.hostId.empty() || !s.relay.waitConnections(before + 1, 20s) ||
        !waitFor([&] { return app->relay().manager().Snapshot().eventConnected; }, 20s))
      die("seed: the relay did not connect");
  }
  app->shutdown();
  app.reset();

  // What the program will read back.
  auto saved = quobex::config::Load(data / "config.json");
  if (!saved) die("seed: config.json: " + saved.error().message);
  if (signIn) {
    const bool bound = saved->cloudflare && saved->cloudflare->enabled &&
                       saved->cloudflare->hostId == seed.hostId && saved->cloudflare->ownerUserId == s.userId;
    for (const char* f :
         {"account-token.cloudflare.dat", "cloud-host-token.cloudflare.dat", "cloud-data-key.cloudflare.dat"})
      if (!fs::is_regular_file(data / f)) die(std::string("seed: no ") + f + " in " + data.string());
    if (!bound) die("seed: config.json holds no relay binding for the user");
  } else if (fs::exists(data / "account-token.cloudflare.dat")) {
    die("seed: the signed-out folder holds credentials");
  }
  return seed;
}

// A fresh copy of the seed with its own port, and the user's secret key in the run's home.
void prepareRun(const Seed& seed, const fs::path& seedKey, const fs::path& dir, uint16_t port) {
  fs::create_directories(dir);
  fs::copy(seed.data, dir / "data", fs::copy_options::recursive);
  const fs::path key = dir / "home" / kSecretKey;
  fs::create_directories(key.parent_path());
  fs::permissions(key.parent_path(), fs::perms::owner_all);
  if (fs::exists(seedKey)) fs::copy_file(seedKey, key);
  auto cfg = quobex::config::Load(dir / "data" / "config.json");
  if (!cfg) die("config.json: " + cfg.error().message);
  cfg->port = port;
  if (auto r = quobex::config::Save(dir / "data" / "config.json", *cfg); !r)
    die("config.json: " + r.error().message);
}

// ---- one launch --------------------------------------------------------------------------------

// Starts the program under xvfb-run with the data folder as working folder and a home of its own
// below dir; the program's pid is written to dir/pid. Spawned, not forked: this process has the
// double's threads. Only the log and the standard streams reach the child.
pid_t Start(const fs::path& dir, const fs::path& program, const std::string& serviceURL) {
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  const std::string home = (dir / "home").string();
  std::vector<std::string> env;
  const std::vector<std::string> dropped = {
      "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QUOBEX_", "HOME", "XDG_", "GDK_BACKEND",
      "NO_AT_BRIDGE"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    const bool drop = std::any_of(dropped.begin(), dropped.end(), [&](const std::string& name) {
      return name.ends_with('_') ? v.starts_with(name) : v.starts_with(name + "=");
    });
    if (!drop) env.emplace_back(v);
  }
  for (const std::string& v :
       {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
        "XDG_CACHE_HOME=" + home + "/.cache", "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
        std::string("GDK_BACKEND=x11"), std::string("NO_AT_BRIDGE=1"),
        "QUOBEX_SERVICE_BASE_URL=" + serviceURL, "QUOBEX_UI_SMOKE_DIR=" + (dir / "report").string(),
        "QUOBEX_UI_SMOKE_SCRIPT=" + smokeScriptPath().string(), std::string("QUOBEX_UI_SMOKE_KEEP_OPEN=1")})
    env.push_back(v);
  std::vector<std::string> argv = xvfbRunArgv(dir / "pid");
  argv.push_back(program.string());

  const int log = open((dir / "output.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) die("cannot write " + (dir / "output.log").string());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log, 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, (dir / "data").c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(log);
  if (rc != 0) die(std::string("xvfb-run: ") + std::strerror(rc));
  return pid;
}

// "Signed in", "Not signed in" or whatever else the page's report shows for the account.
std::string pageAccountLine(const fs::path& report) {
  std::ifstream in(report);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  const bj::value doc = bj::parse(text, ec);
  const bj::value* first = ec                                          ? nullptr
                           : doc.is_array() && !doc.as_array().empty() ? &doc.as_array()[0]
                                                                       : &doc;
  const bj::value* shown = first && first->is_object() ? first->as_object().if_contains("text") : nullptr;
  if (!shown || !shown->is_string()) return "(no report)";
  std::string all(shown->as_string());
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t end = std::min(all.find('\n', at), all.size());
    const std::string l = all.substr(at, end - at);
    if (l.find("igned in") != std::string::npos || l.find("igned out") != std::string::npos) return l;
    at = end + 1;
  }
  return "(no account line)";
}

pid_t programPid(const fs::path& dir) {
  std::ifstream in(dir / "pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

struct Sample {
  double startupMs = 0;   // start to the API's first answer
  double relayMs = 0;     // start to the relay's acceptance of the event connection
  long rssKiB = 0;        // the program itself, idle
  long webRssKiB = 0;     // its descendants (the web view's processes)
  double shutdownMs = 0;  // SIGTERM to exit
  bool ok = false;        // measured, and the check below held
  std::string check;      // what the double saw
};

// One launch of one kind; signedIn says what the double must see.
Sample measure(Services& s, const fs::path& dir, const fs::path& program, uint16_t port, const Seed& seed,
               bool signedIn) {
  Sample out;
  s.svc->clearJournal();
  const int connections0 = s.relay.connections();
  const int streams0 = s.events.handshakes();

  const auto t0 = Clock::now();
  const pid_t xvfbRun = Start(dir, program, s.svc->baseURL());
  std::optional<std::string> body;
  while (Clock::now() - t0 < kStartLimit) {
    body = getIndex(port);
    if (body) break;
    int status;
    if (waitpid(xvfbRun, &status, WNOHANG) == xvfbRun) {
      std::fprintf(stderr, "the program ended before answering; see %s\n", (dir / "output.log").c_str());
      return out;
    }
    std::this_thread::sleep_for(2ms);
  }
  out.startupMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto abandon = [&](const std::string& why) {
    std::fprintf(stderr, "%s; see %s\n", why.c_str(), (dir / "output.log").c_str());
    kill(-xvfbRun, SIGKILL);
    waitExit(xvfbRun, 5s);
    return out;
  };
  if (!body || !body->starts_with(kIndexPrefix)) return abandon("no answer on port " + std::to_string(port));
  const pid_t pid = programPid(dir);

  // Idle means: the page has shown its dashboard, the relay (when signed in) has connected, and
  // nothing has happened for a while.
  if (signedIn) {
    if (!s.relay.waitConnections(connections0 + 1, kStartLimit)) return abandon("the relay never connected");
    out.relayMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  if (!waitFor([&] { return fs::exists(dir / "report" / "page-report.json"); }, kStartLimit))
    return abandon("the page never reported");
  std::this_thread::sleep_for(kIdleSettle);
  out.rssKiB = rssKiB(pid);
  out.webRssKiB = descendantsRssKiB(pid);

  // What the double saw up to the idle reading.
  const int me = s.liveBearerCalls("GET", "/auth/me");
  const int refreshes = s.svc->count("POST", "/auth/refresh");
  const int connections = s.relay.connections() - connections0;
  bool claimed = false, hostMatches = false;
  for (const auto& f : s.relay.frames())
    claimed = claimed || (f.connection == connections0 + 1 && f.text.find("\"claim\"") != std::string::npos);
  const auto handshakes = s.relay.handshakes();
  if (!handshakes.empty()) hostMatches = handshakes.back().target.find(seed.hostId) != std::string::npos;
  bool stillOpen = true;
  for (const auto& c : s.relay.closes()) stillOpen = stillOpen && c.connection != connections0 + 1;
  const int streams = s.events.handshakes() - streams0;

  char line[256];
  std::snprintf(line, sizeof line,
                "/auth/me with a live token %d, token renewals %d, relay connections %d%s%s, "
                "account event stream handshakes %d",
                me, refreshes, connections,
                connections > 0 ? (hostMatches ? " (this host" : " (another host") : "",
                connections > 0
                    ? (claimed && stillOpen ? ", claimed, open at the reading)" : ", not claimed or closed)")
                    : "",
                streams);
  out.check = line;
  // The page's own account line in its first report (informative: it may be drawn before the
  // session has loaded).
  out.check += "; the page's first report: \"" + pageAccountLine(dir / "report" / "page-report.json") + "\"";
  const bool checkHeld =
      signedIn ? me >= 1 && refreshes == 0 && connections == 1 && hostMatches && claimed && stillOpen
               : me == 0 && connections == 0 && streams == 0;

  const auto t1 = Clock::now();
  kill(pid, SIGTERM);
  auto rc = waitExit(xvfbRun, 30s);
  out.shutdownMs = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  if (!rc) return abandon("the program did not end after SIGTERM");
  if (*rc != 0) {
    std::fprintf(stderr, "the program exited with %d; see %s\n", *rc, (dir / "output.log").c_str());
    return out;
  }
  if (signedIn) {
    // The relay heard the close of the shutdown.
    auto closedWith = [&] {
      for (const auto& c : s.relay.closes())
        if (c.connection == connections0 + 1) return std::optional<int>(c.code);
      return std::optional<int>();
    };
    const bool closed1000 = waitFor([&] { return closedWith().has_value(); }, 5s) && closedWith() == 1000;
    out.check += closed1000 ? "; close 1000 at exit" : "; no close 1000 at exit";
  }
  out.ok = checkHeld;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto setup = prepareBench(argc, argv, "quobex-bench-account-startup");
  if (!setup) return 1;
  const auto& [host, runs, root] = *setup;
  // This process's own App keeps the user's secret key here (the protector reads it once).
  const fs::path seedHome = root / "seed-home";
  setenv("HOME", seedHome.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (seedHome / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (seedHome / ".local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (seedHome / ".cache").c_str(), 1);

  Services services;
  std::printf("services double: %s\n", services.svc->baseURL().c_str());
  quobex::appinfo::Installation inst = quobex::appinfo::currentInstallation();
  inst.serviceBaseURL = services.svc->baseURL();
  quobex::appinfo::setInstallationForTesting(inst);

  const Seed signedOut = makeSeed(services, root / "seed-signed-out", false);
  const Seed signedIn = makeSeed(services, root / "seed-signed-in", true);
  std::printf("seeded: signed out; signed in as %s (user %s), relay host %s\n", kEmail,
              services.userId.c_str(), signedIn.hostId.c_str());

  struct Kind {
    const char* name;
    const Seed* seed;
    bool signedIn;
    std::vector<Sample> samples;
  };
  std::vector<Kind> kinds = {{"signed out (baseline)", &signedOut, false, {}},
                             {"signed in, relay online", &signedIn, true, {}}};
  bool allOk = true;
  std::printf("\n");
  // Run 0 warms the caches (program, libraries, X server) and is not counted.
  for (int run = 0; run <= runs; ++run) {
    // Interleaved, the order swapped every run so neither kind always goes first.
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const std::size_t k = run % 2 == 1 ? i : kinds.size() - 1 - i;
      Kind& kind = kinds[k];
      const fs::path dir = root / ("run" + std::to_string(run) + "-" + std::to_string(k));
      const uint16_t port = freePort();
      prepareRun(*kind.seed, seedHome / kSecretKey, dir, port);
      Sample s = measure(services, dir, host, port, *kind.seed, kind.signedIn);
      const std::string label = "run " + std::to_string(run) + (run == 0 ? " (warm-up)" : "");
      std::printf("%-16s %-24s %7.1f ms  %7ld KiB  %s: %s\n", label.c_str(), kind.name, s.startupMs, s.rssKiB,
                  s.ok ? "check held" : "CHECK FAILED", s.check.c_str());
      std::fflush(stdout);
      allOk = allOk && s.ok;
      if (s.ok && run > 0) kind.samples.push_back(s);
    }
  }

  auto stat = [](const Kind& k, auto field) {
    std::vector<double> v;
    for (const auto& s : k.samples) v.push_back(static_cast<double>(field(s)));
    return median(v);
  };
  auto verdict = [](double ratio, double target) { return ratio > 0 && ratio <= target ? "met" : "NOT MET"; };
  const Kind& out = kinds[0];
  const Kind& in = kinds[1];
  if (out.samples.empty() || in.samples.empty()) {
    std::printf("\nno counted run of %s; nothing to compare (folders kept under %s)\n",
                out.samples.empty() ? out.name : in.name, root.c_str());
    return 1;
  }

  auto startup = [](const Sample& s) { return s.startupMs; };
  const double outMs = stat(out, startup), inMs = stat(in, startup);
  const double startRatio = outMs > 0 ? inMs / outMs : 0;
  std::printf("\nstart under xvfb-run to the first answer of GET / (median of %zu and %zu runs):\n",
              out.samples.size(), in.samples.size());
  // The fastest run as well: on a busy machine the spread comes from the others' load.
  auto fastest = [](const Kind& k) {
    double best = 0;
    for (const auto& s : k.samples) best = best == 0 ? s.startupMs : std::min(best, s.startupMs);
    return best;
  };
  std::printf("  %-26s %8.1f ms                                  (fastest %.1f ms)\n", out.name, outMs,
              fastest(out));
  std::printf("  %-26s %8.1f ms   x%.3f   target <= x%.1f: %-7s (fastest %.1f ms, x%.3f)\n", in.name, inMs,
              startRatio, kStartupTarget, verdict(startRatio, kStartupTarget), fastest(in),
              fastest(out) > 0 ? fastest(in) / fastest(out) : 0);
  std::printf("  start to the relay's event connection (signed in): %.1f ms\n",
              stat(in, [](const Sample& s) { return s.relayMs; }));

  auto rss = [](const Sample& s) { return s.rssKiB; };
  auto total = [](const Sample& s) { return s.rssKiB + s.webRssKiB; };
  const double outRss = stat(out, rss), inRss = stat(in, rss);
  const double outTotal = stat(out, total), inTotal = stat(in, total);
  const double rssRatio = outRss > 0 ? inRss / outRss : 0;
  const double totalRatio = outTotal > 0 ? inTotal / outTotal : 0;
  std::printf("\nresident memory when idle (median, KiB):\n");
  std::printf("  %-26s %8.0f program   %8.0f with the web view's processes\n", out.name, outRss, outTotal);
  std::printf("  %-26s %8.0f program   %8.0f with the web view's processes\n", in.name, inRss, inTotal);
  std::printf("  program: x%.3f (%+.0f KiB)   target <= x%.1f: %s\n", rssRatio, inRss - outRss, kMemoryTarget,
              verdict(rssRatio, kMemoryTarget));
  std::printf("  with the web view: x%.3f (%+.0f KiB)   target <= x%.1f: %s\n", totalRatio,
              inTotal - outTotal, kMemoryTarget, verdict(totalRatio, kMemoryTarget));

  std::printf("\nSIGTERM to exit (median): %.1f ms signed out, %.1f ms signed in\n",
              stat(out, [](const Sample& s) { return s.shutdownMs; }),
              stat(in, [](const Sample& s) { return s.shutdownMs; }));

  std::error_code ec;
  if (allOk && std::getenv("QUOBEX_BENCH_KEEP") == nullptr) {
    fs::remove_all(root, ec);
  } else {
    std::printf("\n%s; the folders are kept under %s\n", allOk ? "all checks held" : "some runs failed",
                root.c_str());
  }
  return allOk ? 0 : 1;
}
