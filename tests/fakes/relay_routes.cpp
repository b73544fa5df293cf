/*
 * Plays the relay in memory for tests, over plain or TLS connections. REST requests go to
 * Impl::serve and WebSocket handshakes to Impl::upgrade, and both work on the same maps under one
 * mutex. A request queued by the test waits for a claim frame from its host, travels back on that
 * connection, and its result arrives later by REST. Sessions do their socket work on their
 * stream's executor, while the test's threads read copies of the state or wait on the condition
 * variable.
 */
#include "fakes/relay_routes.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <future>

#include "base/text.h"
#include "fakes/test_support.h"

namespace quobex::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Error(404, "not_found") answers with the body {"error":"not_found"}.
Reply Error(int status, std::string_view code) {
  return Reply::json(status, bj::serialize(bj::object{{"error", code}}));
}

Reply ok(const bj::value& v) { return Reply::json(200, bj::serialize(v)); }

// The raw path's segments, each percent-decoded: "/cloud/hosts/a%2Fb/x" gives cloud, hosts, a/b, x.
std::optional<std::vector<std::string>> segments(std::string_view path) {
  // Splitting comes before decoding, so an escaped slash stays inside its segment. The path must
  // not be empty, because substr(1) drops its leading slash. One bad escape rejects the whole
  // path, which the callers answer with 404.
  std::vector<std::string> out;
  for (std::string_view part : text::split(path.substr(1), '/')) {
    auto decoded = text::pathUnescape(part);
    if (!decoded) return std::nullopt;
    out.push_back(*decoded);
  }
  return out;
}

// Gives an empty string when the header is absent or uses another scheme. The seven characters cut
// off are "Bearer " with its space.
std::string bearer(const RecordedRequest& r) {
  const std::string auth = r.header("Authorization");
  return auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
}

// Hides the stream type, so that plain and TLS sessions fit in one list.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void send(std::string text) = 0;
  virtual void drop() = 0;
  virtual void stall() = 0;
  // Bytes that arrived on the socket and were not read yet.
  virtual std::size_t unread() = 0;
  // Stays 0 until the WebSocket handshake succeeds; accepted numbers connections from 1, and ended
  // uses the difference.
  int number = 0;
  std::string hostId;
};

}  // namespace

// Shared ownership lets a session keep this state alive after the RelayModel is gone. The mutex
// guards the fields below, and the helpers that do not lock it themselves expect the caller to
// hold it.
struct RelayModel::Impl : std::enable_shared_from_this<RelayModel::Impl> {
  mutable std::mutex mu;
  mutable std::condition_variable cv;

  std::map<std::string, std::string> users;  // access token → user ID
  // Asked only for a nonempty token that users does not hold. It runs with mu held, so it must not
  // call back into the model's locking methods.
  std::function<std::optional<std::string>(const std::string&)> userLookup;
  std::map<std::string, Host> hosts;
  std::optional<bj::object> quota;
  int nextHost = 1;
  std::map<std::string, bj::object> approvals;
  std::map<std::string, bj::object> deviceKeys;
  std::vector<std::string> deletedDevices;
  std::map<std::string, bj::object> snapshots;
  std::map<std::string, std::vector<bj::object>> runEvents;
  std::map<std::string, std::deque<bj::object>> queue;  // host ID → waiting requests
  std::map<std::string, std::string> requestHost;       // request ID → host ID
  std::set<std::string> running;
  std::map<std::string, bj::object> results;

  // Scripted refusals, used up one per handshake in the order they were added.
  std::deque<Reply> refusals;
  bool greeting = true;
  bool holdClaims = false;
  std::vector<std::pair<int, std::string>> heldClaims;  // connection, host ID
  int connections = 0;
  std::vector<RecordedRequest> handshakes;
  std::vector<Frame> frames;
  std::vector<Closed> closes;
  int pings = 0;
  int claims = 0;
  // Accepted sessions in order of acceptance, so the last one is the newest.
  std::vector<std::shared_ptr<SessionBase>> open;

  // ---- REST --------------------------------------------------------------------------------

  // The host of a path whose bearer is its valid token; otherwise the refusal.
  std::variant<Host*, Reply> authHost(const RecordedRequest& r, const std::string& hostId) {
    // An unknown host is answered before the token is looked at: 404 first, then 401. The pointer
    // returned leads into the map, so use it only while mu is held.
    auto it = hosts.find(hostId);
    if (it == hosts.end()) return Error(404, "host_not_found");
    if (it->second.revoked || bearer(r) != it->second.hostToken) return Error(401, "invalid_host_token");
    return &it->second;
  }
  std::optional<std::string> authUser(const RecordedRequest& r) {
    const std::string token = bearer(r);
    auto it = users.find(token);
    if (it != users.end()) return it->second;
    if (userLookup && !token.empty()) return userLookup(token);
    return std::nullopt;
  }

  // The host token is not among these fields; Register returns it beside this object.
  static bj::object hostJSON(const Host& h) {
    bj::object o{{"id", h.id},
                 {"platform", stringField(h.registration, "platform")},
                 {"hostName", stringField(h.registration, "hostName")},
                 {"deviceName", stringField(h.registration, "deviceName")},
                 {"appVersion", stringField(h.registration, "appVersion")},
                 {"buildNumber", stringField(h.registration, "buildNumber")},
                 {"cloudEnabled", h.cloudEnabled},
                 {"revoked", h.revoked},
                 {"lastSeenAt", nullptr},
                 {"createdAt", "2025-03-07T14:05:09Z"}};
    return o;
  }

  // One counter feeds both IDs and tokens. In a fresh model, addHost with "h1" gives the token
  // "host-token-h1-1"; with an empty ID it gives "host-1" and "host-token-host-1-2". An ID already
  // in the map gets a new owner and token but keeps its registration.
  Host& newHost(const std::string& owner, std::string id) {
    if (id.empty()) id = "host-" + std::to_string(nextHost++);
    Host& h = hosts[id];
    h.id = id;
    h.ownerUserId = owner;
    h.hostToken = "host-token-" + id + "-" + std::to_string(nextHost++);
    h.cloudEnabled = true;
    h.revoked = false;
    return h;
  }

  // Checks the path, then the body, then dispatches on the segment count, the names and the
  // method. Where a route is tested matters: the block for host paths ends in 404, so routes that
  // take a user's token must come before it.
  Reply serve(const RecordedRequest& r) {
    auto parts = segments(r.path);
    if (!parts || parts->size() < 2 || (*parts)[0] != "cloud") return Error(404, "not_found");
    const auto& p = *parts;
    bj::object body;
    // An empty body becomes an empty object. Anything else must parse as a JSON object, so "[]"
    // gets 400, even before the token is checked.
    if (!r.body.empty()) {
      error_code ec;
      bj::value v = bj::parse(r.body, ec);
      if (ec || !v.is_object()) return Error(400, "invalid_json");
      body = v.get_object();
    }
    // Held until the reply is built, so each REST call is one step to other threads. Register,
    // ListHosts and the auth helpers rely on it and must not lock again.
    std::lock_guard lock(mu);
    const std::string& m = r.method;
    if (p[1] == "hosts" && p.size() == 3 && p[2] == "register" && m == "POST") return Register(r, body);
    if (p[1] == "hosts" && p.size() == 2 && m == "GET") return ListHosts(r);
    if (p[1] == "devices" && p.size() == 3 && m == "DELETE") {
      if (!authUser(r)) return Error(401, "invalid_access_token");
      // The ID is noted even when no approval mentions the device. Matching approvals stay in the
      // map with the status "revoked", so the host still sees them in its list.
      deletedDevices.push_back(p[2]);
      for (auto& [id, a] : approvals) {
        if (stringField(a, "deviceId") == p[2]) a["status"] = "revoked";
      }
      return Reply{204, {}, {}};
    }
    if (p[1] == "hosts" && p.size() == 4 && p[3] == "revoke" && m == "POST") {
      auto user = authUser(r);
      if (!user) return Error(401, "invalid_access_token");
      auto it = hosts.find(p[2]);
      // Another user's host gets the same 404 as a missing one.
      if (it == hosts.end() || it->second.ownerUserId != *user) return Error(404, "host_not_found");
      // The entry stays, and from here its token fails with 401 on REST calls and new handshakes.
      // An event connection that is already open is not closed by this.
      it->second.revoked = true;
      it->second.cloudEnabled = false;
      return ok(bj::object{{"ok", true}});
    }
    if (p[1] == "hosts" && p.size() >= 4) {
      // One check serves the host routes below; they differ only in what they do with the host.
      auto auth = authHost(r, p[2]);
      if (auto* refusal = std::get_if<Reply>(&auth)) return *refusal;
      Host& host = *std::get<Host*>(auth);
      if (p.size() == 4 && p[3] == "snapshot" && m == "PUT") {
        snapshots[host.id] = body;
        return Reply{204, {}, {}};
      }
      if (p.size() == 4 && p[3] == "schedule-run-events" && m == "POST") {
        if (r.header("X-Quobex-Cloud-Host-Id") != host.id) return Error(400, "host_id_mismatch");
        auto& events = runEvents[host.id];
        const std::string eventId = stringField(body, "eventId");
        // A repeated event ID is acknowledged but not stored again. Posting the same event twice
        // to an empty list answers queued 1 with duplicate false, then queued 1 with duplicate
        // true.
        const bool duplicate = std::any_of(events.begin(), events.end(), [&](const bj::object& e) {
          return stringField(e, "eventId") == eventId;
        });
        if (!duplicate) events.push_back(body);
        return ok(bj::object{
            {"ok", true}, {"eventId", eventId}, {"queued", events.size()}, {"duplicate", duplicate}});
      }
      if (p.size() == 4 && p[3] == "approvals" && m == "GET") {
        bj::array list;
        for (const auto& [id, a] : approvals) {
          if (stringField(a, "hostId") == host.id) list.push_back(a);
        }
        return ok(bj::object{{"approvals", list}});
      }
      if (p.size() == 6 && p[3] == "approvals") {
        auto it = approvals.find(p[4]);
        // An approval that belongs to another host is answered as if it did not exist.
        if (it == approvals.end() || stringField(it->second, "hostId") != host.id)
          return Error(404, "approval_not_found");
        bj::object& a = it->second;
        if (m == "POST" && (p[5] == "approve" || p[5] == "deny" || p[5] == "revoke")) {
          a["status"] = p[5] == "approve" ? "approved" : p[5] == "deny" ? "denied" : "revoked";
          return ok(bj::object{{"approval", a}});
        }
        if (m == "PUT" && p[5] == "device-key") {
          // The key is stored under the approval's ID, not the device's. The status changes with
          // it, so the next approvals list reports the key as ready.
          deviceKeys[p[4]] = body;
          a["keyProvisioningStatus"] = "ready";
          return Reply{204, {}, {}};
        }
      }
      return Error(404, "not_found");
    }
    if (p[1] == "requests" && p.size() == 4 && m == "POST") {
      // The path names no host, so the owner comes from the entry queueRequest made, which
      // outlives the claim. An unknown request gives 404, a wrong host header 403, and a wrong
      // token 401, in that order.
      auto owner = requestHost.find(p[2]);
      if (owner == requestHost.end()) return Error(404, "request_not_found");
      const std::string headerHost = r.header("X-Quobex-Cloud-Host-Id");
      if (headerHost != owner->second) return Error(403, "host_id_mismatch");
      auto auth = authHost(r, headerHost);
      if (auto* refusal = std::get_if<Reply>(&auth)) return *refusal;
      if (p[3] == "running") {
        running.insert(p[2]);
        return Reply{204, {}, {}};
      }
      if (p[3] == "result") {
        // The first result stays and a second gets 409. A result is taken whether or not the
        // request was marked running.
        if (results.contains(p[2])) return Error(409, "request_already_completed");
        results[p[2]] = body;
        cv.notify_all();
        return Reply{204, {}, {}};
      }
    }
    return Error(404, "not_found");
  }

  // The host ID header is a wish: it is honoured only for an unrevoked host of the same user.
  // Otherwise a new host is made instead of an error being returned.
  Reply Register(const RecordedRequest& r, const bj::object& body) {
    auto user = authUser(r);
    if (!user) return Error(401, "invalid_access_token");
    const std::string wanted = r.header("X-Quobex-Cloud-Host-Id");
    Host* host = nullptr;
    if (!wanted.empty()) {
      auto it = hosts.find(wanted);
      if (it != hosts.end() && it->second.ownerUserId == *user && !it->second.revoked) host = &it->second;
    }
    if (!host) host = &newHost(*user, {});
    host->registration = body;
    // Registering replaces the token, so the previous one stops working. For a new host this also
    // replaces the token newHost just made: the first one in a fresh model gets the ID "host-1"
    // and the token "host-token-host-1-3", and the counter moves on to 4.
    host->hostToken = "host-token-" + host->id + "-" + std::to_string(nextHost++);
    host->cloudEnabled = true;
    return ok(bj::object{{"host", hostJSON(*host)}, {"hostToken", host->hostToken}});
  }

  Reply ListHosts(const RecordedRequest& r) {
    auto user = authUser(r);
    if (!user) return Error(401, "invalid_access_token");
    bj::array list;
    // Revoked hosts are listed too, with their revoked flag set.
    for (const auto& [id, h] : hosts) {
      if (h.ownerUserId == *user) list.push_back(hostJSON(h));
    }
    bj::object out{{"hosts", list}};
    if (quota) out["quota"] = *quota;
    return ok(out);
  }

  // ---- Events ------------------------------------------------------------------------------

  template <class Stream>
  class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
   public:
    Session(std::shared_ptr<Impl> model, Stream stream) : model_(std::move(model)), ws_(std::move(stream)) {
      // Kept so that unread can ask the kernel from the caller's thread without touching the
      // stream.
      fd_ = beast::get_lowest_layer(ws_).native_handle();
    }

    // The promise must stay valid until finish fulfils it; serveEvents ensures that by waiting. A
    // non-null done_ also marks the session as not finished yet.
    void Start(const bhttp::request<bhttp::string_body>& head, std::promise<void>& done) {
      done_ = &done;
      // Beast calls this while a read is in progress and answers the ping itself, so a stalled
      // session neither counts nor answers pings.
      ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) model_->count(&Impl::pings);
      });
      auto self = this->shared_from_this();
      ws_.async_accept(head, [self](error_code ec) {
        // The session has no number yet, so ended will not list a failed handshake among the
        // closes.
        if (ec) return self->finish(0, {});
        // The greeting is queued before the connection counts as accepted, so that a frame a test
        // pushes once it sees the connection always follows it.
        if (self->model_->greets()) self->send(R"({"type":"connected"})");
        self->model_->accepted(self);
        self->read();
      });
    }

    void send(std::string text) override {
      // Posting keeps outbox_ on the stream's executor, whichever thread calls. Beast allows one
      // write at a time, so only the text that finds the box empty starts one: with two quick
      // sends, the first is written and the second waits for its completion.
      asio::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
        self->outbox_.push_back(std::move(text));
        if (self->outbox_.size() == 1) self->writeNext();
      });
    }
    // Also ends a stalled session, which has no read in progress to notice the shutdown.
    void drop() override {
      asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
        error_code ignored;
        beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_both, ignored);
        self->finish(0, {});
      });
    }
    std::size_t unread() override {
      int n = 0;
      // Counts bytes as they lie on the socket, so over TLS they are encrypted ones. A failed
      // query counts as 0.
      if (::ioctl(fd_, FIONREAD, &n) != 0) return 0;
      return std::size_t(n);
    }
    void stall() override {
      // The flag is looked at before a new read starts, so a read already waiting still delivers
      // one more message.
      asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->stalled_ = true; });
    }

   private:
    void writeNext() {
      ws_.text(true);
      // The text stays at the front until the write completes, because the buffer only points to
      // it. Adding to the end of a deque leaves that reference valid.
      ws_.async_write(asio::buffer(outbox_.front()),
                      [self = this->shared_from_this()](error_code ec, std::size_t) {
                        self->outbox_.pop_front();
                        if (!ec && !self->outbox_.empty()) self->writeNext();
                      });
    }

    void read() {
      if (stalled_) return;  // the connection stays open, nothing more is read
      ws_.async_read(buf_, [self = this->shared_from_this()](error_code ec, std::size_t) {
        // A closing handshake gives the peer's code and reason. Any other read failure is reported
        // as code 0 with no reason.
        if (ec == websocket::error::closed)
          return self->finish(self->ws_.reason().code, std::string(self->ws_.reason().reason.c_str()));
        if (ec) return self->finish(0, {});
        std::string text = beast::buffers_to_string(self->buf_.data());
        // async_read appends to the buffer, so without this the next message would begin with the
        // old one.
        self->buf_.consume(self->buf_.size());
        self->model_->received(*self, text);
        self->read();
      });
    }

    // A drop and the read it breaks both end here; the second call finds done_ null and returns.
    // The close is recorded and the socket closed before the promise is fulfilled, so the state is
    // settled when serveEvents wakes. done_ is cleared first, as the promise may vanish right
    // after.
    void finish(int code, std::string reason) {
      if (!done_) return;
      model_->ended(this, code, std::move(reason));
      error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
      std::exchange(done_, nullptr)->set_value();
    }

    std::shared_ptr<Impl> model_;
    websocket::stream<Stream> ws_;
    beast::flat_buffer buf_;
    std::deque<std::string> outbox_;
    bool stalled_ = false;
    int fd_ = -1;
    std::promise<void>* done_ = nullptr;
  };

  void count(int Impl::*counter) {
    std::lock_guard lock(mu);
    ++(this->*counter);
    cv.notify_all();
  }

  bool greets() {
    std::lock_guard lock(mu);
    return greeting;
  }

  // From here push, drop, stall and unreadBytes can reach the session.
  void accepted(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mu);
    s->number = ++connections;
    open.push_back(s);
    cv.notify_all();
  }

  void ended(SessionBase* s, int code, std::string reason) {
    std::lock_guard lock(mu);
    if (s->number > 0) closes.push_back({s->number, code, std::move(reason)});
    std::erase_if(open, [&](const auto& o) { return o.get() == s; });
    // A claim held for this connection can no longer be answered. Left in place, it would also
    // make the next connection's claim look like a second one.
    std::erase_if(heldClaims, [&](const auto& c) { return c.first == s->number; });
    cv.notify_all();
  }

  void received(SessionBase& s, const std::string& text) {
    std::lock_guard lock(mu);
    // Stored before parsing, so frames that are not JSON or not claims can be checked too.
    frames.push_back({s.number, text});
    cv.notify_all();
    error_code ec;
    bj::value v = bj::parse(text, ec);
    if (ec || !v.is_object() || stringField(v.get_object(), "type") != "claim") return;
    ++claims;
    // The claim is counted but left for answerHeldClaim. A second one, from any connection, fails
    // the test without stopping it, and is still kept.
    if (holdClaims) {
      if (!heldClaims.empty()) ADD_FAILURE() << "a second claim arrived while one was unanswered";
      heldClaims.emplace_back(s.number, s.hostId);
      return;
    }
    // Queued for sending under the lock, as a relay answers a claim in one step: a request
    // queued (and announced) after the queue was found empty is announced after this answer.
    s.send(nextClaimAnswer(s.hostId));
  }

  // The caller holds mu. A request leaves the queue when its answer is made, so losing the
  // connection afterwards does not put it back.
  std::string nextClaimAnswer(const std::string& hostId) {
    auto& waiting = queue[hostId];
    if (waiting.empty()) return R"({"type":"request.none"})";
    bj::object req = std::move(waiting.front());
    waiting.pop_front();
    return bj::serialize(bj::object{{"type", "request.claimed"}, {"request", req}});
  }

  template <class Stream>
  void serveEvents(Stream stream, UpgradedConnection& c, const std::string& hostId) {
    // Blocks the calling thread for the life of the connection, which keeps the promise on its
    // stack valid. The stream's executor must therefore run on another thread.
    std::promise<void> done;
    auto session = std::make_shared<Session<Stream>>(shared_from_this(), std::move(stream));
    session->hostId = hostId;
    session->Start(c.head, done);
    done.get_future().wait();
  }

  template <class Stream>
  static void refuse(Stream& stream, const Reply& reply) {
    // 11 is Beast's number for HTTP/1.1. prepare_payload sets the length from the body, so it
    // comes after the body is assigned.
    bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(reply.status), 11);
    for (const auto& [k, v] : reply.headers) res.insert(k, v);
    res.body() = reply.body;
    res.prepare_payload();
    res.keep_alive(false);
    error_code ignored;
    bhttp::write(stream, res, ignored);
  }

  // Decides under the lock but talks to the network after releasing it: serveEvents blocks until
  // the connection ends, and its session needs the same mutex.
  void upgrade(UpgradedConnection& c) {
    std::optional<Reply> refusal;
    std::string hostId;
    {
      std::lock_guard lock(mu);
      // Recorded before any check, so refused handshakes are listed as well.
      handshakes.push_back(c.request);
      auto parts = segments(c.request.path);
      if (!parts || parts->size() != 4 || (*parts)[3] != "events") {
        refusal = Error(404, "not_found");
      } else {
        hostId = (*parts)[2];
        auto it = hosts.find(hostId);
        // A scripted refusal goes ahead of the host, token and header checks, but a wrong path
        // gets its 404 without using one up.
        if (!refusals.empty()) {
          refusal = std::move(refusals.front());
          refusals.pop_front();
        } else if (it == hosts.end()) {
          refusal = Error(404, "host_not_found");
        } else if (it->second.revoked || bearer(c.request) != it->second.hostToken) {
          refusal = Error(401, "invalid_host_token");
        } else if (c.request.header("X-Quobex-Cloud-Host-Id") != hostId) {
          refusal = Error(403, "host_id_mismatch");
        } else if (c.request.header("X-Quobex-Presence-Probe") != "1") {
          refusal = Error(400, "presence_probe_required");
        }
      }
      cv.notify_all();
    }
    if (c.plain) {
      if (refusal) return refuse(*c.plain, *refusal);
      serveEvents(std::move(*c.plain), c, hostId);
    } else {
      if (refusal) return refuse(*c.tls, *refusal);
      serveEvents(std::move(*c.tls), c, hostId);
    }
  }

  // The predicate runs with mu held, so it must read the fields directly and not through the
  // locking accessors. It is tested before waiting, so a state already reached returns at once.
  template <class Pred>
  bool waitFor(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }

  // The shared pointer keeps the session alive after the lock is released, even if it ends
  // meanwhile.
  std::shared_ptr<SessionBase> newest() {
    std::lock_guard lock(mu);
    return open.empty() ? nullptr : open.back();
  }
};

RelayModel::RelayModel(ServicesDouble& svc) : impl_(std::make_shared<Impl>()) {
  // The routes may outlive the model, so they hold no ownership. Once the state is gone, REST
  // calls get 503 and handshakes are left alone.
  std::weak_ptr<Impl> weak = impl_;
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    svc.routePrefix(method, "/cloud/", [weak](const RecordedRequest& r) {
      auto impl = weak.lock();
      return impl ? impl->serve(r) : Error(503, "relay_gone");
    });
  }
  svc.onUpgradePrefix("/cloud/hosts/", [weak](UpgradedConnection& c) {
    if (auto impl = weak.lock()) impl->upgrade(c);
  });
}

RelayModel::~RelayModel() {
  std::vector<std::shared_ptr<SessionBase>> open;
  {
    std::lock_guard lock(impl_->mu);
    // Copied so that the sessions are dropped without the lock; finishing one locks mu and removes
    // it from open. drop only posts its work, so the destructor does not wait for the sessions to
    // end.
    open = impl_->open;
  }
  for (auto& s : open) s->drop();
}

bj::object sealedRequest(const std::string& id, const std::string& type, const cloud::Envelope& sealed) {
  return bj::object{{"id", id},
                    {"requestType", type},
                    {"encryptedPayloadBlob", sealed.blob},
                    {"payloadNonce", sealed.nonce.value_or("")},
                    {"payloadAuthTag", sealed.authTag.value_or("")},
                    {"payloadAlgorithm", sealed.algorithm},
                    {"payloadEncryptionVersion", sealed.encryptionVersion}};
}

void RelayModel::addUser(const std::string& accessToken, const std::string& userId) {
  std::lock_guard lock(impl_->mu);
  impl_->users[accessToken] = userId;
}

void RelayModel::setUserLookup(std::function<std::optional<std::string>(const std::string&)> lookup) {
  std::lock_guard lock(impl_->mu);
  impl_->userLookup = std::move(lookup);
}

// Returns a copy, so a token replaced later shows up in findHost but not here.
RelayModel::Host RelayModel::addHost(const std::string& ownerUserId, std::string hostId) {
  std::lock_guard lock(impl_->mu);
  return impl_->newHost(ownerUserId, std::move(hostId));
}

std::optional<RelayModel::Host> RelayModel::findHost(const std::string& hostId) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->hosts.find(hostId);
  if (it == impl_->hosts.end()) return std::nullopt;
  return it->second;
}

void RelayModel::revokeHostToken(const std::string& hostId) {
  std::lock_guard lock(impl_->mu);
  // Changes the stored token without marking the host revoked: "host-token-h1-1" becomes
  // "revoked-host-token-h1-1", the old bearer gets 401, and the owner can still register the same
  // host again. An unknown ID throws.
  impl_->hosts.at(hostId).hostToken = "revoked-" + impl_->hosts.at(hostId).hostToken;
}

void RelayModel::setQuota(std::optional<bj::object> quota) {
  std::lock_guard lock(impl_->mu);
  impl_->quota = std::move(quota);
}

void RelayModel::addApproval(bj::object approval) {
  std::lock_guard lock(impl_->mu);
  // Read before the move empties the approval. One with the same ID is replaced.
  const std::string id = stringField(approval, "id");
  impl_->approvals[id] = std::move(approval);
}

std::optional<bj::object> RelayModel::Approval(const std::string& approvalId) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->approvals.find(approvalId);
  if (it == impl_->approvals.end()) return std::nullopt;
  return it->second;
}

std::optional<bj::object> RelayModel::deviceKey(const std::string& approvalId) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->deviceKeys.find(approvalId);
  if (it == impl_->deviceKeys.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RelayModel::deletedDevices() const {
  std::lock_guard lock(impl_->mu);
  return impl_->deletedDevices;
}

std::optional<bj::object> RelayModel::lastSnapshot(const std::string& hostId) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->snapshots.find(hostId);
  if (it == impl_->snapshots.end()) return std::nullopt;
  return it->second;
}

std::vector<bj::object> RelayModel::scheduleRunEvents(const std::string& hostId) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->runEvents.find(hostId);
  return it == impl_->runEvents.end() ? std::vector<bj::object>{} : it->second;
}

// Only queues; the host is told nothing until the test pushes a frame or the host claims.
void RelayModel::queueRequest(const std::string& hostId, bj::object request) {
  std::lock_guard lock(impl_->mu);
  impl_->requestHost[stringField(request, "id")] = hostId;
  impl_->queue[hostId].push_back(std::move(request));
}

bool RelayModel::markedRunning(const std::string& requestId) const {
  std::lock_guard lock(impl_->mu);
  return impl_->running.contains(requestId);
}

std::optional<bj::object> RelayModel::Result(const std::string& requestId) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->results.find(requestId);
  if (it == impl_->results.end()) return std::nullopt;
  return it->second;
}

void RelayModel::refuseNextHandshake(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->refusals.push_back(std::move(reply));
}

void RelayModel::setGreeting(bool send) {
  std::lock_guard lock(impl_->mu);
  impl_->greeting = send;
}

void RelayModel::setHoldClaims(bool hold) {
  std::lock_guard lock(impl_->mu);
  // Switching this off does not answer a claim already held; answerHeldClaim does.
  impl_->holdClaims = hold;
}

void RelayModel::answerHeldClaim() {
  std::lock_guard lock(impl_->mu);
  if (impl_->heldClaims.empty()) return;
  auto [connection, hostId] = impl_->heldClaims.front();
  impl_->heldClaims.erase(impl_->heldClaims.begin());
  // The answer is made now, not when the claim came in, so a request queued during the hold is
  // handed over.
  std::string answer = impl_->nextClaimAnswer(hostId);
  for (const auto& s : impl_->open) {
    if (s->number == connection) s->send(answer);
  }
}

int RelayModel::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::vector<RecordedRequest> RelayModel::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

std::vector<RelayModel::Frame> RelayModel::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<RelayModel::Closed> RelayModel::closes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closes;
}

int RelayModel::pings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

int RelayModel::claims() const {
  std::lock_guard lock(impl_->mu);
  return impl_->claims;
}

// The waits compare totals since the model was made: two connections satisfy n = 2 even if the
// first has closed.
bool RelayModel::waitConnections(int n, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return impl_->connections >= n; });
}
bool RelayModel::waitFrames(int n, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return int(impl_->frames.size()) >= n; });
}
bool RelayModel::waitCloses(int n, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return int(impl_->closes.size()) >= n; });
}
bool RelayModel::waitPings(int n, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return impl_->pings >= n; });
}

bool RelayModel::push(const std::string& text) {
  auto s = impl_->newest();
  if (!s) return false;
  // True means the text was handed to the session for sending, not that the host received it.
  s->send(text);
  return true;
}

void RelayModel::drop() {
  if (auto s = impl_->newest()) s->drop();
}

std::size_t RelayModel::unreadBytes() {
  auto s = impl_->newest();
  return s ? s->unread() : 0;
}

void RelayModel::stall() {
  if (auto s = impl_->newest()) s->stall();
}

}  // namespace quobex::testing
