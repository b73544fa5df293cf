// Writes the host's own encodings of a default dashboard and of the diagnostics map for the
// page's browser tests, so that their fake shell answers with exactly what the host sends. The
// folder is QUOBEX_PAGE_FIXTURES when set (ctest sets it for the page tests), else a temporary one.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "app/app.h"
#include "config/config.h"
#include "fakes/app_options.h"
#include "fakes/recording_shell.h"
#include "fakes/test_support.h"

namespace quobex::app {
namespace {

TEST(PageFixtures, WritesTheDefaultDashboardAndTheDiagnosticsMap) {
  testing::TempDir data;
  testing::TempDir scratch;
  const char* target = std::getenv("QUOBEX_PAGE_FIXTURES");
  const std::filesystem::path out = target && *target ? std::filesystem::path(target) : scratch.path();
  std::filesystem::create_directories(out);

  // The default settings, on a port of the test's own.
  testing::ReservedPort reserved;
  config::Config defaults = config::Default();
  defaults.port = reserved.port();
  ASSERT_TRUE(config::Save(data / "config.json", defaults));

  auto app = App::NewApp(testing::loopbackAppOptions(data.path()));
  Dispatcher d;
  app->bindOperations(d);
  testing::RecordingShell shell;
  app->startup(shell);

  auto dashboard = d.call("GetDashboard", "[]");
  ASSERT_TRUE(dashboard) << dashboard.error().message;
  auto diagnostics = d.call("GetDiagnostics", "[]");
  ASSERT_TRUE(diagnostics) << diagnostics.error().message;
  app->shutdown();

  // What the page reads first: the commands of the defaults, a started server, the 17 keys and
  // what the Linux check found.
  auto dash = boost::json::parse(*dashboard).as_object();
  EXPECT_EQ(dash.at("serverStatus").at("state").as_string(), "started");
  EXPECT_EQ(dash.at("commands").as_array().size(), defaults.commands.size());
  EXPECT_EQ(dash.at("config").at("port").as_int64(), reserved.port());
  auto diag = boost::json::parse(*diagnostics).as_object();
  EXPECT_EQ(diag.size(), 18u);
  EXPECT_TRUE(diag.at("linuxNetwork").is_object());
  EXPECT_EQ(diag.at("port").as_int64(), reserved.port());

  testing::writeAll(out / "dashboard.json", *dashboard);
  testing::writeAll(out / "diagnostics.json", *diagnostics);
  EXPECT_EQ(testing::readAll(out / "dashboard.json"), *dashboard);
}

}  // namespace
}  // namespace quobex::app
