/*
 * Waits until the acceptor is readable, accepts one connection and hands it over as a socket that
 * is closed on exec. When there turns out to be nothing to take, the wait starts again and the
 * handler is not called.
 */
#include "http/cloexec.h"

namespace quobex::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void asyncAcceptCloexec(tcp::acceptor& acceptor, AcceptHandler handler) {
  acceptor.async_wait(tcp::acceptor::wait_read,
                      [&acceptor, handler = std::move(handler)](const boost::system::error_code& waited) mutable {
                        tcp::socket socket(acceptor.get_executor());
                        if (waited) return handler(waited, std::move(socket));
                        if (!acceptor.is_open()) return handler(asio::error::operation_aborted, std::move(socket));
                        // The flag is set by the accepting call itself, which leaves no moment for
                        // a process started on another thread to inherit the descriptor.
                        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                        if (fd < 0) {
                          const int err = errno;
                          // Nothing to take after all (another taker, or the peer reset it): wait again.
                          if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR ||
                              err == EPROTO) {
                            return asyncAcceptCloexec(acceptor, std::move(handler));
                          }
                          return handler({err, boost::system::system_category()}, std::move(socket));
                        }
                        boost::system::error_code ec;
                        socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
                        // The socket did not take ownership of fd, so it is closed here; the
                        // handler still runs and gets the error.
                        if (ec) ::close(fd);
                        handler(ec, std::move(socket));
                      });
}

}  // namespace quobex::http
