// The HTTP/1.1 server the local API and the host services run on. Connections are read on a few
// I/O threads; requests are handled on a bounded pool of worker threads owned by the server (a
// handler may block for a command's whole run, so the pool is generous). Open connections are
// capped inside the descriptor budget: at the cap the oldest connection still waiting for a request
// head is closed to make room, and when none is, the new connection gets a 503. A request past the
// worker cap gets a 503 too, and so does one whose worker thread could not be made; neither ends
// the process. A request's Context fires when its client hangs up or Shutdown passes its deadline.
// Header and body sizes and the waits for them are bounded, and so are the bodies held at once
// across connections, so a stalled or flooding client cannot hold the process. Every socket is
// close-on-exec from the start: no child process keeps the port or a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/mux.h"

namespace quobex::http {

// Looks at a request's head (method, target, path, headers, client address; the body is empty)
// before any body byte is read. Returns true when it has answered in reply: the body is then never
// read and the connection closes after the reply. A request it lets through reaches the handler as
// the same Request, with what the check left in its admission; one whose client waits for leave
// to send the body (Expect: 100-continue) first gets "100 Continue". Runs on a worker thread.
using HeaderCheck = std::function<bool(Request& head, Reply& reply)>;

struct ServerOptions {
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxBodyBytes = 1024 * 1024;
  // Request bodies read or held at once, all connections together. A body that would pass it is
  // refused with a 503 before any of it is read.
  std::size_t maxBodyBytesHeld = 32 * 1024 * 1024;
  std::chrono::milliseconds headerTimeout{30'000};  // from the first wait for a request to its last header
  std::chrono::milliseconds bodyTimeout{60'000};
  int ioThreads = 2;
  // Requests handled at once (worker threads at most).
  int maxConcurrentRequests = 64;
  // Open connections at once; 0 takes defaultMaxConnections() when the server listens.
  int maxConnections = 0;
  // A worker with nothing to do for this long ends; the pool grows again on demand.
  std::chrono::milliseconds workerIdleTimeout{30'000};
  // After Shutdown's deadline has cancelled the requests, how long it still waits for their
  // handlers to return.
  std::chrono::milliseconds cancelGrace{1'000};
  HeaderCheck headerCheck;
  // How long a port found in use is tried again: after a restart, a process this one has just
  // started may hold the old listener between its fork and exec.
  std::chrono::milliseconds bindRetryFor{500};
  // Waits between two tries; a short sleep when empty.
  std::function<void()> bindRetryWait;
};

// A quarter of the soft descriptor limit, at least 8 and at most 4096: room for the connections
// while files, pipes of command runs and the rest of the process keep the remainder.
int defaultMaxConnections();
int maxConnectionsForLimit(std::uint64_t softLimit);

// Raises the soft RLIMIT_NOFILE to the hard limit; gives the soft limit in force afterwards. Call
// at start-up, before the server listens.
Result<std::uint64_t> raiseDescriptorLimit();

// What the server holds at one moment.
struct ServerStats {
  int connections = 0;      // counted against maxConnections
  int idleConnections = 0;  // of those, waiting for a request (the ones a newcomer may replace)
  int requests = 0;         // handed to a worker and not yet answered
  int acceptFailures = 0;   // accepts the system refused (out of descriptors, memory) so far
};

class Server {
 public:
  // Binds and listens at once, so a busy port is reported here ("listen tcp 0.0.0.0:8080: address
  // already in use"). Port 0 picks a free port.
  static Result<std::unique_ptr<Server>> Listen(std::string address, uint16_t port, Handler handler,
                                                ServerOptions options = {});
  ~Server();

  uint16_t port() const;
  ServerStats stats() const;

  // Starts serving in the background. onStopped is called, once, when serving ends for any reason
  // other than Shutdown (no I/O thread could be made), with the cause. A failed accept (out of
  // descriptors or memory) never ends serving: the next connection is taken after a short pause.
  void serve(std::function<void(const Error&)> onStopped = {});

  // Closes the listening socket before returning (the port is free for a new server); requests in
  // progress and open connections carry on until Shutdown. Safe to call more than once.
  void stopAccepting();

  // Stops accepting, closes idle connections and waits for requests in progress until the
  // deadline; then cancels the remaining requests' Contexts, closes their connections and joins
  // the worker threads, waiting cancelGrace more for handlers to return. Gives a Timeout error when
  // requests were still running at the deadline. Safe to call more than once.
  Result<> Shutdown(std::chrono::milliseconds deadline);

  struct Core;

 private:
  explicit Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace quobex::http
