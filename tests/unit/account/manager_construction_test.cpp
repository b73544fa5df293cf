/*
 * Builds an account manager under a test installation and checks that it trims the base address,
 * starts out loading and signed out, and creates nothing on disk.
 */
#include <gtest/gtest.h>

#include "account/manager.h"
#include "appinfo/appinfo.h"
#include "fakes/test_support.h"

namespace quobex::account {
namespace {

TEST(NewManagerForBackend, UsesTheInstallationsBaseAddressAndReadsNoFile) {
  const appinfo::Installation saved = appinfo::currentInstallation();
  appinfo::Installation inst = saved;
  inst.serviceBaseURL = " https://accounts.quobex.test/// ";
  appinfo::setInstallationForTesting(inst);
  testing::TempDir dir;
  auto m = NewManagerForBackend(dir / "missing" / "account-token.cloudflare.dat",
                                dir / "missing" / "account-preferences.cloudflare.json", "cloudflare");
  // Put back before the first check, so a failing one cannot leave the test address to later
  // tests.
  appinfo::setInstallationForTesting(saved);
  EXPECT_EQ(m->client().baseURL(), "https://accounts.quobex.test");
  State s = m->Snapshot();
  EXPECT_TRUE(s.isLoading);
  EXPECT_FALSE(s.isSignedIn);
  EXPECT_EQ(json::encode(s), R"({"isSignedIn":false,"isLoading":true})");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace quobex::account
