// The CONNECT handshake on a stream connected to a proxy (proxy.h chooses the proxy).
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <memory>
#include <string>

#include "http/proxy.h"

namespace quobex::http {

namespace detail {
boost::beast::http::request<boost::beast::http::empty_body> connectRequest(const Proxy& proxy,
                                                                           const std::string& target);

template <class Stream>
struct ConnectOp {
  struct State {
    boost::beast::http::request<boost::beast::http::empty_body> request;
    boost::beast::flat_buffer buffer;
    boost::beast::http::response_parser<boost::beast::http::empty_body> parser;
  };
  Stream& stream;
  std::unique_ptr<State> state;
  int stage = 0;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    namespace bhttp = boost::beast::http;
    switch (stage) {
      case 0:
        stage = 1;
        state->parser.header_limit(16 * 1024);
        return bhttp::async_write(stream, state->request, std::move(self));
      case 1:
        if (ec) return self.complete(ec, 0);
        stage = 2;
        return bhttp::async_read_header(stream, state->buffer, state->parser, std::move(self));
      default: {
        if (ec) return self.complete(ec, 0);
        const int status = static_cast<int>(state->parser.get().result_int());
        // The service speaks only after the client, so nothing may follow the proxy's answer yet.
        if (status / 100 == 2 && state->buffer.size() != 0) {
          return self.complete(boost::beast::http::error::unexpected_body, status);
        }
        return self.complete({}, status);
      }
    }
  }
};
}  // namespace detail

// Opens the tunnel on a stream connected to the proxy: CONNECT target, and the head of the
// answer. Completes with (error_code, status); a status that is not 2xx is a refusal
// (proxyTunnelFailure words both). A Beast tcp_stream's time limit applies.
template <class Stream, class Token>
auto asyncProxyConnect(Stream& stream, const Proxy& proxy, const std::string& target, Token&& token) {
  auto state = std::make_unique<typename detail::ConnectOp<Stream>::State>();
  state->request = detail::connectRequest(proxy, target);
  return boost::asio::async_compose<Token, void(boost::system::error_code, int)>(
      detail::ConnectOp<Stream>{stream, std::move(state)}, token, stream);
}

}  // namespace quobex::http
