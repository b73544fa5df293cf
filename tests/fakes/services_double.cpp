/*
 * Runs an HTTP or HTTPS server on the loopback address and, on request, a stateful account model
 * behind it. One thread accepts and each connection is served on its own. A request is journaled,
 * then goes to an upgrade handler, or to the next script for its method and path, or to an exact
 * route, a prefix route or a 404. The server's tables share one mutex, which is released before a
 * handler is called. The account model has its own mutex and a clock that the test moves.
 * Destroying the double stops accepting, shuts down open sockets and releases scripted gates.
 */
#include "fakes/services_double.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <deque>
#include <variant>
#include <set>
#include <thread>

#include "base/random.h"
#include "base/thread_owner.h"
#include "fakes/certificate.h"
#include "fakes/test_support.h"

namespace quobex::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

using RouteKey = std::pair<std::string, std::string>;

}  // namespace

// ---- Records ---------------------------------------------------------------------------------

std::string RecordedRequest::header(std::string_view name) const {
  // The first field of that name wins. An absent one gives the same empty text as one without a
  // value; hasHeader tells them apart.
  for (const auto& [k, v] : headers) {
    if (equalNoCase(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalNoCase(h.first, name); });
}

Reply Reply::json(int status, std::string body) {
  return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// ---- Server ----------------------------------------------------------------------------------

struct ServicesDouble::Impl {
  Options options;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<ssl::context> tlsCtx;
  std::unique_ptr<TempDir> dir;
  std::string caFile;
  std::thread acceptThread;

  mutable std::mutex mu;
  mutable std::condition_variable journalCv;
  bool stopping = false;
  std::map<RouteKey, RouteHandler> routes;
  std::map<RouteKey, std::deque<Scripted>> scripts;
  std::map<std::string, UpgradeHandler> upgrades;
  // Routes for every path under a prefix, tried when no exact route matches; the longest wins.
  std::map<RouteKey, RouteHandler> prefixRoutes;
  std::map<std::string, UpgradeHandler> prefixUpgrades;
  std::vector<RecordedRequest> journal;
  // Descriptors of the connections being served, so Stop can wake their blocked reads from another
  // thread. An entry goes in before its thread starts and comes out before serve destroys the
  // socket.
  std::set<int> openFds;
  // Gates given to script() are kept here as well, because nextScript takes a script off its queue
  // before the connection waits: without this list Stop could not release that connection.
  std::vector<std::shared_ptr<Gate>> gates;
  // One thread per connection; finished ones are joined as new ones start.
  ThreadOwner connections{"svc-double"};
  std::unique_ptr<AccountModel> account;

  void accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      // An error, which closing the acceptor in Stop also causes, ends the chain: no further
      // accept is queued, the io_context runs out of work and the accepting thread finishes.
      if (ec) return;
      std::lock_guard lock(mu);
      // Checked under the same lock as the insert below, so a socket is either in openFds when
      // Stop shuts those down or is dropped here.
      if (stopping) return;
      // Pushed events are small: without this each would wait for the client's delayed acknowledgement.
      socket.set_option(tcp::no_delay(true), ec);
      openFds.insert(socket.native_handle());
      auto owned = std::make_shared<tcp::socket>(std::move(socket));
      connections.start([this, owned] { serve(std::move(*owned)); });
      accept();
    });
  }

  void forget(int fd) {
    std::lock_guard lock(mu);
    openFds.erase(fd);
  }

  void serve(tcp::socket socket) {
    // Read while the socket still holds it: the socket is moved away below, and forget needs the
    // number afterwards.
    const int fd = socket.native_handle();
    // An upgraded connection outlives the serving loop; it is closed only after its descriptor is
    // forgotten, so Stop never shuts down a descriptor that was reused meanwhile.
    std::unique_ptr<UpgradedConnection> upgraded;
    std::unique_ptr<ssl::stream<tcp::socket>> stream;
    if (tlsCtx) {
      stream = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), *tlsCtx);
      error_code ec;
      stream->handshake(ssl::stream_base::server, ec);
      if (!ec) {
        // Moving the unique_ptr leaves the stream object in place, so the reference in serveStream
        // stays good. In the plain case the socket itself is moved out, and serveStream must not
        // use it after the handover.
        serveStream(*stream, upgraded, [&](UpgradedConnection& c) { c.tls = std::move(stream); });
      }
    } else {
      serveStream(socket, upgraded, [&](UpgradedConnection& c) { c.plain.emplace(std::move(socket)); });
    }
    forget(fd);
  }

  // Matches plain text, not path segments: for /a/b/c the prefixes /a/ and /a/b/ have lengths 3
  // and 5, so the second wins, while /a also matches /ab. The >= lets an empty prefix match at
  // length 0. No match gives an empty handler. The caller holds mu.
  template <class Map, class PrefixOf>
  static typename Map::mapped_type longestPrefix(const Map& map, std::string_view path, PrefixOf prefixOf) {
    typename Map::mapped_type best;
    std::size_t bestLen = 0;
    for (const auto& [k, v] : map) {
      auto prefix = prefixOf(k);
      if (prefix && path.starts_with(*prefix) && prefix->size() >= bestLen) {
        best = v;
        bestLen = prefix->size();
      }
    }
    return best;
  }

  // Scripts for a method and path are used up in the order given, one per request; once they run
  // out, requests go to the routes.
  Scripted nextScript(const RouteKey& key) {
    std::lock_guard lock(mu);
    auto it = scripts.find(key);
    if (it == scripts.end() || it->second.empty()) return Scripted{Scripted::Kind::passThrough};
    Scripted s = std::move(it->second.front());
    it->second.pop_front();
    return s;
  }

  Reply handle(const RouteKey& key, const RecordedRequest& rec) {
    // The handler is copied out and called after the lock is released, so it can use the double
    // itself, such as journal() or route(), without a deadlock, and a slow one does not hold up
    // other connections.
    RouteHandler handler;
    {
      std::lock_guard lock(mu);
      auto it = routes.find(key);
      if (it != routes.end()) handler = it->second;
      if (!handler)
        handler = longestPrefix(prefixRoutes, key.second, [&](const RouteKey& k) {
          return k.first == key.first ? std::optional<std::string_view>(k.second) : std::nullopt;
        });
    }
    if (!handler) return Reply::json(404, R"({"error":"not_found"})");
    return handler(rec);
  }

  template <class Stream>
  void serveStream(Stream& stream, std::unique_ptr<UpgradedConnection>& upgraded,
                   const std::function<void(UpgradedConnection&)>& handOver) {
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Beast refuses request bodies above 1 MiB by default; this allows 64 MiB, or 67,108,864
      // bytes.
      parser.body_limit(64 * 1024 * 1024);
      error_code ec;
      bhttp::read(stream, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // Routes, scripts and counts go by the path alone: /a?x=1 stays whole in target and gives
      // the path /a. With no question mark, find returns npos and substr keeps the whole text.
      rec.path = rec.target.substr(0, rec.target.find('?'));
      for (const auto& f : req)
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      UpgradeHandler upgrade;
      {
        std::lock_guard lock(mu);
        // Recorded before a script or handler runs, so waitForCount can return while the request
        // is still held at a gate or unanswered.
        journal.push_back(rec);
        journalCv.notify_all();
        // An upgrade request with no handler falls through and is answered like a plain one; one
        // with a handler skips the scripts.
        if (beast::websocket::is_upgrade(req)) {
          if (auto it = upgrades.find(rec.path); it != upgrades.end()) upgrade = it->second;
          if (!upgrade)
            upgrade = longestPrefix(prefixUpgrades, rec.path,
                                    [](const std::string& k) { return std::optional<std::string_view>(k); });
        }
      }
      if (upgrade) {
        // release() moves the request out of the parser, so req must not be used from here on.
        // handOver then fills in the plain or the TLS transport, and the handler keeps this thread
        // until it returns.
        upgraded.reset(new UpgradedConnection{rec, parser.release(), std::nullopt, nullptr});
        handOver(*upgraded);
        upgrade(*upgraded);
        return;
      }
      const RouteKey key{rec.method, rec.path};
      Scripted script = nextScript(key);
      if (script.delay.count() > 0) std::this_thread::sleep_for(script.delay);
      if (script.gate) script.gate->wait();
      Reply reply;
      switch (script.kind) {
        case Scripted::Kind::Close:
          return;
        // The handler's effects stand, but the client sees the connection end with no reply. With
        // /auth/refresh this leaves it holding a retired token, the case that the stored attempt
        // reply answers.
        case Scripted::Kind::handleThenClose:
          handle(key, rec);
          return;
        case Scripted::Kind::passThrough:
          reply = handle(key, rec);
          break;
        case Scripted::Kind::Answer:
          reply = script.reply;
          break;
      }
      bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(reply.status), 11);
      for (const auto& [k, v] : reply.headers) res.insert(k, v);
      res.body() = std::move(reply.body);
      // Sets Content-Length from the body, so it has to follow the assignment; without it a
      // keep-alive client could not tell where the reply ends.
      res.prepare_payload();
      const bool keepAlive = req.keep_alive();
      res.keep_alive(keepAlive);
      bhttp::write(stream, res, ec);
      if (ec || !keepAlive) return;
    }
  }

  // The order matters: stopping is set and blocked connections are woken, then the acceptor is
  // closed on the thread that runs it, and the connections are closed once that thread is joined.
  // mu must not be held while joining, because the accept handler and forget take it.
  void Stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      // Unlike close, shutdown wakes a thread blocked on the socket and leaves the descriptor
      // number taken until its owner closes it.
      for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
      for (auto& g : gates) g->release();
      for (auto& [key, queue] : scripts) {
        for (auto& s : queue) {
          if (s.gate) s.gate->release();
        }
      }
    }
    asio::post(ioc, [this] {
      error_code ignored;
      acceptor.close(ignored);
    });
    if (acceptThread.joinable()) acceptThread.join();
    // No connection is added once stopping is set and the acceptor is closed.
    {
      std::lock_guard lock(mu);
      for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
    }
    connections.close();
  }
};

std::unique_ptr<ServicesDouble> ServicesDouble::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (options.tls) {
    // The certificate is self-signed, so the same PEM is the chain the server presents and,
    // written to caFile, the authority a client can trust. Without TLS caFile stays empty.
    const SelfSignedCertificate cert = makeSelfSignedCertificate(options.certNames);
    impl->tlsCtx = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl->tlsCtx->use_certificate_chain(asio::buffer(cert.certPEM));
    impl->tlsCtx->use_private_key(asio::buffer(cert.keyPEM), ssl::context::pem);
    impl->dir = std::make_unique<TempDir>();
    impl->caFile = (*impl->dir / "services-double-ca.pem").string();
    writeAll(impl->caFile, cert.certPEM);
  }
  impl->acceptor.open(tcp::v4());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Port 0 lets the system pick a free port, which port() reads back, so several doubles can run
  // side by side.
  impl->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl->acceptor.listen();
  // The first accept has to be pending before run() starts, since run() returns as soon as the
  // io_context has no work.
  impl->accept();
  Impl* raw = impl.get();
  impl->acceptThread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<ServicesDouble>(new ServicesDouble(std::move(impl)));
}

ServicesDouble::ServicesDouble(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stop has to run while impl_ is still whole: the accepting and connection threads use it through
// raw pointers.
ServicesDouble::~ServicesDouble() { impl_->Stop(); }

uint16_t ServicesDouble::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ServicesDouble::baseURL() const {
  return std::string(impl_->tlsCtx ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string ServicesDouble::caFile() const { return impl_->caFile; }

void ServicesDouble::route(std::string method, std::string path, RouteHandler handler) {
  std::lock_guard lock(impl_->mu);
  // A later registration for the same method and path replaces the earlier one.
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void ServicesDouble::routePrefix(std::string method, std::string prefix, RouteHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->prefixRoutes[{std::move(method), std::move(prefix)}] = std::move(handler);
}

void ServicesDouble::onUpgradePrefix(std::string prefix, UpgradeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->prefixUpgrades[std::move(prefix)] = std::move(handler);
}

void ServicesDouble::script(std::string method, std::string path, Scripted reply) {
  std::lock_guard lock(impl_->mu);
  if (reply.gate) impl_->gates.push_back(reply.gate);
  impl_->scripts[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void ServicesDouble::onUpgrade(std::string path, UpgradeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->upgrades[std::move(path)] = std::move(handler);
}

std::vector<RecordedRequest> ServicesDouble::journal() const {
  std::lock_guard lock(impl_->mu);
  return impl_->journal;
}

int ServicesDouble::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->journal.begin(), impl_->journal.end(),
                                        [&](const auto& r) { return r.method == method && r.path == path; }));
}

void ServicesDouble::clearJournal() {
  std::lock_guard lock(impl_->mu);
  impl_->journal.clear();
}

bool ServicesDouble::waitForCount(std::string_view method, std::string_view path, int n,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Requests already in the journal count, so asking for 2 when 1 has arrived waits for one more.
  // False means the limit passed first.
  return impl_->journalCv.wait_for(lock, limit, [&] {
    return std::count_if(impl_->journal.begin(), impl_->journal.end(),
                         [&](const auto& r) { return r.method == method && r.path == path; }) >= n;
  });
}

// ---- Account model ---------------------------------------------------------------------------

struct AccountModel::Impl {
  struct UserRec {
    std::string id, email, password;
    bool verified = false;
    Time createdAt, updatedAt;
  };
  // The last successful refresh of a session: its attempt ID, the refresh token it spent and the
  // exact reply, kept for a client that asks again.
  struct Attempt {
    std::string id, refreshToken;
    std::string replyBody;
  };
  struct SessionRec {
    SessionInfo info;
    // Refresh tokens already exchanged, kept so that a second use is traced to this session and
    // not taken for an unknown token.
    std::set<std::string> retiredRefresh;
    std::map<std::string, Time> accessExpiry;  // every access token issued, each valid to its expiry
    Attempt lastAttempt;
  };

  mutable std::mutex mu;
  // The model's own clock. It stands still unless the test calls setNow or advance, so tokens do
  // not expire through real time passing.
  Time now = Time::fromUnix(1'900'000'000);
  Settings settings;
  std::map<std::string, UserRec> users;  // by lower-cased e-mail
  std::map<std::string, SessionRec> sessions;

  static std::string key(std::string email) {
    for (char& c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return email;
  }
  static Reply Error(int status, std::string_view code) {
    return Reply::json(status, bj::serialize(bj::object{{"error", code}}));
  }
  static std::string stamp(const Time& t) { return formatRFC3339Nano(t.utc()); }

  bj::object userJson(const UserRec& u) const {
    return {{"id", u.id},
            {"email", u.email},
            {"emailVerified", u.verified},
            {"createdAt", stamp(u.createdAt)},
            {"updatedAt", stamp(u.updatedAt)}};
  }

  UserRec* userByID(const std::string& id) {
    for (auto& [k, u] : users) {
      if (u.id == id) return &u;
    }
    return nullptr;
  }

  SessionRec& open(const UserRec& u, std::string clientDeviceId) {
    SessionRec s;
    s.info.id = "ses_" + random::hex(8);
    s.info.userId = u.id;
    s.info.clientDeviceId = std::move(clientDeviceId);
    issue(s);
    // The key is read before the move assignment empties s. The reference returned stays valid as
    // other sessions are added, since std::map does not relocate its elements.
    return sessions[s.info.id] = std::move(s);
  }

  // Leaves older access tokens usable and does not retire the old refresh token; Refresh does that
  // itself. With now at T and an access lifetime of 60 seconds, the token expires at T+60 and is
  // refused from that instant on.
  void issue(SessionRec& s) {
    s.info.accessToken = "at_" + random::hex(16);
    s.info.refreshToken = "rt_" + random::hex(16);
    s.info.accessExpiresAt = now.add(settings.accessLifetime);
    s.info.refreshExpiresAt = now.add(settings.refreshLifetime);
    s.accessExpiry[s.info.accessToken] = s.info.accessExpiresAt;
  }

  bj::object sessionJson(const SessionRec& s, bool refresh) const {
    bj::object o{{"accessToken", s.info.accessToken},
                 {"accessTokenExpiresAt", stamp(s.info.accessExpiresAt)},
                 {"refreshToken", s.info.refreshToken}};
    if (!(refresh && settings.omitRefreshExpiry)) o["refreshTokenExpiresAt"] = stamp(s.info.refreshExpiresAt);
    o["sessionId"] = s.info.id;
    return o;
  }

  static bj::object body(const RecordedRequest& r) {
    error_code ec;
    bj::value v = bj::parse(r.body, ec);
    // A body that is not a JSON object is read as one without fields, so handlers need no case for
    // a parse failure.
    if (ec || !v.is_object()) return {};
    return v.get_object();
  }
  static std::string text(const bj::object& o, std::string_view key) {
    return stringField(o, key);
  }

  // The session and user behind the request's bearer token, or the refusal.
  std::variant<std::pair<SessionRec*, UserRec*>, Reply> authenticate(const RecordedRequest& r) {
    const std::string auth = r.header("Authorization");
    if (!auth.starts_with("Bearer ")) return Error(401, "access_token_invalid");
    const std::string token = auth.substr(7);
    // Refusals have an order: revoked, missing user, expired. A token of a deleted account
    // therefore gets session_revoked, as the delete revokes too; account_deleted comes up when
    // addUser has replaced the record under the same e-mail. The pointers returned may be used
    // only while mu is held.
    for (auto& [id, s] : sessions) {
      auto it = s.accessExpiry.find(token);
      if (it == s.accessExpiry.end()) continue;
      if (s.info.revoked) return Error(401, "session_revoked");
      UserRec* u = userByID(s.info.userId);
      if (!u) return Error(401, "account_deleted");
      if (!(now < it->second)) return Error(401, "access_token_expired");
      return std::pair{&s, u};
    }
    return Error(401, "access_token_invalid");
  }

  void revokeUser(const std::string& userId) {
    for (auto& [id, s] : sessions) {
      if (s.info.userId == userId) s.info.revoked = true;
    }
  }

  // The dot is looked for from the @ onward, so one before it does not help, and the @ may not
  // come first.
  static bool plausibleEmail(const std::string& e) {
    auto at = e.find('@');
    return at != std::string::npos && at > 0 && e.find('.', at) != std::string::npos;
  }

  Reply Register(const RecordedRequest& r) {
    auto b = body(r);
    const std::string email = text(b, "email"), password = text(b, "password");
    bj::object fieldErrors;
    // Both checks run before the reply, so it can name both fields. Passwords of 8 to 200 bytes
    // pass, both ends included.
    if (!plausibleEmail(email)) fieldErrors["email"] = bj::array{"Invalid email"};
    if (password.size() < 8 || password.size() > 200) fieldErrors["password"] = bj::array{"Too short"};
    if (!fieldErrors.empty()) {
      return Reply::json(400,
                         bj::serialize(bj::object{{"error", "validation_failed"},
                                                  {"message", "Invalid request"},
                                                  {"details", bj::object{{"fieldErrors", fieldErrors}}}}));
    }
    if (users.contains(key(email))) return Error(409, "email_already_registered");
    UserRec u{"usr_" + random::hex(8), email, password, false, now.utc(), now.utc()};
    users[key(email)] = u;
    return signedIn(u, b, 201);
  }

  Reply signedIn(const UserRec& u, const bj::object& body, int status) {
    std::string device;
    // The device ID is optional: without a session object it stays empty and the session opens all
    // the same.
    if (auto it = body.find("session"); it != body.end() && it->value().is_object()) {
      device = text(it->value().get_object(), "clientDeviceId");
    }
    SessionRec& s = open(u, device);
    bj::object o = sessionJson(s, false);
    o["user"] = userJson(u);
    return Reply::json(status, bj::serialize(o));
  }

  Reply Login(const RecordedRequest& r) {
    auto b = body(r);
    auto it = users.find(key(text(b, "email")));
    if (it == users.end() || it->second.password != text(b, "password")) {
      return Error(401, "invalid_account_password");
    }
    return signedIn(it->second, b, 200);
  }

  Reply Refresh(const RecordedRequest& r) {
    auto b = body(r);
    const std::string token = text(b, "refreshToken"), attempt = text(b, "refreshAttemptId");
    // Say R1 is exchanged under attempt A for R2. R1 with A again returns the stored reply, which
    // holds R2. R1 with another attempt, or none, revokes the session, and R2 is then refused as
    // well. Once R2 has been exchanged, its attempt replaces A, so R1 with A counts as a reuse
    // too.
    for (auto& [id, s] : sessions) {
      if (s.info.refreshToken != token && !s.retiredRefresh.contains(token)) continue;
      if (s.info.revoked) return Error(401, "session_revoked");
      if (s.info.refreshToken != token) {
        // A retired token: the same attempt asked again gets its reply again; anything else is
        // a reuse, which ends the session.
        if (!attempt.empty() && s.lastAttempt.id == attempt && s.lastAttempt.refreshToken == token) {
          return Reply::json(200, s.lastAttempt.replyBody);
        }
        s.info.revoked = true;
        return Error(401, "refresh_token_reused");
      }
      if (!(now < s.info.refreshExpiresAt)) return Error(401, "session_expired");
      s.retiredRefresh.insert(token);
      issue(s);
      std::string reply = bj::serialize(sessionJson(s, true));
      s.lastAttempt = {attempt, token, reply};
      return Reply::json(200, reply);
    }
    return Error(401, "refresh_token_invalid");
  }

  Reply Logout(const RecordedRequest& r) {
    const std::string token = text(body(r), "refreshToken");
    // Only the current refresh token ends a session. An unknown or already exchanged one changes
    // nothing and still gets 204.
    for (auto& [id, s] : sessions) {
      if (s.info.refreshToken == token) s.info.revoked = true;
    }
    return Reply{204, {}, {}};
  }

  // f gets references into the model's maps, so the caller must hold mu for the whole call. A
  // refusal is returned without running f.
  template <class F>
  Reply withSession(const RecordedRequest& r, F&& f) {
    auto a = authenticate(r);
    if (auto* refusal = std::get_if<Reply>(&a)) return *refusal;
    auto [s, u] = std::get<0>(a);
    return f(*s, *u, body(r));
  }

  void install(ServicesDouble& svc) {
    // The wrappers take the model's lock, so the handlers must not: mu is not recursive, and
    // calling a public AccountModel method from one would deadlock. The routes keep a pointer to
    // this Impl, which the double owns.
    auto route = [&](const char* method, const char* path, Reply (Impl::*fn)(const RecordedRequest&)) {
      svc.route(method, path, [this, fn](const RecordedRequest& r) {
        std::lock_guard lock(mu);
        return (this->*fn)(r);
      });
    };
    auto authed = [&](const char* method, const char* path,
                      std::function<Reply(Impl&, SessionRec&, UserRec&, const bj::object&)> fn) {
      svc.route(method, path, [this, fn](const RecordedRequest& r) {
        std::lock_guard lock(mu);
        return withSession(
            r, [&](SessionRec& s, UserRec& u, const bj::object& b) { return fn(*this, s, u, b); });
      });
    };
    route("POST", "/auth/register", &Impl::Register);
    route("POST", "/auth/login", &Impl::Login);
    route("POST", "/auth/refresh", &Impl::Refresh);
    route("POST", "/auth/logout", &Impl::Logout);
    authed("GET", "/auth/me", [](Impl& m, SessionRec&, UserRec& u, const bj::object&) {
      return Reply::json(200, bj::serialize(bj::object{{"user", m.userJson(u)}}));
    });
    authed("GET", "/account/profile", [](Impl&, SessionRec&, UserRec& u, const bj::object&) {
      return Reply::json(200, bj::serialize(bj::object{{"displayName", u.email.substr(0, u.email.find('@'))},
                                                       {"avatarBase64", nullptr},
                                                       {"avatarContentType", nullptr},
                                                       {"avatarSizeBytes", 0},
                                                       {"profileUpdatedAt", nullptr}}));
    });
    authed("PATCH", "/auth/me/email", [](Impl& m, SessionRec&, UserRec& u, const bj::object& b) {
      const std::string email = text(b, "email");
      if (!plausibleEmail(email)) return Error(400, "invalid_email");
      if (key(email) != key(u.email) && m.users.contains(key(email)))
        return Error(409, "email_already_registered");
      // u refers into the map, so the record is copied before the erase destroys it. The ID stays
      // the same, which keeps the user's sessions working under the new key.
      UserRec moved = u;
      m.users.erase(key(u.email));
      moved.email = email;
      moved.verified = false;
      moved.updatedAt = m.now.utc();
      m.users[key(email)] = moved;
      return Reply::json(200, bj::serialize(bj::object{{"user", m.userJson(moved)}}));
    });
    authed("PATCH", "/auth/me/password", [](Impl& m, SessionRec&, UserRec& u, const bj::object& b) {
      if (text(b, "currentPassword") != u.password) return Error(401, "invalid_account_password");
      u.password = text(b, "newPassword");
      // Ends the calling session as well, so the client has to log in again with the new password.
      m.revokeUser(u.id);
      return Reply{204, {}, {}};
    });
    authed("DELETE", "/auth/me", [](Impl& m, SessionRec&, UserRec& u, const bj::object& b) {
      if (text(b, "password") != u.password) return Error(401, "invalid_account_password");
      // Revoking comes first because erasing destroys the record that u, and so u.id, refers to.
      m.revokeUser(u.id);
      m.users.erase(key(u.email));
      return Reply{204, {}, {}};
    });
    authed("POST", "/auth/verify-password", [](Impl&, SessionRec&, UserRec& u, const bj::object& b) {
      if (text(b, "password") != u.password) return Error(401, "invalid_account_password");
      return Reply{204, {}, {}};
    });
    authed("POST", "/auth/resend-verification", [](Impl&, SessionRec&, UserRec& u, const bj::object&) {
      return Reply::json(200,
                         bj::serialize(bj::object{{"sent", !u.verified}, {"alreadyVerified", u.verified}}));
    });
    authed("POST", "/auth/verify-email", [](Impl& m, SessionRec&, UserRec& u, const bj::object& b) {
      // One fixed code is accepted, here and for a password reset; it does not expire and can be
      // used again.
      if (text(b, "code") != "246810") {
        return Reply::json(400,
                           R"({"error":"invalid_verification_code","message":"Invalid or expired code."})");
      }
      u.verified = true;
      u.updatedAt = m.now.utc();
      return Reply::json(200, bj::serialize(bj::object{{"user", m.userJson(u)}}));
    });
    svc.route("POST", "/auth/request-password-reset",
              [](const RecordedRequest&) { return Reply::json(202, R"({"sent":true})"); });
    // Registered directly, without a bearer token, so it takes the lock itself. An unknown e-mail
    // and a wrong code share one refusal, and success ends the user's sessions.
    svc.route("POST", "/auth/reset-password", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu);
      auto b = body(r);
      auto it = users.find(key(text(b, "email")));
      if (it == users.end() || text(b, "code") != "246810") return Error(401, "invalid_reset_code");
      it->second.password = text(b, "newPassword");
      revokeUser(it->second.id);
      return Reply{204, {}, {}};
    });
  }
};

AccountModel::AccountModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AccountModel::~AccountModel() = default;

void AccountModel::setNow(Time now) {
  std::lock_guard lock(impl_->mu);
  // Expiry is compared on each request, so a jump affects tokens already issued; setting the clock
  // back makes an expired one valid again.
  impl_->now = now;
}
Time AccountModel::now() const {
  std::lock_guard lock(impl_->mu);
  return impl_->now;
}
void AccountModel::advance(std::chrono::seconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->now = impl_->now.add(d);
}
void AccountModel::configure(Settings s) {
  std::lock_guard lock(impl_->mu);
  // New lifetimes apply to tokens issued from now on, since issue stores finished expiry times;
  // omitRefreshExpiry is read when a reply is built.
  impl_->settings = s;
}

std::string AccountModel::addUser(const std::string& email, const std::string& password, bool verified) {
  std::lock_guard lock(impl_->mu);
  Impl::UserRec u{"usr_" + random::hex(8), email, password, verified, impl_->now.utc(), impl_->now.utc()};
  // The same e-mail again replaces the record under a new ID, and sessions of the old one lose
  // their user.
  impl_->users[Impl::key(email)] = u;
  return u.id;
}

AccountModel::SessionInfo AccountModel::openSession(const std::string& email) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->users.find(Impl::key(email));
  // An unknown e-mail opens nothing and gives a default SessionInfo. The password is not asked
  // for.
  if (it == impl_->users.end()) return {};
  return impl_->open(it->second, "").info;
}

void AccountModel::revokeSession(const std::string& sessionId) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->sessions.find(sessionId); it != impl_->sessions.end()) it->second.info.revoked = true;
}

std::vector<AccountModel::SessionInfo> AccountModel::sessions() const {
  std::lock_guard lock(impl_->mu);
  std::vector<SessionInfo> out;
  // Ordered by session ID, which is random, not by when they were opened; revoked sessions are
  // included.
  for (const auto& [id, s] : impl_->sessions) out.push_back(s.info);
  return out;
}

std::optional<std::string> AccountModel::userPassword(const std::string& email) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->users.find(Impl::key(email));
  if (it == impl_->users.end()) return std::nullopt;
  return it->second.password;
}

// Takes no lock of its own: userPassword does, and locking twice would deadlock.
bool AccountModel::userExists(const std::string& email) const { return userPassword(email).has_value(); }

bool AccountModel::userVerified(const std::string& email) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->users.find(Impl::key(email));
  return it != impl_->users.end() && it->second.verified;
}

AccountModel& ServicesDouble::account() {
  std::unique_lock lock(impl_->mu);
  // The model's routes are installed by the first call; until then its paths answer 404 unless the
  // test has set its own.
  if (impl_->account) return *impl_->account;
  impl_->account = std::make_unique<AccountModel>(std::make_unique<AccountModel::Impl>());
  AccountModel& model = *impl_->account;
  lock.unlock();  // Route takes the lock
  model.impl_->install(*this);
  return model;
}

}  // namespace quobex::testing
