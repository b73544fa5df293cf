#include <gtest/gtest.h>

#include "installations/tracker.h"

namespace quobex::installations {
namespace {

TEST(LocaleFromEnvironment, Table) {
  struct Case {
    std::string lcAll, lang, want;
  };
  const std::vector<Case> cases = {
      {"", "en_US.UTF-8", "en-US"},
      {"  de_DE.UTF-8 ", "en_US", "de-DE"},
      {"C", "en_US.UTF-8", ""},
      {"POSIX", "", ""},
      {"", "C.UTF-8", ""},
      {" ", "pt_BR", "pt-BR"},
      {"", "", ""},
      {"sr_RS@latin", "", "sr-RS@latin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lcAll + "|" + c.lang);
    auto env = [&](const char* name) { return std::string(name) == "LC_ALL" ? c.lcAll : c.lang; };
    EXPECT_EQ(localeFromEnvironment(env), c.want);
  }
}

TEST(ReportBody, LimitsAreCountedInCodePointsAndEmptyFieldsAreLeftOut) {
  TrackerOptions o;
  o.appVersion = std::string(40, '7');
  o.buildNumber = "";
  o.platform = "windows";
  o.getenv = [](const char*) { return std::string("C"); };
  o.timeZone = [] { return std::string(70, 'z'); };
  Tracker t(o);
  EXPECT_EQ(json::encode(t.reportBody("id-1")),
            R"({"installId":"id-1","platform":"windows","distribution":"direct_download","appVersion":")" +
                std::string(32, '7') + R"(","osVersion":"windows","deviceModel":"Windows PC","timeZone":")" +
                std::string(64, 'z') + R"("})");
  EXPECT_EQ(firstRunes("ééé", 2), "éé");
  EXPECT_EQ(firstRunes("ab", 5), "ab");
}

}  // namespace
}  // namespace quobex::installations
