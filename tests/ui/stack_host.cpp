// The full-stack rig for browser tests: the real application over a data folder of the test's, and
// the built page (the same embedded bytes the window shows) served on 127.0.0.1 with a bridge that
// gives the page the same global as the window's shim. The shim's own script is injected, over a
// channel of fetch calls; events reach the page by long polling. Never part of the program.
//   stack_host [--services] DATA_DIR
// Prints "stack-host: ready http://127.0.0.1:PORT/?token=TOKEN" once it serves, and one line per
// page call ("stack-host: call NAME ok" or "... failed"); runs until SIGTERM or SIGINT.
//
// With --services the maker's services run in this process too: the services double with its
// account, account event, installation and relay routes, the application pointed at it, and a
// few test-only controls under /__quobex/test/ (POST, JSON in and out) that let the test act as
// the relay's side of a phone and script the double.
//
// The address with the token sets a cookie and sends the browser to the page; every other request
// must carry that cookie, come for this host and port, and, when it has an Origin (every call
// does), come from the page's own origin.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/app.h"
#include "app/page/bridge.h"
#include "app/shell.h"
#include "appinfo/appinfo.h"
#include "base/json.h"
#include "base/random.h"
#include "fakes/account_event_routes.h"
#include "fakes/app_options.h"
#include "fakes/installation_routes.h"
#include "fakes/relay_routes.h"
#include "fakes/services_double.h"
#include "fakes/test_support.h"
#include "http/server.h"
#include "platform/linux/shell/assets.h"
#include "platform/linux/shell/page_bridge.h"
#include "platform/linux/shell/page_scheme.h"

namespace {

using namespace std::chrono_literals;
using namespace quobex;

constexpr char kCookieName[] = "quobex-bridge";
constexpr char kBridgePath[] = "/__quobex/bridge.js";
constexpr char kCallPath[] = "/__quobex/call";
constexpr char kEventsPath[] = "/__quobex/events";
constexpr char kTestPrefix[] = "/__quobex/test/";
// A long poll answers after this long at most (with nothing), so the page asks again.
constexpr auto kPollLimit = 20s;
constexpr std::size_t kKeptEvents = 1000;

std::mutex g_outMu;
void say(const std::string& line) {
  std::lock_guard lock(g_outMu);
  std::printf("stack-host: %s\n", line.c_str());
  std::fflush(stdout);
}

// The shell the application sees: events queue up for the page's long poll, window operations are
// noted, dialogs answer as cancelled, nothing is opened outside.
class StackShell final : public app::Shell {
 public:
  struct Event {
    std::uint64_t seq;
    std::string name, payload;
  };

  void emitEvent(std::string_view name, std::string payloadJSON) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({++seq_, std::string(name), std::move(payloadJSON)});
      if (events_.size() > kKeptEvents) events_.pop_front();
    }
    cv_.notify_all();
  }
  void ShowWindow() override { say("window show"); }
  void hideWindow() override { say("window hide"); }
  void unminimiseWindow() override { say("window unminimise"); }
  void minimiseWindow() override { say("window minimise"); }
  void setAlwaysOnTop(bool on) override { say(on ? "window on top" : "window not on top"); }
  void quit() override {
    if (beforeClose && beforeClose()) return;
    say("quit");
    ::kill(::getpid(), SIGTERM);
  }
  Result<> openURL(std::string_view url) override {
    say("open url " + std::string(url));
    return {};
  }
  Result<std::string> openFileDialog(const app::FileDialogOptions&) override { return std::string(); }
  Result<std::string> saveFileDialog(const app::FileDialogOptions&) override { return std::string(); }
  Result<std::string> messageDialog(const app::MessageDialogOptions& o) override {
    return o.cancelButton.empty() && !o.buttons.empty() ? o.buttons.front() : o.cancelButton;
  }
  Result<> setClipboardText(std::string_view) override { return {}; }

  // The events after `after`, waiting until there is one, the limit passes or ctx ends.
  std::string eventsAfter(std::uint64_t after, const Context& ctx) {
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + kPollLimit;
    while (seq_ <= after && !ctx.done() && !closed_) {
      if (cv_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + 250ms)) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= until) {
        break;
      }
    }
    std::string out = "[";
    for (const Event& e : events_) {
      if (e.seq <= after) continue;
      if (out.size() > 1) out += ',';
      out += "{\"seq\":" + std::to_string(e.seq) + ",\"name\":";
      json::appendQuoted(out, e.name);
      out += ",\"payload\":";
      json::appendQuoted(out, e.payload);
      out += '}';
    }
    return out + "]";
  }

  // Releases every waiting poll.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::function<bool()> beforeClose;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::uint64_t seq_ = 0;
  bool closed_ = false;
};

// The page's channel: what the window's script message handler does, by fetch. Then the shim of
// the window itself, then the event poll.
std::string bridgeScript() {
  return std::string(R"js((() => {
  'use strict';
  const settle = (id, ok, text) => window.__quobexHost.settle(id, ok, text);
  const postMessage = (message) => {
    if (message.loaded) return;  // the event poll below has no page load to wait for
    fetch(')js") +
         kCallPath +
         R"js(', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                          body: JSON.stringify(message), credentials: 'same-origin' })
      .then((r) => (r.ok ? r.json() : r.text().then((t) => ({ ok: false, text: `bridge: HTTP ${r.status} ${t}` }))))
      .catch((e) => ({ ok: false, text: `bridge: ${(e && e.message) || e}` }))
      .then((answer) => settle(message.id, answer.ok === true, String(answer.text ?? '')));
  };
  window.webkit = { messageHandlers: { quobex: { postMessage } } };
)js" + std::string(platform::bridgeScript()) +
         R"js(
  (async () => {
    let after = 0;
    for (;;) {
      try {
        const r = await fetch(')js" +
         kEventsPath + R"js(?after=' + after, { credentials: 'same-origin' });
        if (!r.ok) throw new Error(`HTTP ${r.status}`);
        for (const e of await r.json()) {
          after = e.seq;
          window.__quobexHost.emit(e.name, e.payload);
        }
      } catch (e) {
        console.error('quobex: event poll failed', e);
        await new Promise((resolve) => setTimeout(resolve, 500));
      }
    }
  })();
})();
)js";
}

// The page's document with the bridge's script ahead of the page's own: a classic script in the
// head runs before any module script.
std::string withBridge(std::string_view html) {
  const std::string tag = std::string("<script src=\"") + kBridgePath + "\"></script>";
  std::string out(html);
  auto head = out.find("<head");
  auto close = head == std::string::npos ? std::string::npos : out.find('>', head);
  if (close == std::string::npos) return tag + out;
  out.insert(close + 1, tag);
  return out;
}

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool hasCookie(std::string_view header, std::string_view name, std::string_view value) {
  while (!header.empty()) {
    auto end = header.find(';');
    std::string_view item = header.substr(0, end);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name && sameText(item.substr(eq + 1), value))
      return true;
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return false;
}

namespace bj = boost::json;
using quobex::testing::stringField;

// The services double and its models, and the controls the test drives them with. The relay
// accepts the access tokens of the account model's live sessions, as the real services share one
// sign-in.
class Services {
 public:
  Services() {
    testing::installInstallationRoutes(*svc_);
    testing::AccountModel* account = &svc_->account();
    relay_.setUserLookup([account](const std::string& token) -> std::optional<std::string> {
      for (const auto& s : account->sessions()) {
        if (!s.revoked && s.accessToken == token && account->now() < s.accessExpiresAt) return s.userId;
      }
      return std::nullopt;
    });
  }

  std::string baseURL() const { return svc_->baseURL(); }

  // One control: the path after the prefix names it, the body is a JSON object.
  void serve(std::string_view op, const http::Request& req, http::Reply& reply) {
    bj::object body;
    if (!req.body.empty()) {
      boost::system::error_code ec;
      bj::value v = bj::parse(req.body, ec);
      if (ec || !v.is_object())
        return answer(reply, 400, bj::object{{"error", "the body is not a JSON object"}});
      body = std::move(v.as_object());
    }
    if (op == "relay/approval") {
      // A phone asks the relay for access: the relay holds the approval and tells the host.
      relay_.addApproval(body);
      const bool pushed =
          relay_.push(bj::serialize(bj::object{{"type", "approval.requested"}, {"approval", body}}));
      return answer(reply, 200, bj::object{{"pushed", pushed}});
    }
    if (op == "relay/request") {
      // A phone's sealed request waits at the relay, which tells the host there is one.
      const bj::value* request = body.if_contains("request");
      if (!request || !request->is_object()) return answer(reply, 400, bj::object{{"error", "no request"}});
      relay_.queueRequest(stringField(body, "hostId"), request->as_object());
      const bool pushed = relay_.push(R"({"type":"request.available"})");
      return answer(reply, 200, bj::object{{"pushed", pushed}});
    }
    if (op == "services/close-next") {
      // The next request for this method and path finds the connection closed without a reply.
      svc_->script(stringField(body, "method"), stringField(body, "path"), testing::Scripted::close());
      return answer(reply, 200, bj::object{{"scripted", true}});
    }
    if (op == "look") return answer(reply, 200, look(body));
    answer(reply, 404, bj::object{{"error", "no such control"}});
  }

 private:
  static void answer(http::Reply& reply, int status, const bj::object& o) {
    reply.status = status;
    reply.headers.set("Content-Type", "application/json");
    reply.body = bj::serialize(o);
  }
  static bj::value maybe(const std::optional<bj::object>& o) {
    return o ? bj::value(*o) : bj::value(nullptr);
  }

  // What the relay and the double hold about the approval, request and host the body names, the
  // event connections and their closes, and the journal as "METHOD path" lines.
  bj::object look(const bj::object& body) {
    bj::object out;
    if (auto id = stringField(body, "approvalId"); !id.empty()) {
      out["approval"] = maybe(relay_.Approval(id));
      out["deviceKey"] = maybe(relay_.deviceKey(id));
    }
    if (auto id = stringField(body, "requestId"); !id.empty()) {
      out["running"] = relay_.markedRunning(id);
      out["result"] = maybe(relay_.Result(id));
    }
    if (auto id = stringField(body, "hostId"); !id.empty()) {
      auto host = relay_.findHost(id);
      out["host"] = host ? bj::value(bj::object{{"ownerUserId", host->ownerUserId},
                                                {"revoked", host->revoked},
                                                {"cloudEnabled", host->cloudEnabled}})
                         : bj::value(nullptr);
    }
    out["connections"] = relay_.connections();
    bj::array closes;
    for (const auto& c : relay_.closes())
      closes.push_back(bj::object{{"connection", c.connection}, {"code", c.code}, {"reason", c.reason}});
    out["closes"] = std::move(closes);
    bj::array journal;
    for (const auto& r : svc_->journal()) journal.push_back(bj::string(r.method + " " + r.path));
    out["journal"] = std::move(journal);
    return out;
  }

  // The models after the double: their destructors end the event connections still open.
  std::unique_ptr<testing::ServicesDouble> svc_ = testing::ServicesDouble::Start();
  testing::RelayModel relay_{*svc_};
  testing::AccountEventRoutes events_{*svc_};
};

class Rig {
 public:
  // services: the test-only controls, or none.
  Rig(std::shared_ptr<app::Dispatcher> dispatcher, StackShell& shell, Services* services)
      : dispatcher_(std::move(dispatcher)), shell_(shell), services_(services), token_(random::hex(32)) {}

  void setPort(std::uint16_t port) {
    host_ = "127.0.0.1:" + std::to_string(port);
    origin_ = "http://" + host_;
  }
  const std::string& token() const { return token_; }
  const std::string& origin() const { return origin_; }

  void serve(const http::Request& req, http::Reply& reply) {
    reply.headers.set("Cache-Control", "no-store");
    if (req.headers.Get("Host") != host_) return refuse(reply, 421, "wrong host");
    if (req.headers.has("Origin") && req.headers.Get("Origin") != origin_)
      return refuse(reply, 403, "wrong origin");
    if (req.path == "/" && !req.query("token").empty()) {
      if (!sameText(req.query("token"), token_)) return refuse(reply, 403, "wrong token");
      reply.status = 302;
      reply.headers.set("Location", "/index.html");
      reply.headers.set("Set-Cookie",
                        std::string(kCookieName) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
      return;
    }
    if (!hasCookie(req.headers.Get("Cookie"), kCookieName, token_)) return refuse(reply, 403, "no token");

    if (req.path == kCallPath) {
      if (req.method != "POST" || req.headers.Get("Origin") != origin_)
        return refuse(reply, 403, "not a call");
      return call(req, reply);
    }
    if (services_ && req.path.starts_with(kTestPrefix)) {
      if (req.method != "POST") return refuse(reply, 405, "controls take POST");
      return services_->serve(std::string_view(req.path).substr(sizeof(kTestPrefix) - 1), req, reply);
    }
    if (req.method != "GET" && req.method != "HEAD") return refuse(reply, 405, "method not allowed");
    if (req.path == kEventsPath) {
      std::uint64_t after = 0;
      try {
        after = std::stoull(req.query("after").empty() ? "0" : req.query("after"));
      } catch (...) {
        return refuse(reply, 400, "bad after");
      }
      reply.headers.set("Content-Type", "application/json");
      reply.body = shell_.eventsAfter(after, req.context);
      return;
    }
    if (req.path == kBridgePath) {
      reply.headers.set("Content-Type", "text/javascript");
      reply.body = bridgeScript();
      return;
    }
    std::string path = req.path.substr(1);
    if (path.empty()) path = "index.html";
    const platform::EmbeddedFile* file = platform::findEmbeddedFile(path);
    if (file == nullptr) return refuse(reply, 404, "not found: " + path);
    const std::string mime(file->mime);
    reply.headers.set("Content-Type", mime);
    reply.headers.set("X-Content-Type-Options", "nosniff");
    std::string_view bytes(reinterpret_cast<const char*>(file->data), file->size);
    if (mime == "text/html") {
      reply.headers.set("Content-Security-Policy", platform::kPageContentSecurityPolicy);
      reply.body = withBridge(bytes);
    } else {
      reply.body = std::string(bytes);
    }
  }

 private:
  static void refuse(http::Reply& reply, int status, std::string text) {
    reply.status = status;
    reply.headers.set("Content-Type", "text/plain");
    reply.body = std::move(text);
  }

  // {id, name, args} as the shim posts it; answered with {ok, text}, the text being the result's
  // JSON or the error's message.
  void call(const http::Request& req, http::Reply& reply) {
    std::string name, args;
    try {
      const boost::json::value parsed = boost::json::parse(req.body);
      const boost::json::object& message = parsed.as_object();
      name = std::string(message.at("name").as_string());
      args = std::string(message.at("args").as_string());
    } catch (const std::exception& e) {
      return refuse(reply, 400, std::string("malformed call: ") + e.what());
    }
    Result<std::string> result = dispatcher_->call(name, args);
    say("call " + name + (result ? " ok" : " failed"));
    std::string out = result ? "{\"ok\":true,\"text\":" : "{\"ok\":false,\"text\":";
    json::appendQuoted(out, result ? *result : result.error().message);
    reply.headers.set("Content-Type", "application/json");
    reply.body = out + "}";
  }

  std::shared_ptr<app::Dispatcher> dispatcher_;
  StackShell& shell_;
  Services* services_;
  const std::string token_;
  std::string host_, origin_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool withServices = argc == 3 && std::string_view(argv[1]) == "--services";
  if (argc != 2 && !withServices) {
    std::fprintf(stderr, "usage: %s [--services] DATA_DIR\n", argv[0]);
    return 2;
  }
  const char* dataDir = argv[argc - 1];
  // The signals that end the run are taken by sigwait below, never by a thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Before the application, which must be shut down while they still answer.
  std::unique_ptr<Services> services;
  if (withServices) {
    services = std::make_unique<Services>();
    appinfo::Installation inst = appinfo::currentInstallation();
    inst.serviceBaseURL = services->baseURL();
    appinfo::setInstallationForTesting(inst);
    say("services " + services->baseURL());
  }
  app::AppOptions appOptions = testing::loopbackAppOptions(dataDir);
  if (withServices) appOptions.relay.computerName = [] { return std::string("stack-desk"); };
  auto app = app::App::NewApp(std::move(appOptions));
  auto dispatcher = std::make_shared<app::Dispatcher>();
  app->bindOperations(*dispatcher);
  StackShell shell;
  shell.beforeClose = [app] { return app->beforeClose(); };
  app->start();
  app->attachShell(shell);

  Rig rig(dispatcher, shell, services.get());
  http::ServerOptions options;
  // Long polls hold a worker each; the page has one at a time.
  options.maxConcurrentRequests = 32;
  auto listened = http::Server::Listen(
      "127.0.0.1", 0, [&rig](const http::Request& req, http::Reply& reply) { rig.serve(req, reply); },
      options);
  if (!listened) {
    std::fprintf(stderr, "stack-host: %s\n", listened.error().message.c_str());
    app->shutdown();
    return 1;
  }
  std::unique_ptr<http::Server> server = std::move(*listened);
  rig.setPort(server->port());
  server->serve([](const Error& e) { say("serving ended: " + e.message); });
  say("ready " + rig.origin() + "/?token=" + rig.token());

  int sig = 0;
  sigwait(&stop, &sig);
  say(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  shell.close();
  (void)server->Shutdown(2s);
  app->shutdown();
  return 0;
}
