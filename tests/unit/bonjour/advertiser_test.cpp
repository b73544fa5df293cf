#include "bonjour/advertiser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/text.h"
#include "fakes/test_support.h"

namespace quobex::bonjour {
namespace {

struct NameCase {
  const char* label;
  std::string in;
  std::string want;
};

class InstanceNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(InstanceNameTest, Cleans) {
  EXPECT_EQ(safeServiceInstanceName(GetParam().in), GetParam().want) << text::Quote(GetParam().in);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstanceNameTest,
    ::testing::Values(NameCase{"dot_between_words", "Living.Room", "Living-Room"},
                      NameCase{"trailing_dot", "Office.", "Office"},
                      NameCase{"leading_dots_and_blanks", "  ..Office", "Office"},
                      NameCase{"dots_only", "...", "Quobex Host"}, NameCase{"empty", "", "Quobex Host"},
                      NameCase{"white_space_only", " \t\u3000 ", "Quobex Host"},
                      NameCase{"dot_after_blank", "Kitchen .PC", "Kitchen PC"},
                      NameCase{"dot_after_dash", "Den-.PC", "Den-PC"},
                      NameCase{"dash_after_dot_kept", "Den.-PC", "Den--PC"},
                      NameCase{"tab_between_words", "Work\tStation", "Work-Station"},
                      NameCase{"run_of_dots_and_controls",
                               "A.\x01\n.\x7f"
                               "B",
                               "A-B"},
                      NameCase{"c1_control", "A\u0085B\u009fC", "A-B-C"},
                      NameCase{"blank_then_dash_trim", "- Den -", " Den "},
                      NameCase{"only_dashes_and_dots", "-.-.", "Quobex Host"},
                      NameCase{"unicode_kept", "Wohnzimmer-Büro", "Wohnzimmer-Büro"},
                      NameCase{"invalid_utf8", "Caf\xe9.PC", "Caf\uFFFD-PC"},
                      NameCase{"truncated_sequence_at_end", "PC\xe2\x82", "PC\uFFFD\uFFFD"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

// Points libdbus at a system bus that does not exist, so no daemon on this machine is reached.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, const std::string& value) : key_(key) {
    if (const char* old = std::getenv(key)) old_ = old;
    ::setenv(key, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(key_, old_->c_str(), 1);
    else
      ::unsetenv(key_);
  }

 private:
  const char* key_;
  std::optional<std::string> old_;
};

TEST(StartTest, WithoutReachableDaemonFailsSilently) {
  testing::TempDir dir;
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());

  ::testing::internal::CaptureStdout();
  auto advertiser = Start("Living.Room", "_quobex._tcp", "local.", 8765,
                          StartOptions{.wait = std::chrono::milliseconds(500)});
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(advertiser.has_value());
  EXPECT_NE(advertiser.error().message.find("avahi"), std::string::npos) << advertiser.error().message;
  EXPECT_EQ(out, "");

  Shutdown(nullptr);  // the application's stop path with nothing started
}

TEST(StartTest, RejectsPortOutOfRange) {
  for (int port : {-1, 65536}) {
    auto advertiser = Start("Host", "_quobex._tcp", "local.", port);
    ASSERT_FALSE(advertiser.has_value()) << port;
    EXPECT_NE(advertiser.error().message.find(std::to_string(port)), std::string::npos);
  }
}

}  // namespace
}  // namespace quobex::bonjour
