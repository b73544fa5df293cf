// The desktop toolkit sets the whole locale from the environment; what the host writes for machines
// and shows as system errors must not change with it.
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <string.h>

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "fakes/http_client.h"
#include "fakes/test_support.h"
#include "http/server.h"

namespace quobex {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGerman = "de_DE.UTF-8";

// Generates a German locale into a temporary folder and switches the process to it; the C locale
// and the previous LOCPATH come back at the end.
class GermanLocaleTest : public ::testing::Test {
 protected:
  // Made once for the suite: localedef takes seconds.
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir();
    Result<std::string> localedef = process::LookPath("localedef");
    if (!localedef) {
      skipReason_ = "localedef is not installed, so no German locale can be made";
      return;
    }
    process::Outcome made = process::run(
        Context::background(), {*localedef, {"-i", "de_DE", "-f", "UTF-8", (*folder_ / kGerman).string()}});
    if (!made.started || made.exitCode != 0 || !std::filesystem::is_directory(*folder_ / kGerman)) {
      skipReason_ = "localedef could not make " + std::string(kGerman) + ": " + made.startError + made.output;
    }
  }

  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  void SetUp() override {
    if (!skipReason_.empty()) QUOBEX_SKIP_MISSING(skipReason_);
    if (const char* old = std::getenv("LOCPATH")) oldLocPath_ = old;
    setenv("LOCPATH", folder_->path().c_str(), 1);
    switched_ = setlocale(LC_ALL, kGerman) != nullptr;
    ASSERT_TRUE(switched_) << "setlocale(" << kGerman << ") refused the generated locale";

    // The switch took: the C library's own formatting is German now.
    std::tm friday{};
    friday.tm_year = 125;
    friday.tm_mon = 2;
    friday.tm_mday = 7;
    friday.tm_wday = 5;
    char buf[64];
    ASSERT_GT(std::strftime(buf, sizeof buf, "%a, %d %b %Y", &friday), 0u);
    ASSERT_EQ(std::string(buf), "Fr, 07 Mär 2025");
  }

  void TearDown() override {
    setlocale(LC_ALL, "C");
    if (oldLocPath_) {
      setenv("LOCPATH", oldLocPath_->c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
  }

  testing::TempDir dir;

 private:
  static inline testing::TempDir* folder_ = nullptr;
  static inline std::string skipReason_;
  std::optional<std::string> oldLocPath_;
  bool switched_ = false;
};

// The seconds since the epoch that an HTTP date names; -1 when it is not one, in English.
std::time_t parseHttpDate(const std::string& text) {
  static const std::regex form(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d{2}) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\d{4}) )"
      R"((\d{2}):(\d{2}):(\d{2}) GMT$)");
  static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  static const std::string days = "SunMonTueWedThuFriSat";
  std::smatch m;
  if (!std::regex_match(text, m, form)) return -1;
  std::tm tm{};
  tm.tm_mday = std::stoi(m[2]);
  tm.tm_mon = static_cast<int>(months.find(m[3].str()) / 3);
  tm.tm_year = std::stoi(m[4]) - 1900;
  tm.tm_hour = std::stoi(m[5]);
  tm.tm_min = std::stoi(m[6]);
  tm.tm_sec = std::stoi(m[7]);
  std::time_t t = timegm(&tm);
  // The day name must be the date's own.
  if (static_cast<int>(days.find(m[1].str()) / 3) != tm.tm_wday) return -1;
  return t;
}

TEST_F(GermanLocaleTest, HttpDateHeaderIsAnEnglishHttpDate) {
  auto listening =
      http::Server::Listen("127.0.0.1", 0, [](const http::Request&, http::Reply& r) { r.body = "ok"; });
  ASSERT_TRUE(listening) << listening.error().message;
  std::unique_ptr<http::Server> server = std::move(*listening);
  server->serve();

  const std::time_t before = std::time(nullptr);
  testing::HttpResult res = testing::fetch(server->port(), "GET", "/");
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(res.status, 200) << res.error;
  const std::string date = res.headers["date"];
  const std::time_t named = parseHttpDate(date);
  ASSERT_NE(named, -1) << "not an English HTTP date: " << date;
  EXPECT_GE(named, before) << date;
  EXPECT_LE(named, after) << date;
  EXPECT_TRUE(server->Shutdown(2s));
}

TEST_F(GermanLocaleTest, SystemErrorTextsStayEnglish) {
  if (std::string(strerror(ENOENT)) == "No such file or directory") {
    QUOBEX_SKIP_MISSING("the C library's German messages (libc-l10n) are not installed, so its texts "
                        "would not change language here");
  }

  // A file error as replies and the page show it.
  Result<std::string> missing = files::readFile(dir / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "open " + (dir / "absent.json").string() + ": no such file or directory");

  // A folder where a file should be.
  std::filesystem::create_directory(dir / "folder.json");
  Result<std::string> folder = files::readFile(dir / "folder.json");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message.find(": is a directory"), std::string::npos) << folder.error().message;

  EXPECT_EQ(process::signalText(SIGKILL), "signal: killed");
  EXPECT_EQ(errnoText(ECONNREFUSED), "Connection refused");
  EXPECT_EQ(errorCodeText(std::make_error_code(std::errc::address_in_use)), "Address already in use");
  EXPECT_EQ(errorCodeText(boost::system::error_code(EADDRINUSE, boost::system::system_category())),
            "Address already in use");

  // The listener's own failure on a busy port, as the window's status shows it.
  auto first = http::Server::Listen("127.0.0.1", 0, [](const http::Request&, http::Reply&) {});
  ASSERT_TRUE(first) << first.error().message;
  const std::string port = std::to_string((*first)->port());
  auto second =
      http::Server::Listen("127.0.0.1", (*first)->port(), [](const http::Request&, http::Reply&) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "listen tcp4 127.0.0.1:" + port + ": bind: address already in use");
}

}  // namespace
}  // namespace quobex
