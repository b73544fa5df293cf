/*
 * Checks how a phone gains and loses the right to run commands, with decisions made through the
 * window's operations on a started App. The tests put their files in the data folder before Start,
 * because the App loads its settings and devices from there. Phone requests go in through phone(),
 * decisions through call() or, where a refusal is expected, callError(). Results are then read
 * from the answers, from the events and actions recorded by the shell, and from status(), which
 * looks at the dashboard and the device file together.
 */
#include <algorithm>
#include <filesystem>

#include "integration/app/fixture.h"

namespace quobex::app {
namespace {

using namespace std::chrono_literals;
using testing_support::AppFixture;

// A decision has to reach both the App's own view and the file. Comparing the two as one pair
// makes a test fail when either lags behind, and the failure shows which one.
class DeviceOps : public AppFixture {
 protected:
  // The phone's status in the dashboard (the store's view) and in "trusted-devices.json"; "gone"
  // when it is not there.
  std::pair<std::string, std::string> status(std::string_view id) {
    // Both halves start as "gone" and change only when the ID is found, so a deleted phone needs
    // no case of its own.
    std::string inDashboard = "gone", inFile = "gone";
    auto dash = app_->GetDashboard();
    EXPECT_TRUE(dash) << dash.error().message;
    if (dash) {
      for (const auto& d : dash->trustedDevices) {
        if (d.deviceID == id) inDashboard = d.status;
      }
    }
    auto doc = boost::json::parse(testing::readAll(dir_ / "trusted-devices.json"));
    for (const auto& d : doc.as_array()) {
      if (d.at("deviceID").as_string() == id) inFile = std::string(d.at("status").as_string());
    }
    return {inDashboard, inFile};
  }
  // The expected pair when dashboard and file agree: both("approved") is {"approved", "approved"}.
  static std::pair<std::string, std::string> both(std::string s) { return {s, s}; }
};

TEST_F(DeviceOps, APhoneCheckingInIsApprovedFromTheWindowAndThenRuns) {
  writeConfig(
      R"([{"id":"hello","name":"Hello","command":"echo hello from the host","kind":"command","isEnabled":true,"executionMode":"background"}])");
  Start(options());
  // The requests below need a listening server, so a failed start ends the test here with a clear
  // cause.
  ASSERT_EQ(app_->GetServerStatus().state, "started");

  // An unknown phone gets a normal 200 answer that says "pending_approval", while the event and
  // the stored record use the shorter "pending".
  auto checkIn = phone("/api/device/check-in", "phone-1");
  ASSERT_EQ(checkIn.status, 200) << checkIn.error;
  EXPECT_NE(checkIn.body.find(R"("status":"pending_approval")"), std::string::npos) << checkIn.body;
  // The event may come after the phone has its answer, so the test waits for it before counting.
  ASSERT_TRUE(shell_.waitForEvent("trusted-device-approval-requested", 5s));
  auto events = shell_.eventsNamed("trusted-device-approval-requested");
  ASSERT_EQ(events.size(), 1u);
  auto device = boost::json::parse(events[0].payload);
  EXPECT_EQ(device.at("deviceID").as_string(), "phone-1");
  EXPECT_EQ(device.at("name").as_string(), "Test Phone");
  EXPECT_EQ(device.at("status").as_string(), "pending");
  auto actions = shell_.actions();
  EXPECT_NE(std::find(actions.begin(), actions.end(), "show"), actions.end());

  // The same request succeeds after the approval below, so the phone's status is the only thing
  // that can be refusing it here.
  auto refused = phone("/run/hello", "phone-1");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_NE(refused.body.find("pending_approval"), std::string::npos) << refused.body;

  auto resolved = call("ResolveTrustedDeviceApproval", R"(["phone-1", true])");
  ASSERT_TRUE(resolved) << resolved.error().message;
  ASSERT_EQ(resolved->at("trustedDevices").as_array().size(), 1u);
  EXPECT_EQ(resolved->at("trustedDevices").as_array()[0].at("status").as_string(), "approved");

  auto run = phone("/run/hello", "phone-1");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_NE(run.body.find(R"("output":"hello from the host")"), std::string::npos) << run.body;

  // A second decision finds nothing pending.
  EXPECT_EQ(callError("ResolveTrustedDeviceApproval", R"(["phone-1", false])"),
            "trusted device is no longer pending approval");
  // The late rejection must not overturn the approval already given.
  EXPECT_EQ(status("phone-1"), both("approved"));
}

// Starts with one phone in each status and takes each through its changes: p-pending is rejected,
// p-removed goes back to pending and is then approved, p-approved is removed, and p-rejected is
// deleted.
TEST_F(DeviceOps, DecisionTable) {
  writeConfig("[]");
  // Inside this test the name hides the fixture's phone(), which sends requests. This one only
  // builds a record for the device file.
  auto phone = [](std::string id, std::string status, std::string lastSeen) {
    return R"({"deviceID":")" + id + R"(","name":")" + id + R"(","status":")" + status +
           R"(","firstSeen":"2025-01-01T00:00:00Z","lastSeen":")" + lastSeen + R"("})";
  };
  testing::writeAll(dir_ / "trusted-devices.json",
                    "[" + phone("p-pending", "pending", "2025-01-05T00:00:00Z") + "," +
                        phone("p-rejected", "rejected", "2025-01-04T00:00:00Z") + "," +
                        phone("p-removed", "removed", "2025-01-03T00:00:00Z") + "," +
                        phone("p-approved", "approved", "2025-01-02T00:00:00Z") + "]");
  Start(options());

  // Approving a phone that another decision already rejected.
  EXPECT_EQ(callError("ResolveTrustedDeviceApproval", R"(["p-rejected", true])"),
            "trusted device is no longer pending approval");
  EXPECT_EQ(status("p-rejected"), both("rejected"));
  // An unknown ID gets the same message as a phone already decided on.
  EXPECT_EQ(callError("ResolveTrustedDeviceApproval", R"(["nobody", true])"),
            "trusted device is no longer pending approval");

  // The ID is trimmed.
  ASSERT_TRUE(call("ResolveTrustedDeviceApproval", R"([" p-pending\t", false])"));
  // The raw string leaves \t for the JSON parser, so the ID came in with a leading space and a
  // trailing tab.
  EXPECT_EQ(status("p-pending"), both("rejected"));

  EXPECT_EQ(callError("RequestTrustedDeviceReapproval", R"(["p-approved"])"),
            "only removed or rejected devices can be re-approved");
  EXPECT_EQ(callError("RequestTrustedDeviceReapproval", R"(["nobody"])"), "trusted device not found");
  // Neither the refused calls nor the pending phone loaded from the file has asked for approval,
  // so the one event counted below must come from p-removed.
  EXPECT_TRUE(shell_.eventsNamed("trusted-device-approval-requested").empty());

  ASSERT_TRUE(call("RequestTrustedDeviceReapproval", R"(["p-removed"])"));
  EXPECT_EQ(status("p-removed"), both("pending"));
  // Asking again raises the same event and "show" action as a first check-in. Here they are
  // already recorded when the call returns, so there is no wait.
  auto events = shell_.eventsNamed("trusted-device-approval-requested");
  ASSERT_EQ(events.size(), 1u);
  auto pushed = boost::json::parse(events[0].payload);
  EXPECT_EQ(pushed.at("deviceID").as_string(), "p-removed");
  EXPECT_EQ(pushed.at("status").as_string(), "pending");
  auto actions = shell_.actions();
  EXPECT_NE(std::find(actions.begin(), actions.end(), "show"), actions.end());
  // Now pending, it can be decided.
  ASSERT_TRUE(call("ResolveTrustedDeviceApproval", R"(["p-removed", true])"));
  EXPECT_EQ(status("p-removed"), both("approved"));

  // Removing twice succeeds both times.
  for (int i = 0; i < 2; ++i) {
    // Removing keeps the record and marks it "removed", which is why a second removal still finds
    // the phone. Only deleting drops the record.
    ASSERT_TRUE(call("RemoveTrustedDevice", R"(["p-approved"])")) << i;
    EXPECT_EQ(status("p-approved"), both("removed")) << i;
  }
  EXPECT_EQ(callError("RemoveTrustedDevice", R"(["nobody"])"), "trusted device not found");

  auto deleted = call("DeleteTrustedDevice", R"([" p-rejected "])");
  ASSERT_TRUE(deleted) << deleted.error().message;
  // Four phones less the deleted one; the removed phone is still listed.
  EXPECT_EQ(deleted->at("trustedDevices").as_array().size(), 3u);
  EXPECT_EQ(status("p-rejected"), both("gone"));
  EXPECT_EQ(callError("DeleteTrustedDevice", R"(["p-rejected"])"), "trusted device not found");
}

TEST_F(DeviceOps, AnUnreadableDeviceFileRefusesEveryChangeWithItsError) {
  writeConfig("[]");
  std::filesystem::create_directory(dir_ / "trusted-devices.json");  // a folder where the file should be
  Start(options());
  // The App's store met the same folder at its load.
  auto loadErr = devices::NewStore(dir_ / "trusted-devices.json")->loadError();
  // The expected text comes from a second store opened on the same path, so the test does not
  // depend on the exact wording of the error.
  ASSERT_TRUE(loadErr.has_value());
  // No phone "p" exists, so an operation that looked it up before checking the load error would
  // answer with a different message.
  for (auto [op, args] :
       {std::pair{"RemoveTrustedDevice", R"(["p"])"}, std::pair{"DeleteTrustedDevice", R"(["p"])"},
        std::pair{"ResolveTrustedDeviceApproval", R"(["p", true])"}}) {
    EXPECT_EQ(callError(op, args), loadErr->message) << op;
  }
}

}  // namespace
}  // namespace quobex::app
