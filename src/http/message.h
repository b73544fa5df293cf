// The request and reply records shared by the HTTP server, its multiplexer and every handler.
// Handlers fill a Reply; the server writes it. Header names compare without regard to ASCII case.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace quobex::http {

class Headers {
 public:
  // The first value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);

  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;
  std::string target;    // as sent: "/run/a%20b?params=x"
  std::string path;      // percent-decoded: "/run/a b"
  std::string rawQuery;  // "params=x"
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "192.168.1.20:51234" or "[fe80::1]:51234"
  // Fires when the client hangs up while the request is being handled, or the server closes.
  Context context;
  // What the server's header check found out about the request (who sent it, under which
  // settings), left for the handler so it need not find it out again. The HTTP layer only carries
  // it; it is empty when no check ran or the check left nothing.
  std::any admission;

  // The first value of a query key (form-decoded), or "" when absent.
  std::string query(std::string_view key) const;
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  // An immutable body shared between replies (a list encoded once for many requests); when set,
  // it is written as it is and body is not used.
  std::shared_ptr<const std::string> sharedBody;

  std::string_view bodyText() const {
    return sharedBody ? std::string_view(*sharedBody) : std::string_view(body);
  }
};

// Builds a request for in-process handler tests and for callers that route without a socket.
// target may hold a query; the path is decoded from it.
Request makeRequest(std::string_view method, std::string_view target, std::string body = {});

// Whether a request's head announces a body: a Transfer-Encoding, or a Content-Length above 0.
bool declaresBody(const Request& head);

// The reason phrase of a status code ("Not Found").
std::string_view statusText(int status);

}  // namespace quobex::http
