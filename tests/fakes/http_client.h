// A small blocking HTTP client for loopback tests: one request per connection, or raw bytes
// written to a socket to see what the server answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quobex::testing {

struct HttpResult {
  int status = 0;                              // 0 when no answer came
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string error;
};

HttpResult fetch(uint16_t port, const std::string& method, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 const std::string& body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Writes bytes to 127.0.0.1:port and reads until the server closes or the timeout passes.
std::string rawExchange(uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A connected socket the test controls (send part of a request, hang up); closes on destruction.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  void send(const std::string& bytes);
  // Reads what arrives within timeout (until the server closes, or the timeout).
  std::string receive(std::chrono::milliseconds timeout);
  // Reads until the bytes hold want, the server closes or the timeout passes.
  std::string receiveUntil(std::string_view want, std::chrono::milliseconds timeout);
  void close();

 private:
  int fd_ = -1;
};

}  // namespace quobex::testing
