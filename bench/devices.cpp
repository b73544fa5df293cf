// Cost of the two trusted-device writes that every phone request makes (a check-in, and the
// activity record after each authenticated request) as the number of stored phones grows. Each
// change rewrites the whole file, so the cost should grow with the list; the baseline is the bare
// atomic write of the same file, measured in the same run.
//
// Then 16 phones recording activity at once: the changes are group-committed, so their latency
// should stay near one write and their throughput grow well past one writer's. The floor is one
// writer's activity record alone, measured in the same run.
//
//   bench_devices [operations per measurement, default 200] [folder, default the temporary folder]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "devices/store.h"
#include "models/device.h"

namespace {

namespace fs = std::filesystem;
using quobex::Time;
using quobex::devices::NewStore;
using quobex::devices::StoreOptions;
using quobex::models::DeviceMetadata;
using quobex::models::TrustedDevice;

using Clock = std::chrono::steady_clock;

std::string deviceID(int i) { return "0F3A6C1E-8B2D-4E7F-9A10-" + std::to_string(100000000000 + i); }

std::vector<TrustedDevice> phones(int n, Time at) {
  std::vector<TrustedDevice> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    TrustedDevice d;
    d.deviceID = deviceID(i);
    d.name = "Phone " + std::to_string(i);
    d.model = "iPhone 15 Pro Max";
    d.systemName = "iOS";
    d.systemVersion = "17.4";
    d.appVersion = "2.0";
    d.firstSeen = at;
    d.lastSeen = at;
    d.lastIPAddress = "192.168.1." + std::to_string(i % 250 + 2);
    d.status = "approved";
    d.apiKeyName = "API Key 1";
    out.push_back(std::move(d));
  }
  return out;
}

// One list size: the store over its file and a second file for the baseline writes.
struct Setup {
  int devices;
  fs::path dir;
  std::string bytes;
  std::shared_ptr<quobex::devices::Store> store;
  std::shared_ptr<std::atomic<long>> writes = std::make_shared<std::atomic<long>>(0);
  std::vector<double> baselineUs, checkInUs, activityUs;  // one per round
  int next = 0;                                           // operations done, for times and phones
};

const Time kT0 = Time::fromUnix(1714550400);

Setup prepare(const fs::path& root, int n) {
  Setup s;
  s.devices = n;
  s.dir = root / ("devices-" + std::to_string(n));
  s.bytes = quobex::json::encodeIndent(phones(n, kT0));
  fs::create_directories(s.dir);
  const fs::path file = s.dir / "trusted-devices.json";
  if (auto r = quobex::files::writeAtomic(file, s.bytes, {.mode = 0600}); !r) {
    std::fprintf(stderr, "write: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  s.store = NewStore(
      file, StoreOptions{.write = [writes = s.writes](const fs::path& p, std::string_view bytes) {
        ++*writes;
        return quobex::files::writeAtomic(p, bytes, {.mode = 0600, .tempPrefix = ".trusted-devices-"});
      }});
  if (s.store->loadError()) {
    std::fprintf(stderr, "load: %s\n", s.store->loadError()->message.c_str());
    std::exit(1);
  }
  return s;
}

template <class F>
double microsPerOp(int ops, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < ops; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / ops;
}

void measureRound(Setup& s, int ops) {
  s.baselineUs.push_back(microsPerOp(
      ops, [&] { (void)quobex::files::writeAtomic(s.dir / "baseline.json", s.bytes, {.mode = 0600}); }));
  // Spread the phones over the whole list so that the look-up is not always at the front.
  s.checkInUs.push_back(microsPerOp(ops, [&] {
    const int i = s.next++;
    const int k = static_cast<int>((static_cast<long long>(i) * 7919) % s.devices);
    DeviceMetadata md{.deviceID = deviceID(k),
                      .name = "Phone " + std::to_string(k),
                      .model = "iPhone16,2",
                      .systemName = "iOS",
                      .systemVersion = "17.4",
                      .appVersion = "2.0"};
    auto r = s.store->CheckIn(md, "192.168.1.9", "API Key 1", false, kT0.add(std::chrono::seconds(i)));
    if (!r) {
      std::fprintf(stderr, "check-in: %s\n", r.error().message.c_str());
      std::exit(1);
    }
  }));
  s.activityUs.push_back(microsPerOp(ops, [&] {
    const int i = s.next++;
    const int k = static_cast<int>((static_cast<long long>(i) * 7919) % s.devices);
    auto r = s.store->UpdateApprovedActivity(deviceID(k), "192.168.1.9", kT0.add(std::chrono::seconds(i)));
    if (!r) {
      std::fprintf(stderr, "activity: %s\n", r.error().message.c_str());
      std::exit(1);
    }
  }));
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

struct Concurrent {
  double floorUs;       // one writer, one activity record at a time
  double p50Us, p99Us;  // the phones' activity records at once
  double opsPerSec, floorOpsPerSec;
  double changesPerWrite;
};

// phones threads, each recording its own phone's activity opsEach times as fast as it can.
Concurrent runConcurrent(Setup& s, int phones, int opsEach) {
  Concurrent c{};
  const int floorOps = opsEach;
  c.floorUs = microsPerOp(floorOps, [&] {
    const int i = s.next++;
    (void)s.store->UpdateApprovedActivity(deviceID(i % s.devices), "192.168.1.9",
                                          kT0.add(std::chrono::seconds(i)));
  });
  c.floorOpsPerSec = 1e6 / c.floorUs;

  std::vector<std::vector<double>> lat(phones);
  const long writesBefore = *s.writes;
  std::atomic<int> ready = 0;
  std::atomic<bool> go = false;
  const int base = s.next;
  s.next += phones * opsEach;
  Clock::time_point start;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < phones; ++t) {
      threads.emplace_back([&, t] {
        lat[t].reserve(opsEach);
        const std::string id = deviceID(t % s.devices);
        ++ready;
        while (!go) std::this_thread::yield();
        for (int i = 0; i < opsEach; ++i) {
          const auto t0 = Clock::now();
          auto r = s.store->UpdateApprovedActivity(id, "192.168.1.9",
                                                   kT0.add(std::chrono::seconds(base + t * opsEach + i)));
          lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          if (!r) {
            std::fprintf(stderr, "activity: %s\n", r.error().message.c_str());
            std::exit(1);
          }
        }
      });
    }
    while (ready < phones) std::this_thread::yield();
    start = Clock::now();
    go = true;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  c.p50Us = percentile(all, 0.50);
  c.p99Us = percentile(all, 0.99);
  c.opsPerSec = static_cast<double>(all.size()) / secs;
  c.changesPerWrite = static_cast<double>(all.size()) / static_cast<double>(*s.writes - writesBefore);
  return c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int ops = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  fs::path root = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  root /= "quobex-bench-devices-" + std::to_string(::getpid());
  fs::create_directories(root);

  // The sizes take turns in every round, so that a slow patch of the disk hits both alike.
  constexpr int kRounds = 10;
  std::vector<Setup> sizes;
  for (int n : {100, 1000}) sizes.push_back(prepare(root, n));
  for (int round = 0; round < kRounds; ++round) {
    for (Setup& s : sizes) measureRound(s, ops / kRounds);
  }

  std::printf("%d operations of each kind per size (median of %d rounds), files in %s\n\n", ops, kRounds,
              root.c_str());
  std::printf("%8s  %14s  %14s  %14s  %12s  %12s\n", "devices", "baseline us/op", "CheckIn us/op",
              "Activity us/op", "CheckIn/base", "Activity/base");
  struct Med {
    double base, checkIn, activity;
  };
  std::vector<Med> med;
  for (const Setup& s : sizes) {
    med.push_back({median(s.baselineUs), median(s.checkInUs), median(s.activityUs)});
    const Med& m = med.back();
    std::printf("%8d  %14.1f  %14.1f  %14.1f  %12.2f  %12.2f\n", s.devices, m.base, m.checkIn, m.activity,
                m.checkIn / m.base, m.activity / m.base);
  }
  std::printf("\ngrowth from %d to %d devices: baseline x%.2f, CheckIn x%.2f, UpdateApprovedActivity x%.2f\n",
              sizes[0].devices, sizes[1].devices, med[1].base / med[0].base, med[1].checkIn / med[0].checkIn,
              med[1].activity / med[0].activity);

  constexpr int kPhones = 16;
  const int opsEach = std::max(5, ops / kRounds);
  std::printf("\n%d phones at once, %d activity records each (median of %d rounds)\n\n", kPhones, opsEach,
              kRounds);
  std::printf("%8s  %12s  %10s  %10s  %10s  %12s  %12s  %10s  %10s\n", "devices", "floor us/op", "p50 us",
              "p99 us", "p99/floor", "ops/s", "floor ops/s", "ops/floor", "ops/write");
  for (Setup& s : sizes) {
    std::vector<double> floor, p50, p99, rate, floorRate, perWrite;
    for (int round = 0; round < kRounds; ++round) {
      const Concurrent c = runConcurrent(s, kPhones, opsEach);
      floor.push_back(c.floorUs);
      p50.push_back(c.p50Us);
      p99.push_back(c.p99Us);
      rate.push_back(c.opsPerSec);
      floorRate.push_back(c.floorOpsPerSec);
      perWrite.push_back(c.changesPerWrite);
    }
    std::printf("%8d  %12.1f  %10.1f  %10.1f  %10.2f  %12.0f  %12.0f  %10.2f  %10.1f\n", s.devices,
                median(floor), median(p50), median(p99), median(p99) / median(floor), median(rate),
                median(floorRate), median(rate) / median(floorRate), median(perWrite));
  }

  sizes.clear();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
