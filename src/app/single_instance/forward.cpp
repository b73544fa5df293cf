/*
 * Sends one launch to the instance that holds the lock, over a loopback TCP connection, and tells
 * whether that instance accepted it. The public function takes the port from the holder's address
 * and repeats single attempts until one is accepted, one fails for good or the retry time runs
 * out. Each attempt has an io_context of its own and runs it twice on the calling thread, first to
 * connect, then to write the request and read the answer. The callbacks therefore share plain
 * local variables without a lock, and the caller is blocked until the result is known.
 */
#include "app/single_instance/instance.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <thread>

#include "app/single_instance/wire.h"
#include "http/cloexec.h"

namespace quobex::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using forwarding::IncrementalValue;
using forwarding::kLoopbackHost;

namespace {

// Accepts only the loopback host, a colon and a port from 1 to 65535. After the colon, "4321"
// gives 4321, while "", "0", "70000" and "80x" give nothing.
std::optional<uint16_t> loopbackPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || address.substr(0, colon) != kLoopbackHost) return std::nullopt;
  const std::string_view digits = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops at the first character that is no digit and still reports success, so "80x"
  // is caught only by comparing end with the end of the text.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 ||
      port > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace

// ---- Forwarding a launch -----------------------------------------------------------------------

namespace {

// Why one attempt failed, and whether another may do better: a refused, reset or cut-off connection
// says nothing of the holder's answer (it may have been between connections, or out of places), a
// time-out or an answer does.
struct AttemptFailure {
  Error error;
  bool retry = false;
};

// One attempt. Each io.run() returns once no operation is pending, so every path that finishes
// early must cancel the timer; otherwise the run would last until the time limit and count as a
// time-out.
std::expected<void, AttemptFailure> forwardOnce(const singleInstanceInfo& holder, uint16_t port,
                                                const secondInstanceData& data,
                                                const SingleInstanceOptions& options) {
  const std::string where = "tcp " + holder.address;
  const auto settled = [](std::string text, ErrorKind kind = ErrorKind::Other) {
    return std::unexpected(AttemptFailure{Error(std::move(text), kind), false});
  };
  const auto transient = [](std::string text) {
    return std::unexpected(AttemptFailure{Error(std::move(text)), true});
  };

  // Declared before the socket and the timer, which refer to it and so must be destroyed first.
  asio::io_context io;
  tcp::socket socket(io);
  asio::steady_timer timer(io);
  bool timedOut = false;
  auto armTimer = [&](std::chrono::milliseconds limit) {
    timer.expires_after(limit);
    timer.async_wait([&](const boost::system::error_code& ec) {
      // A cancelled wait arrives here with an error, and the socket stays open.
      if (ec) return;
      timedOut = true;
      boost::system::error_code ignored;
      // Closing the socket aborts its pending operation, whose handler then runs with an error,
      // and io.run() can return.
      socket.close(ignored);
    });
  };

  boost::system::error_code connectError = http::openCloexec(socket, tcp::v4());
  if (connectError) return settled("dial " + where + ": " + lowerFirst(errorCodeText(connectError)));
  armTimer(options.connectTimeout);
  socket.async_connect(tcp::endpoint(asio::ip::make_address_v4(kLoopbackHost), port),
                       [&](const boost::system::error_code& ec) {
                         connectError = ec;
                         timer.cancel();
                       });
  io.run();
  // Tested before connectError, because the close on a time-out makes the connect fail too.
  if (timedOut) return settled("dial " + where + ": i/o timeout", ErrorKind::Timeout);
  if (connectError) return transient("dial " + where + ": " + lowerFirst(errorCodeText(connectError)));

  // The first run ended for lack of work, which leaves the context stopped; without the restart
  // the next run would return at once.
  io.restart();
  // One limit covers the write and all the reads together.
  armTimer(options.exchangeTimeout);
  // asio::buffer only refers to this string, so it has to live until the second run ends.
  const std::string request = json::encode(instanceForwardEnvelope{holder.token, data}) + "\n";
  IncrementalValue response(kMaxForwardResponseBytes);
  std::array<char, 1024> buf{};
  std::optional<Error> failure;
  bool cutOff = false;  // the holder closed or reset the connection before its answer
  bool complete = false;
  std::function<void()> readMore = [&] {
    if (response.room() == 0) {
      failure = Error("read " + where + ": the answer is longer than 1024 bytes");
      timer.cancel();
      return;
    }
    // Never asks for more than the answer may still take up: with room for 24 bytes left, at most
    // 24 are read.
    socket.async_read_some(asio::buffer(buf.data(), std::min(buf.size(), response.room())),
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             if (n > 0) {
                               if (!response.feed(buf.data(), n)) {
                                 failure = Error("read " + where + ": the answer is not JSON");
                                 timer.cancel();
                                 return;
                               }
                               // A whole value ends the exchange without waiting for the holder to
                               // close the connection.
                               if (response.done()) {
                                 complete = true;
                                 timer.cancel();
                                 return;
                               }
                             }
                             if (ec == asio::error::eof) {
                               // At the end of the stream, finish() decides whether what has
                               // arrived is a whole value.
                               complete = response.finish();
                               if (!complete) {
                                 failure = Error("read " + where + ": unexpected end of the answer");
                                 cutOff = true;
                               }
                               timer.cancel();
                               return;
                             }
                             if (ec) {
                               // After a time-out this error comes from our own close, so it is
                               // not recorded as the holder's doing.
                               if (!timedOut) {
                                 failure = Error("read " + where + ": " + lowerFirst(errorCodeText(ec)));
                                 cutOff = true;
                               }
                               timer.cancel();
                               return;
                             }
                             readMore();
                           });
  };
  asio::async_write(socket, asio::buffer(request), [&](const boost::system::error_code& ec, std::size_t) {
    if (ec) {
      if (!timedOut) {
        failure = Error("write " + where + ": " + lowerFirst(errorCodeText(ec)));
        cutOff = true;
      }
      timer.cancel();
      return;
    }
    readMore();
  });
  io.run();
  boost::system::error_code ignored;
  socket.close(ignored);
  // The Timeout kind matters to the caller replacing an instance: it goes on to wait for the
  // holder instead of giving up.
  if (timedOut) return settled("read " + where + ": i/o timeout", ErrorKind::Timeout);
  // Only a cut-off connection is retried; an answer that is too long or not JSON is final.
  if (failure) return std::unexpected(AttemptFailure{*failure, cutOff});
  if (!complete) return transient("read " + where + ": no answer");
  auto answer = response.decode<instanceForwardResponse>();
  if (!answer) return std::unexpected(AttemptFailure{answer.error(), false});
  if (!answer->ok) return settled("running instance rejected the forwarded launch");
  return {};
}

}  // namespace

Result<> forwardToRunningInstance(const singleInstanceInfo& holder, const secondInstanceData& data,
                                  const SingleInstanceOptions& options) {
  const auto port = loopbackPort(holder.address);
  if (!port) return fail("invalid single-instance forwarding address");
  // The limit governs when an attempt may start, not when it ends. With the defaults, a failure at
  // 1940 ms is retried after 50 ms, one at 1950 ms is returned, and a last attempt may still use
  // its own connect and exchange time-outs.
  const auto deadline = std::chrono::steady_clock::now() + options.forwardRetryLimit;
  for (;;) {
    auto sent = forwardOnce(holder, *port, data, options);
    if (sent) return {};
    if (!sent.error().retry) return std::unexpected(std::move(sent.error().error));
    const auto now = std::chrono::steady_clock::now();
    if (now + options.forwardRetryInterval >= deadline) return std::unexpected(std::move(sent.error().error));
    if (options.forwardRetried) options.forwardRetried(sent.error().error);
    std::this_thread::sleep_for(options.forwardRetryInterval);
  }
}

}  // namespace quobex::app
