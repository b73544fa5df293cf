/*
 * Hands a launch to the instance that already runs: it dials the holder's loopback address, writes
 * one JSON envelope with the holder's token and the launch data, and waits for one JSON answer
 * whose ok field decides the result. Connecting and exchanging are two runs of one io_context,
 * each under its own time limit. The handlers run inside run() on the calling thread, so they
 * share its local variables without a lock, and the call blocks until the exchange ends.
 */
#include "app/single_instance.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <functional>
#include <optional>

#include "app/single_instance_wire.h"
#include "http/cloexec.h"

namespace quobex::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using forwarding::IncrementalValue;
using forwarding::kLoopbackHost;

namespace {

std::optional<uint16_t> loopbackPort(std::string_view address) {
  const auto colon = address.rfind(':');
  // Only the literal loopback host passes: "localhost:80" is refused, so the token goes to no
  // other host.
  if (colon == std::string_view::npos || address.substr(0, colon) != kLoopbackHost) return std::nullopt;
  const std::string_view digits = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The digits must reach the end of the text: "80x" stops early. An unsigned int holds 70000, so
  // it is refused here instead of being cut to 4464 by the cast.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 ||
      port > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace

// ---- Forwarding a launch -----------------------------------------------------------------------

Result<> forwardToRunningInstance(const singleInstanceInfo& holder, const secondInstanceData& data,
                                  const SingleInstanceOptions& options) {
  const auto port = loopbackPort(holder.address);
  if (!port) return fail("invalid single-instance forwarding address");
  const std::string where = "tcp " + holder.address;

  asio::io_context io;
  tcp::socket socket(io);
  asio::steady_timer timer(io);
  bool timedOut = false;
  // Expiry closes the socket, which makes the pending operation complete with an error and so lets
  // run() return. A cancelled wait arrives with ec set and must leave the socket open for the
  // exchange.
  auto armTimer = [&](std::chrono::milliseconds limit) {
    timer.expires_after(limit);
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      timedOut = true;
      boost::system::error_code ignored;
      socket.close(ignored);
    });
  };

  boost::system::error_code connectError = http::openCloexec(socket, tcp::v4());
  if (connectError) return fail("dial " + where + ": " + lowerFirst(errorCodeText(connectError)));
  armTimer(options.connectTimeout);
  socket.async_connect(tcp::endpoint(asio::ip::make_address_v4(kLoopbackHost), *port),
                       [&](const boost::system::error_code& ec) {
                         connectError = ec;
                         // The wait is work too: without this, run() would last until the time
                         // limit.
                         timer.cancel();
                       });
  io.run();
  // Checked first, as the close on expiry also ends the connect with an error, which would hide
  // the timeout.
  if (timedOut) return fail("dial " + where + ": i/o timeout", ErrorKind::Timeout);
  if (connectError) return fail("dial " + where + ": " + lowerFirst(errorCodeText(connectError)));

  // run() leaves the context stopped once it is out of work; without a restart the second run()
  // would return at once.
  io.restart();
  armTimer(options.exchangeTimeout);
  const std::string request = json::encode(instanceForwardEnvelope{holder.token, data}) + "\n";
  IncrementalValue response(kMaxForwardResponseBytes);
  std::array<char, 1024> buf{};
  std::optional<Error> failure;
  bool complete = false;
  std::function<void()> readMore = [&] {
    // A read into an empty buffer completes at once with no bytes and no error, so without this
    // check readMore would spin until the timer expired.
    if (response.room() == 0) {
      failure = Error("read " + where + ": the answer is longer than 1024 bytes");
      timer.cancel();
      return;
    }
    socket.async_read_some(asio::buffer(buf.data(), std::min(buf.size(), response.room())),
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             if (n > 0) {
                               if (!response.feed(buf.data(), n)) {
                                 failure = Error("read " + where + ": the answer is not JSON");
                                 timer.cancel();
                                 return;
                               }
                               if (response.done()) {
                                 complete = true;
                                 timer.cancel();
                                 return;
                               }
                             }
                             if (ec == asio::error::eof) {
                               // A bare number such as 12 is complete only here; a value cut short
                               // makes finish() false.
                               complete = response.finish();
                               if (!complete)
                                 failure = Error("read " + where + ": unexpected end of the answer");
                               timer.cancel();
                               return;
                             }
                             if (ec) {
                               if (!timedOut)
                                 failure = Error("read " + where + ": " + lowerFirst(errorCodeText(ec)));
                               timer.cancel();
                               return;
                             }
                             readMore();
                           });
  };
  // asio::buffer only points at the request, so the string must live until run() returns.
  asio::async_write(socket, asio::buffer(request), [&](const boost::system::error_code& ec, std::size_t) {
    if (ec) {
      if (!timedOut) failure = Error("write " + where + ": " + lowerFirst(errorCodeText(ec)));
      timer.cancel();
      return;
    }
    readMore();
  });
  io.run();
  boost::system::error_code ignored;
  socket.close(ignored);
  if (timedOut) return fail("read " + where + ": i/o timeout", ErrorKind::Timeout);
  if (failure) return fail(*failure);
  if (!complete) return fail("read " + where + ": no answer");
  // decode() takes the value out of the parser, so it needs a complete one and works once.
  auto answer = response.decode<instanceForwardResponse>();
  if (!answer) return std::unexpected(answer.error());
  if (!answer->ok) return fail("running instance rejected the forwarded launch");
  return {};
}

}  // namespace quobex::app
