// The local API on loopback, as an approved phone sees it, with the request-head check the program
// installs, measured against baselines of the same run (each printed beside its figure):
//  (a) "/run/{id}" of the command `true`, its run record on the disk before the reply, against a
//      bare spawn of `/bin/sh -c true` plus one atomic replace of a file the size of the settings
//      (ratio <= 1.3); then 16 phones running it at once: p99 and runs/s beside the same floor,
//      and every run recorded;
//  (b) "/status" with one phone against the I/O a protected request must do: one stat of the
//      settings plus one atomic replace of a small file in the same folder (ratio <= 2);
//  (c) "/status" with 16 phones at once: p99 <= 4 ms and >= 3,000 requests/s;
//  (d) "/commands" with 10,000 saved commands: median <= 5 ms (10 commands shown beside it).
// Replies are read into buffers reserved once per phone.
//
//   bench_local_api [requests per measurement, default 200] [data folder, default the temporary folder]
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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

#include "api/server.h"
#include "base/files.h"
#include "backend/mode.h"
#include "config/config.h"
#include "devices/store.h"
#include "http/server.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using quobex::Time;

constexpr const char* kKey = "bench-key-0123456789abcdef";
constexpr const char* kPhone = "0F3A6C1E-8B2D-4E7F-9A10-BENCHPHONE01";

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}
double Median(const std::vector<double>& v) { return Percentile(v, 0.5); }

// One phone: a keep-alive connection sending requests one after another, reading each reply into
// buffers reserved once.
class Phone {
 public:
  explicit Phone(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    buffer_.reserve(kReserve);
    res_.body().reserve(kReserve);
  }

  // The request's round trip in microseconds; throws when the answer is not 200.
  double Get(const std::string& target) {
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    req.set("X-API-Key", kKey);
    req.set("X-Device-ID", kPhone);
    req.keep_alive(true);
    res_.body().clear();  // keeps its capacity
    auto start = Clock::now();
    bhttp::write(socket_, req);
    bhttp::response_parser<bhttp::string_body> parser(std::move(res_));
    parser.body_limit(kReserve);
    bhttp::read(socket_, buffer_, parser);
    double us = Micros(Clock::now() - start);
    res_ = parser.release();
    if (res_.result_int() != 200) {
      throw std::runtime_error(target + " answered " + std::to_string(res_.result_int()) + ": " +
                               res_.body());
    }
    return us;
  }

  const std::string& LastBody() const { return res_.body(); }

 private:
  static constexpr std::size_t kReserve = 8 << 20;
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  bhttp::response<bhttp::string_body> res_;
};

std::vector<quobex::models::Command> Commands(int n) {
  std::vector<quobex::models::Command> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    quobex::models::Command c;
    c.id = i == 0 ? "true" : "cmd-" + std::to_string(i);
    c.name = i == 0 ? "True" : "Command " + std::to_string(i);
    c.command = i == 0 ? "true" : "echo " + std::to_string(i);
    c.kind = "command";
    c.isEnabled = true;
    out.push_back(std::move(c));
  }
  return out;
}

void WriteSettings(const fs::path& file, int commands) {
  quobex::config::Config cfg = quobex::config::Default();
  cfg.apiKeys = {kKey};
  cfg.commands = Commands(commands);
  if (auto r = quobex::config::Save(file, cfg); !r) throw std::runtime_error(r.error().message);
  // A file written this recently is re-read on every load; the figures are for settings at rest.
  std::this_thread::sleep_for(quobex::config::kIdentityTrustWindow + std::chrono::milliseconds(100));
}

// The bare spawn the run is measured against.
double SpawnTrue() {
  char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0)
    throw std::runtime_error("posix_spawn");
  int status = 0;
  waitpid(pid, &status, 0);
  return Micros(Clock::now() - start);
}

// The floor of a recorded run: the bare spawn, then one atomic replace of the settings' bytes.
double RunFloor(const fs::path& copy, const std::string& settingsBytes) {
  auto start = Clock::now();
  SpawnTrue();
  if (auto r = quobex::files::WriteAtomic(copy, settingsBytes); !r) throw std::runtime_error(r.error().message);
  return Micros(Clock::now() - start);
}

// The I/O floor of a protected request: one stat of the settings and one atomic replace of a small
// file (the activity record) in the same folder.
double IOFloor(const fs::path& settings, const fs::path& small) {
  auto start = Clock::now();
  struct stat st {};
  if (::stat(settings.c_str(), &st) != 0) throw std::runtime_error("stat " + settings.string());
  if (auto r = quobex::files::WriteAtomic(small, R"([{"deviceId":"bench","status":"approved"}])"); !r)
    throw std::runtime_error(r.error().message);
  return Micros(Clock::now() - start);
}

struct Load {
  std::vector<double> latencies;
  double seconds = 0;
};

Load PhonesLoad(uint16_t port, const std::string& target, int phones, int perPhone) {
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

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  fs::path dir = base / ("quobex-bench-api-" + std::to_string(getpid()));
  fs::create_directories(dir);

  try {
    WriteSettings(dir / "config.json", 10);
    auto devices = quobex::devices::NewStore(dir / "trusted-devices.json");
    if (!devices->CheckIn({.deviceID = kPhone, .name = "Bench"}, "127.0.0.1", "API Key 1", false,
                          Time::Now()) ||
        !devices->SetStatus(kPhone, "approved")) {
      throw std::runtime_error("could not approve the phone");
    }
    auto cfg = quobex::config::Load(dir / "config.json");
    if (!cfg) throw std::runtime_error(cfg.error().message);
    auto api = quobex::api::NewWithTrustedDevicesForBackendRuntime(
        *cfg, dir / "config.json", dir / "schedules.json", devices, {}, quobex::backend::kCloudflare,
        "bench-install", {});
    quobex::http::ServerOptions options;
    options.headerCheck = api->HeaderCheck();
    auto listening = quobex::http::Server::Listen("127.0.0.1", 0, api->Handler(), options);
    if (!listening) throw std::runtime_error(listening.error().message);
    auto server = std::move(*listening);
    server->Serve();
    const uint16_t port = server->Port();

    std::printf("local API on 127.0.0.1:%u, %d requests per measurement, data in %s\n", port, n, dir.c_str());

    // (a) a run of `true` against its floor, interleaved; then 16 phones at once.
    {
      const std::string settingsBytes = quobex::files::ReadFile(dir / "config.json").value_or("");
      std::vector<double> floor, run;
      Phone phone(port);
      for (int i = 0; i < 5; ++i) {
        RunFloor(dir / "floor-config.json", settingsBytes);
        phone.Get("/run/true");
      }
      for (int i = 0; i < n; ++i) {
        floor.push_back(RunFloor(dir / "floor-config.json", settingsBytes));
        run.push_back(phone.Get("/run/true"));
      }
      const double ratio = Median(run) / Median(floor);
      std::printf(
          "(a) /run/true median %.0f us | floor: bare /bin/sh -c true + atomic replace of the settings median "
          "%.0f us, p99 %.0f us | ratio %.2f (target <= 1.3): %s\n",
          Median(run), Median(floor), Percentile(floor, 0.99), ratio, Verdict(ratio <= 1.3));

      auto before = quobex::config::Load(dir / "config.json");
      Load load = PhonesLoad(port, "/run/true", 16, std::max(n / 4, 25));
      auto after = quobex::config::Load(dir / "config.json");
      const long recorded = before && after ? after->commands[0].numRuns - before->commands[0].numRuns : -1;
      const double rate = static_cast<double>(load.latencies.size()) / load.seconds;
      std::printf(
          "    16 phones running it at once: median %.2f ms, p99 %.2f ms, %.0f runs/s | floor alone "
          "%.0f runs/s on one thread | %ld of %zu runs recorded: %s\n",
          Median(load.latencies) / 1000, Percentile(load.latencies, 0.99) / 1000, rate, 1e6 / Median(floor),
          recorded, load.latencies.size(), Verdict(recorded == static_cast<long>(load.latencies.size())));
    }

    // (b) one phone's "/status" against the I/O floor, interleaved.
    {
      std::vector<double> floor, status;
      Phone phone(port);
      for (int i = 0; i < 5; ++i) phone.Get("/status");
      for (int i = 0; i < n; ++i) {
        floor.push_back(IOFloor(dir / "config.json", dir / "floor.json"));
        status.push_back(phone.Get("/status"));
      }
      // Where the time goes: the same HTTP server with a handler that only answers, and the steps of
      // a protected request alone, the same number of times.
      auto bare = quobex::http::Server::Listen("127.0.0.1", 0,
                                               [](const quobex::http::Request&, quobex::http::Reply& reply) {
                                                 reply.headers.Set("Content-Type", "application/json");
                                                 reply.body = "{\"success\":true}\n";
                                               });
      if (!bare) throw std::runtime_error(bare.error().message);
      (*bare)->Serve();
      std::vector<double> bareTrip;
      {
        Phone barePhone((*bare)->Port());
        for (int i = 0; i < n; ++i) bareTrip.push_back(barePhone.Get("/"));
      }
      (void)(*bare)->Shutdown(std::chrono::seconds(2));
      std::vector<double> reload, activity;
      for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        (void)api->reloadConfig();
        auto t1 = Clock::now();
        (void)devices->UpdateApprovedActivity(kPhone, "127.0.0.1", Time::Now());
        auto t2 = Clock::now();
        reload.push_back(Micros(t1 - t0));
        activity.push_back(Micros(t2 - t1));
      }
      std::printf(
          "    steps alone (medians): HTTP round trip with an empty handler %.0f us, settings reload "
          "%.1f us, activity record %.0f us\n",
          Median(bareTrip), Median(reload), Median(activity));
      const double ratio = Median(status) / Median(floor);
      std::printf(
          "(b) /status, 1 phone: median %.0f us | floor: stat + atomic replace median %.0f us | ratio "
          "%.2f (target <= 2): %s\n",
          Median(status), Median(floor), ratio, Verdict(ratio <= 2.0));
    }

    // (c) 16 phones at once.
    {
      (void)PhonesLoad(port, "/status", 16, 5);
      Load load = PhonesLoad(port, "/status", 16, std::max(n / 4, 50));
      const double p99 = Percentile(load.latencies, 0.99) / 1000;
      const double rate = static_cast<double>(load.latencies.size()) / load.seconds;
      std::printf(
          "(c) /status, 16 phones: median %.2f ms, p99 %.2f ms (target <= 4), %.0f requests/s "
          "(target >= 3000), %zu requests: %s\n",
          Median(load.latencies) / 1000, p99, rate, load.latencies.size(),
          Verdict(p99 <= 4 && rate >= 3000));
    }

    // (d) "/commands" with 10 and 10,000 saved commands.
    double small = 0, large = 0;
    std::size_t smallBytes = 0, largeBytes = 0;
    for (int commands : {10, 10000}) {
      WriteSettings(dir / "config.json", commands);
      Phone phone(port);
      std::vector<double> lat;
      const int reps = commands > 1000 ? std::max(n / 4, 20) : n;
      for (int i = 0; i < 3; ++i) phone.Get("/commands");
      for (int i = 0; i < reps; ++i) lat.push_back(phone.Get("/commands"));
      (commands == 10 ? small : large) = Median(lat);
      (commands == 10 ? smallBytes : largeBytes) = phone.LastBody().size();
    }
    std::printf(
        "(d) /commands with 10,000 commands median %.2f ms (%zu bytes; target <= 5 ms): %s | with 10 "
        "commands %.0f us (%zu bytes)\n",
        large / 1000, largeBytes, Verdict(large <= 5000), small, smallBytes);

    (void)server->Shutdown(std::chrono::seconds(5));
    api->Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_local_api: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
