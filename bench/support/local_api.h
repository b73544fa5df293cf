// What the benchmarks that go through the local API share: an approved phone's key and ID, its
// keep-alive client, the statistics of their figures, and the API on 127.0.0.1 with the request-head
// check the program installs, over settings of a given number of commands (the first is `true`).
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

namespace quobex::bench {

inline constexpr const char* kKey = "bench-key-0123456789abcdef";
inline constexpr const char* kPhone = "0F3A6C1E-8B2D-4E7F-9A10-BENCHPHONE01";

inline double microsOf(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}
inline double median(const std::vector<double>& v) { return percentile(v, 0.5); }

// One phone: a keep-alive connection sending requests one after another, reading each reply into
// buffers reserved once.
class Phone {
 public:
  explicit Phone(uint16_t port) : socket_(ioc_) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    buffer_.reserve(kReserve);
    res_.body().reserve(kReserve);
  }

  // The request's round trip in microseconds; throws when the answer is not 200.
  double Get(const std::string& target) {
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    req.set("X-API-Key", kKey);
    req.set("X-Device-ID", kPhone);
    req.keep_alive(true);
    res_.body().clear();  // keeps its capacity
    auto start = std::chrono::steady_clock::now();
    bhttp::write(socket_, req);
    bhttp::response_parser<bhttp::string_body> parser(std::move(res_));
    parser.body_limit(kReserve);
    bhttp::read(socket_, buffer_, parser);
    double us = microsOf(std::chrono::steady_clock::now() - start);
    res_ = parser.release();
    if (res_.result_int() != 200) {
      throw std::runtime_error(target + " answered " + std::to_string(res_.result_int()) + ": " +
                               res_.body());
    }
    return us;
  }

  const std::string& lastBody() const { return res_.body(); }

 private:
  static constexpr std::size_t kReserve = 8 << 20;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::response<boost::beast::http::string_body> res_;
};

// n enabled commands; the first runs `true`, the others echo their number.
inline std::vector<models::Command> Commands(int n) {
  std::vector<models::Command> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    models::Command c;
    c.id = i == 0 ? "true" : "cmd-" + std::to_string(i);
    c.name = i == 0 ? "True" : "Command " + std::to_string(i);
    c.command = i == 0 ? "true" : "echo " + std::to_string(i);
    c.kind = "command";
    c.isEnabled = true;
    out.push_back(std::move(c));
  }
  return out;
}

// The settings with the phone's key and n commands.
inline void writeSettings(const std::filesystem::path& file, int commands) {
  config::Config cfg = config::Default();
  cfg.apiKeys = {kKey};
  cfg.commands = Commands(commands);
  if (auto r = config::Save(file, cfg); !r) throw std::runtime_error(r.error().message);
  // A file written this recently is re-read on every load; the figures are for settings at rest.
  std::this_thread::sleep_for(config::kIdentityTrustWindow + std::chrono::milliseconds(100));
}

// The local API serving the settings in dir (written with n commands) to the approved phone, as
// the program serves it; shut down at the end.
struct LocalApi {
  LocalApi(const std::filesystem::path& dir, int commands) {
    writeSettings(dir / "config.json", commands);
    devices = devices::NewStore(dir / "trusted-devices.json");
    if (!devices->CheckIn({.deviceID = kPhone, .name = "Bench"}, "127.0.0.1", "API Key 1", false,
                          Time::now()) ||
        !devices->SetStatus(kPhone, "approved")) {
      throw std::runtime_error("could not approve the phone");
    }
    auto cfg = config::Load(dir / "config.json");
    if (!cfg) throw std::runtime_error(cfg.error().message);
    api = api::NewWithTrustedDevicesForBackendRuntime(*cfg, dir / "config.json", dir / "schedules.json", devices,
                                                      {}, backend::kCloudflare, "bench-install", {});
    http::ServerOptions options;
    options.headerCheck = api->headerCheck();
    auto listening = http::Server::Listen("127.0.0.1", 0, api->Handler(), options);
    if (!listening) throw std::runtime_error(listening.error().message);
    server = std::move(*listening);
    server->serve();
  }
  ~LocalApi() {
    (void)server->Shutdown(std::chrono::seconds(5));
    api->Stop();
  }
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  uint16_t port() const { return server->port(); }

  std::shared_ptr<devices::Store> devices;
  std::shared_ptr<api::Server> api;
  std::unique_ptr<http::Server> server;
};

}  // namespace quobex::bench
