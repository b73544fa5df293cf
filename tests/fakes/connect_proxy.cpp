/*
 * Runs a CONNECT proxy on one io thread, while the test's thread changes its settings and reads
 * its counts. Each accepted connection becomes a Session that records the request, then refuses it
 * or connects to the mapped loopback address and copies bytes both ways. A Session is owned only
 * by its pending handlers and ends when the last of them returns. What both threads touch is
 * guarded by the mutex or atomic; the set of open sockets is left to the io thread.
 */
#include "fakes/connect_proxy.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "http/cloexec.h"

namespace quobex::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The io_context comes first so that it is destroyed last, after the acceptor that uses it.
struct ConnectProxy::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::map<std::string, std::string> hosts;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<Seen> seen;
  int tunnels = 0;
  std::atomic<int> refuseWith{0};
  std::set<std::shared_ptr<tcp::socket>> open;  // on the io thread only

  struct Session;
  void accept();
};

struct ConnectProxy::Impl::Session : std::enable_shared_from_this<Session> {
  Impl& impl;
  std::shared_ptr<tcp::socket> client, upstream;
  boost::beast::flat_buffer buffer;
  // Reads the head only; bytes that arrived behind it stay in buffer for the tunnel.
  bhttp::request_parser<bhttp::empty_body> parser;
  // A member because async_write refers to it until the write is done.
  bhttp::response<bhttp::string_body> answer;
  std::array<char, 16384> up{}, down{};

  Session(Impl& i, tcp::socket s)
      : impl(i),
        client(std::make_shared<tcp::socket>(std::move(s))),
        upstream(std::make_shared<tcp::socket>(i.ioc)) {
    // Both sockets are listed so that the proxy's destructor can close them and thereby end this
    // session's pending operations.
    impl.open.insert(client);
    impl.open.insert(upstream);
  }
  ~Session() {
    impl.open.erase(client);
    impl.open.erase(upstream);
  }

  void Start() {
    bhttp::async_read_header(*client, buffer, parser,
                             [self = shared_from_this()](error_code ec, std::size_t) {
                               if (!ec) self->onRequest();
                             });
  }

  void respond(int status) {
    answer.result(static_cast<unsigned>(status));
    answer.version(11);
    answer.set(bhttp::field::connection, "close");
    answer.body() = "proxy says " + std::to_string(status) + "\n";
    answer.prepare_payload();
    bhttp::async_write(*client, answer, [self = shared_from_this()](error_code, std::size_t) {
      error_code ignored;
      self->client->shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  void onRequest() {
    const auto& req = parser.get();
    Seen s;
    s.method = std::string(req.method_string());
    s.target = std::string(req.target());
    for (const auto& f : req) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    {
      // Recorded before any check, so refused and malformed requests are listed too.
      std::lock_guard lock(impl.mu);
      impl.seen.push_back(s);
    }
    if (const int refuse = impl.refuseWith.load(); refuse != 0) return respond(refuse);
    if (req.method() != bhttp::verb::connect) return respond(405);
    // The last colon parts host from port: "services.quobex.test:443" gives "services.quobex.test"
    // and 443.
    const auto colon = s.target.rfind(':');
    if (colon == std::string::npos) return respond(400);
    std::string host = text::toLower(s.target.substr(0, colon));
    if (auto it = impl.hosts.find(host); it != impl.hosts.end()) host = it->second;
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec || !address.is_v4() || (address.to_v4().to_uint() >> 24) != 127) return respond(502);
    const tcp::endpoint target(address, static_cast<unsigned short>(std::stoi(s.target.substr(colon + 1))));
    // Opened here, before async_connect would open it by itself, so that the socket is made by the
    // close-on-exec helper.
    if (http::openCloexec(*upstream, target.protocol())) return respond(502);
    upstream->async_connect(target, [self = shared_from_this()](error_code e) {
      if (e) return self->respond(502);
      {
        std::lock_guard lock(self->impl.mu);
        ++self->impl.tunnels;
      }
      // Static because the buffer handed to async_write must outlive this handler.
      static const std::string kOpened = "HTTP/1.1 200 Connection established\r\n\r\n";
      asio::async_write(*self->client, asio::buffer(kOpened), [self](error_code w, std::size_t) {
        if (w) return;
        // Whatever the client sent after its request goes first.
        auto early = std::make_shared<std::string>(boost::beast::buffers_to_string(self->buffer.data()));
        // The handler holds early to keep the bytes alive until they are written. The pumps start
        // only afterwards, so nothing overtakes them.
        asio::async_write(*self->upstream, asio::buffer(*early), [self, early](error_code x, std::size_t) {
          if (x) return;
          // One pump for each direction, each with its own buffer, so that either can end while
          // the other goes on.
          self->pump(self->client, self->upstream, self->up);
          self->pump(self->upstream, self->client, self->down);
        });
      });
    });
  }

  // Copies from → to until from ends, then ends to's sending side.
  void pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
            std::array<char, 16384>& buf) {
    // The handler keeps a reference to buf, a member of the session, which self keeps alive.
    from->async_read_some(asio::buffer(buf), [self = shared_from_this(), from, to, &buf](error_code ec,
                                                                                         std::size_t n) {
      if (ec) {
        error_code ignored;
        // Only the sending side ends: the peer sees the end of the data but can still answer
        // through the other pump.
        to->shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::async_write(*to, asio::buffer(buf.data(), n), [self, from, to, &buf](error_code w, std::size_t) {
        if (w) {
          error_code ignored;
          // The bytes have nowhere to go, so the source is shut down both ways, which also makes
          // the other pump's writes to it fail.
          from->shutdown(tcp::socket::shutdown_both, ignored);
          return;
        }
        // The next read waits for the write to finish, so buf is never overwritten while in use
        // and a slow receiver holds back the sender.
        self->pump(from, to, buf);
      });
    });
  }
};

void ConnectProxy::Impl::accept() {
  http::asyncAcceptCloexec(acceptor, [this](const error_code& ec, tcp::socket socket) {
    // The second test covers a connection whose handler was already queued when the acceptor
    // closed: it is dropped and no new accept starts. Other errors lose one connection and
    // accepting goes on.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) std::make_shared<Session>(*this, std::move(socket))->Start();
    accept();
  });
}

std::string ConnectProxy::Seen::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::equalFoldASCII(k, name)) return v;
  }
  return {};
}

std::unique_ptr<ConnectProxy> ConnectProxy::Start(std::map<std::string, std::string> hosts) {
  auto impl = std::make_unique<Impl>();
  impl->hosts = std::move(hosts);
  // Port 0 lets the system pick a free port, which is read back after the bind.
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  if (auto ec = http::openCloexec(impl->acceptor, local.protocol())) throw boost::system::system_error(ec);
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(local);
  impl->acceptor.listen();
  impl->port = impl->acceptor.local_endpoint().port();
  // Queued before the thread starts, as run() would return at once without work.
  impl->accept();
  // The raw pointer stays good when impl is moved below: the move hands over ownership, not the
  // object.
  impl->thread = std::thread([i = impl.get()] { i->ioc.run(); });
  return std::unique_ptr<ConnectProxy>(new ConnectProxy(std::move(impl)));
}

ConnectProxy::ConnectProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectProxy::~ConnectProxy() {
  // Posted because the acceptor, the sockets and the set belong to the io thread. Closing a socket
  // only queues its handlers, so no session leaves the set during the loop.
  asio::post(impl_->ioc, [i = impl_.get()] {
    error_code ignored;
    i->acceptor.close(ignored);
    for (const auto& s : i->open) s->close(ignored);
  });
  // Every session ends once its sockets are closed; the run then runs out of work.
  impl_->thread.join();
}

uint16_t ConnectProxy::port() const { return impl_->port; }
std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
// Looked at once per request, so tunnels already open carry on.
void ConnectProxy::refuseWith(int status) { impl_->refuseWith = status; }

std::vector<ConnectProxy::Seen> ConnectProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

int ConnectProxy::tunnels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnels;
}

}  // namespace quobex::testing
