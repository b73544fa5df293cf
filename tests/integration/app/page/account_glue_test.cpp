// The App's account glue on the services double: what a sign-in, a refused password change and
// the event stream do to the page, the profile and the stream.
#include <boost/json.hpp>

#include "fakes/account_event_routes.h"
#include "fakes/account_profile_routes.h"
#include "fakes/installation_routes.h"
#include "fakes/services_double.h"
#include "integration/app/fixture.h"

namespace quobex::app {
namespace {

using testing_support::AppFixture;

class AccountGlue : public AppFixture {
 protected:
  void SetUp() override {
    svc_->account().addUser("ada@quobex.test", "correct horse");
    testing::installInstallationRoutes(*svc_);
    profile_.set({.displayName = "Ada"});
    writeConfig("[]");
    Start(options());
    // The session loader has pushed the signed-out state and the cleared profile.
    ASSERT_TRUE(testing::waitUntil([&] { return !shell_.eventsNamed("account-profile-changed").empty(); }));
  }
  void TearDown() override {
    AppFixture::TearDown();
    // Before the double and the service address go.
    app_.reset();
  }

  // The names of the account events pushed after the first `from` events.
  std::vector<std::string> accountEventsSince(std::size_t from) {
    std::vector<std::string> names;
    auto all = shell_.events();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].name.starts_with("account-")) names.push_back(all[i].name);
    }
    return names;
  }
  void Login() {
    auto r = call("LoginAccount", R"([{"email":"ada@quobex.test","password":"correct horse"}])");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->at("isSignedIn").as_bool());
  }
  int logged(std::string_view message) {
    int n = 0;
    for (const auto& e : log_.State().entries) n += e.message == message;
    return n;
  }

  std::unique_ptr<testing::ServicesDouble> svc_ = testing::ServicesDouble::Start();
  testing::ScopedServiceAddress address_{svc_->baseURL()};
  testing::ProfileRoutes profile_{*svc_};
  testing::AccountEventRoutes events_{*svc_};
};

TEST_F(AccountGlue, LoginPushesTheStateThenTheProfileAndStartsTheStream) {
  const std::size_t before = shell_.events().size();
  Login();
  EXPECT_EQ(accountEventsSince(before),
            (std::vector<std::string>{"account-state-changed", "account-profile-changed"}));
  auto state = boost::json::parse(shell_.eventsNamed("account-state-changed").back().payload);
  EXPECT_TRUE(state.at("isSignedIn").as_bool());
  auto profile = boost::json::parse(shell_.eventsNamed("account-profile-changed").back().payload);
  EXPECT_EQ(profile.at("displayName"), "Ada");
  EXPECT_TRUE(events_.waitAccepted(1));
  // The dashboard carries the real records.
  auto dash = call("GetDashboard", "[]");
  ASSERT_TRUE(dash) << dash.error().message;
  EXPECT_EQ(dash->at("account").at("user").at("email"), "ada@quobex.test");
  EXPECT_EQ(dash->at("accountProfile").at("displayName"), "Ada");
}

TEST_F(AccountGlue, AWrongCurrentPasswordKeepsTheSessionAndPushesNothing) {
  Login();
  const std::size_t before = shell_.events().size();
  EXPECT_FALSE(callError("UpdateAccountPassword",
                         R"([{"currentPassword":"wrong horse","newPassword":"battery staple"}])")
                   .empty());
  EXPECT_TRUE(accountEventsSince(before).empty());
  auto state = call("GetAccountState", "[]");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->at("isSignedIn").as_bool());
  EXPECT_EQ(
      boost::json::parse(shell_.eventsNamed("account-profile-changed").back().payload).at("displayName"),
      "Ada");
}

TEST_F(AccountGlue, AnUnknownEventIsLoggedOnceAndAPongNotAtAll) {
  Login();
  ASSERT_TRUE(events_.waitOpen(1));
  ASSERT_TRUE(events_.send(testing::EventFrame::text(R"({"type":"pong"})")));
  ASSERT_TRUE(events_.send(testing::EventFrame::text(R"({"type":"account.mystery"})")));
  ASSERT_TRUE(testing::waitUntil([&] { return logged("Unsupported account event ignored") > 0; }));
  // Events come one at a time in order: the pong was handled before the first entry appeared.
  ASSERT_TRUE(events_.send(testing::EventFrame::text(R"({"type":"account.mystery2"})")));
  ASSERT_TRUE(testing::waitUntil([&] { return logged("Unsupported account event ignored") == 2; }));
  std::vector<std::string> types;
  for (const auto& e : log_.State().entries) {
    if (e.message != "Unsupported account event ignored") continue;
    EXPECT_EQ(e.category, "cloud");
    for (const auto& [k, v] : e.metadata) {
      if (k == "type") types.push_back(v);
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"account.mystery", "account.mystery2"}));
}

TEST_F(AccountGlue, LogoutWithoutARelaySignsOutClearsTheProfileAndStopsTheStream) {
  Login();
  ASSERT_TRUE(events_.waitOpen(1));
  // The double counts the connection open once it has answered the upgrade; a stream stopped
  // before it has read that answer drops the socket without a close frame. An event handled
  // shows the stream is reading.
  ASSERT_TRUE(events_.send(testing::EventFrame::text(R"({"type":"account.mystery"})")));
  ASSERT_TRUE(testing::waitUntil([&] { return logged("Unsupported account event ignored") > 0; }));
  auto r = call("LogoutAccount", "[]");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->at("isSignedIn").as_bool());
  EXPECT_EQ(
      boost::json::parse(shell_.eventsNamed("account-profile-changed").back().payload).at("displayName"), "");
  EXPECT_FALSE(boost::json::parse(shell_.eventsNamed("account-state-changed").back().payload)
                   .at("isSignedIn")
                   .as_bool());
  EXPECT_TRUE(events_.waitCloseCodes(1));
}

}  // namespace
}  // namespace quobex::app
