// A Manager on the services double, with one test clock shared by both and its files in a
// temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "account/file_secret_protector.h"
#include "account/manager.h"
#include "fakes/services_double.h"
#include "fakes/test_support.h"

namespace quobex::account {

inline const Context kBg = Context::background();

// Members are initialised in the order declared, and later ones use earlier ones: model needs svc,
// protector needs keys, and the two paths need dir.
class AccountFixture : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::TempDir keys;
  std::unique_ptr<testing::ServicesDouble> svc = testing::ServicesDouble::Start();
  testing::AccountModel& model = svc->account();
  std::shared_ptr<FileSecretProtector> protector =
      std::make_shared<FileSecretProtector>(keys / "quobex-host" / "secret-store.key");
  std::filesystem::path credentialsPath = dir / "account-token.cloudflare.dat";
  std::filesystem::path preferencesPath = dir / "account-preferences.cloudflare.json";

  // Gives the model the starting time before a test body runs, so both sides agree on expiries
  // from the first call.
  AccountFixture() { model.setNow(now_); }

  Time now() {
    std::lock_guard lock(clockMu_);
    return now_;
  }
  // Moves both clocks under one lock. Setting only one would let the manager and the service
  // disagree on whether a token has expired.
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(clockMu_);
    now_ = now_.add(d);
    model.setNow(now_);
  }

  // An empty baseURL means the double's own address. The clock callback captures this fixture, so
  // a manager made from these options must not outlive it.
  ManagerOptions options(std::string baseURL = {}) {
    ManagerOptions o;
    o.credentialsPath = credentialsPath;
    o.preferencesPath = preferencesPath;
    o.client.baseURL = baseURL.empty() ? svc->baseURL() : baseURL;
    o.client.timeout = std::chrono::seconds(10);
    o.protector = protector;
    o.now = [this] { return now(); };
    o.hostName = [] { return std::string("test-desk"); };
    return o;
  }
  std::unique_ptr<Manager> makeManager(std::string baseURL = {}) {
    return std::make_unique<Manager>(options(std::move(baseURL)));
  }

  // Opens a new store over the same file and protector that options() hands to the manager.
  std::shared_ptr<TokenStore> Store() { return NewTokenStore(credentialsPath, protector); }
  // A failed assertion here leaves only this helper; the test itself goes on.
  void storeCredentials(const SessionCredentials& c) { ASSERT_TRUE(Store()->Save(json::encode(c))); }
  // An empty store gives empty credentials without failing the test; a read or decoding error
  // gives them too, but records a failure.
  SessionCredentials storedCredentials() {
    auto raw = Store()->Get();
    EXPECT_TRUE(raw) << raw.error().message;
    if (!raw || raw->empty()) return {};
    auto c = json::decode<SessionCredentials>(*raw);
    EXPECT_TRUE(c) << *raw;
    return c ? *c : SessionCredentials{};
  }
  // A session the service knows, stored with the access expiry given (relative to now).
  testing::AccountModel::SessionInfo storeServiceSession(std::optional<std::chrono::seconds> accessLeft) {
    // Adds the user only once, so a test can store several sessions.
    if (!model.userExists("a@b.example")) model.addUser("a@b.example", "correct horse");
    auto s = model.openSession("a@b.example");
    SessionCredentials c;
    c.accessToken = s.accessToken;
    c.refreshToken = s.refreshToken;
    c.sessionId = s.id;
    c.refreshTokenExpiresAt = s.refreshExpiresAt;
    // Changes only the stored copy; the service keeps its own expiry. With -60 seconds the manager
    // sees an expired token that the service may still accept.
    if (accessLeft) c.accessTokenExpiresAt = now().add(*accessLeft);
    storeCredentials(c);
    return s;
  }

  // A bearer call to "/auth/me" that notes the token it was given.
  static Manager::TokenCall currentUserCall(Manager& m, std::string* seen = nullptr) {
    // Captures m by reference and seen as a pointer, so both must outlive the returned call.
    return [&m, seen](const std::string& token) -> AccountResult<> {
      if (seen) *seen = token;
      auto u = m.client().CurrentUser(Context::background(), token);
      if (!u) return failWith(u.error());
      return {};
    };
  }

  // The last request for path (a background sign-out may come after it).
  testing::RecordedRequest last(std::string_view path) const {
    testing::RecordedRequest out;
    for (const auto& r : svc->journal()) {
      // Later matches overwrite earlier ones; with no match the result is a default request.
      if (r.path == path) out = r;
    }
    return out;
  }

  int refreshes() const { return svc->count("POST", "/auth/refresh"); }

 private:
  std::mutex clockMu_;
  Time now_ = Time::fromUnix(1'900'000'000);
};

}  // namespace quobex::account
