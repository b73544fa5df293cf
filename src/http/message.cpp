/*
 * Implements the header list, the query lookup and the helpers around a request record. Headers
 * stay in one vector in the order they were added, and a lookup scans it from the front, so the
 * first of several equal names wins. The query stays raw in the request and is split and decoded
 * anew on each lookup.
 */
#include "http/message.h"

#include "base/text.h"

namespace quobex::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query piece: "+" is a blank; a malformed escape makes the pair unusable.
bool queryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the piece: for "%4" i + 2 equals the size, so decoding stops
      // before reading past the end.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (text::equalFoldASCII(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (text::equalFoldASCII(k, name)) return true;
  }
  return false;
}

void Headers::set(std::string_view name, std::string_view value) {
  // The new value goes to the end of the list, not to the old place. Neither argument may view
  // into this list, as the erase runs before they are copied.
  std::erase_if(items_, [&](const auto& kv) { return text::equalFoldASCII(kv.first, name); });
  items_.emplace_back(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { items_.emplace_back(name, value); }

std::string Request::query(std::string_view key) const {
  std::string_view q = rawQuery;
  std::string k, v;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Moves on before the checks below, so that a skipped pair cannot be looked at again.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // A ";" spoils its whole pair: "a=1;b=2&c=3" yields only c.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view rk = pair.substr(0, eq);
    std::string_view rv = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!queryUnescape(rk, k) || !queryUnescape(rv, v)) continue;
    // Compares the decoded key, so "a+b=1" and "a%20b=1" both answer to "a b". A key without "="
    // gives "", the same as an absent one.
    if (k == key) return v;
  }
  return {};
}

Request makeRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = method;
  r.target = target;
  r.body = std::move(body);
  r.remoteAddr = "127.0.0.1:50000";
  std::size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = target.substr(q + 1);
  auto path = text::pathUnescape(rawPath);
  // A path that cannot be decoded is kept as it was sent.
  r.path = path ? std::move(*path) : std::string(rawPath);
  return r;
}

bool declaresBody(const Request& head) {
  if (head.headers.has("Transfer-Encoding")) return true;
  const std::string_view length = head.headers.Get("Content-Length");
  // Looks at the text without parsing a number: "0" and "000" announce no body, while "10" does,
  // and so does a value that is not a number.
  return !length.empty() && length.find_first_not_of('0') != std::string_view::npos;
}

std::string_view statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 426:
      return "Upgrade Required";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

}  // namespace quobex::http
