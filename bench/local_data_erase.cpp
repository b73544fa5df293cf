// The local data erase of a large data folder: 10,000 commands, 1,000 scheduled tasks and 1,000
// phones, the web view's data and the cached profiles. Measured from the host services running
// to every item gone (marker, stop of the services, deletions; the clean-up process is recorded,
// not started), median of the runs.
//   bench_local_data_erase [RUNS]   (default 7)
//
// Baseline, in the same run: a plain recursive removal of an identical copy of the folder.
// Target: the erase at most 500 ms.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/local_data/erase.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Parent folders are made as needed, and existing ones are accepted, so many files can share a
// folder. The stream is a temporary that closes at the end of its statement, so the data has left
// the program's buffer before the next file is written.
void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A free loopback port, released for the host to take.
int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads back the number chosen.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// Called twice per run with the same port, so the folder to erase and the baseline's copy hold the
// same bytes.
void writeDataFolder(const fs::path& dir, int port) {
  std::string commands = "[";
  for (int i = 0; i < 10'000; ++i) {
    if (i) commands += ",";
    // The comma goes before every element but the first. For i = 1 this appends
    // {"id":"cmd-1","name":"Command 1","command":"echo 1",...}.
    commands += R"({"id":"cmd-)" + std::to_string(i) + R"(","name":"Command )" + std::to_string(i) +
                R"(","command":"echo )" + std::to_string(i) + R"(","kind":"command","isEnabled":true})";
  }
  commands += "]";
  put(dir / "config.json", R"({"apiKeys":["bench-key"],"port":)" + std::to_string(port) +
                               R"(,"advertiseForIOS":false,"commands":)" + commands + "}");
  std::string tasks = "[";
  for (int i = 0; i < 1'000; ++i) {
    if (i) tasks += ",";
    // Task i points at cmd-i, which exists because there are fewer tasks than commands. The minute
    // of the day runs from 0 to 999 (16:39), so the modulo does not wrap at this count.
    tasks += R"({"id":"task-)" + std::to_string(i) + R"(","name":"Task )" + std::to_string(i) +
             R"(","commandID":"cmd-)" + std::to_string(i) +
             R"(","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":)" + std::to_string(i % 1440) +
             "}";
  }
  put(dir / "schedules.json", tasks + "]");
  std::string phones = "[";
  for (int i = 0; i < 1'000; ++i) {
    if (i) phones += ",";
    phones += R"({"deviceID":"phone-)" + std::to_string(i) + R"(","name":"Phone )" + std::to_string(i) +
              R"(","model":"Phone","status":"approved","apiKeyName":"API Key 1"})";
  }
  put(dir / "trusted-devices.json", phones + "]");
  // Filler of 512 bytes each, not JSON even under the .json names: these files are here to be
  // deleted.
  for (const char* name :
       {"account-token.cloudflare.dat", "cloud-host-token.cloudflare.dat", "cloud-data-key.cloudflare.dat",
        "account-preferences.cloudflare.json", "installation-preferences.json", "tray-close-notice.json",
        "command-library-apps.json"}) {
    put(dir / name, std::string(512, 'x'));
  }
  for (const char* profile : {"Profile", "Profile.cloudflare"})
    put(dir / profile / "avatar.png", std::string(64 << 10, 'p'));
}

void writeWebView(const quobex::app::EraseLocations& w) {
  // Makes 400 files of 4 KiB, half data and half cache. The baseline's copy gets none of them, so
  // the erase has these on top.
  for (int i = 0; i < 200; ++i) {
    put(w.webView.data / "storage" / ("entry-" + std::to_string(i)), std::string(4 << 10, 'd'));
    put(w.webView.cache / "cache" / ("blob-" + std::to_string(i)), std::string(4 << 10, 'c'));
  }
}

// Takes a copy, so the caller's order survives. It needs at least one value; an even count gives
// the upper of the two middle ones, such as index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quobex;
  // Text that is not a number reads as 0 and is raised to 1, so the medians have a sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path root = fs::temp_directory_path() / ("bench-local-data-erase-" + std::to_string(getpid()));

  std::vector<double> erase, baseline;
  for (int run = 0; run < runs; ++run) {
    fs::remove_all(root);
    const app::EraseLocations where{.userConfigDir = root / "home/config",
                                    .webView = {.data = root / "home/data/quobex-host/webkit",
                                                .cache = root / "home/cache/quobex-host/webkit"}};
    const fs::path dataDir = where.perUserDataDir();
    const int port = freePort();
    writeDataFolder(dataDir, port);
    writeWebView(where);
    writeDataFolder(root / "copy", port);

    app::AppOptions o;
    o.paths = app::dataPathsIn(dataDir);
    o.listenAddress = "127.0.0.1";
    o.shutdownLimit = std::chrono::milliseconds(2'000);
    o.erase.where = where;
    // Returns a result at once without using the paths, so no process start falls within the timed
    // span.
    o.erase.scheduleCleanup = [](const std::vector<fs::path>&) { return Result<>(); };
    auto host = app::App::NewApp(std::move(o));
    host->start();
    // With services not running there would be less to stop, so the run ends here instead of
    // reporting a figure that looks better.
    if (host->GetServerStatus().state != "started") {
      std::fprintf(stderr, "the host services did not start: %s\n", host->GetServerStatus().error.c_str());
      return 1;
    }

    const auto t0 = Clock::now();
    auto r = host->EraseAllLocalDataAndQuit();
    const auto t1 = Clock::now();
    if (!r) {
      std::fprintf(stderr, "erase failed: %s\n", r.error().message.c_str());
      return 1;
    }
    for (const auto& item : host->localDataItems()) {
      // symlink_status does not follow links, so a dangling link still counts as left behind.
      if (fs::exists(fs::symlink_status(item.path))) {
        std::fprintf(stderr, "left behind: %s\n", item.path.c_str());
        return 1;
      }
    }
    // Comes after t1 and before b0, so what is left of the teardown is in neither figure.
    host->shutdown();

    const auto b0 = Clock::now();
    fs::remove_all(root / "copy");
    const auto b1 = Clock::now();
    erase.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    baseline.push_back(std::chrono::duration<double, std::milli>(b1 - b0).count());
  }
  fs::remove_all(root);

  const double e = median(erase), b = median(baseline);
  std::printf("local data erase (10,000 commands, 1,000 tasks, 1,000 phones), median of %d runs\n", runs);
  std::printf("  erase, services running to files gone: %8.2f ms\n", e);
  std::printf("  baseline, recursive removal of a copy: %8.2f ms\n", b);
  std::printf("  ratio erase / baseline:                %8.2f\n", b > 0 ? e / b : 0.0);
  // A missed target changes only this text; the exit code stays 0.
  std::printf("  target: erase <= 500 ms: %s\n", e <= 500.0 ? "met" : "NOT met");
  return 0;
}
