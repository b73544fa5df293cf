/*
 * Serves launches forwarded over loopback and hands them to a bounded queue. The accept handler
 * gives each socket to a Connection, which reads one request, checks its token, pushes its data to
 * the LaunchQueue and writes back whether that succeeded. Connections and their shared Places run
 * on the io thread without locks; the queue has a mutex because its consumer may block in pop() on
 * another thread.
 */
#include "app/single_instance/listener.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <utility>

#include "app/single_instance/wire.h"
#include "http/cloexec.h"

namespace quobex::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using forwarding::IncrementalValue;

// ---- The queue ---------------------------------------------------------------------------------

bool LaunchQueue::tryPush(secondInstanceData d) {
  // Does not wait for room, since the caller is the io thread: a full or closed queue gives false,
  // which the peer receives as its answer.
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(d));
  cv_.notify_one();
  return true;
}

// Blocks until a launch arrives or the queue closes. Closing wins: launches still queued then are
// not handed out.
std::optional<secondInstanceData> LaunchQueue::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (closed_) return std::nullopt;
  secondInstanceData d = std::move(items_.front());
  items_.pop_front();
  return d;
}

void LaunchQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::size_t LaunchQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// ---- Serving forwarded launches ----------------------------------------------------------------

namespace forwarding {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::string_view token, LaunchQueue& queue, Places& places)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), token_(token), queue_(queue), places_(places) {
    ++places_.active;
    waiting_ = places_.reading.insert(places_.reading.end(), this);
  }

  // Separate from the constructor because shared_from_this() needs an owning shared_ptr. The
  // single deadline covers reading and answering, and arriving bytes do not extend it.
  void start(std::chrono::milliseconds timeout) {
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->end();
    });
    read();
  }

  // Gives up its place to a newer connection: its peer sees the end of the stream.
  void pushOut() { end(); }

 private:
  void read() {
    if (request_.room() == 0) return answer(false);  // over the cap: not decoded
    socket_.async_read_some(asio::buffer(buf_.data(), std::min(buf_.size(), request_.room())),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              self->onRead(ec, n);
                            });
  }

  void onRead(const boost::system::error_code& ec, std::size_t n) {
    // A timeout or push-out may have ended the connection while this completion was already
    // queued.
    if (ended_) return;
    if (n > 0) {
      if (!request_.feed(buf_.data(), n)) return answer(false);
      if (request_.done()) return decide();
    }
    if (ec == asio::error::eof) return request_.finish() ? decide() : answer(false);
    if (ec) return end();
    read();
  }

  void decide() {
    auto envelope = request_.decode<instanceForwardEnvelope>();
    if (!envelope || !tokensMatch(envelope->token, token_)) return answer(false);
    answer(queue_.tryPush(std::move(envelope->data)));
  }

  // From here on the connection keeps its place until its answer is written.
  void answer(bool ok) {
    leaveWaiting();
    // async_write does not copy the text, so it stays in a member that self keeps alive until the
    // handler runs.
    reply_ = json::encode(instanceForwardResponse{ok}) + "\n";
    asio::async_write(
        socket_, asio::buffer(reply_),
        [self = shared_from_this()](const boost::system::error_code&, std::size_t) { self->end(); });
  }

  void leaveWaiting() {
    if (waiting_ == places_.reading.end()) return;
    places_.reading.erase(waiting_);
    waiting_ = places_.reading.end();
  }

  // Runs its body once, however many of the timer, a push-out and the write handler arrive, so
  // active drops by one per connection. Keep this out of a destructor: operations still pending at
  // shutdown are destroyed with io, after places.
  void end() {
    if (ended_) return;
    ended_ = true;
    leaveWaiting();
    --places_.active;
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string_view token_;
  LaunchQueue& queue_;
  Places& places_;
  std::list<Connection*>::iterator waiting_;
  bool ended_ = false;
  IncrementalValue request_{kMaxForwardRequestBytes};
  std::array<char, 4096> buf_{};
  std::string reply_;
};

}  // namespace forwarding

void singleInstanceLock::Listener::accept() {
  http::asyncAcceptCloexec(acceptor, [this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: the connection stays queued, and taking it again at once
      // would only spin.
      if (acceptFailed) acceptFailed(ec.value());
      backoff.expires_after(backoffDelay);
      backoff.async_wait([this](const boost::system::error_code& waited) {
        if (!waited) accept();
      });
      return;
    }
    // With maxConnections 4 and four active, ending the oldest reader leaves three and the
    // newcomer makes four. If all four are already answering, none is pushed out and the newcomer
    // is dropped.
    if (places.active >= maxConnections && !places.reading.empty()) places.reading.front()->pushOut();
    if (places.active < maxConnections) {
      std::make_shared<forwarding::Connection>(std::move(socket), token, *queue, places)->start(timeout);
    }  // else the socket closes here
    accept();
  });
}

}  // namespace quobex::app
