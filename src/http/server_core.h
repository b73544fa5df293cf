// What the parts of the HTTP server share: the core (caps, connection tables, the I/O context,
// the workers) and the side of a connection the core works with. Private to src/http.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/context.h"
#include "base/thread_owner.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace quobex::http {

// Connections answered 503 at the connection cap linger a moment so the client reads the reply;
// past this many at once they are closed without one, so a flood cannot grow them.
constexpr int kMaxRejecting = 64;
// One connection as the core sees it; session.cpp reads and answers it.
class Session {
 public:
  virtual ~Session() = default;
  virtual void Start() = 0;
  // Closes the connection at once. Idle only: leaves a connection whose request is being
  // handled or written alone.
  virtual void closeIfIdle() = 0;
  virtual void forceClose() = 0;
  // Closes the connection for a newcomer when it is still waiting for a request head.
  virtual void evict() = 0;

  // Guarded by core->mu.
  std::list<Session*>::iterator waitingAt;
  bool isWaiting = false;
  bool evictChosen = false;
  bool counted = false;
  bool rejectCounted = false;
};

// A rejected session answers 503 and closes without reading.
std::shared_ptr<Session> newSession(Server::Core* core, boost::asio::ip::tcp::socket socket, bool rejected);

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  Handler handler;
  ServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // requests handed to a worker and not yet answered
  bool stopping = false;
  bool shutDown = false;
  bool ioStopped = false;  // no I/O thread runs any more; workers must not post to ioc
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::list<Session*> waiting;  // connections waiting for a request head or to close, oldest first
  int open = 0;                 // connections counted against maxConnections
  int evicting = 0;             // of those, chosen to close for a newcomer and not closed yet
  int rejecting = 0;            // connections being answered 503 at the cap
  int acceptFailures = 0;
  std::size_t bodyBytesHeld = 0;  // request bodies reserved by the connections reading or holding them
  std::unordered_map<Session*, Context> inflight;  // contexts of the requests with a worker
  std::function<void(const Error&)> onStopped;

  // Declared after the locks and tables its jobs use, so its workers are joined while those
  // exist. Every job holds the core, so the core can only end on a worker, inside its last job.
  WorkerPool pool;

  // Destroyed before the session table: destroying queued handlers may end sessions.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  boost::asio::steady_timer acceptPause{ioc};
  std::chrono::milliseconds acceptBackoff{0};  // I/O threads only: one accept is outstanding at a time
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  bool serving = false;  // guarded by mu: I/O threads were started
  // Last, so the I/O threads are joined before anything they use goes.
  ThreadOwner ioThreads{"http-io"};

  explicit Core(const ServerOptions& o) : opts(o), pool(o.maxConcurrentRequests, o.workerIdleTimeout) {}

  void accept();
  void acceptLater();
  void requestDone(Session* s) {
    std::lock_guard lock(mu);
    --active;
    inflight.erase(s);
    cv.notify_all();
  }
};

}  // namespace quobex::http
