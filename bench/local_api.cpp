// The local API on loopback, as an approved phone sees it, with the request-head check the program
// installs, measured against baselines of the same run (each printed beside its figure):
//  (a) "/run/{id}" of the command `true`, its run record on the disk before the reply, against a
//      bare spawn of `/bin/sh -c true` plus one atomic replace of a file the size of the settings
//      (ratio <= 1.3); then 16 phones running it at once: p99 and runs/s beside the same floor,
//      and every run recorded;
//  (b) "/status" with one phone against the I/O a protected request must do: one stat of the
//      settings plus one atomic replace of a small file in the same folder (ratio <= 2);
//  (c) "/status" with 16 phones at once: p99 <= 4 ms and >= 3,000 requests/s;
//  (d) "/commands" with 10,000 saved commands: median <= 2 ms (10 commands shown beside it).
// Replies are read into buffers reserved once per phone.
//
//   bench_local_api [requests per measurement, default 200] [data folder, default the temporary folder]
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "config/config.h"
#include "http/server.h"
#include "support/local_api.h"

namespace {

using namespace quobex::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quobex::Time;

// The bare spawn the run is measured against.
double spawnTrue() {
  char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0)
    throw std::runtime_error("posix_spawn");
  int status = 0;
  waitpid(pid, &status, 0);
  return microsOf(Clock::now() - start);
}

// The floor of a recorded run: the bare spawn, then one atomic replace of the settings' bytes.
double runFloor(const fs::path& copy, const std::string& settingsBytes) {
  auto start = Clock::now();
  spawnTrue();
  if (auto r = quobex::files::writeAtomic(copy, settingsBytes); !r)
    throw std::runtime_error(r.error().message);
  return microsOf(Clock::now() - start);
}

// The I/O floor of a protected request: one stat of the settings and one atomic replace of a small
// file (the activity record) in the same folder.
double ioFloor(const fs::path& settings, const fs::path& small) {
  auto start = Clock::now();
  struct stat st {};
  if (::stat(settings.c_str(), &st) != 0) throw std::runtime_error("stat " + settings.string());
  if (auto r = quobex::files::writeAtomic(small, R"([{"deviceId":"bench","status":"approved"}])"); !r)
    throw std::runtime_error(r.error().message);
  return microsOf(Clock::now() - start);
}

struct Load {
  std::vector<double> latencies;
  double seconds = 0;
};

Load phonesLoad(uint16_t port, const std::string& target, int phones, int perPhone) {
  std::vector<std::vector<double>> each(phones);
  std::vector<std::unique_ptr<Phone>> connected;
  for (int p = 0; p < phones; ++p) connected.push_back(std::make_unique<Phone>(port));
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int p = 0; p < phones; ++p) {
    each[p].reserve(perPhone);
    threads.emplace_back([&, p] {
      for (int i = 0; i < perPhone; ++i) each[p].push_back(connected[p]->Get(target));
    });
  }
  for (auto& t : threads) t.join();
  Load out;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& v : each) out.latencies.insert(out.latencies.end(), v.begin(), v.end());
  return out;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  fs::path dir = base / ("quobex-bench-api-" + std::to_string(getpid()));
  fs::create_directories(dir);

  try {
    LocalApi local(dir, 10);
    const auto& api = local.api;
    const auto& devices = local.devices;
    const uint16_t port = local.port();

    std::printf("local API on 127.0.0.1:%u, %d requests per measurement, data in %s\n", port, n, dir.c_str());

    // (a) a run of `true` against its floor, interleaved; then 16 phones at once.
    {
      const std::string settingsBytes = quobex::files::readFile(dir / "config.json").value_or("");
      std::vector<double> floor, run;
      Phone phone(port);
      for (int i = 0; i < 5; ++i) {
        runFloor(dir / "floor-config.json", settingsBytes);
        phone.Get("/run/true");
      }
      for (int i = 0; i < n; ++i) {
        floor.push_back(runFloor(dir / "floor-config.json", settingsBytes));
        run.push_back(phone.Get("/run/true"));
      }
      const double ratio = median(run) / median(floor);
      std::printf(
          "(a) /run/true median %.0f us | floor: bare /bin/sh -c true + atomic replace of the settings "
          "median %.0f us, p99 %.0f us | ratio %.2f (target <= 1.3): %s\n",
          median(run), median(floor), percentile(floor, 0.99), ratio, verdict(ratio <= 1.3));

      auto before = quobex::config::Load(dir / "config.json");
      Load load = phonesLoad(port, "/run/true", 16, std::max(n / 4, 25));
      auto after = quobex::config::Load(dir / "config.json");
      const long recorded = before && after ? after->commands[0].numRuns - before->commands[0].numRuns : -1;
      const double rate = static_cast<double>(load.latencies.size()) / load.seconds;
      std::printf(
          "    16 phones running it at once: median %.2f ms, p99 %.2f ms, %.0f runs/s | floor alone "
          "%.0f runs/s on one thread | %ld of %zu runs recorded: %s\n",
          median(load.latencies) / 1000, percentile(load.latencies, 0.99) / 1000, rate, 1e6 / median(floor),
          recorded, load.latencies.size(), verdict(recorded == static_cast<long>(load.latencies.size())));
    }

    // (b) one phone's "/status" against the I/O floor, interleaved.
    {
      std::vector<double> floor, status;
      Phone phone(port);
      for (int i = 0; i < 5; ++i) phone.Get("/status");
      for (int i = 0; i < n; ++i) {
        floor.push_back(ioFloor(dir / "config.json", dir / "floor.json"));
        status.push_back(phone.Get("/status"));
      }
      // Where the time goes: the same HTTP server with a handler that only answers, and the steps of
      // a protected request alone, the same number of times.
      auto bare = quobex::http::Server::Listen("127.0.0.1", 0,
                                               [](const quobex::http::Request&, quobex::http::Reply& reply) {
                                                 reply.headers.set("Content-Type", "application/json");
                                                 reply.body = "{\"success\":true}\n";
                                               });
      if (!bare) throw std::runtime_error(bare.error().message);
      (*bare)->serve();
      std::vector<double> bareTrip;
      {
        Phone barePhone((*bare)->port());
        for (int i = 0; i < n; ++i) bareTrip.push_back(barePhone.Get("/"));
      }
      (void)(*bare)->Shutdown(std::chrono::seconds(2));
      std::vector<double> reload, activity;
      for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        (void)api->reloadConfig();
        auto t1 = Clock::now();
        (void)devices->UpdateApprovedActivity(kPhone, "127.0.0.1", Time::now());
        auto t2 = Clock::now();
        reload.push_back(microsOf(t1 - t0));
        activity.push_back(microsOf(t2 - t1));
      }
      std::printf(
          "    steps alone (medians): HTTP round trip with an empty handler %.0f us, settings reload "
          "%.1f us, activity record %.0f us\n",
          median(bareTrip), median(reload), median(activity));
      const double ratio = median(status) / median(floor);
      std::printf(
          "(b) /status, 1 phone: median %.0f us | floor: stat + atomic replace median %.0f us | ratio "
          "%.2f (target <= 2): %s\n",
          median(status), median(floor), ratio, verdict(ratio <= 2.0));
    }

    // (c) 16 phones at once.
    {
      (void)phonesLoad(port, "/status", 16, 5);
      Load load = phonesLoad(port, "/status", 16, std::max(n / 4, 50));
      const double p99 = percentile(load.latencies, 0.99) / 1000;
      const double rate = static_cast<double>(load.latencies.size()) / load.seconds;
      std::printf(
          "(c) /status, 16 phones: median %.2f ms, p99 %.2f ms (target <= 4), %.0f requests/s "
          "(target >= 3000), %zu requests: %s\n",
          median(load.latencies) / 1000, p99, rate, load.latencies.size(), verdict(p99 <= 4 && rate >= 3000));
    }

    // (d) "/commands" with 10 and 10,000 saved commands.
    double small = 0, large = 0;
    std::size_t smallBytes = 0, largeBytes = 0;
    for (int commands : {10, 10000}) {
      writeSettings(dir / "config.json", commands);
      Phone phone(port);
      std::vector<double> lat;
      const int reps = commands > 1000 ? std::max(n / 4, 20) : n;
      for (int i = 0; i < 3; ++i) phone.Get("/commands");
      for (int i = 0; i < reps; ++i) lat.push_back(phone.Get("/commands"));
      (commands == 10 ? small : large) = median(lat);
      (commands == 10 ? smallBytes : largeBytes) = phone.lastBody().size();
    }
    std::printf(
        "(d) /commands with 10,000 commands median %.2f ms (%zu bytes; target <= 2 ms): %s | with 10 "
        "commands %.0f us (%zu bytes)\n",
        large / 1000, largeBytes, verdict(large <= 2000), small, smallBytes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_local_api: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
