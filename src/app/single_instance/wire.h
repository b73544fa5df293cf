// The wire of a forwarded launch, shared by the listener and the forwarder: one JSON value each
// way over a loopback connection.
#pragma once

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quobex::app::forwarding {

inline constexpr std::string_view kLoopbackHost = "127.0.0.1";

inline boost::json::parse_options parseOptions() {
  boost::json::parse_options o;
  o.allow_invalid_utf8 = true;  // cleaned on reading, as every other JSON we read
  return o;
}

// One JSON value fed in pieces: done as soon as the value is complete, whatever follows it, so a
// peer that keeps its side open is answered without waiting for the end of the stream.
class IncrementalValue {
 public:
  explicit IncrementalValue(std::size_t cap) : cap_(cap), parser_({}, parseOptions()) {}

  // Room left under the cap for the next read.
  std::size_t room() const { return cap_ - seen_; }
  // Feeds bytes; false on a syntax error.
  bool feed(const char* data, std::size_t n) {
    seen_ += n;
    boost::system::error_code ec;
    parser_.write_some(data, n, ec);
    return !ec;
  }
  // The stream ended: a value that only its end completes (a bare number) is done now.
  bool finish() {
    boost::system::error_code ec;
    parser_.finish(ec);
    return !ec && parser_.done();
  }
  bool done() const { return parser_.done(); }

  template <class T>
  Result<T> decode() {
    boost::json::value v = parser_.release();
    T out{};
    json::ReadContext ctx;
    if (auto r = json::readValue(v, out, ctx); !r) return std::unexpected(r.error());
    return out;
  }

 private:
  std::size_t cap_;
  std::size_t seen_ = 0;
  boost::json::stream_parser parser_;
};

}  // namespace quobex::app::forwarding
