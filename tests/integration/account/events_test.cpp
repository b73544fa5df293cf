// The account event client and runtime against the services double's event stream.
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "account/event_runtime.h"
#include "account/events.h"
#include "fakes/account_event_routes.h"
#include "fakes/account_fixture.h"

namespace quobex::account {
namespace {

using namespace std::chrono_literals;
using testing::EventFrame;

// Events seen, with a wait for a count.
class Seen {
 public:
  // Stores an event as one string, "type@time" when it has a time and the bare type otherwise, so
  // tests can compare whole sequences. It locks because events may come from a connection thread
  // while the test waits.
  void add(const std::string& type, const std::optional<Time>& v) {
    std::lock_guard lock(mu_);
    items_.push_back(type + (v ? "@" + formatRFC3339Nano(*v) : ""));
    cv_.notify_all();
  }
  // The condition is "at least n", so events that arrived before the call count too and extra ones
  // do no harm.
  bool wait(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return items_.size() >= n; });
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// A provider that hands one fixed token to the call.
class FixedTokens : public AccessTokenProvider {
 public:
  // Returns the call's result unchanged, so a refused token is neither refreshed nor tried again
  // at this level and the runtime sees the refusal itself.
  AccountResult<> WithAccessToken(const Context&, const Manager::TokenCall& call) override {
    return call("tok");
  }
  bool IsSignedIn() const override { return true; }
};

// Adds the event stream routes to the account fixture's services double. The base class is built
// first, so the double exists by the time the routes attach to it.
class EventsTest : public AccountFixture {
 protected:
  testing::AccountEventRoutes events{*svc};

  // Most tests connect with the made-up token "tok", so the bearer check is off here; the test
  // that uses a real manager turns it on again.
  EventsTest() { events.checkBearer(false); }

  // The trailing slash checks the joining of base and path: the handshake must still ask for
  // "/account/events" with a single slash.
  EventClientOptions clientOptions() {
    EventClientOptions o;
    o.baseURL = svc->baseURL() + "/";
    return o;
  }
  // Connect on its own thread; the result lands in *out.
  std::jthread connectAsync(EventClient& c, const Context& ctx, AccountError* out, Seen* seen) {
    // The context is copied into the thread, and cancelling the caller's copy still ends the call.
    // The client, out and seen are used by address and must outlive the thread, and *out may be
    // read only after the join. The blanks around the token and the installation ID check that
    // both are trimmed before they become headers.
    return std::jthread([&c, ctx, out, seen] {
      *out = c.Connect(ctx, " tok ", " inst-1 ",
                       [seen](const AccountEvent& e) { seen->add(e.Type, e.ProfileUpdatedAt); });
    });
  }
};

TEST_F(EventsTest, SendsTheHeadersDeliversEventsAndClosesWith1001OnCancellation) {
  EventClient c(clientOptions());
  auto ctx = Context::withCancel(kBg);
  Seen seen;
  AccountError result;
  // A binary frame is handled like a text one, and an unknown type is still delivered. Its
  // profileUpdatedAt is a number, not a time string, so it is dropped and the event is recorded as
  // plain "mystery".
  events.scriptConnection({EventFrame::connected("2030-01-01T00:00:00Z"),
                           EventFrame::text(R"({"type":"pong"})"),
                           EventFrame::binary(R"({"type":"mystery","profileUpdatedAt":5})")});
  {
    // The inner block ends by joining this thread, which makes the later read of result well
    // ordered.
    auto t = connectAsync(c, ctx, &result, &seen);
    ASSERT_TRUE(seen.wait(3));
    // Sent only after three events were seen, so the frame goes to a connection known to be open.
    ASSERT_TRUE(events.send(EventFrame::profileChanged("2030-01-02T00:00:00.5+02:00")));
    ASSERT_TRUE(seen.wait(4));
    ctx.cancel();
  }
  EXPECT_EQ(seen.items(), (std::vector<std::string>{"connected@2030-01-01T00:00:00Z", "pong", "mystery",
                                                    "account.profile_changed@2030-01-02T00:00:00.5+02:00"}));
  EXPECT_TRUE(result.kind == ErrorKind::Cancelled) << result.message;
  // The service records the close code on its own side, perhaps after the client has returned, so
  // the test waits for it before comparing.
  ASSERT_TRUE(events.waitCloseCodes(1));
  EXPECT_EQ(events.closeCodes(), std::vector<int>{1001});
  const auto req = events.handshakeRequests().at(0);
  EXPECT_EQ(req.target, "/account/events");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  EXPECT_EQ(req.header("X-Quobex-Install-Id"), "inst-1");
  EXPECT_EQ(req.header("Upgrade"), "websocket");
}

// Frames that arrive faster than they are handled are read from the client's buffer; they keep
// their order, and a cancellation still ends the connection before the rest of them is read.
TEST_F(EventsTest, ABufferedBurstArrivesInOrderAndACancellationCutsIt) {
  // Builds n profile events whose versions rise with i, from fraction .1000 for i = 0 to .2999 for
  // i = 1999, so a lost or swapped frame shows. The expected text goes through parse and format
  // because the formatter may write a fraction such as .1000 differently.
  auto burstOf = [](int n, std::vector<std::string>* want) {
    std::vector<std::string> burst;
    for (int i = 0; i < n; ++i) {
      const std::string version = "2030-01-01T00:00:00." + std::to_string(1000 + i) + "Z";
      burst.push_back(EventFrame::profileChanged(version).data);
      if (want) want->push_back("account.profile_changed@" + formatRFC3339Nano(*parseRFC3339(version)));
    }
    return burst;
  };
  EventClient c(clientOptions());
  {
    Seen seen;
    std::vector<std::string> want{"connected"};
    const auto burst = burstOf(2000, &want);
    events.scriptConnection({EventFrame::connected(), EventFrame::burst(burst), EventFrame::drop()});
    // Runs on the test's own thread: the scripted drop after the burst ends the connection, so the
    // call returns without a cancellation.
    const AccountError result =
        c.Connect(kBg, "tok", "inst-1", [&](const AccountEvent& e) { seen.add(e.Type, e.ProfileUpdatedAt); });
    EXPECT_FALSE(result.message.empty());
    EXPECT_EQ(seen.items(), want);
  }
  // The burst is small enough for the socket buffers, so it is written whole while the client is
  // still in its handler, and every frame of it is waiting when the client reads on.
  const auto burst = burstOf(300, nullptr);
  auto ctx = Context::withCancel(kBg);
  std::size_t handled = 0;
  bool sent = false;
  events.scriptConnection({EventFrame::connected()});
  const AccountError result = c.Connect(ctx, "tok", "inst-1", [&](const AccountEvent& e) {
    // Sending from inside the handler keeps the client from reading on until the burst has been
    // written.
    if (e.Type == "connected") sent = events.send(EventFrame::burst(burst));
    // The count includes "connected", so the cancellation comes with the second frame of the
    // burst.
    if (++handled == 3) ctx.cancel();
  });
  EXPECT_TRUE(sent);
  EXPECT_TRUE(result.kind == ErrorKind::Cancelled) << result.message;
  // Half of 300 leaves room for some frames after the cancellation, but not for a client that
  // empties its buffer first.
  EXPECT_LT(handled, burst.size() / 2);
  ASSERT_TRUE(events.waitCloseCodes(1));
  // Just one code is expected from two connections, as the one dropped in the first part leaves
  // none.
  EXPECT_EQ(events.closeCodes(), std::vector<int>{1001});
}

// Over TLS the stream trusts the service only with its certificate, and only under the address
// the certificate names; a connection that is refused never reaches the upgrade.
TEST(AccountEventsTls, ConnectsOnlyToATrustedCertificateForItsAddress) {
  struct Case {
    const char* names;
    bool trusted;
    bool connects;
  };
  // The first row meets both conditions, and each of the others breaks one: an issuer that is not
  // trusted, then a trusted certificate for another name.
  const Case cases[] = {{"IP:127.0.0.1", true, true},
                        {"IP:127.0.0.1", false, false},
                        {"DNS:elsewhere.quobex.test", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.names) + (c.trusted ? " trusted" : " untrusted"));
    auto svc = testing::ServicesDouble::Start({.tls = true, .certNames = c.names});
    testing::AccountEventRoutes events(*svc);
    events.checkBearer(false);
    EventClientOptions o;
    o.baseURL = svc->baseURL() + "/";
    if (c.trusted) o.extraCAFile = svc->caFile();
    EventClient client(o);
    auto ctx = Context::withCancel(kBg);
    Seen seen;
    // The first event cancels the connection from within the handler, so a successful row ends by
    // itself. In a refused row the handler must not run at all.
    const AccountError result = client.Connect(ctx, "tok", "inst-1", [&](const AccountEvent& e) {
      seen.add(e.Type, e.ProfileUpdatedAt);
      ctx.cancel();
    });
    if (c.connects) {
      EXPECT_EQ(seen.items(), std::vector<std::string>{"connected"});
      EXPECT_TRUE(result.kind == ErrorKind::Cancelled) << result.message;
      ASSERT_TRUE(events.waitCloseCodes(1));
      EXPECT_EQ(events.closeCodes(), std::vector<int>{1001});
      EXPECT_EQ(events.handshakeRequests().at(0).header("Authorization"), "Bearer tok");
    } else {
      EXPECT_TRUE(seen.items().empty());
      EXPECT_NE(result.message.find("tls handshake"), std::string::npos) << result.message;
      // Zero handshakes shows that the failure came before the HTTP upgrade, so the bearer token
      // was not sent either.
      EXPECT_EQ(events.handshakes(), 0);
    }
  }
}

TEST_F(EventsTest, KeepAlivePingsArrive) {
  auto o = clientOptions();
  o.pingInterval = 20ms;
  EventClient c(o);
  auto ctx = Context::withCancel(kBg);
  Seen seen;
  AccountError result;
  // Declared last so that it is destroyed, and thereby joined, before the result, the event list
  // and the client it uses.
  auto t = connectAsync(c, ctx, &result, &seen);
  // This is an EXPECT so that a failure still goes on to the cancellation; returning here would
  // join a thread whose connection nobody has ended.
  EXPECT_TRUE(events.waitPings(3));
  ctx.cancel();
}

// Each row scripts one way for an open stream to end and looks for a part of the error text. None
// of these errors has an api part, since that belongs to a refused handshake. The same client
// serves all rows, so one ended connection must not disturb the next.
TEST_F(EventsTest, ConnectionEndsTable) {
  struct Case {
    std::string name;
    std::vector<EventFrame> script;
    std::string want;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"profile event without version",
       {EventFrame::connected(), EventFrame::text(R"({"type":"account.profile_changed"})")},
       "the profile event omitted its version"},
      {"malformed", {EventFrame::text("{")}, "the account event service returned malformed data"},
      {"oversized",
       {EventFrame::text(std::string(256 * 1024 + 1, ' '))},
       "exceeded the locally configured limit"},
      {"closed by the service",
       {EventFrame::connected(), EventFrame::close(4000)},
       "account event stream: read"},
      {"dropped", {EventFrame::drop()}, "account event stream: read"},
  };
  EventClient c(clientOptions());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    events.scriptConnection(tc.script);
    AccountError e = c.Connect(kBg, "tok", "inst", [](const AccountEvent&) {});
    EXPECT_NE(e.message.find(tc.want), std::string::npos) << e.message;
    EXPECT_FALSE(e.api);
  }
  // A frame of exactly the limit is read.
  std::string padded = R"({"type":"pong","pad":")";
  // The opening text is 22 characters and the closing quote and brace are 2, so 262120 filler
  // characters make exactly 262144, which is 256 KiB. One more byte would be the oversized row
  // above.
  padded += std::string(256 * 1024 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 256u * 1024);
  events.scriptConnection({EventFrame::text(padded), EventFrame::drop()});
  Seen seen;
  c.Connect(kBg, "tok", "inst", [&](const AccountEvent& e) { seen.add(e.Type, e.ProfileUpdatedAt); });
  EXPECT_EQ(seen.items(), std::vector<std::string>{"pong"});
}

// The service answers the upgrade with a plain HTTP reply, which must be mapped as for any account
// call. A 401 without a code ends the session, whereas a 429 must not, and its Retry-After value
// ends up in the message. A 503 is marked transient.
TEST_F(EventsTest, ARefusedHandshakeIsMappedByTheAccountErrorTable) {
  EventClient c(clientOptions());
  events.refuse(testing::Reply::json(401, "{}"));
  AccountError e = c.Connect(kBg, "tok", "inst", [](const AccountEvent&) {});
  ASSERT_TRUE(e.api);
  EXPECT_EQ(e.api->StatusCode, 401);
  EXPECT_TRUE(e.api->InvalidToken);
  EXPECT_TRUE(endsSession(e));

  testing::Reply limited = testing::Reply::json(429, R"({"error":"rate_limited"})");
  limited.headers.push_back({"Retry-After", "30"});
  events.refuse(limited);
  e = c.Connect(kBg, "tok", "inst", [](const AccountEvent&) {});
  ASSERT_TRUE(e.api);
  EXPECT_EQ(e.message, "Too many attempts. Please wait 30 seconds and try again.");
  EXPECT_FALSE(endsSession(e));

  events.refuse(testing::Reply::json(503, "{}"));
  e = c.Connect(kBg, "tok", "inst", [](const AccountEvent&) {});
  ASSERT_TRUE(e.api);
  EXPECT_TRUE(e.api->Transient);
}

// Unlike the request client, which reports an unreachable service with an api part of status 0,
// the event client gives no api part here.
TEST_F(EventsTest, AClosedPortFailsWithoutAResponse) {
  testing::ReservedPort closed;
  EventClient c({.baseURL = "http://127.0.0.1:" + std::to_string(closed.port())});
  AccountError e = c.Connect(kBg, "tok", "inst", [](const AccountEvent&) {});
  EXPECT_FALSE(e.api);
  EXPECT_NE(e.message.find("connect"), std::string::npos) << e.message;
}

// ---- Runtime ---------------------------------------------------------------------------------

// Records the attempt numbers the runtime waits for; each wait is short.
class Delays {
 public:
  // Stands in for the runtime's delay function. It notes the attempt number before the wait
  // begins, and the 1 ms it returns lets a test go through many retries quickly.
  std::chrono::nanoseconds operator()(int attempt) {
    std::lock_guard lock(mu_);
    attempts_.push_back(attempt);
    cv_.notify_all();
    return 1ms;
  }
  bool wait(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return attempts_.size() >= n; });
  }
  std::vector<int> attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> attempts_;
};

// Records calls of the runtime's terminal handler. Count and message change under one lock, so a
// waiter that sees the nth call also finds its message or a later one.
class Terminal {
 public:
  void operator()(const AccountError& e) {
    std::lock_guard lock(mu_);
    ++calls_;
    last_ = e.message;
    cv_.notify_all();
  }
  bool wait(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  std::string last_;
};

TEST_F(EventsTest, A401WithoutCodeEndsTheRunAndCallsTheTerminalHandlerOnce) {
  events.refuse(testing::Reply::json(401, "{}"));
  auto delays = std::make_shared<Delays>();
  auto terminal = std::make_shared<Terminal>();
  {
    // The inner block destroys the runtime, which joins its loop, before the counts are read. A
    // second handler call or another connection would therefore have happened by then.
    EventRuntime rt(
        std::make_shared<FixedTokens>(), std::make_shared<EventClient>(clientOptions()),
        [] { return std::string("inst"); }, nullptr, [delays](int n) { return (*delays)(n); });
    rt.SetTerminalHandler([terminal](const AccountError& e) { (*terminal)(e); });
    ASSERT_TRUE(rt.Start());
    ASSERT_TRUE(terminal->wait(1));
  }
  EXPECT_EQ(terminal->calls(), 1);
  EXPECT_EQ(events.handshakes(), 1);
  // No recorded delay means that the refusal was not treated as something to retry.
  EXPECT_TRUE(delays->attempts().empty());
}

// The first connection is refused with 429, the second sends a frame of 300 KiB, above the 256 KiB
// limit, and the third is left to the double's normal behaviour. The wait below gives up after 10
// seconds, so the test also fails if the runtime sits out the 30 seconds of Retry-After.
TEST_F(EventsTest, A429AndAnOversizedFrameAreRetriedWithBackOff) {
  testing::Reply limited = testing::Reply::json(429, R"({"error":"rate_limited"})");
  limited.headers.push_back({"Retry-After", "30"});
  events.refuse(limited);
  events.scriptConnection({EventFrame::text(std::string(300 * 1024, ' '))});
  auto delays = std::make_shared<Delays>();
  Seen seen;
  EventRuntime rt(
      std::make_shared<FixedTokens>(), std::make_shared<EventClient>(clientOptions()),
      [] { return std::string("inst"); },
      [&](const std::string& type, const std::optional<Time>& v) { seen.add(type, v); },
      [delays](int n) { return (*delays)(n); });
  ASSERT_TRUE(rt.Start());
  ASSERT_TRUE(seen.wait(1));  // the third connection's "connected"
  // The second connection failed before it delivered "connected", so the attempt count goes on to
  // 2 instead of starting again.
  EXPECT_EQ(delays->attempts(), (std::vector<int>{1, 2}));
  EXPECT_EQ(events.handshakes(), 3);
  EXPECT_TRUE(rt.Stop());
}

TEST_F(EventsTest, ASessionEndedLocallyDuringTheTokenStepIsTerminal) {
  // Expired access and refresh tokens: the manager ends the session while getting a token, and
  // with no session stored at all it is signed out before any token.
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored);
    if (stored) {
      SessionCredentials c;
      c.accessToken = "old";
      c.accessTokenExpiresAt = now().add(-10s);
      c.refreshToken = "r";
      c.refreshTokenExpiresAt = now().add(-1s);
      storeCredentials(c);
    }
    // Created outside the block below so that it outlives the runtime, whose token provider is
    // built on it.
    auto m = makeManager();
    auto terminal = std::make_shared<Terminal>();
    {
      EventRuntime rt(
          managerTokenProvider(*m), std::make_shared<EventClient>(clientOptions()),
          [] { return std::string("inst"); }, nullptr, [](int) { return 1ms; });
      rt.SetTerminalHandler([terminal](const AccountError& e) { (*terminal)(e); });
      ASSERT_TRUE(rt.Start());
      ASSERT_TRUE(terminal->wait(1));
    }
    EXPECT_EQ(terminal->calls(), 1);
    EXPECT_EQ(terminal->last(), stored ? std::string(kSessionExpired) : std::string(kNotLoggedIn));
    EXPECT_FALSE(*m->HasStoredSession());
  }
  // Both passes failed while getting a token, so the service saw no connection at all.
  EXPECT_EQ(events.handshakes(), 0);
}

TEST_F(EventsTest, TheRuntimeUsesTheManagersTokenOnTheRealStream) {
  // With the check on, the double accepts the stream only with a valid bearer token, so
  // "connected" proves that the manager's token reached it.
  events.checkBearer(true);
  storeServiceSession(3600s);
  auto m = makeManager();
  Seen seen;
  EventRuntime rt(
      managerTokenProvider(*m), std::make_shared<EventClient>(clientOptions()),
      [] { return std::string("inst"); },
      [&](const std::string& type, const std::optional<Time>& v) { seen.add(type, v); });
  ASSERT_TRUE(rt.Start());
  ASSERT_TRUE(seen.wait(1));
  EXPECT_EQ(seen.items(), std::vector<std::string>{"connected"});
  // Stopping the runtime must close the live stream in an orderly way, which the service sees as
  // code 1001.
  EXPECT_TRUE(rt.Stop());
  ASSERT_TRUE(events.waitCloseCodes(1));
  EXPECT_EQ(events.closeCodes(), std::vector<int>{1001});
}

// A connector the test drives: each call takes the next step from a script.
class ScriptedConnector : public AccountEventConnector {
 public:
  // Fail returns an error without any event, ConnectThenFail delivers "connected" first, and Block
  // stays in the call until release.
  enum class Step { Fail, ConnectThenFail, Block };
  explicit ScriptedConnector(std::vector<Step> steps) : steps_(std::move(steps)) {}

  AccountError Connect(const Context& ctx, std::string_view, std::string_view,
                       const AccountEventHandler& onEvent) override {
    // Once the script has run out, further calls fail, so an empty script means a connector that
    // never connects.
    Step step = Step::Fail;
    {
      std::lock_guard lock(mu_);
      if (calls_ < static_cast<int>(steps_.size())) step = steps_[calls_];
      ++calls_;
      // Wakes waiters as soon as the call is counted, so waitCalls tells that a call has begun,
      // not that its step is done.
      cv_.notify_all();
    }
    if (step == Step::ConnectThenFail) onEvent({"connected", std::nullopt});
    if (step == Step::Block) {
      // Ignores its cancellation until released, then delivers an event as a late reader would.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
      // The handler runs without the lock, so it cannot deadlock if it leads back to this object's
      // own methods.
      lock.unlock();
      onEvent({"account.profile_changed", Time::fromUnix(1)});
      // Gives the cancellation if the context was cancelled meanwhile, as it is for a stopped run,
      // and a plain error otherwise.
      return ctx.err().value_or(Error("released"));
    }
    return Error("connection failed");
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool waitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Step> steps_;
  int calls_ = 0;
  bool released_ = false;
};

TEST_F(EventsTest, BackOffSequenceRestartsAfterAConnectedAttempt) {
  using S = ScriptedConnector::Step;
  // Calls 1 to 8 fail and give attempts 1 to 8. Call 9 connects, which resets the count, and its
  // failure gives 1; call 10 gives 1 again and call 11 gives 2.
  auto connector = std::make_shared<ScriptedConnector>(std::vector<S>{S::Fail, S::Fail, S::Fail, S::Fail,
                                                                      S::Fail, S::Fail, S::Fail, S::Fail,
                                                                      S::ConnectThenFail, S::Fail, S::Fail});
  auto delays = std::make_shared<Delays>();
  EventRuntime rt(
      std::make_shared<FixedTokens>(), connector, [] { return std::string("inst"); }, nullptr,
      [delays](int n) { return (*delays)(n); });
  ASSERT_TRUE(rt.Start());
  ASSERT_TRUE(delays->wait(11));
  rt.Stop();
  auto attempts = delays->attempts();
  // The loop may have begun more waits before Stop took hold, so anything past the eleventh is cut
  // off.
  attempts.resize(11);
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 1, 1, 2}));
  std::vector<std::chrono::nanoseconds> waits;
  // Feeds the first eight attempts to the real delay function: it doubles from 1 s to 32 s, and
  // attempt 7, which would be 64 s, is held at 60 s.
  for (int i = 0; i < 8; ++i) waits.push_back(AccountEventReconnectDelay(attempts[i]));
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
}

TEST_F(EventsTest, StopDuringTheWaitEndsTheRunWithoutAnotherAttempt) {
  auto connector = std::make_shared<ScriptedConnector>(std::vector<ScriptedConnector::Step>{});
  std::latch waiting(1);
  auto rt = std::make_unique<EventRuntime>(
      std::make_shared<FixedTokens>(), connector, [] { return std::string("inst"); }, nullptr,
      [&](int) {
        waiting.count_down();
        // An hour is far longer than the test may take, so the run can end in time only if Stop
        // interrupts the wait.
        return std::chrono::nanoseconds(1h);
      });
  ASSERT_TRUE(rt->Start());
  // A second Start while a run is active is turned down, and so is a second Stop once the run has
  // been stopped.
  EXPECT_FALSE(rt->Start());
  waiting.wait();
  EXPECT_TRUE(rt->Stop());
  EXPECT_FALSE(rt->Stop());
  rt.reset();  // joins the loop, which must not wait the hour
  EXPECT_EQ(connector->calls(), 1);
}

// Run 1 hangs in its connector through Stop, and run 2 starts beside it. When run 1 is let go,
// neither its late event nor its end may show in run 2.
TEST_F(EventsTest, AStaleRunsEventsAreDroppedAndItsEndLeavesTheNewRunAlone) {
  using S = ScriptedConnector::Step;
  auto connector = std::make_shared<ScriptedConnector>(std::vector<S>{S::Block, S::ConnectThenFail});
  Seen seen;
  std::latch secondWait(1);
  EventRuntime rt(
      std::make_shared<FixedTokens>(), connector, [] { return std::string("inst"); },
      [&](const std::string& type, const std::optional<Time>& v) { seen.add(type, v); },
      [&](int) {
        secondWait.count_down();
        return std::chrono::nanoseconds(1h);
      });
  ASSERT_TRUE(rt.Start());
  ASSERT_TRUE(connector->waitCalls(1));
  // Stop returns although the first connector call is still blocked, so it does not wait for the
  // old loop to finish.
  EXPECT_TRUE(rt.Stop());
  ASSERT_TRUE(rt.Start());
  EXPECT_EQ(rt.RunID(), 2u);
  ASSERT_TRUE(connector->waitCalls(2));
  secondWait.wait();     // run 2 connected, failed and now waits
  connector->release();  // run 1's reader delivers a late event and ends
  // Once one loop is left, run 1 has handed over its late event and ended, so the list checked
  // next can no longer change because of it.
  ASSERT_TRUE(testing::waitUntil([&] { return rt.loopsAlive() == 1; }));
  EXPECT_EQ(seen.items(), std::vector<std::string>{"connected"});
  EXPECT_TRUE(rt.running());
  EXPECT_TRUE(rt.Stop());
}

TEST_F(EventsTest, StartNeedsItsCollaboratorsAndAnInstallationID) {
  // Without a token provider Start has to refuse at once rather than begin a run that cannot get a
  // token.
  EventRuntime missing(
      nullptr, std::make_shared<EventClient>(clientOptions()), [] { return std::string("i"); }, nullptr);
  EXPECT_FALSE(missing.Start());

  // No installation ID: the run ends without a connection and without the terminal handler.
  auto terminal = std::make_shared<Terminal>();
  auto connector = std::make_shared<ScriptedConnector>(std::vector<ScriptedConnector::Step>{});
  {
    // An installation ID of blanks counts as missing. Start still succeeds, because the ID is
    // found wanting inside the run, which then ends by itself.
    EventRuntime rt(
        std::make_shared<FixedTokens>(), connector, [] { return std::string("  "); }, nullptr);
    rt.SetTerminalHandler([terminal](const AccountError& e) { (*terminal)(e); });
    ASSERT_TRUE(rt.Start());
    ASSERT_TRUE(testing::waitUntil([&] { return !rt.running(); }));
  }
  // Read after the runtime is gone, so a late connection or handler call would be counted as well.
  EXPECT_EQ(connector->calls(), 0);
  EXPECT_EQ(terminal->calls(), 0);
}

}  // namespace
}  // namespace quobex::account
