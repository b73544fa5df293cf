/*
 * Sends one HTTP/1.1 request over a fresh connection and returns the reply, turning asynchronous
 * library calls into a blocking sequence. Client::Do parses the URL, picks a proxy, resolves,
 * connects, opens a tunnel if needed, performs the TLS handshake for https and hands the stream to
 * exchange, which writes the request and reads the reply. These steps go through Steps::run on the
 * calling thread, so an ended Context can stop the one in progress by closing the socket. The
 * io_context and sockets live within one call. The query helpers at the end stand apart from this
 * path.
 */
#include "http/client.h"

#include "http/cloexec.h"
#include "http/proxy_connect.h"
#include "http/tls.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <optional>

namespace quobex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// "GET" → "Get", as the failure texts write the method.
std::string methodWord(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out.push_back(c);
  }
  return out;
}

// Runs one asynchronous step on a private io_context and waits for it. Steps run one after the
// other on the calling thread, so the exchange needs no strand.
class Steps {
 public:
  explicit Steps(const Context& ctx) : ctx_(ctx) {}

  asio::io_context& ioc() { return ioc_; }

  // Ends the step in progress (and every later one): the owner closes its socket in abort.
  void watchCancel(std::function<void()> abort) {
    abort_ = std::move(abort);
    // The callback may come on another thread, so it only sets the flag and posts; abort_ itself
    // runs inside ioc_.run, on the thread that uses the socket.
    reg_ = ctx_.onCancel([this] {
      aborted_ = true;
      asio::post(ioc_, [this] {
        if (abort_) abort_();
      });
    });
  }

  bool aborted() const { return aborted_ || ctx_.done(); }

  template <class Start>
  error_code run(Start&& start) {
    if (aborted()) return asio::error::operation_aborted;
    // Stays operation_aborted if the handler never runs, so an unfinished step cannot look like a
    // success.
    error_code out = asio::error::operation_aborted;
    start([&out](error_code ec, auto&&...) { out = ec; });
    // The io_context is left stopped once it runs out of work; without restart, run would return
    // at once for the next step.
    ioc_.restart();
    ioc_.run();
    return out;
  }

  // Destroys the registration first, so no cancel callback touches a dead io_context.
  ~Steps() { reg_.reset(); }

 private:
  const Context& ctx_;
  asio::io_context ioc_;
  std::function<void()> abort_;
  std::atomic<bool> aborted_{false};
  Registration reg_;
};

struct Failure {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
};

// The cause of a failed step: the Context's reason when it fired, else the transport's.
Failure stepFailure(const Context& ctx, const Steps& steps, const error_code& ec, std::string_view what) {
  // Checked before ec, because closing the socket makes the step fail with a transport error that
  // would hide the real reason.
  if (steps.aborted()) {
    if (auto err = ctx.err()) return {err->message, err->kind};
    return {"context canceled", ErrorKind::Cancelled};
  }
  std::string text(what);
  if (!text.empty()) text += ": ";
  return {text + errorCodeText(ec)};
}

template <class Stream>
Result<ClientResponse> exchange(Stream& stream, Steps& steps, const ClientRequest& req, const Endpoint& t,
                                Failure& failure) {
  // Besides the returned error, failure carries the cause and kind out to Do, which puts the
  // method and URL in front.
  auto failStep = [&](const error_code& ec, std::string_view what) -> Result<ClientResponse> {
    failure = stepFailure(req.context, steps, ec, what);
    return fail(failure.text, failure.kind);
  };

  bhttp::request<bhttp::string_body> out;
  bhttp::verb verb = bhttp::string_to_verb(req.method);
  if (verb == bhttp::verb::unknown) {
    out.method_string(req.method);
  } else {
    out.method(verb);
  }
  out.target(t.target);
  out.version(11);
  if (!req.headers.has("Host")) out.set(bhttp::field::host, t.hostPort);
  // insert keeps repeated names as separate header lines, where set would replace the earlier one.
  for (const auto& [k, v] : req.headers.All()) out.insert(k, v);
  out.body() = req.body;
  // Done after the caller's headers are in, so the length follows the body actually sent. A POST
  // with an empty body still announces length 0, while a GET without a body skips this.
  if (!req.body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put ||
      verb == bhttp::verb::patch) {
    out.prepare_payload();
  }
  out.keep_alive(false);

  if (auto ec = steps.run([&](auto h) { bhttp::async_write(stream, out, h); }); ec)
    return failStep(ec, "write");

  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);  // the cap below stops the reading instead
  parser.header_limit(64 * 1024);
  // A reply to HEAD may announce a length yet brings no body; without skip the parser would wait
  // for one.
  if (verb == bhttp::verb::head) parser.skip(true);
  if (auto ec = steps.run([&](auto h) { bhttp::async_read_header(stream, buf, parser, h); }); ec) {
    return failStep(ec, "read response");
  }

  ClientResponse res;
  res.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) res.headers.add(f.name_string(), f.value());

  char chunk[8192];
  while (!parser.is_done()) {
    std::size_t room = sizeof chunk;
    if (req.maxBodyBytes > 0) {
      // With a cap of 10000 and a longer body the rounds offer 8192 and then 1808 bytes; after
      // that room is 0 and the reply is marked truncated. The body never exceeds the cap, so the
      // subtraction cannot wrap.
      room = std::min(room, req.maxBodyBytes - res.body.size());
      if (room == 0) {
        res.truncated = true;
        break;
      }
    }
    parser.get().body().data = chunk;
    parser.get().body().size = room;
    auto ec = steps.run([&](auto h) { bhttp::async_read(stream, buf, parser, h); });
    // need_buffer only says that chunk is full; the next round offers it again.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return failStep(ec, "read body");
    // size now holds the unused part: 5192 left of 8192 means that 3000 bytes arrived.
    res.body.append(chunk, room - parser.get().body().size);
  }
  return res;
}

}  // namespace

// options_ is declared first and so initialised first, which lets proxy_ and tls_ read from it.
Client::Client(ClientOptions options)
    : options_(std::move(options)),
      proxy_(options_.proxy ? *options_.proxy : ProxyEnvironment::fromProcess()),
      tls_(std::make_unique<TlsClientContext>(options_.extraCAFile)) {}
// Defined here because the header only declares TlsClientContext, and the unique_ptr needs the
// full type to delete it.
Client::~Client() = default;

const Client& defaultClient() {
  // Made on the first call, so the proxy environment is read then and not again.
  static const Client client;
  return client;
}

Result<ClientResponse> Client::Do(const ClientRequest& req) const {
  const std::string prefix = methodWord(req.method) + " \"" + req.url + "\": ";
  auto failWith = [&](std::string cause, ErrorKind kind = ErrorKind::Other) -> Result<ClientResponse> {
    return fail(prefix + cause, kind);
  };

  auto target = parseEndpoint(req.url);
  if (!target) return failWith(target.error().message);
  if (target->scheme != "http" && target->scheme != "https") {
    return failWith("unsupported protocol scheme \"" + target->scheme + "\"");
  }
  auto proxy = proxyFor(proxy_, *target);
  if (!proxy) return failWith(proxy.error().message);
  if (auto err = req.context.err()) return failWith(err->message, err->kind);

  std::shared_ptr<ssl::context> sslCtx;
  if (target->tls) {
    auto made = tls_->Get();
    if (!made) return failWith(made.error().message);
    sslCtx = std::move(*made);
  }

  // Declared before the resolver and the streams, which use its io_context, so it is destroyed
  // after them.
  Steps steps(req.context);
  tcp::resolver resolver(steps.ioc());
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  if (target->tls) {
    secure.emplace(steps.ioc(), *sslCtx);
  } else {
    plain.emplace(steps.ioc());
  }
  // Exactly one of the two streams is filled; lowest gives connecting, tunnelling and closing the
  // same TCP layer in both cases.
  beast::tcp_stream& lowest = plain ? *plain : beast::get_lowest_layer(*secure);
  steps.watchCancel([&] {
    // A lookup has no socket to close, so it is cancelled on its own; the later steps wait on the
    // socket.
    resolver.cancel();
    error_code ignored;
    lowest.socket().close(ignored);
  });

  Failure failure;
  auto stepFail = [&](const error_code& ec, std::string what) -> Result<ClientResponse> {
    failure = stepFailure(req.context, steps, ec, what);
    return failWith(failure.text, failure.kind);
  };

  // Through a proxy only the proxy is looked up and dialled; it resolves the service's name.
  const std::string& dialHost =
      *proxy ? (*proxy)->host : options_.connectHost.empty() ? target->host : options_.connectHost;
  const std::string& dialPort = *proxy ? (*proxy)->port : target->port;
  const std::string proxyWhat = *proxy ? "proxy " + (*proxy)->displayText() + ": " : "";
  tcp::resolver::results_type endpoints;
  if (auto ec = steps.run([&](auto h) {
        resolver.async_resolve(dialHost, dialPort,
                               [&endpoints, h](error_code e, tcp::resolver::results_type r) mutable {
                                 endpoints = std::move(r);
                                 h(e);
                               });
      });
      ec) {
    return stepFail(ec, proxyWhat + "dial tcp: lookup " + dialHost);
  }
  if (auto ec = steps.run([&](auto h) {
        asyncConnectCloexec(lowest, endpoints, [h](error_code e, const tcp::endpoint&) mutable { h(e); });
      });
      ec) {
    return stepFail(ec, proxyWhat + "dial tcp " + dialHost + ":" + dialPort + ": connect");
  }
  {
    // Small requests and replies would otherwise wait for the peer's delayed acknowledgement.
    error_code ignored;
    lowest.socket().set_option(tcp::no_delay(true), ignored);
  }
  if (*proxy) {
    const std::string tunnel = connectTarget(*target);
    int status = 0;
    auto ec = steps.run([&](auto h) {
      asyncProxyConnect(lowest, **proxy, tunnel, [&status, h](error_code e, int s) mutable {
        status = s;
        h(e);
      });
    });
    // An ended Context is reported as such before the outcome is read as a failure of the proxy.
    if (ec && steps.aborted()) return stepFail(ec, "");
    if (auto refused = proxyTunnelFailure(**proxy, tunnel, ec, status)) return failWith(*refused);
  }

  Result<ClientResponse> res;
  if (target->tls) {
    SSL* handle = secure->native_handle();
    // Takes the URL's host rather than dialHost, so connectHost or a proxy does not change the
    // name used for TLS.
    if (auto prepared = prepareTlsClient(handle, target->host); !prepared) {
      return failWith(prepared.error().message);
    }
    if (auto ec = steps.run([&](auto h) { secure->async_handshake(ssl::stream_base::client, h); }); ec) {
      // A certificate problem has a clearer text than the handshake's error code, but after a
      // cancellation the Context's reason goes first.
      if (std::string verify = tlsVerifyFailure(handle); !steps.aborted() && !verify.empty()) {
        return failWith(verify);
      }
      return stepFail(ec, "tls handshake");
    }
    res = exchange(*secure, steps, req, *target, failure);
  } else {
    res = exchange(*plain, steps, req, *target, failure);
  }
  if (!res) return failWith(failure.text, failure.kind);
  // The reply is already in res, so an error while shutting down changes nothing.
  error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return res;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // unsigned char keeps bytes above 127 positive, so c >> 4 stays inside kHex. For '&', 0x26, the
  // halves 2 and 6 give %26.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The pairs (b, 2) and (a, "x y") become a=x+y&b=2.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    // After the first pair out holds at least "=", so the separator comes out right even for an
    // empty key.
    if (!out.empty()) out.push_back('&');
    out += queryEscape(k);
    out.push_back('=');
    out += queryEscape(v);
  }
  return out;
}

}  // namespace quobex::http
