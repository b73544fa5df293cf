/*
 * Owns the server's listening socket and its life from bind to shutdown. Once serving, one accept
 * is outstanding at a time: its handler admits, rejects or drops the connection and then arms the
 * next accept, or a pause after a failure. The core's mutex guards the counters, the session table
 * and the state flags shared by I/O threads and callers. Shutdown works from the outside in: the
 * acceptor, idle sessions, running requests, the handler pool and at last the I/O threads.
 */
#include "http/server_core.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "http/cloexec.h"

namespace quobex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A failed accept (out of descriptors, memory or buffers, or anything else the system refuses)
// ends nothing: after a pause that grows while the failures go on, the next connection is taken.
void Server::Core::acceptLater() {
  // Starting from 0, the pauses are 10, 20, 40 ms and so on to 640, then 1000 each time; a
  // successful accept sets the value back to 0.
  acceptBackoff = std::clamp(acceptBackoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  acceptPause.expires_after(acceptBackoff);
  acceptPause.async_wait([self = shared_from_this()](beast::error_code ec) {
    // Cancelling the pause arrives here as an error, and the accept loop ends.
    if (!ec) self->accept();
  });
}

void Server::Core::accept() {
  asyncAcceptCloexec(
      acceptor, [self = shared_from_this()](const beast::error_code& acceptError, tcp::socket accepted) {
        {
          std::lock_guard lock(self->mu);
          // Returning without a new accept is what ends the loop.
          if (self->stopping) return;
          if (acceptError) ++self->acceptFailures;
        }
        if (acceptError) return self->acceptLater();
        self->acceptBackoff = std::chrono::milliseconds(0);
        // Each connection runs on a strand of its own.
        beast::error_code ec;
        // A socket keeps the executor it was made with, so the descriptor is released from the
        // accepted socket and assigned to one made on the new strand.
        tcp::socket socket(asio::make_strand(self->ioc));
        // Has to be read before the release, after which the accepted socket has no descriptor to
        // ask.
        const auto protocol = accepted.local_endpoint(ec).protocol();
        const int fd = ec ? -1 : accepted.release(ec);
        if (!ec) socket.assign(protocol, fd, ec);
        if (ec) {
          // After the release neither socket owns the descriptor, so a failed assign must close it
          // by hand.
          if (fd >= 0) ::close(fd);
          return self->accept();  // that connection is gone; the next one is taken
        }
        std::shared_ptr<Session> session, victim;
        {
          std::lock_guard lock(self->mu);
          // Checked again because the mutex was free in between: a session added after Shutdown
          // has copied the table would miss being closed.
          if (self->stopping) return;
          bool rejected = false, drop = false;
          // Sessions chosen for eviction stay in open until they are gone. With a limit of 100,
          // 100 open and 1 evicting count as 99, so the newcomer needs no second victim.
          if (self->open - self->evicting >= self->opts.maxConnections) {
            if (!self->waiting.empty()) {
              // The queue holds raw pointers; the table's weak reference is locked to keep the
              // victim alive until evict() is called below, outside the mutex.
              Session* oldest = self->waiting.front();
              if (auto it = self->sessions.find(oldest); it != self->sessions.end())
                victim = it->second.lock();
              self->waiting.pop_front();
              oldest->isWaiting = false;
              oldest->evictChosen = true;
              ++self->evicting;
            } else if (self->rejecting < kMaxRejecting) {
              rejected = true;
            } else {
              drop = true;  // closed without a reply
            }
          }
          if (!drop) {
            session = newSession(self.get(), std::move(socket), rejected);
            if (rejected) {
              // The flag records which of the two counters this session has raised.
              session->rejectCounted = true;
              ++self->rejecting;
            } else {
              session->counted = true;
              ++self->open;
            }
            self->sessions[session.get()] = session;
          }
        }
        // Both calls come after the mutex is released, so session code can lock it without
        // deadlock.
        if (victim) victim->evict();
        if (session) session->Start();
        // Armed last, so accept handlers never overlap and acceptBackoff needs no lock.
        self->accept();
      });
}

Result<std::unique_ptr<Server>> Server::Listen(std::string address, uint16_t port, Handler handler,
                                               ServerOptions options) {
  // Limits of zero or less are replaced before the core is built from the options.
  if (options.maxConnections <= 0) options.maxConnections = defaultMaxConnections();
  if (options.maxConcurrentRequests <= 0) options.maxConcurrentRequests = 1;
  auto core = std::make_shared<Core>(options);
  core->handler = std::move(handler);
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return fail("listen tcp " + address + ": " + errorCodeText(ec));
  std::string where =
      std::string("listen ") + (addr.is_v4() ? "tcp4 " : "tcp6 ") + address + ":" + std::to_string(port);
  tcp::endpoint ep(addr, port);
  const auto retryUntil = std::chrono::steady_clock::now() + options.bindRetryFor;
  for (;;) {
    ec = openCloexec(core->acceptor, ep.protocol());
    // Must be set before bind; it lets a restarted server take its port while old connections are
    // still in TIME_WAIT.
    if (!ec) core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) core->acceptor.bind(ep, ec);
    if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Only a port in use is tried again, until the time is up; success and any other error leave
    // at once. With bindRetryFor at 0 there is a single try.
    if (ec != asio::error::address_in_use || std::chrono::steady_clock::now() >= retryUntil) break;
    beast::error_code ignored;
    core->acceptor.close(ignored);
    if (options.bindRetryWait) {
      options.bindRetryWait();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (ec) {
    return fail(where + ": bind: " + lowerFirst(errorCodeText(ec)));
  }
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

// With no time to wait, running requests are cancelled at once. After an earlier Shutdown this
// does nothing.
Server::~Server() { (void)Shutdown(std::chrono::milliseconds(0)); }

uint16_t Server::port() const {
  beast::error_code ec;
  // Asks the socket, so a server told to listen on port 0 reports the port the system chose. Gives
  // 0 once the acceptor is closed.
  auto ep = core_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::serve(std::function<void(const Error&)> onStopped) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->serving || core_->stopping) return;
    core_->serving = true;
    core_->onStopped = std::move(onStopped);
  }
  // Keeps run() from returning when nothing is pending; Shutdown takes the guard away.
  core_->work.emplace(asio::make_work_guard(core_->ioc));
  core_->accept();
  int started = 0;
  for (int i = 0; i < std::max(1, core_->opts.ioThreads); ++i) {
    if (!core_->ioThreads.start([core = core_.get()] { core->ioc.run(); })) break;  // fewer I/O threads
    ++started;
  }
  if (started == 0) {
    // None at all ends serving.
    std::function<void(const Error&)> cb;
    {
      std::lock_guard lock(core_->mu);
      // With serving false, stopAccepting and Shutdown do not wait for I/O threads that do not
      // exist; with stopping true, serve cannot be started again. The callback is moved out to be
      // called without the lock.
      core_->serving = false;
      core_->stopping = true;
      cb = std::move(core_->onStopped);
    }
    beast::error_code ec;
    core_->acceptor.close(ec);
    if (cb) cb(Error("http: no I/O thread could be started: the system refused a new thread"));
  }
}

ServerStats Server::stats() const {
  std::lock_guard lock(core_->mu);
  return ServerStats{.connections = core_->open - core_->evicting,
                     .idleConnections = static_cast<int>(core_->waiting.size()),
                     .requests = core_->active,
                     .acceptFailures = core_->acceptFailures};
}

void Server::stopAccepting() {
  auto core = core_;
  {
    std::lock_guard lock(core->mu);
    if (core->stopping) return;
    core->stopping = true;
    core->onStopped = nullptr;
    if (!core->serving) {
      // Not serving: no I/O thread can touch the acceptor.
      beast::error_code ec;
      core->acceptor.close(ec);
      return;
    }
  }
  // The acceptor belongs to the I/O threads; wait until one of them has closed it.
  std::promise<void> closed;
  // The posted task refers to a promise on this stack, so the wait must not be cut short. Called
  // from the only I/O thread, this would wait for itself forever.
  auto done = closed.get_future();
  asio::post(core->ioc, [core, &closed] {
    beast::error_code ec;
    core->acceptor.close(ec);
    core->acceptPause.cancel();
    closed.set_value();
  });
  done.wait();
}

Result<> Server::Shutdown(std::chrono::milliseconds deadline) {
  auto core = core_;
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(core->mu);
    // Separate from stopping, which stopAccepting may have set already while requests still need
    // draining. A second call returns success without waiting for the first.
    if (core->shutDown) return {};
    core->shutDown = true;
    core->stopping = true;
    core->onStopped = nullptr;
    for (auto& [_, weak] : core->sessions) {
      if (auto s = weak.lock()) open.push_back(s);
    }
  }
  // When no I/O thread runs, this close stays queued until the poll loop at the end.
  asio::post(core->ioc, [core] {
    beast::error_code ec;
    core->acceptor.close(ec);
    core->acceptPause.cancel();
  });
  for (auto& s : open) s->closeIfIdle();

  bool inTime;
  std::vector<Context> running;
  {
    std::unique_lock lock(core->mu);
    // The wait releases the mutex, so requests can finish meanwhile. A deadline of 0 only looks at
    // the current count.
    inTime = core->cv.wait_for(lock, deadline, [&] { return core->active == 0; });
    for (auto& [_, ctx] : core->inflight) running.push_back(ctx);
  }
  // The deadline has passed for what still runs: its handlers are told to stop.
  for (auto& ctx : running) ctx.cancel("server shutting down");
  for (auto& s : open) s->forceClose();
  open.clear();
  std::size_t stragglers = core->pool.Stop(std::chrono::steady_clock::now() + core->opts.cancelGrace);

  // Let the closes run, then end the I/O threads. Handlers still running answer nobody.
  bool serving;
  {
    std::lock_guard lock(core->mu);
    serving = core->serving;
  }
  if (serving) {
    // Shared, unlike the promise in stopAccepting: this wait gives up after 2 seconds, and the
    // posted task may still run later.
    auto flushed = std::make_shared<std::promise<void>>();
    auto f = flushed->get_future();
    asio::post(core->ioc, [flushed] { flushed->set_value(); });
    f.wait_for(std::chrono::seconds(2));
  }
  core->work.reset();
  {
    std::lock_guard lock(core->mu);
    core->ioStopped = true;
  }
  core->ioc.stop();
  core->ioThreads.close();
  // Run what completed meanwhile (cancelled accepts and reads, late answers) so that no queued
  // handler keeps a session or the core alive.
  core->ioc.restart();
  // A handler may queue another, so polling goes on until a round runs none. Without the restart
  // above, a stopped context would run nothing.
  while (core->ioc.poll() > 0) {
  }
  // Judged by the first wait alone: a request that ends only during the cancel grace still makes
  // this a timeout.
  if (!inTime) {
    std::string text = "http: shutdown deadline passed with requests in progress";
    if (stragglers > 0) text += " (" + std::to_string(stragglers) + " still running after cancellation)";
    return fail(text, ErrorKind::Timeout);
  }
  return {};
}

}  // namespace quobex::http
