// A request multiplexer with the usual rules: a pattern ending in "/" matches its whole subtree,
// any other pattern matches its path exactly, the longest match wins, a subtree root asked for
// without its slash is redirected to it, "/" catches what nothing else matches, and an unclean
// path ("//", "/./", "/../") is redirected to its clean form.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/message.h"

namespace quobex::http {

using Handler = std::function<void(const Request&, Reply&)>;

class Mux {
 public:
  void handle(std::string pattern, Handler handler);
  void serve(const Request& req, Reply& reply) const;

 private:
  const Handler* match(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> exact_;
  std::map<std::string, Handler, std::less<>> subtrees_;
};

// 301 to location (the path escaped, the query kept), with the short HTML body browsers show.
void redirect(const Request& req, Reply& reply, std::string_view path);

// Lexical cleaning of a URL path, keeping a trailing slash ("/a/../b/" → "/b/").
std::string cleanPath(std::string_view p);
// A decoded path written back with percent-escapes where a URL needs them.
std::string escapePath(std::string_view path);

}  // namespace quobex::http
