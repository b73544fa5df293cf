// The local API on loopback, as an approved phone sees it, measured against baselines of the same
// run:
//  (a) "/run/{id}" of the command `true` (settings reload, activity record, the run and its run
//      record) against a bare spawn of `/bin/sh -c true`: the median of each and their ratio;
//  (b) "/status" with 1 and with 16 phones at once: median and 99th percentile;
//  (c) "/commands" with 10 and with 10,000 saved commands: the median of each and their ratio.
//
//   bench_local_api [requests per measurement, default 200] [folder, default the temporary folder]
#include <spawn.h>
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

// One phone: a keep-alive connection sending requests one after another.
class Phone {
 public:
  explicit Phone(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  // The request's round trip in microseconds; throws when the answer is not 200.
  double Get(const std::string& target) {
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    req.set("X-API-Key", kKey);
    req.set("X-Device-ID", kPhone);
    req.keep_alive(true);
    auto start = Clock::now();
    bhttp::write(socket_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket_, buffer_, res);
    double us = Micros(Clock::now() - start);
    if (res.result_int() != 200) {
      throw std::runtime_error(target + " answered " + std::to_string(res.result_int()) + ": " + res.body());
    }
    last_body_ = std::move(res.body());
    return us;
  }

  const std::string& LastBody() const { return last_body_; }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string last_body_;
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

std::vector<double> StatusLatencies(uint16_t port, int phones, int perPhone) {
  std::vector<std::vector<double>> each(phones);
  std::vector<std::thread> threads;
  for (int p = 0; p < phones; ++p) {
    threads.emplace_back([&, p] {
      Phone phone(port);
      for (int i = 0; i < perPhone; ++i) each[p].push_back(phone.Get("/status"));
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
  return all;
}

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
    auto listening = quobex::http::Server::Listen("127.0.0.1", 0, api->Handler());
    if (!listening) throw std::runtime_error(listening.error().message);
    auto server = std::move(*listening);
    server->Serve();
    const uint16_t port = server->Port();

    std::printf("local API on 127.0.0.1:%u, %d requests per measurement, data in %s\n", port, n, dir.c_str());

    // (a) a run of `true` against a bare spawn.
    std::vector<double> spawn, run;
    {
      Phone phone(port);
      for (int i = 0; i < 5; ++i) {
        SpawnTrue();
        phone.Get("/run/true");
      }
      for (int i = 0; i < n; ++i) {
        spawn.push_back(SpawnTrue());
        run.push_back(phone.Get("/run/true"));
      }
    }
    const double runRatio = Median(run) / Median(spawn);
    std::printf(
        "(a) /run/true median %.0f us, bare /bin/sh -c true median %.0f us, ratio %.2f (target <= 2.0): %s\n",
        Median(run), Median(spawn), runRatio, runRatio <= 2.0 ? "met" : "NOT met");

    // Where a run's time goes: each step alone, the same number of times.
    {
      std::vector<double> load, activity, execute, record;
      auto command = Commands(1)[0];
      for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        (void)quobex::config::Load(dir / "config.json");
        auto t1 = Clock::now();
        (void)devices->UpdateApprovedActivity(kPhone, "127.0.0.1", Time::Now());
        auto t2 = Clock::now();
        auto result = quobex::runner::DefaultExecutor().ExecuteCommand(command, "", 15);
        auto t3 = Clock::now();
        (void)quobex::config::Update(dir / "config.json", quobex::config::RecordRunChange(
                                                              "true", result.Success, result.ExecutionState,
                                                              result.Output, Time::Now()));
        auto t4 = Clock::now();
        load.push_back(Micros(t1 - t0));
        activity.push_back(Micros(t2 - t1));
        execute.push_back(Micros(t3 - t2));
        record.push_back(Micros(t4 - t3));
      }
      std::printf(
          "    steps alone (medians): settings load %.0f us, activity record %.0f us, executor run %.0f us, "
          "run record %.0f us\n",
          Median(load), Median(activity), Median(execute), Median(record));
    }

    // (b) "/status" with 1 and 16 phones.
    for (int phones : {1, 16}) {
      auto lat = StatusLatencies(port, phones, std::max(n / phones, 20));
      std::printf("(b) /status with %2d phone(s): median %.0f us, p99 %.0f us (%zu requests)\n", phones,
                  Median(lat), Percentile(lat, 0.99), lat.size());
    }

    // (c) "/commands" with 10 and 10,000 saved commands.
    double small = 0, large = 0;
    std::size_t smallBytes = 0, largeBytes = 0;
    for (int commands : {10, 10000}) {
      WriteSettings(dir / "config.json", commands);
      Phone phone(port);
      std::vector<double> lat;
      const int reps = commands > 1000 ? std::max(n / 10, 10) : n;
      for (int i = 0; i < 3; ++i) phone.Get("/commands");
      for (int i = 0; i < reps; ++i) lat.push_back(phone.Get("/commands"));
      (commands == 10 ? small : large) = Median(lat);
      (commands == 10 ? smallBytes : largeBytes) = phone.LastBody().size();
    }
    std::printf(
        "(c) /commands with 10 commands median %.0f us (%zu bytes), with 10,000 median %.0f us (%zu bytes), "
        "ratio %.1f\n",
        small, smallBytes, large, largeBytes, large / small);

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
