// Cost of WithAccessToken on the services double. With a valid token the manager reads and opens
// the credentials file before each call; the baseline is the same loopback route called bare
// (the raw HTTP exchange, and the account client's call without the manager), measured in the
// same run. Then 64 callers at once over an expired token: they must share one refresh.
//
//   bench_account [calls per measurement, default 2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "account/file_secret_protector.h"
#include "account/manager.h"
#include "fakes/services_double.h"
#include "fakes/test_support.h"

namespace {

using namespace quobex;
using namespace quobex::account;
using Clock = std::chrono::steady_clock;

// The calls of each kind are measured in interleaved rounds, so that the machine's load drifting
// during the run weighs on every kind alike; each kind's figure is its best round.
std::vector<double> interleavedMicros(int n, const std::vector<std::function<void()>>& kinds) {
  constexpr int kRounds = 10;
  const int perRound = std::max(1, n / kRounds);
  for (const auto& f : kinds) {
    for (int i = 0; i < perRound / 5 + 1; ++i) f();  // warm-up
  }
  std::vector<double> best(kinds.size(), 1e300);
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      auto start = Clock::now();
      for (int i = 0; i < perRound; ++i) kinds[k]();
      best[k] = std::min(best[k],
                         std::chrono::duration<double, std::micro>(Clock::now() - start).count() / perRound);
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  testing::TempDir dir, keys;
  auto svc = testing::ServicesDouble::Start();
  auto& model = svc->account();
  model.addUser("bench@quobex.example", "bench password");

  ManagerOptions o;
  o.credentialsPath = dir / "account-token.cloudflare.dat";
  o.preferencesPath = dir / "account-preferences.cloudflare.json";
  o.client.baseURL = svc->baseURL();
  o.protector = std::make_shared<FileSecretProtector>(keys / "quobex-host" / "secret-store.key");
  o.now = [&model] { return model.now(); };
  o.hostName = [] { return std::string("bench"); };
  Manager manager(o);
  const Context bg = Context::background();
  if (!manager.Login(bg, "bench@quobex.example", "bench password").result) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  auto store = NewTokenStore(o.credentialsPath, o.protector);
  auto creds = json::decode<SessionCredentials>(*store->Get());
  const std::string token = creds->accessToken;

  http::Client raw;
  const std::string url = svc->baseURL() + "/auth/me";
  auto rawCall = [&] {
    http::ClientRequest req;
    req.url = url;
    req.headers.set("Authorization", "Bearer " + token);
    req.context = Context::withTimeout(bg, std::chrono::seconds(20));
    if (!raw.Do(req)) std::abort();
  };
  auto clientCall = [&] {
    if (!manager.client().CurrentUser(bg, token)) std::abort();
  };
  auto managedCall = [&] {
    auto r = manager.WithAccessToken(bg, [&](const std::string& t) -> AccountResult<> {
      auto u = manager.client().CurrentUser(bg, t);
      if (!u) return failWith(u.error());
      return {};
    });
    if (!r) std::abort();
  };

  svc->clearJournal();
  auto readCall = [&] {
    if (!manager.HasStoredSession()) std::abort();
  };
  auto figures = interleavedMicros(n, {rawCall, clientCall, managedCall, readCall});
  const double rawUs = figures[0], clientUs = figures[1], managedUs = figures[2], readUs = figures[3];
  const int refreshesValid = svc->count("POST", "/auth/refresh");
  std::printf("GET /auth/me on loopback, %d calls of each kind in 10 interleaved rounds, best round\n", n);
  std::printf("  bare HTTP exchange            %8.1f us/call\n", rawUs);
  std::printf("  account client, no manager    %8.1f us/call  (%.2fx bare HTTP)\n", clientUs,
              clientUs / rawUs);
  std::printf(
      "  WithAccessToken, valid token  %8.1f us/call  (%.2fx the client's call, %.2fx bare HTTP; "
      "target <= 1.2x)\n",
      managedUs, managedUs / clientUs, managedUs / rawUs);
  std::printf("  of which reading and opening the credentials file %.1f us\n", readUs);
  std::printf("  refresh requests while valid: %d (want 0)\n", refreshesValid);

  // 64 callers over an expired token, several rounds.
  constexpr int kCallers = 64;
  for (int round = 0; round < 3; ++round) {
    model.advance(std::chrono::seconds(3600));  // past the access token's 15 minutes
    svc->clearJournal();
    std::latch go(kCallers + 1);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    auto start = Clock::now();
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        auto r = manager.WithAccessToken(bg, [&](const std::string& t) -> AccountResult<> {
          auto u = manager.client().CurrentUser(bg, t);
          if (!u) return failWith(u.error());
          return {};
        });
        if (!r) ++failures;
      });
    }
    go.arrive_and_wait();
    for (auto& t : threads) t.join();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf(
        "%d callers, expired token (round %d): %d refresh request(s) (want 1), %d failures, %.1f ms\n",
        kCallers, round + 1, svc->count("POST", "/auth/refresh"), failures.load(), ms);
  }
  return 0;
}
