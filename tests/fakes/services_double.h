// An in-process stand-in for the maker's services (account, relay, update), for loopback tests and
// benchmarks: a Beast server on 127.0.0.1 with a port of the system's choosing, plain or TLS with a
// certificate made at start-up.
//
//   auto svc = ServicesDouble::Start();            // or Start({.tls = true})
//   svc->route("GET", "/updates/check", handler);  // a route answered by a function
//   svc->script("POST", "/auth/refresh", Scripted::close());  // the next request only
//   AccountModel& account = svc->account();        // installs the account routes
//
// Every request is journalled before it is answered. A request first takes the oldest scripted
// reply queued for its method and path (query left out); without one, the route answers, and
// without a route it gets 404 {"error":"not_found"}. Each connection is served on its own thread,
// so a gated or delayed reply holds only its own request. The destructor releases every gate,
// closes every connection and joins the threads.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appinfo/appinfo.h"
#include "base/time.h"
#include "fakes/test_support.h"

namespace quobex::testing {

// Points the program's service address at url while it lives; the address before comes back.
class ScopedServiceAddress {
 public:
  explicit ScopedServiceAddress(std::string url) : before_(appinfo::currentInstallation()) {
    appinfo::Installation inst = before_;
    inst.serviceBaseURL = std::move(url);
    appinfo::setInstallationForTesting(std::move(inst));
  }
  ~ScopedServiceAddress() { appinfo::setInstallationForTesting(before_); }
  ScopedServiceAddress(const ScopedServiceAddress&) = delete;
  ScopedServiceAddress& operator=(const ScopedServiceAddress&) = delete;

 private:
  const appinfo::Installation before_;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // raw, as sent: path and query
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (case-insensitive name), or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw bytes, sent as they are

  static Reply json(int status, std::string body);
};

struct Scripted {
  enum class Kind {
    Answer,           // send `reply`
    Close,            // close the connection without handling the request
    passThrough,      // let the route answer (after the delay and gate)
    handleThenClose,  // let the route handle it, then close without sending its reply
  };
  Kind kind = Kind::Answer;
  Reply reply;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Gate> gate;

  static Scripted answer(Reply r) { return {Kind::Answer, std::move(r)}; }
  static Scripted json(int status, std::string body) { return answer(Reply::json(status, std::move(body))); }
  static Scripted close() { return {Kind::Close}; }
  static Scripted passThrough(std::shared_ptr<Gate> gate) {
    return {Kind::passThrough, {}, {}, std::move(gate)};
  }
  static Scripted handleThenClose() { return {Kind::handleThenClose}; }
};

using RouteHandler = std::function<Reply(const RecordedRequest&)>;

// A connection whose request asked to be upgraded (WebSocket): the handler owns it on the serving
// thread, e.g. `websocket::stream<tcp::socket> ws(std::move(*c.plain)); ws.accept(c.head);`. The
// double closes the socket when it stops, which ends the handler's reads.
struct UpgradedConnection {
  RecordedRequest request;
  boost::beast::http::request<boost::beast::http::string_body> head;
  std::optional<boost::asio::ip::tcp::socket> plain;                            // plain mode
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls;  // TLS mode
};
using UpgradeHandler = std::function<void(UpgradedConnection&)>;

class AccountModel;

class ServicesDouble {
 public:
  struct Options {
    bool tls = false;
    // The certificate's subjectAltName in TLS mode.
    std::string certNames = "IP:127.0.0.1,DNS:localhost";
  };

  static std::unique_ptr<ServicesDouble> Start(Options options);
  static std::unique_ptr<ServicesDouble> Start() { return Start(Options{}); }
  ~ServicesDouble();
  ServicesDouble(const ServicesDouble&) = delete;
  ServicesDouble& operator=(const ServicesDouble&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string baseURL() const;
  // TLS mode: a PEM file with the certificate, for the client to trust.
  std::string caFile() const;

  void route(std::string method, std::string path, RouteHandler handler);
  void script(std::string method, std::string path, Scripted reply);
  void onUpgrade(std::string path, UpgradeHandler handler);
  // For every raw path that starts with prefix and has no exact route (the longest prefix wins):
  // services whose paths carry identifiers.
  void routePrefix(std::string method, std::string prefix, RouteHandler handler);
  void onUpgradePrefix(std::string prefix, UpgradeHandler handler);

  std::vector<RecordedRequest> journal() const;
  int count(std::string_view method, std::string_view path) const;
  void clearJournal();
  // Until n requests for method and path have been journalled.
  bool waitForCount(std::string_view method, std::string_view path, int n,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The stateful account service, its routes installed on first use.
  AccountModel& account();

  struct Impl;

 private:
  explicit ServicesDouble(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The account service's model: users, sessions with rotating refresh tokens, reuse detection,
// revocation and expiry on a clock the test sets. Errors follow the service's form
// {"error":"<code>"}; a wrong password always answers 401 {"error":"invalid_account_password"}.
// Verification and reset codes are verificationCode(); nothing is mailed.
class AccountModel {
 public:
  struct Settings {
    std::chrono::seconds accessLifetime{900};
    std::chrono::seconds refreshLifetime{30 * 24 * 3600};
    // A refresh reply leaves out "refreshTokenExpiresAt".
    bool omitRefreshExpiry = false;
  };

  void setNow(Time now);
  Time now() const;
  void advance(std::chrono::seconds d);
  void configure(Settings s);

  // Adds a user directly; gives its ID.
  std::string addUser(const std::string& email, const std::string& password, bool verified = false);
  struct SessionInfo {
    std::string id, userId, accessToken, refreshToken;
    Time accessExpiresAt, refreshExpiresAt;
    bool revoked = false;
    std::string clientDeviceId;
  };
  // Opens a session for a user directly (as a sign-in would).
  SessionInfo openSession(const std::string& email);
  void revokeSession(const std::string& sessionId);
  std::vector<SessionInfo> sessions() const;
  std::optional<std::string> userPassword(const std::string& email) const;
  bool userExists(const std::string& email) const;
  bool userVerified(const std::string& email) const;
  std::string verificationCode() const { return "246810"; }

  struct Impl;
  explicit AccountModel(std::unique_ptr<Impl> impl);
  ~AccountModel();

 private:
  friend class ServicesDouble;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quobex::testing
