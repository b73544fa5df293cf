/*
 * Talks to a loopback server in two ways. One call sends a well-formed request through Beast and
 * gathers the answer, turning exceptions into an error text. The raw connection instead writes the
 * caller's bytes unchanged to a plain socket and collects whatever comes back, for exchanges that
 * a proper HTTP client would not produce.
 */
#include "fakes/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <stdexcept>

namespace quobex::testing {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

HttpResult fetch(uint16_t port, const std::string& method, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                 std::chrono::milliseconds timeout) {
  HttpResult out;
  try {
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(timeout);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
    // A method Beast does not know is sent as the caller spelled it.
    if (req.method() == bhttp::verb::unknown) req.method_string(method);
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    // insert adds where set would replace, so a repeated name is sent repeatedly, and a Host given
    // here goes out beside the one above.
    for (const auto& [k, v] : headers) req.insert(k, v);
    req.body() = body;
    // An empty POST or PUT still states Content-Length: 0, while a GET without a body states no
    // length.
    if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
    req.keep_alive(false);
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // The answer to a HEAD may state a length but has no body; without this the parser would wait
    // for one.
    if (method == "HEAD") parser.skip(true);
    bhttp::read(stream, buf, parser);
    auto res = parser.release();
    // Reached only after the whole answer was read, so a failure on the way leaves the status at
    // 0.
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // When a name is repeated, the last value wins.
      out.headers[name] = std::string(f.value());
    }
    out.body = res.body();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

RawConnection::RawConnection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }
}

RawConnection::~RawConnection() { close(); }

void RawConnection::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a hung-up peer into an
    // error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// An empty want never ends the loop, so reading stops only on close, error or timeout.
std::string RawConnection::receive(std::chrono::milliseconds timeout) { return receiveUntil({}, timeout); }

std::string RawConnection::receiveUntil(std::string_view want, std::chrono::milliseconds timeout) {
  std::string out;
  // One deadline for all reads: with 5000 ms, if the first bytes come after 1200, the next poll
  // waits at most 3800.
  auto end = std::chrono::steady_clock::now() + timeout;
  // Searches everything read so far, as want may be split over two reads. Bytes that arrived
  // behind it are returned too.
  while (want.empty() || out.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, or the destructor after one, do nothing.
  fd_ = -1;
}

std::string rawExchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
  RawConnection c(port);
  c.send(bytes);
  return c.receive(timeout);
}

}  // namespace quobex::testing
