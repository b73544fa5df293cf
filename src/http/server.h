// The HTTP/1.1 server the local API and the host services run on. Connections are read on a few
// I/O threads; each request is handled on a thread of its own, since a handler may block for a
// command's whole run. A request's Context fires when its client hangs up. Header and body sizes
// and the waits for them are bounded, so a stalled client cannot hold the process; Shutdown waits
// for requests in progress up to a deadline and then closes what is left.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/mux.h"

namespace quobex::http {

struct ServerOptions {
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  std::chrono::milliseconds header_timeout{30'000};  // from the first wait for a request to its last header
  std::chrono::milliseconds body_timeout{60'000};
  int io_threads = 2;
};

class Server {
 public:
  // Binds and listens at once, so a busy port is reported here ("listen tcp 0.0.0.0:8080: address
  // already in use"). Port 0 picks a free port.
  static Result<std::unique_ptr<Server>> Listen(std::string address, uint16_t port, Handler handler,
                                                ServerOptions options = {});
  ~Server();

  uint16_t Port() const;

  // Starts serving in the background. on_stopped is called, once, when serving ends for any reason
  // other than Shutdown (an accept failure), with the cause.
  void Serve(std::function<void(const Error&)> on_stopped = {});

  // Closes the listening socket before returning (the port is free for a new server); requests in
  // progress and open connections carry on until Shutdown. Safe to call more than once.
  void StopAccepting();

  // Stops accepting, closes idle connections and waits for requests in progress until the
  // deadline; then closes the remaining connections (their requests' Contexts fire). Gives a
  // Timeout error when requests were still running at the deadline. Safe to call more than once.
  Result<> Shutdown(std::chrono::milliseconds deadline);

  struct Core;

 private:
  explicit Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace quobex::http
