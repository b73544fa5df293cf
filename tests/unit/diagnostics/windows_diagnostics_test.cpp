/*
 * Tests the Windows network diagnostics in three layers. Canned replies check how PowerShell's
 * JSON, or its failure, becomes profiles, rule flags and advice. A shell script named "powershell"
 * on a private search path then checks how runPowerShell starts, reports and stops the process.
 * Last, the caching collector is driven by a fake clock and a runner that blocks until released,
 * so a test decides when a sample ages and when a collection ends. The collector refreshes on a
 * worker thread, so those tests wait for a run to begin or poll for its result.
 */
#include "diagnostics/windows_diagnostics.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "fakes/test_support.h"

namespace quobex::diagnostics {
namespace {

using namespace std::chrono_literals;

// The full advice names both rules; it stays until both are found.
const std::string kAdvice8080 =
    "Recommended Administrator PowerShell commands: New-NetFirewallRule -DisplayName \"Quobex Host "
    "TCP 8080\" -Direction Inbound -Protocol TCP -LocalPort 8080 -Action Allow -Profile Private ; "
    "New-NetFirewallRule -DisplayName \"Quobex Host mDNS UDP 5353\" -Direction Inbound -Protocol "
    "UDP -LocalPort 5353 -Action Allow -Profile Private";

// Belongs to a run that failed. Output that arrived but could not be read gets kInvalid and no
// profile advice.
const std::string kAdminAdvice =
    "Run PowerShell as Administrator and set the active network to Private if iOS devices cannot "
    "connect.";

const std::string kInvalid = "PowerShell returned invalid Windows diagnostics data";

// Collects for port 8080 with a runner that ignores the script and gives the prepared reply,
// whether text or failure.
WindowsDiagnostics collectWith(Result<std::string> reply) {
  return collectWindowsNetworkDiagnostics(Context::background(), 8080,
                                          [reply](const Context&, std::string_view) { return reply; });
}

TEST(WindowsDiagnostics, DefaultFirewallAdviceNamesThePort) {
  EXPECT_EQ(defaultWindowsFirewallStatus(8080).advice, kAdvice8080);
  std::string p9090 = defaultWindowsFirewallStatus(9090).advice;
  EXPECT_NE(p9090.find("\"Quobex Host TCP 9090\" -Direction Inbound -Protocol TCP -LocalPort 9090 "),
            std::string::npos);
  // No trace of the usual port may remain in the text for another one.
  EXPECT_EQ(p9090.find("8080"), std::string::npos);
}

// The pieces are compared as plain text, so a rewording of the script has to be matched here. The
// names Profiles, TCPRules and UDPRules are the keys the replies below use. The explicit depth
// matters because ConvertTo-Json flattens what lies deeper than its small default.
TEST(WindowsDiagnostics, ScriptLooksUpBothRulesAndPrintsCompactJSON) {
  const std::string s = windowsDiagnosticsScript();
  for (const char* piece :
       {"Get-NetConnectionProfile", "Get-NetFirewallRule -DisplayName 'Quobex Host TCP*'",
        "Get-NetFirewallRule -DisplayName 'Quobex Host mDNS UDP 5353*'", "-First 1",
        "Profiles = $profiles; TCPRules = $tcp; UDPRules = $udp", "ConvertTo-Json -Compress -Depth 4"}) {
    EXPECT_NE(s.find(piece), std::string::npos) << piece;
  }
}

TEST(WindowsDiagnostics, ProfilesAndRulesFromOutput) {
  // The reply ends in "\r\n", which the parser must accept after the JSON.
  WindowsDiagnostics d = collectWith(
      std::string(R"({"Profiles":[{"Name":"<Home>","InterfaceAlias":"Wi-Fi","NetworkCategory":"public"},)"
                  R"({"Name":"Office","InterfaceAlias":"Ethernet 2","NetworkCategory":"Private"}],)"
                  R"("TCPRules":[{"DisplayName":"Quobex Host TCP 8080","Enabled":1}],"UDPRules":[]})"
                  "\r\n"));
  ASSERT_EQ(d.profiles.size(), 2u);
  EXPECT_EQ(json::encode(d.profiles[0]),
            R"({"name":"\u003cHome\u003e","interfaceAlias":"Wi-Fi","networkCategory":"public",)"
            R"("isPrivate":false,"advice":"This network is Public. Run: Set-NetConnectionProfile )"
            R"(-InterfaceAlias \"Wi-Fi\" -NetworkCategory Private",)"
            R"("raw":"{\"Name\":\"\\u003cHome\\u003e\",\"InterfaceAlias\":\"Wi-Fi\",)"
            R"(\"NetworkCategory\":\"public\"}"})");
  EXPECT_TRUE(d.profiles[1].isPrivate);
  EXPECT_EQ(d.profiles[1].advice, "");
  EXPECT_EQ(d.profiles[1].raw,
            R"({"Name":"Office","InterfaceAlias":"Ethernet 2","NetworkCategory":"Private"})");
  // One rule only: the full advice naming both rules stays.
  EXPECT_TRUE(d.firewall.tcp8080Present);
  // A rule counts as present when its list is not empty; UDPRules is [] here.
  EXPECT_FALSE(d.firewall.udp5353Present);
  EXPECT_EQ(d.firewall.advice, kAdvice8080);
  EXPECT_EQ(d.firewall.error, "");
}

TEST(WindowsDiagnostics, BothRulesClearTheAdvice) {
  // Keys are read without regard to case; rule entries may be any JSON values.
  WindowsDiagnostics d = collectWith(std::string(
      R"({"profiles":[{"name":"N","interfacealias":"A","networkcategory":"DomainAuthenticated"}],)"
      R"("tcprules":[7],"UDPRules":["x"]})"));
  ASSERT_EQ(d.profiles.size(), 1u);
  // raw is written anew from the fields that were read, so it has the standard key spelling
  // although the reply used lower case.
  EXPECT_EQ(d.profiles[0].raw,
            R"({"Name":"N","InterfaceAlias":"A","NetworkCategory":"DomainAuthenticated"})");
  // A domain network is not private but needs no change either, so it gets no advice.
  EXPECT_FALSE(d.profiles[0].isPrivate);
  EXPECT_EQ(d.profiles[0].advice, "");
  // The advice, error and refreshing fields are left out when they are empty or false.
  EXPECT_EQ(json::encode(d.firewall), R"({"tcp8080Present":true,"udp5353Present":true})");
}

TEST(WindowsDiagnostics, UnreadableOutputBecomesData) {
  // Empty text, text that is not JSON, an object where the profile list belongs, a number as a
  // name, and an object as a rule list. A single wrong type discards the whole reply.
  for (const char* out :
       {"", "not json", R"({"Profiles":{}})", R"({"Profiles":[{"Name":5}]})", R"({"TCPRules":{"a":1}})"}) {
    SCOPED_TRACE(out);
    WindowsDiagnostics d = collectWith(std::string(out));
    ASSERT_EQ(d.profiles.size(), 1u);
    // One otherwise blank profile carries the error, so a reader of the profile list sees it as
    // well as a reader of the firewall status.
    EXPECT_EQ(json::encode(d.profiles[0]), R"({"isPrivate":false,"error":")" + kInvalid + "\"}");
    EXPECT_FALSE(d.firewall.tcp8080Present);
    EXPECT_FALSE(d.firewall.udp5353Present);
    EXPECT_EQ(d.firewall.advice, kAdvice8080);
    EXPECT_EQ(d.firewall.error, kInvalid);
  }
}

TEST(WindowsDiagnostics, FailedRunCarriesTheAdministratorAdvice) {
  // The failure's own message goes into both the profile and the firewall status, unlike the fixed
  // text for unreadable output.
  WindowsDiagnostics d = collectWith(fail("Access is denied."));
  ASSERT_EQ(d.profiles.size(), 1u);
  EXPECT_EQ(d.profiles[0].error, "Access is denied.");
  EXPECT_EQ(d.profiles[0].advice, kAdminAdvice);
  EXPECT_EQ(d.profiles[0].name, "");
  EXPECT_FALSE(d.firewall.tcp8080Present);
  EXPECT_FALSE(d.firewall.udp5353Present);
  EXPECT_EQ(d.firewall.advice, kAdvice8080);
  EXPECT_EQ(d.firewall.error, "Access is denied.");
}

// ---- runPowerShell against a stand-in "powershell" on a private search path ------------------

class ScopedPath {
 public:
  // Changes PATH for the whole process as long as the object lives. The old value is copied first,
  // because setenv may invalidate the pointer that getenv returned.
  explicit ScopedPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class RunPowerShell : public ::testing::Test {
 protected:
  void fake(const std::string& body) {
    auto p = dir_ / "powershell";
    testing::writeAll(p, "#!/bin/sh\n" + body + "\n");
    // Without the execute permission the search along PATH would not yield a program that can be
    // started.
    chmod(p.c_str(), 0755);
  }
  std::string path() const { return dir_.path().string() + ":/usr/bin:/bin"; }

  testing::TempDir dir_;
};

TEST_F(RunPowerShell, PassesTheScriptAsOneArgument) {
  // Brackets around each argument show where one ends, so a script split at its spaces, pipe or
  // quotes would be visible.
  fake(R"(for a in "$@"; do printf '[%s]' "$a"; done)");
  ScopedPath sp(path());
  Result<std::string> r = runPowerShell(Context::background(), "Get-Thing | Out 'a b'");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, "[-NoProfile][-ExecutionPolicy][Bypass][-Command][Get-Thing | Out 'a b']");
}

// What the process wrote to standard error is trimmed and becomes the message; with nothing
// written, the exit status is reported instead.
TEST_F(RunPowerShell, FailureTexts) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"echo '  Access is denied.  ' >&2; exit 3", "Access is denied."},
      {"exit 2", "exit status 2"},
  };
  ScopedPath sp(path());
  for (const Case& c : cases) {
    fake(c.body);
    Result<std::string> r = runPowerShell(Context::background(), "x");
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST_F(RunPowerShell, DeadlineEndsTheRun) {
  // exec replaces the shell with sleep, so ending the process ends the sleep itself and no child
  // is left holding the output open.
  fake("exec sleep 30");
  ScopedPath sp(path());
  auto start = std::chrono::steady_clock::now();
  // The caller's shorter deadline stands in for the 10 s one.
  Result<std::string> r = runPowerShell(Context::withTimeout(Context::background(), 200ms), "x");
  // Far above the 200 ms deadline to allow for a slow machine, yet well below the 30 s of sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "signal: killed");
}

TEST_F(RunPowerShell, MissingPowerShellGivesTheFailurePath) {
  // The system folders are left out on purpose, so a PowerShell installed there cannot be picked
  // up.
  ScopedPath sp(dir_.path().string());  // an empty folder: nothing named powershell
  WindowsDiagnostics d = collectWindowsNetworkDiagnostics(Context::background(), 8080, runPowerShell);
  ASSERT_EQ(d.profiles.size(), 1u);
  // Looks just for the program's name, since the rest of the message is not what this test is
  // about.
  EXPECT_NE(d.profiles[0].error.find("powershell"), std::string::npos) << d.profiles[0].error;
  EXPECT_EQ(d.profiles[0].advice, kAdminAdvice);
  EXPECT_EQ(d.firewall.error, d.profiles[0].error);
  EXPECT_EQ(d.firewall.advice, kAdvice8080);
}

// ---- The collector with a fake clock and a runner the test releases -------------------------

class FakeClock {
 public:
  // Locked because the collector may read the time on another thread while the test moves it.
  Time now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.add(d);
  }

 private:
  std::mutex mu_;
  Time now_ = Time::fromUnix(1'700'000'000);
};

// Each run blocks until the test releases one run (or the collector is destroyed).
class GatedRunner {
 public:
  // Counts the call on entry, so waitCalls() can see a run that is still blocked, and reads the
  // reply on the way out, so setReply() can still change it until the run is let go.
  Result<std::string> run(const Context& ctx) {
    // Cancelling does not by itself wake the condition variable. This callback does, and taking
    // the lock first prevents a wake-up from slipping in between the check and the wait.
    Registration wake = ctx.onCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    // Releases are counted, so one given before the run starts is not lost: with released_ 1 and
    // served_ 0 the run passes straight through.
    cv_.wait(lock, [&] { return released_ > served_ || ctx.done(); });
    ++served_;
    return reply_;
  }
  void setReply(Result<std::string> r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  void release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // n is the total since the start, not the number of further calls. Gives up after 5 s so that a
  // missing run fails the test instead of hanging it.
  bool waitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0, released_ = 0, served_ = 0;
  Result<std::string> reply_ = std::string("{}");
};

// Polls the condition for up to 5 s and checks once more at the end, in case it became true during
// the last sleep. The condition is called many times, so it must bear repetition.
bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// Both rule lists hold one entry, so the advice is cleared. The name and category are inserted
// without escaping and must be plain text.
std::string oneProfile(const std::string& name, const std::string& category) {
  return R"({"Profiles":[{"Name":")" + name + R"(","InterfaceAlias":"eth","NetworkCategory":")" + category +
         R"("}],"TCPRules":[{}],"UDPRules":[{}]})";
}

// Wires a collector to the fake clock and the gated runner. A test that ends with a run still
// blocked relies on the collector's destructor to cancel it.
class Collector : public ::testing::Test {
 protected:
  // Declared before the collector, so they outlive its worker.
  FakeClock clock_;
  GatedRunner runner_;
  WindowsDiagnosticsCollector collector_{
      [this] { return clock_.now(); },
      [this](const Context& ctx, std::string_view) { return runner_.run(ctx); }};

  WindowsDiagnostics get(int port) { return collector_.WindowsNetworkDiagnostics(port); }
  // No further run starts within a short while.
  void expectCallsStay(int n) {
    // Waiting is the only way to notice a run that should not happen; an unwanted one that starts
    // later than this would go unseen.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runner_.calls(), n);
  }
};

// Follows the collector from its placeholder to a sample, then to another port. There is one
// sample and one running collection at a time, whichever port is asked for.
TEST_F(Collector, FirstAnswerAtOnceAndOneRefreshAtATime) {
  runner_.setReply(oneProfile("Home", "Public"));
  WindowsDiagnostics first = get(8080);
  EXPECT_TRUE(first.profiles.empty());
  EXPECT_TRUE(first.firewall.isRefreshing);
  EXPECT_FALSE(first.firewall.tcp8080Present);
  EXPECT_FALSE(first.firewall.udp5353Present);
  EXPECT_EQ(first.firewall.advice, kAdvice8080);
  ASSERT_TRUE(runner_.waitCalls(1));

  // While PowerShell runs, answers come at once and start nothing, for this port or another.
  for (int i = 0; i < 5; ++i) {
    WindowsDiagnostics again = get(8080);
    EXPECT_TRUE(again.profiles.empty());
    EXPECT_TRUE(again.firewall.isRefreshing);
  }
  // The placeholder is built for the port asked for, although the run in progress is for 8080.
  WindowsDiagnostics other = get(9090);
  EXPECT_TRUE(other.firewall.isRefreshing);
  EXPECT_EQ(other.firewall.advice, defaultWindowsFirewallStatus(9090).advice);
  expectCallsStay(1);

  runner_.release();
  // Asking repeatedly is harmless: it starts nothing while the run lasts, nor once a fresh sample
  // for this port is there.
  ASSERT_TRUE(eventually([&] { return !get(8080).firewall.isRefreshing; }));
  WindowsDiagnostics done = get(8080);
  ASSERT_EQ(done.profiles.size(), 1u);
  EXPECT_EQ(done.profiles[0].name, "Home");
  EXPECT_EQ(json::encode(done.firewall), R"({"tcp8080Present":true,"udp5353Present":true})");
  expectCallsStay(1);

  // A sample for another port answers like a first call and starts a refresh for that port.
  runner_.setReply(oneProfile("Lab", "Private"));
  WindowsDiagnostics p9090 = get(9090);
  EXPECT_TRUE(p9090.profiles.empty());
  EXPECT_TRUE(p9090.firewall.isRefreshing);
  EXPECT_EQ(p9090.firewall.advice, defaultWindowsFirewallStatus(9090).advice);
  ASSERT_TRUE(runner_.waitCalls(2));
  runner_.release();
  ASSERT_TRUE(eventually([&] { return !get(9090).firewall.isRefreshing; }));
  EXPECT_EQ(get(9090).profiles.at(0).name, "Lab");
  // The 8080 sample was replaced, so 8080 is a first call again.
  EXPECT_TRUE(get(8080).firewall.isRefreshing);
}

// An old sample is better than none: it is served while its replacement is collected, and gives
// way once that run ends.
TEST_F(Collector, StaleSampleServedAtOnceWhileRefreshing) {
  runner_.setReply(oneProfile("Home", "Public"));
  // Released in advance, so the first run finishes without a further step.
  runner_.release();
  get(8080);
  ASSERT_TRUE(eventually([&] { return !get(8080).profiles.empty(); }));

  // A sample is fresh for less than 60 s: at 59 s no run starts, and one second more makes it
  // stale.
  clock_.advance(59s);
  EXPECT_EQ(get(8080).profiles.at(0).name, "Home");
  expectCallsStay(1);

  clock_.advance(1s);  // 60 s old: stale
  runner_.setReply(oneProfile("Office", "Private"));
  WindowsDiagnostics stale = get(8080);
  // The refreshing flag marks an answer without a sample, so it stays false here although a run is
  // being started.
  EXPECT_FALSE(stale.firewall.isRefreshing);
  EXPECT_EQ(stale.profiles.at(0).name, "Home");
  ASSERT_TRUE(runner_.waitCalls(2));
  EXPECT_EQ(get(8080).profiles.at(0).name, "Home");  // still served while the run blocks
  expectCallsStay(2);

  runner_.release();
  ASSERT_TRUE(eventually([&] { return get(8080).profiles.at(0).name == "Office"; }));
  EXPECT_TRUE(get(8080).profiles.at(0).isPrivate);
  expectCallsStay(2);  // the new sample is fresh
}

// An error is kept for the same time as a good sample, so a machine without PowerShell does not
// start a new attempt for each request.
TEST_F(Collector, FailureIsCachedLikeASample) {
  const std::string err = R"(exec: "powershell": executable file not found in $PATH)";
  runner_.setReply(fail(err));
  runner_.release();
  get(8080);
  ASSERT_TRUE(eventually([&] { return !get(8080).firewall.isRefreshing; }));

  // Half of the 60 s, so the stored failure still counts as fresh.
  clock_.advance(30s);
  WindowsDiagnostics d = get(8080);
  ASSERT_EQ(d.profiles.size(), 1u);
  // The message contains quotes, so it is encoded to match its escaped form in the answer.
  EXPECT_EQ(json::encode(d.profiles[0]),
            R"({"isPrivate":false,"advice":")" + kAdminAdvice + R"(","error":)" + json::encode(err) + "}");
  EXPECT_FALSE(d.firewall.tcp8080Present);
  EXPECT_FALSE(d.firewall.udp5353Present);
  EXPECT_FALSE(d.firewall.isRefreshing);
  EXPECT_EQ(d.firewall.advice, kAdvice8080);
  EXPECT_EQ(d.firewall.error, err);
  expectCallsStay(1);
}

// The server's (re)start asks for a fresh sample: neither the cached one nor a collection that
// was running when it asked (it may have looked before the listener existed) is ever served.
TEST_F(Collector, AFreshSampleDropsTheCachedOneAndTheCollectionRunningBeforeIt) {
  runner_.setReply(oneProfile("Before", "Public"));
  get(8080);
  ASSERT_TRUE(runner_.waitCalls(1));

  // The first collection is still blocked at this point, so the request has to be remembered until
  // that one ends.
  collector_.startFreshSample(8080);
  EXPECT_TRUE(get(8080).firewall.isRefreshing);
  expectCallsStay(1);  // one collection at a time
  runner_.release();   // the early one ends: dropped, and the fresh one starts
  ASSERT_TRUE(runner_.waitCalls(2));
  // "Before" has been delivered by now, but it was collected too early and must not appear, not
  // even as a stale sample.
  WindowsDiagnostics meanwhile = get(8080);
  EXPECT_TRUE(meanwhile.firewall.isRefreshing);
  EXPECT_TRUE(meanwhile.profiles.empty());
  // The second run is blocked and reads its reply when released, so it returns "After".
  runner_.setReply(oneProfile("After", "Private"));
  runner_.release();
  ASSERT_TRUE(eventually([&] { return !get(8080).firewall.isRefreshing; }));
  EXPECT_EQ(get(8080).profiles.at(0).name, "After");
  expectCallsStay(2);

  // A cached sample, however young, goes at once; the fresh one is for the port asked.
  collector_.startFreshSample(9090);
  // The sample for 8080 is gone, but asking for it starts no run of its own while the one for 9090
  // is under way.
  EXPECT_TRUE(get(8080).firewall.isRefreshing);
  WindowsDiagnostics placeholder = get(9090);
  EXPECT_TRUE(placeholder.firewall.isRefreshing);
  EXPECT_TRUE(placeholder.profiles.empty());
  ASSERT_TRUE(runner_.waitCalls(3));
  runner_.setReply(oneProfile("Lab", "Private"));
  runner_.release();
  ASSERT_TRUE(eventually([&] { return !get(9090).firewall.isRefreshing; }));
  EXPECT_EQ(get(9090).profiles.at(0).name, "Lab");
  expectCallsStay(3);
}

TEST_F(Collector, DestroyingStopsABlockedRefresh) {
  // A collector of its own, apart from the fixture's, so the test can choose the moment of its
  // destruction.
  auto c = std::make_unique<WindowsDiagnosticsCollector>(
      [this] { return clock_.now(); },
      [this](const Context& ctx, std::string_view) { return runner_.run(ctx); });
  c->WindowsNetworkDiagnostics(8080);
  // Makes sure the run is really under way; otherwise the destructor might have nothing to stop.
  ASSERT_TRUE(runner_.waitCalls(1));
  auto start = std::chrono::steady_clock::now();
  c.reset();  // cancels the run's Context and waits for the worker
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The cancelled run is not tried again.
  EXPECT_EQ(runner_.calls(), 1);
}

}  // namespace
}  // namespace quobex::diagnostics
