// Sockets that no child process inherits. Asio opens and accepts with plain socket(2) and
// accept(2), so a command, a terminal or one of the web view's processes started at that moment
// (or later) would keep a copy: a listener then outlives a restart. These open, accept and connect
// with SOCK_CLOEXEC from the start.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <functional>
#include <memory>
#include <type_traits>

namespace quobex::http {

// Opens `socket` (an acceptor or a stream socket of Asio's tcp) for `protocol`, close-on-exec and
// non-blocking. Closes what it held first.
template <class Socket>
boost::system::error_code openCloexec(Socket& socket, const boost::asio::ip::tcp& protocol) {
  boost::system::error_code ec;
  if (socket.is_open()) socket.close(ec);
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Takes one connection from `acceptor` with accept4(SOCK_CLOEXEC) once it is readable, and calls
// `handler(ec, socket)` on the acceptor's executor. Cancelling or closing the acceptor ends the
// wait with operation_aborted. A connection that the peer reset before it was taken is skipped.
using AcceptHandler = std::function<void(const boost::system::error_code&, boost::asio::ip::tcp::socket)>;
void asyncAcceptCloexec(boost::asio::ip::tcp::acceptor& acceptor, AcceptHandler handler);

// Connects `stream` (a tcp::socket, or a Beast tcp_stream whose time limit then applies to each
// try) to the first of `endpoints` that answers, opening a close-on-exec socket for each try;
// calls `handler(ec, endpoint)`, with the last error when none answers.
template <class Stream, class Handler>
void asyncConnectCloexec(Stream& stream, const boost::asio::ip::tcp::resolver::results_type& endpoints,
                         Handler handler) {
  using tcp = boost::asio::ip::tcp;
  struct Op : std::enable_shared_from_this<Op> {
    Stream& stream;
    tcp::resolver::results_type endpoints;
    tcp::resolver::results_type::const_iterator next;
    Handler handler;
    boost::system::error_code last = boost::asio::error::host_not_found;
    Op(Stream& s, tcp::resolver::results_type eps, Handler h)
        : stream(s), endpoints(std::move(eps)), next(endpoints.begin()), handler(std::move(h)) {}
    tcp::socket& socket() {
      if constexpr (std::is_same_v<Stream, tcp::socket>) return stream;
      else return stream.socket();
    }
    void tryNext() {
      while (next != endpoints.end()) {
        const tcp::endpoint ep = next->endpoint();
        ++next;
        if (auto ec = openCloexec(socket(), ep.protocol())) {
          last = ec;
          continue;
        }
        stream.async_connect(ep, [self = this->shared_from_this(), ep](const boost::system::error_code& ec) {
          if (!ec) return self->handler(ec, ep);
          self->last = ec;
          if (ec == boost::asio::error::operation_aborted || ec == boost::beast::error::timeout) {
            return self->handler(ec, tcp::endpoint{});
          }
          self->tryNext();
        });
        return;
      }
      handler(last, tcp::endpoint{});
    }
  };
  std::make_shared<Op>(stream, endpoints, std::move(handler))->tryNext();
}

}  // namespace quobex::http
