// The log-out refusal names the cause after the colon and keeps what callers branch on.
#include <gtest/gtest.h>

#include "app/page/account_ops.h"

namespace quobex::app {
namespace {

TEST(LogoutRefusal, KeepsTheCauseTextCodeAndReply) {
  account::APIError api;
  api.StatusCode = 503;
  api.Message = "relay service is unavailable";
  api.Code = "service_unavailable";
  api.Transient = true;
  const account::AccountError e = logoutRefusal(account::AccountError(api));
  EXPECT_EQ(
      e.message,
      "this host could not be removed from your Cloud account, so you are still logged in and its Cloud "
      "host slot is unchanged: relay service is unavailable");
  EXPECT_EQ(e.code, "service_unavailable");
  ASSERT_TRUE(e.api);
  EXPECT_EQ(e.api->StatusCode, 503);
  EXPECT_TRUE(e.isTransientAPIError());
}

}  // namespace
}  // namespace quobex::app
