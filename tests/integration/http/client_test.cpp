/*
 * Runs the HTTP client against real servers on the loopback address. Plain requests go to the
 * project's own server, whose handler records or shapes the exchange. The HTTPS tests use a small
 * blocking TLS server with a self-signed certificate made for the test, since they need to see the
 * handshake itself. The servers work on threads of their own, so what they note is shared with the
 * test under a mutex or in an atomic. Requests carry a context with a deadline or a cancellation,
 * which keeps a hanging exchange from blocking the run.
 */
#include "http/client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "fakes/certificate.h"
#include "fakes/test_support.h"
#include "http/server.h"

namespace quobex::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

using testing::makeSelfSignedCertificate;
using testing::SelfSignedCertificate;

// A TLS server on 127.0.0.1 that answers every request with "hello over tls" and notes the SNI
// name each handshake carried and how many handshakes failed.
class TlsServer {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. The first accept is queued
  // before the thread starts, because run() returns at once when it has no work.
  explicit TlsServer(const SelfSignedCertificate& cert) : ctx_(asio::ssl::context::tls_server) {
    ctx_.use_certificate_chain(asio::buffer(cert.certPEM));
    ctx_.use_private_key(asio::buffer(cert.keyPEM), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Stops the loop and then joins, so a connection still being handled finishes before the members
  // it uses are destroyed.
  ~TlsServer() {
    ioc_.stop();
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int failedHandshakes() const { return failed_; }
  std::vector<std::string> serverNames() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  // The next accept is queued after handle() returns, so connections are served one at a time. An
  // accept error queues nothing more and ends the loop.
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      handle(std::move(socket));
      accept();
    });
  }

  void handle(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ctx_);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    // A client that rejects the certificate breaks off here. The attempt is counted, but no name
    // is noted, so serverNames() lists completed handshakes.
    if (ec) {
      ++failed_;
      return;
    }
    // Null when the client sent no server name; it is stored as an empty string so that the
    // connection still has an entry.
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(mu_);
      names_.push_back(sni ? sni : "");
    }
    boost::beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    bhttp::read(stream, buf, req, ec);
    if (ec) return;
    bhttp::response<bhttp::string_body> res(bhttp::status::ok, 11);
    res.body() = "hello over tls";
    res.prepare_payload();
    // One answer per connection: the response announces the close, and the TLS shutdown follows.
    // An error from either last step is ignored, as the client may already have gone.
    res.keep_alive(false);
    bhttp::write(stream, res, ec);
    stream.shutdown(ec);
  }

  asio::io_context ioc_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  // Written on the server's thread and read from the test's, hence atomic.
  std::atomic<int> failed_{0};
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// Listens on a free port and hands the running server to the test, which stops owning it at the
// end of its scope.
std::unique_ptr<Server> startServer(Handler handler) {
  auto server = Server::Listen("127.0.0.1", 0, std::move(handler));
  EXPECT_TRUE(server) << server.error().message;
  (*server)->serve();
  return std::move(*server);
}

std::string base(const Server& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

TEST(HttpClient, PlainRequestCarriesMethodQueryHeadersAndBody) {
  std::mutex mu;
  Request seen;
  auto server = startServer([&](const Request& req, Reply& reply) {
    {
      std::lock_guard lock(mu);
      seen = req;
    }
    reply.status = 201;
    reply.headers.set("X-Answer", "yes");
    reply.body = "created:" + req.body;
  });
  ClientRequest req;
  req.method = "POST";
  // The path holds an escaped space and the query value an ampersand. Left unescaped, the
  // ampersand would split q into two parameters; the server must get back "x y&z".
  req.url = base(*server) + "/things/a%20b?channel=direct&q=" + queryEscape("x y&z");
  req.headers.set("X-Token", "t-1");
  req.body = R"({"a":1})";
  req.context = Context::withTimeout(Context::background(), 5s);
  auto res = Client().Do(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201);
  // Set as "X-Answer" and looked up in lower case: header names do not depend on case.
  EXPECT_EQ(res->headers.Get("x-answer"), "yes");
  EXPECT_EQ(res->body, R"(created:{"a":1})");
  EXPECT_FALSE(res->truncated);
  // The handler filled this copy on the server's thread, so it is read under the same mutex.
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/things/a b");
  EXPECT_EQ(seen.query("q"), "x y&z");
  EXPECT_EQ(seen.query("channel"), "direct");
  EXPECT_EQ(seen.headers.Get("X-Token"), "t-1");
  // The port belongs in the Host header because it is not the default one for http.
  EXPECT_EQ(seen.headers.Get("Host"), "127.0.0.1:" + std::to_string(server->port()));
}

TEST(HttpClient, BodyCapStopsReadingAndKeepsWhatWasRead) {
  auto server = startServer(
      [](const Request& req, Reply& reply) { reply.body = std::string(std::stoul(req.query("n")), 'x'); });
  struct Case {
    std::size_t size, cap;
    std::size_t wantBytes;
    bool wantTruncated;
  };
  // A cap of 0 means no limit. A body exactly as long as the cap is complete, while 16385 bytes
  // against a cap of 16384 is the smallest overrun: 16384 bytes are kept and the result is marked
  // truncated.
  for (const Case& c : {Case{100, 0, 100, false}, Case{100, 100, 100, false},
                        Case{40'000, 16'384, 16'384, true}, Case{16'385, 16'384, 16'384, true}}) {
    ClientRequest req;
    req.url = base(*server) + "/big?n=" + std::to_string(c.size);
    req.maxBodyBytes = c.cap;
    req.context = Context::withTimeout(Context::background(), 5s);
    auto res = Client().Do(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body.size(), c.wantBytes) << c.size << " capped at " << c.cap;
    EXPECT_EQ(res->truncated, c.wantTruncated) << c.size << " capped at " << c.cap;
  }
}

TEST(HttpClient, DeadlineAndCancellationEndASlowExchange) {
  // The handler answers only when the client has hung up (or after far longer than the test).
  auto server = startServer([](const Request& req, Reply& reply) {
    // Ends early when the request's context does, so the server need not sit out the full 10
    // seconds.
    req.context.waitFor(10s);
    reply.body = "late";
  });
  ClientRequest req;
  req.url = base(*server) + "/slow";
  req.context = Context::withTimeout(Context::background(), 200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto res = Client().Do(req);
  ASSERT_FALSE(res);
  // The limit of 3 s lies well above the 200 ms deadline, to allow for a slow machine, and well
  // below the handler's 10 s, so passing means the client did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(res.error().is(ErrorKind::Timeout)) << res.error().message;
  EXPECT_EQ(res.error().message, "Get \"" + req.url + "\": context deadline exceeded");

  Context cancel = Context::withCancel(Context::background());
  // The request's context and the local one share their state, so cancelling the local one from
  // the other thread ends the exchange.
  req.context = cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cancel.cancel("stopped by the test");
  });
  t0 = std::chrono::steady_clock::now();
  res = Client().Do(req);
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(res.error().is(ErrorKind::Cancelled)) << res.error().message;
  EXPECT_NE(res.error().message.find("stopped by the test"), std::string::npos);
}

TEST(HttpClient, TransportAndAddressFailures) {
  ClientRequest req;
  req.context = Context::withTimeout(Context::background(), 5s);
  // Keeps a port number reserved with nothing listening on it, so the connection is refused and no
  // other program can take the port meanwhile.
  testing::ReservedPort closed;
  req.url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/x";
  auto refused = Client().Do(req);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Connection refused"), std::string::npos) << refused.error().message;

  req.url = "ftp://127.0.0.1/x";
  // The scheme is rejected by name, in the same "Get" form of message that failed exchanges use.
  auto scheme = Client().Do(req);
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message, "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

  req.url = "not a url";
  EXPECT_FALSE(Client().Do(req));
}

class HttpsClient : public ::testing::Test {
 protected:
  Result<ClientResponse> Get(const Client& client, const std::string& url) {
    ClientRequest req;
    req.url = url;
    req.context = Context::withTimeout(Context::background(), 5s);
    return client.Do(req);
  }
  // The client takes its extra trusted certificates from a file, so the PEM text is written into
  // the fixture's temporary directory, which lasts as long as the test.
  std::string trustFile(const SelfSignedCertificate& cert) {
    auto path = dir_ / "trusted.pem";
    testing::writeAll(path, cert.certPEM);
    return path.string();
  }
  testing::TempDir dir_;
};

TEST_F(HttpsClient, SelfSignedCertificateIsRefused) {
  // The certificate does carry the address being used, so the refusal is about trust and not about
  // the name.
  SelfSignedCertificate cert = makeSelfSignedCertificate("IP:127.0.0.1");
  TlsServer server(cert);
  auto res = Get(Client(), "https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message.find("tls: failed to verify certificate: self-signed certificate"),
            std::string::npos)
      << res.error().message;
  EXPECT_TRUE(server.serverNames().empty());  // no request got through
}

TEST_F(HttpsClient, TrustedCertificateWorksOnlyForTheNameItCarries) {
  // Carries both an address and a DNS name, so one certificate serves both ways of reaching the
  // server.
  SelfSignedCertificate cert = makeSelfSignedCertificate("IP:127.0.0.1,DNS:service.quobex.test");
  TlsServer server(cert);
  std::string port = std::to_string(server.port());

  // Trusting the self-signed certificate itself is enough, as it is its own issuer.
  Client byAddress(ClientOptions{.extraCAFile = trustFile(cert)});
  auto ok = Get(byAddress, "https://127.0.0.1:" + port + "/hello");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello over tls");

  // The same trusted certificate reached under a name it does not carry.
  Client wrongName(ClientOptions{.extraCAFile = trustFile(cert), .connectHost = "127.0.0.1"});
  auto refused = Get(wrongName, "https://other.quobex.test:" + port + "/hello");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("failed to verify certificate"), std::string::npos)
      << refused.error().message;

  // The same client succeeds once the URL uses a name the certificate carries. Of the three
  // connections two leave an entry in the server's list; the refused one never completed its
  // handshake.
  auto named = Get(wrongName, "https://service.quobex.test:" + port + "/hello");
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(named->body, "hello over tls");

  // An address gets no SNI; a name is sent as SNI.
  EXPECT_EQ(server.serverNames(), (std::vector<std::string>{"", "service.quobex.test"}));
}

}  // namespace
}  // namespace quobex::http
