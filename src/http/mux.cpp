/*
 * Sends each request to the handler registered for its path. Registration files a pattern by its
 * last character, as a subtree or as an exact path. Serving then goes in a fixed order: redirect
 * an unclean path, redirect a subtree root that lacks its slash, call the best match, else answer
 * 404. No lock guards the two maps, so registration has to be finished before requests are served
 * from several threads.
 */
#include "http/mux.h"

#include <vector>

namespace quobex::http {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // At the root there is nothing to drop, so "/../a" becomes "/a" and the result never climbs
      // above "/".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  // Only a slash that ends the input counts: "/a/b/../" gives "/a/", but "/a/b/.." gives "/a".
  if (p.back() == '/') out.push_back('/');
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // "?", "#" and "%" are not in the kept set, so a decoded "?" in the path cannot start a query
    // in the Location: "/a b?" becomes "/a%20b%3F".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~/:@&=+$,;!*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

void redirect(const Request& req, Reply& reply, std::string_view path) {
  std::string location = escapePath(path);
  // The query was never decoded, so it is appended without another round of escaping.
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  reply.status = 301;
  reply.headers.set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    reply.headers.set("Content-Type", "text/html; charset=utf-8");
    std::string escaped;
    // The location lands inside a quoted attribute, and its query part is still as the client sent
    // it; unescaped, a quote there would end the attribute.
    for (char c : location) {
      switch (c) {
        case '&':
          escaped += "&amp;";
          break;
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '"':
          escaped += "&#34;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped.push_back(c);
      }
    }
    reply.body = "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n";
  }
}

void Mux::handle(std::string pattern, Handler handler) {
  if (!pattern.empty() && pattern.back() == '/') {
    subtrees_[std::move(pattern)] = std::move(handler);
  } else {
    exact_[std::move(pattern)] = std::move(handler);
  }
}

const Handler* Mux::match(std::string_view path) const {
  // An exact pattern beats any subtree, whatever their lengths.
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  const Handler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, h] : subtrees_) {
    // For "/run/x" the pattern "/run/" (5) beats "/" (1).
    if (path.starts_with(pattern) && pattern.size() >= bestLen) {
      best = &h;
      bestLen = pattern.size();
    }
  }
  return best;
}

void Mux::serve(const Request& req, Reply& reply) const {
  std::string clean = cleanPath(req.path);
  if (clean != req.path) {
    redirect(req, reply, clean);
    return;
  }
  // "/run" when only "/run/" is registered.
  if (!exact_.contains(req.path)) {
    // This has to come before match, where a registered "/" would take "/run" and the redirect
    // would never happen.
    std::string withSlash = req.path + "/";
    if (subtrees_.contains(withSlash)) {
      redirect(req, reply, withSlash);
      return;
    }
  }
  if (const Handler* h = match(req.path)) {
    (*h)(req, reply);
    return;
  }
  reply.status = 404;
  reply.headers.set("Content-Type", "text/plain; charset=utf-8");
  reply.body = "404 page not found\n";
}

}  // namespace quobex::http
