// What serves forwarded launches for the lock that holds it: the loopback acceptor and its thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "app/single_instance/instance.h"

namespace quobex::app {

namespace forwarding {

class Connection;

// The serving places, touched only on the io thread: how many connections are served, and those
// still reading their request, oldest first; a new connection may push the oldest of them out.
struct Places {
  int active = 0;
  std::list<Connection*> reading;
};

}  // namespace forwarding

struct singleInstanceLock::Listener {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::steady_timer backoff{io};
  std::thread thread;
  std::string token;
  LaunchQueue* queue = nullptr;
  std::chrono::milliseconds timeout{2'000};
  int maxConnections = 4;
  std::chrono::milliseconds backoffDelay{100};
  std::function<void(int)> acceptFailed;
  forwarding::Places places;

  void accept();
  void close() {
    boost::asio::post(io, [this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace quobex::app
