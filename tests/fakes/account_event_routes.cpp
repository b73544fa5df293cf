/*
 * Serves event-stream upgrades on the services double and lets a test steer and observe them
 * through one shared State. The upgrade handler takes a queued refusal or checks the request's
 * headers, then either answers and returns, or accepts the WebSocket and takes a script. A plain
 * connection becomes a Session that runs its own event loop on the handler's thread until its
 * reads end; a TLS connection uses blocking calls instead. State's mutex guards the queues,
 * counters and open list, while the test's thread reaches a Session only by posting to its loop.
 */
#include "fakes/account_event_routes.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

namespace quobex::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Without a version the key is left out altogether, not sent as null.
EventFrame EventFrame::connected(std::optional<std::string> version) {
  boost::json::object o{{"type", "connected"}};
  if (version) o["profileUpdatedAt"] = *version;
  return text(boost::json::serialize(o));
}

EventFrame EventFrame::profileChanged(std::string version) {
  return text(boost::json::serialize(
      boost::json::object{{"type", "account.profile_changed"}, {"profileUpdatedAt", std::move(version)}}));
}

// Builds the frame headers by hand so that all the texts can go out in one Raw write. Lengths
// below 126 fit in one byte, those up to 65535 take the marker 126 and two bytes, longer ones 127
// and eight bytes, high byte first. A 300-byte text starts with 0x81, 126, 1, 44, since 300 is 1 *
// 256 + 44.
EventFrame EventFrame::burst(const std::vector<std::string>& texts) {
  std::string raw;
  for (const auto& t : texts) {
    raw += '\x81';  // final text frame; the server's frames are not masked
    if (t.size() < 126) {
      raw += static_cast<char>(t.size());
    } else if (t.size() < 65536) {
      raw += static_cast<char>(126);
      raw += static_cast<char>(t.size() >> 8);
      raw += static_cast<char>(t.size() & 0xff);
    } else {
      raw += static_cast<char>(127);
      for (int s = 56; s >= 0; s -= 8) raw += static_cast<char>((uint64_t(t.size()) >> s) & 0xff);
    }
    raw += t;
  }
  return {Kind::Raw, std::move(raw)};
}

namespace {

// One accepted connection, all of it on its own io_context.
class Session {
 public:
  // Takes over fd, an IPv4 TCP socket, which the stream closes when it is destroyed.
  explicit Session(int fd) : ws_(ioc_) { ws_.next_layer().assign(tcp::v4(), fd); }

  websocket::stream<tcp::socket>& ws() { return ws_; }
  asio::io_context& ioc() { return ioc_; }

  // On ioc.
  void enqueue(EventFrame f) {
    // Frames queued after the end are dropped. While a write is in flight, its completion handler
    // picks up the next frame, so two writes of queued frames never overlap.
    if (ended_) return;
    out_.push_back(std::move(f));
    if (!writing_) writeNext();
  }
  // Shutting the socket down makes the pending read fail, which leaves the loop without work and
  // lets run() return.
  void end() {
    ended_ = true;
    error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }
  // Blocks until the session is over. The first read is started before the loop runs, because a
  // loop without work returns at once. Pings are reported from within reads, so the chain of reads
  // must stay active for them to be counted.
  void run(std::function<void()> onPing, std::function<void(int)> onClose) {
    onClose_ = std::move(onClose);
    ws_.control_callback([onPing](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) onPing();
    });
    readNext();
    ioc_.run();
  }

 private:
  void readNext() {
    ws_.async_read(in_, [this](error_code ec, std::size_t) {
      if (ec) {
        // Only a close handshake has a code to report; a dropped connection ends the session
        // without one.
        if (ec == websocket::error::closed) onClose_(ws_.reason().code);
        end();
        return;
      }
      in_.consume(in_.size());
      readNext();
    });
  }
  void writeNext() {
    // Clearing writing_ is what lets the next enqueue() start a new chain of writes.
    if (out_.empty() || ended_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    EventFrame f = std::move(out_.front());
    out_.pop_front();
    switch (f.kind) {
      case EventFrame::Kind::Drop:
        end();
        return;
      case EventFrame::Kind::Close:
        ws_.async_close(websocket::close_reason(f.code), [this](error_code) { writeNext(); });
        return;
      case EventFrame::Kind::Raw:
        // The bytes must stay in place until the asynchronous write completes, hence a member; one
        // is enough because frames are written one at a time.
        data_ = std::move(f.data);
        // Goes below the WebSocket layer, so the data must already carry its own frame headers.
        asio::async_write(ws_.next_layer(), asio::buffer(data_), [this](error_code ec, std::size_t) {
          if (ec) return end();
          writeNext();
        });
        return;
      case EventFrame::Kind::Text:
      case EventFrame::Kind::binary:
        ws_.text(f.kind == EventFrame::Kind::Text);
        data_ = std::move(f.data);
        ws_.async_write(asio::buffer(data_), [this](error_code ec, std::size_t) {
          if (ec) return end();
          writeNext();
        });
        return;
    }
  }

  // Declared before ws_, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer in_;
  std::deque<EventFrame> out_;
  std::string data_;
  bool writing_ = false, ended_ = false;
  std::function<void(int)> onClose_;
};

}  // namespace

// Held by the routes object and by each running handler, so a connection that outlasts the routes
// object still has its lock and counters. A change that a wait looks at is made under mu and
// signalled within the same locked section.
struct AccountEventRoutes::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<Reply> refusals;
  std::deque<std::vector<EventFrame>> scripts;
  bool checkBearer = true;
  bool stopping = false;
  // The sessions live on their handlers' stacks. A pointer is valid while it is listed, because
  // the handler removes it under mu before it returns.
  std::list<Session*> open;
  int handshakes = 0, accepted = 0, pings = 0;
  std::vector<int> closeCodes;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::vector<RecordedRequest> requests;

  // Gives the condition's final value, so a timeout returns false unless the condition holds by
  // then. The condition runs with mu held and must not lock it again.
  template <class Pred>
  bool waitFor(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

namespace {

template <class Stream>
void answer(Stream& stream, const Reply& reply) {
  namespace bhttp = beast::http;
  bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(reply.status), 11);
  // insert, unlike set, keeps several headers of the same name.
  for (const auto& [k, v] : reply.headers) res.insert(k, v);
  res.body() = reply.body;
  // Derives the content length from the body, so it has to come after the body is filled.
  res.prepare_payload();
  res.keep_alive(false);
  error_code ignored;
  bhttp::write(stream, res, ignored);
}

// A TLS connection on the serving thread: its script is written, then it is read until the client
// closes or goes.
void playScript(websocket::stream<asio::ssl::stream<tcp::socket>>& ws, const std::vector<EventFrame>& script,
                const std::function<void(int)>& onClose) {
  error_code ec;
  for (const auto& f : script) {
    switch (f.kind) {
      case EventFrame::Kind::Drop:
        // The caller's stream is destroyed on return, so the connection goes without a close
        // frame.
        return;
      case EventFrame::Kind::Close:
        ws.close(websocket::close_reason(f.code), ec);
        break;
      case EventFrame::Kind::Raw:
        asio::write(ws.next_layer(), asio::buffer(f.data), ec);
        break;
      case EventFrame::Kind::Text:
      case EventFrame::Kind::binary:
        ws.text(f.kind == EventFrame::Kind::Text);
        ws.write(asio::buffer(f.data), ec);
        break;
    }
    if (ec) return;
  }
  beast::flat_buffer in;
  for (ws.read(in, ec); !ec; ws.read(in, ec)) in.consume(in.size());
  if (ec == websocket::error::closed) onClose(ws.reason().code);
}

}  // namespace

AccountEventRoutes::AccountEventRoutes(ServicesDouble& svc) : state_(std::make_shared<State>()) {
  AccountModel& model = svc.account();
  // The weak reference lets the handler notice that the routes object is gone; a strong one would
  // keep the state for as long as the handler is registered.
  std::weak_ptr<State> weak = state_;
  svc.onUpgrade("/account/events", [weak, &model](UpgradedConnection& c) {
    auto state = weak.lock();
    if (!state) return;
    std::optional<Reply> refusal;
    std::vector<EventFrame> script{EventFrame::connected()};
    bool checkBearer = true;
    {
      std::lock_guard lock(state->mu);
      ++state->handshakes;
      state->requests.push_back(c.request);
      // A queued refusal is used up by this handshake whatever its headers say. Waiters are woken
      // before the answer is sent, so waitHandshakes() can return while the client is still
      // waiting for its reply.
      if (!state->refusals.empty()) {
        refusal = std::move(state->refusals.front());
        state->refusals.pop_front();
      }
      checkBearer = state->checkBearer;
      state->cv.notify_all();
    }
    const std::string auth = c.request.header("Authorization");
    if (!refusal) {
      // The prefix has 7 characters, so "Bearer " alone fails and "Bearer x" passes.
      bool live = auth.starts_with("Bearer ") && auth.size() > 7;
      if (live && checkBearer) {
        live = false;
        for (const auto& s : model.sessions()) {
          // A token that expires exactly now no longer counts as live.
          if (!s.revoked && auth == "Bearer " + s.accessToken && s.accessExpiresAt > model.now()) live = true;
        }
      }
      if (!live) {
        refusal = Reply::json(401, R"({"error":"access_token_invalid"})");
      } else if (c.request.header("X-Quobex-Install-Id").empty()) {
        refusal = Reply::json(400, R"({"error":"install_id_required"})");
      }
    }
    if (refusal) {
      if (c.plain) {
        answer(*c.plain, *refusal);
      } else {
        answer(*c.tls, *refusal);
      }
      return;
    }
    // Under the lock: takes the connection's script and counts it accepted.
    auto countAccepted = [&] {
      // Runs only after a successful accept, so a refused or failed handshake leaves the script
      // for the next connection.
      if (!state->scripts.empty()) {
        script = std::move(state->scripts.front());
        state->scripts.pop_front();
      }
      ++state->accepted;
      state->times.push_back(std::chrono::steady_clock::now());
      state->cv.notify_all();
    };
    auto recordClose = [state](int code) {
      std::lock_guard lock(state->mu);
      state->closeCodes.push_back(code);
      state->cv.notify_all();
    };
    if (!c.plain) {
      websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(*c.tls));
      error_code ec;
      ws.accept(c.head, ec);
      if (ec) return;
      {
        std::lock_guard lock(state->mu);
        countAccepted();
      }
      playScript(ws, script, recordClose);
      return;
    }

    // A duplicate of the descriptor: the double keeps its own (and shuts the socket down when
    // stopping, which ends this session's reads too).
    Session s(::dup(c.plain->native_handle()));
    error_code ec;
    s.ws().accept(c.head, ec);
    if (ec) return;
    {
      std::lock_guard lock(state->mu);
      // Counting and listing share one locked section, so a test woken by waitAccepted() finds the
      // session listed unless it has already ended. If the destructor ran first, it could not see
      // this session, which therefore ends itself here; its first read then fails and run()
      // returns.
      countAccepted();
      if (state->stopping) s.end();
      state->open.push_back(&s);
    }
    // Posted frames wait until run() starts the loop and are then queued in script order.
    for (auto& f : script) asio::post(s.ioc(), [&s, f] { s.enqueue(f); });
    s.run(
        [state] {
          std::lock_guard lock(state->mu);
          ++state->pings;
          state->cv.notify_all();
        },
        recordClose);
    {
      std::lock_guard lock(state->mu);
      state->open.remove(&s);
      state->cv.notify_all();
    }
  });
}

// Posts end() because a Session has no lock of its own. The handlers finish on their own threads,
// and this does not wait for them.
AccountEventRoutes::~AccountEventRoutes() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  for (Session* s : state_->open) asio::post(s->ioc(), [s] { s->end(); });
}

void AccountEventRoutes::refuse(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->refusals.push_back(std::move(reply));
}

void AccountEventRoutes::scriptConnection(std::vector<EventFrame> frames) {
  std::lock_guard lock(state_->mu);
  state_->scripts.push_back(std::move(frames));
}

void AccountEventRoutes::checkBearer(bool on) {
  std::lock_guard lock(state_->mu);
  state_->checkBearer = on;
}

// True means queued, not delivered: a session that ends before its loop reaches the frame drops
// it. Posting under mu keeps the handler from destroying the session meanwhile.
bool AccountEventRoutes::send(EventFrame frame) {
  std::lock_guard lock(state_->mu);
  if (state_->open.empty()) return false;
  Session* s = state_->open.back();
  asio::post(s->ioc(), [s, f = std::move(frame)] { s->enqueue(f); });
  return true;
}

int AccountEventRoutes::handshakes() const {
  std::lock_guard lock(state_->mu);
  return state_->handshakes;
}
int AccountEventRoutes::accepted() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}
int AccountEventRoutes::open() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->open.size());
}
int AccountEventRoutes::pings() const {
  std::lock_guard lock(state_->mu);
  return state_->pings;
}
std::vector<int> AccountEventRoutes::closeCodes() const {
  std::lock_guard lock(state_->mu);
  return state_->closeCodes;
}
// Holds one time per accepted connection, taken after the upgrade. Refused handshakes add none, so
// the entries need not line up with handshakeRequests().
std::vector<std::chrono::steady_clock::time_point> AccountEventRoutes::handshakeTimes() const {
  std::lock_guard lock(state_->mu);
  return state_->times;
}
std::vector<RecordedRequest> AccountEventRoutes::handshakeRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

bool AccountEventRoutes::waitAccepted(int n, std::chrono::milliseconds limit) const {
  return state_->waitFor(limit, [&] { return state_->accepted >= n; });
}
// Compares for equality, unlike the other waits, because this number also falls: n = 0 waits until
// the last session has gone.
bool AccountEventRoutes::waitOpen(int n, std::chrono::milliseconds limit) const {
  return state_->waitFor(limit, [&] { return static_cast<int>(state_->open.size()) == n; });
}
bool AccountEventRoutes::waitHandshakes(int n, std::chrono::milliseconds limit) const {
  return state_->waitFor(limit, [&] { return state_->handshakes >= n; });
}
bool AccountEventRoutes::waitPings(int n, std::chrono::milliseconds limit) const {
  return state_->waitFor(limit, [&] { return state_->pings >= n; });
}
bool AccountEventRoutes::waitCloseCodes(int n, std::chrono::milliseconds limit) const {
  return state_->waitFor(limit, [&] { return static_cast<int>(state_->closeCodes.size()) >= n; });
}

}  // namespace quobex::testing
