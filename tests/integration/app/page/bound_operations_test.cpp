// Every operation the App binds, called once through the page's dispatcher in one session, each
// checked for what it answers or does.
#include <functional>
#include <set>

#include "appinfo/appinfo.h"
#include "integration/app/fixture.h"

namespace quobex::app {
namespace {

using namespace std::chrono_literals;
using testing_support::AppFixture;

// Drives one running App through a table of page calls, each holding an operation name, its JSON
// arguments and a check on the answer. The table runs top to bottom in a single session, so many
// steps rest on what earlier ones left in the commands, schedules, trusted devices and logging
// switch. Seed files and a test installation are put in place before the App starts. When the
// table is done, the names called are compared with the names the dispatcher has bound, which ties
// the table to the full set of operations.
class BoundOperations : public AppFixture {};

// Returns a pointer into `dash` itself, so it is good only while that value lives. A null result
// means no entry has the id, which is how the delete step tells a device that is gone from one
// still listed as "removed".
const boost::json::value* deviceIn(const boost::json::value& dash, std::string_view id) {
  for (const auto& d : dash.at("trustedDevices").as_array()) {
    if (d.at("deviceID").as_string() == id) return &d;
  }
  return nullptr;
}

// Nothing here signs in, so the cloud and account steps expect signed-out answers or a refusal. A
// new step must fit the state at its place in the table and must come before the erase step.
TEST_F(BoundOperations, EachAnswersOrActsAsThePageExpects) {
  testing::ReservedPort closedService;  // the update service is a closed port on loopback
  // Kept so that the last line can put it back. A failed ASSERT inside a step's check returns from
  // that lambda only, so the loop goes on and the restore is still reached.
  const appinfo::Installation before = appinfo::currentInstallation();
  // These values come back in later checks: the service address in the CheckForUpdate error, the
  // support address in the mailto link.
  appinfo::setInstallationForTesting(
      {.serviceBaseURL = "http://127.0.0.1:" + std::to_string(closedService.port()),
       .websiteURL = "https://quobex.test",
       .supportEmail = "help@quobex.test",
       .appStoreURL = ""});
  // The command counts below start from this one entry: saving "two" makes 2, deleting it 1, the
  // first import 2 and the second 3.
  writeConfig(R"([{"id":"hello","name":"Hello","command":"echo hello","kind":"command","isEnabled":true}])");
  // This schedule stays through the whole table. Adding "t2" makes 2, deleting it makes 1 again,
  // and the export then finds "t1" first.
  testing::writeAll(dir_ / "schedules.json", R"([{"id":"t1","name":"T1","commandID":"hello"}])");
  // Device "p" starts as pending and is taken through approved, removed and pending again before
  // it is deleted, so those four steps depend on their order.
  testing::writeAll(
      dir_ / "trusted-devices.json",
      R"([{"deviceID":"p","name":"P","status":"pending","firstSeen":"2025-01-01T00:00:00Z","lastSeen":"2025-01-01T00:00:00Z"}])");
  // The seed files have to be on disk by now: the first step already expects the "hello" command
  // in the dashboard.
  Start(options());
  // Text form of the fixture's port, spliced unquoted into the SaveSettings arguments so that it
  // is read as a JSON number.
  const std::string port = std::to_string(port_);

  using Answer = Result<boost::json::value>;
  // `args` is the text of a JSON array with one element per argument. `check` receives the whole
  // result, so a step can expect either a value or an error.
  struct Step {
    std::string op;
    std::string args;
    std::function<void(const Answer&)> check;
  };
  // Reports a failed call with its message, then hands back a null value. That value is static
  // because the lambda returns a reference, which must outlive the call.
  auto ok = [](const Answer& a) -> const boost::json::value& {
    static const boost::json::value kNull;
    EXPECT_TRUE(a) << a.error().message;
    return a ? *a : kNull;
  };
  // Builds a check that wants exactly this error message. The text is captured by copy because the
  // parameter is gone once `fails` returns, and the ASSERT leaves before `error()` could be read
  // on a success.
  auto fails = [](std::string text) {
    return [text](const Answer& a) {
      ASSERT_FALSE(a) << boost::json::serialize(*a);
      EXPECT_EQ(a.error().message, text);
    };
  };
  const std::vector<Step> steps = {
      {"GetDashboard", "[]",
       [&](const Answer& a) { EXPECT_EQ(ok(a).at("commands").as_array().at(0).at("id"), "hello"); }},
      {"GetServerStatus", "[]",
       [&](const Answer& a) {
         // Comparing the serialized text also pins the set of fields and their order. The revision
         // is 1 here and 3 after the restart in the next step, so one restart adds two.
         EXPECT_EQ(boost::json::serialize(ok(a)), R"({"state":"started","revision":1})");
       }},
      {"RestartHostServices", "[]",
       [&](const Answer& a) { EXPECT_EQ(ok(a).at("serverStatus").at("revision").as_int64(), 3); }},
      {"SaveCommand", R"([{"command":{"id":"two","name":"Two","command":"echo got {params}"}}])",
       [&](const Answer& a) { EXPECT_EQ(ok(a).at("commands").as_array().size(), 2u); }},
      {"MoveCommand", R"(["two",-1])",
       [&](const Answer& a) { EXPECT_EQ(ok(a).at("commands").as_array().at(0).at("id"), "two"); }},
      {"RunCommand", R"(["hello"])", [&](const Answer& a) { EXPECT_EQ(ok(a).at("output"), "hello"); }},
      {"RunCommandWithParameters", R"(["two","it"])",
       [&](const Answer& a) { EXPECT_EQ(ok(a).at("output"), "got it"); }},
      {"TestCommand", R"([{"command":"echo tested"}])",
       [&](const Answer& a) { EXPECT_EQ(ok(a).at("output"), "tested"); }},
      {"DeleteCommand", R"(["two"])",
       [&](const Answer& a) { EXPECT_EQ(ok(a).at("commands").as_array().size(), 1u); }},
      {"SaveSettings",
       R"([{"name":"Renamed","port":)" + port + R"(,"apiKeys":["key-1"],"commandTimeoutSeconds":10}])",
       [&](const Answer& a) { EXPECT_EQ(ok(a).at("config").at("name"), "Renamed"); }},
      {"GetSchedules", "[]",
       [&](const Answer& a) {
         // Fatal, so that the index on the next line is not reached with an empty array.
         ASSERT_EQ(ok(a).as_array().size(), 1u);
         EXPECT_EQ(a->as_array()[0].at("id"), "t1");
       }},
      {"SaveSchedule",
       R"([{"id":"t2","name":"T2","commandID":"hello","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":60}])",
       [&](const Answer& a) { EXPECT_EQ(ok(a).at("schedules").as_array().size(), 2u); }},
      {"RunSchedule", R"(["t2"])", [&](const Answer& a) { EXPECT_EQ(ok(a).at("output"), "hello"); }},
      {"DeleteSchedule", R"(["t2"])",
       [&](const Answer& a) { EXPECT_EQ(ok(a).at("schedules").as_array().size(), 1u); }},
      {"ResolveTrustedDeviceApproval", R"(["p",true])",
       [&](const Answer& a) { EXPECT_EQ(deviceIn(ok(a), "p")->at("status"), "approved"); }},
      {"RemoveTrustedDevice", R"(["p"])",
       [&](const Answer& a) { EXPECT_EQ(deviceIn(ok(a), "p")->at("status"), "removed"); }},
      {"RequestTrustedDeviceReapproval", R"(["p"])",
       [&](const Answer& a) {
         EXPECT_EQ(deviceIn(ok(a), "p")->at("status"), "pending");
         // The count covers the session so far, so exactly one also shows that starting with a
         // pending device pushed no such event.
         EXPECT_EQ(shell_.eventsNamed("trusted-device-approval-requested").size(), 1u);
       }},
      {"DeleteTrustedDevice", R"(["p"])", [&](const Answer& a) { EXPECT_EQ(deviceIn(ok(a), "p"), nullptr); }},
      {"GetDiagnostics", "[]",
       [&](const Answer& a) {
         // The name set by the SaveSettings step. The counts below are 1 because "two" and "t2"
         // have been deleted by now.
         EXPECT_EQ(ok(a).at("hostName"), "Renamed");
         EXPECT_EQ(a->at("commands").as_int64(), 1);
         EXPECT_EQ(a->at("schedules").as_int64(), 1);
       }},
      {"SetDiagnosticsLoggingEnabled", "[false]",
       [&](const Answer& a) {
         EXPECT_FALSE(ok(a).at("loggingEnabled").as_bool());
         // Looks at the log itself as well as at the answer, so the switch must really have taken
         // effect.
         EXPECT_FALSE(log_.State().enabled);
       }},
      {"GetDeveloperState", "[]",
       [&](const Answer& a) {
         EXPECT_EQ(ok(a).at("runtimeDisabledReason"),
                   "Cloudflare uses an event connection and has no polling intervals.");
         EXPECT_FALSE(a->at("loggingEnabled").as_bool());
       }},
      {"ClearDiagnosticsLogs", "[]",
       [&](const Answer& a) { EXPECT_TRUE(ok(a).at("logs").as_array().empty()); }},
      {"SaveDeveloperRuntimeSettings", "[{}]",
       fails("Cloudflare uses an event connection and has no polling intervals.")},
      {"ResetDeveloperDefaults", "[]",
       [&](const Answer& a) {
         // Logging was already switched off above, so this shows that a reset does not turn it
         // back on.
         EXPECT_FALSE(ok(a).at("developer").at("loggingEnabled").as_bool());
         EXPECT_EQ(shell_.eventsNamed("diagnostics-logging-state-changed").back().payload, "false");
       }},
      {"CheckForUpdate", "[]",
       [&](const Answer& a) {
         ASSERT_FALSE(a);
         // Only the start of the message is compared; the query after the question mark and the
         // connection error that follows are left open.
         EXPECT_TRUE(a.error().message.starts_with(
             "Get \"http://127.0.0.1:" + std::to_string(closedService.port()) + "/updates/check?"))
             << a.error().message;
       }},
      {"OpenAvailableUpdate", R"(["https://quobex.test/downloads/QuobexSetup.exe"])",
       fails("invalid update download URL")},
      {"OpenQuobexWebsite", R"(["https://quobex.test/help"])",
       [&](const Answer& a) {
         ok(a);
         EXPECT_EQ(shell_.openedURLs().back(), "https://quobex.test/help");
       }},
      {"OpenSupportEmail", R"(["hi there"])",
       [&](const Answer& a) {
         ok(a);
         // The space in the argument "hi there" becomes a plus sign, and the body comes before the
         // subject.
         EXPECT_EQ(shell_.openedURLs().back(),
                   "mailto:help@quobex.test?body=hi+there&subject=Quobex+Support");
       }},
      {"SetClipboardText", R"([" key one "])",
       [&](const Answer& a) {
         ok(a);
         // The outer spaces must survive: the text is not trimmed.
         EXPECT_EQ(shell_.clipboard, " key one ");
       }},
      {"GetCommandLibrary", "[]", [&](const Answer& a) { EXPECT_GE(ok(a).as_array().size(), 33u); }},
      {"RefreshCommandLibrary", "[]", [&](const Answer& a) { EXPECT_TRUE(ok(a).is_null()); }},
      {"SaveExportData", R"([["hello"],["t1"]])",
       [&](const Answer& a) { EXPECT_EQ(ok(a), -1); }},  // cancelled
      {"OpenImportData", "[]", [&](const Answer& a) { EXPECT_EQ(ok(a), ""); }},
      {"ImportSelectedData", R"(["[{\"id\":\"imp\",\"name\":\"Imp\",\"command\":\"echo i\"}]",["IMP"],[]])",
       [&](const Answer& a) { EXPECT_EQ(ok(a).at("commands").as_array().size(), 2u); }},
      {"ExportData", "[]",
       [&](const Answer& a) {
         // The answer is a JSON string that itself holds a document, so it is parsed a second
         // time.
         auto doc = boost::json::parse(ok(a).as_string());
         // "hello" and the imported "imp". The import step selected it as "IMP", so the selection
         // does not depend on letter case.
         EXPECT_EQ(doc.at("commands").as_array().size(), 2u);
         EXPECT_EQ(doc.at("scheduledTasks").as_array().at(0).at("id"), "t1");
       }},
      {"ImportData", R"(["[{\"id\":\"imp2\",\"name\":\"Imp2\",\"command\":\"echo j\"}]"])",
       [&](const Answer& a) { EXPECT_EQ(ok(a).at("commands").as_array().size(), 3u); }},
      {"RequiresLocalDataErasePassword", "[]", [&](const Answer& a) { EXPECT_FALSE(ok(a).as_bool()); }},
      {"VerifyLocalDataErasePassword", R"(["secret"])",
       fails("the saved account session could not be identified; connect to the internet and refresh the "
             "account, or log out and sign in again")},
      // Signed out: the relay is not eligible and refuses what needs a user or a registration.
      {"GetCloudState", "[]", [&](const Answer& a) { EXPECT_EQ(ok(a).at("status"), "Signed out"); }},
      {"SetCloudEnabled", "[false]",
       [&](const Answer& a) { EXPECT_FALSE(ok(a).at("cloud").at("enabled").as_bool()); }},
      {"RegisterCloudHost", "[]", fails("sign in before registering cloud")},
      {"UploadCloudSnapshotNow", "[]", fails("sign in before uploading a cloud snapshot")},
      {"TestCloudConnection", "[]", fails("Cloud host event stream is not connected")},
      {"RemoveCloudHostFromAccount", "[]", fails("cloud host is not registered")},
      {"RefreshCloudDevices", "[]", fails("cloud host is not registered")},
      {"RefreshCloudHostQuota", "[]", fails("you are not logged in")},
      {"ResolveCloudDeviceApproval", R"(["ap1","approve"])", fails("cloud host is not registered")},
      {"DeleteCloudDevice", R"(["d1"])", fails("sign in before deleting a cloud device")},
      {"DisconnectCloudHost", "[]",
       [&](const Answer& a) { EXPECT_EQ(ok(a).at("cloud").at("status"), "Signed out"); }},
      {"DeviceName", "[]", [&](const Answer& a) { EXPECT_FALSE(ok(a).as_string().empty()); }},
      // Signed out, with the account service a closed port: the checks before any request answer.
      {"GetAccountState", "[]", [&](const Answer& a) { EXPECT_FALSE(ok(a).at("isSignedIn").as_bool()); }},
      {"GetAccountPromptState", "[]",
       [&](const Answer& a) { EXPECT_TRUE(ok(a).at("shouldShow").as_bool()); }},
      {"DismissAccountPrompt", "[]",
       [&](const Answer& a) {
         ok(a);
         // Reads the state again after the dismissal; the step before saw `shouldShow` true.
         EXPECT_FALSE(app_->accountOps().GetAccountPromptState()->shouldShow);
       }},
      {"RefreshAccountProfile", "[true]", [&](const Answer& a) { EXPECT_EQ(ok(a).at("displayName"), ""); }},
      {"RegisterAccount", R"([{"email":"not-an-address","password":"long enough"}])",
       fails("enter a valid email address")},
      {"LoginAccount", R"([{"email":"not-an-address","password":"long enough"}])",
       fails("enter a valid email address and password")},
      {"RefreshAccount", "[]", fails("you are not logged in")},
      {"UpdateAccountEmail", R"([{"email":"new@quobex.test"}])", fails("you are not logged in")},
      {"ResendVerificationEmail", "[]", fails("you are not logged in")},
      {"VerifyAccountEmail", R"([{"code":"123456"}])", fails("you are not logged in")},
      {"UpdateAccountPassword", R"([{"currentPassword":"old password","newPassword":"new password"}])",
       fails("you are not logged in")},
      {"DeleteAccount", R"([{"password":"pw","reason":"user_requested"}])", fails("you are not logged in")},
      {"VerifyAccountDeletionPassword", R"(["pw"])",
       fails("the saved account session could not be identified; connect to the internet and refresh the "
             "account, or log out and sign in again")},
      {"RequestPasswordReset", R"([{"email":"not-an-address"}])", fails("enter a valid email address")},
      {"ResetPassword", R"([{"email":"a@quobex.test","code":"12","newPassword":"new password"}])",
       fails("enter the 6-digit reset code")},
      {"LogoutAccount", "[]", [&](const Answer& a) { EXPECT_FALSE(ok(a).at("isSignedIn").as_bool()); }},
      // Last: it erases the data folder.
      {"EraseAllLocalDataAndQuit", "[]",
       [&](const Answer& a) {
         ok(a);
         EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json"));
         // This file was written at the start of the test, so its absence means it was deleted.
         EXPECT_FALSE(std::filesystem::exists(dir_ / "trusted-devices.json"));
       }},
  };

  std::set<std::string> called;
  for (const Step& step : steps) {
    // Many checks fail inside the shared `ok` and `fails` lambdas, at the same source line, so the
    // operation name is needed to tell which step it was.
    SCOPED_TRACE(step.op);
    // The result is a temporary that lives until this statement ends, which keeps the references
    // from `ok` and the pointers from `deviceIn` valid during the check.
    step.check(call(step.op, step.args));
    called.insert(step.op);
  }
  // Every bound operation was called, and nothing else was.
  auto bound = d_.names();
  // Fails in both directions: a newly bound operation without a step, or a step whose name is not
  // bound. As sets, order and repeated calls do not matter.
  EXPECT_EQ(called, std::set<std::string>(bound.begin(), bound.end()));
  // Put back so that later tests in the same process do not see this test's addresses.
  appinfo::setInstallationForTesting(before);
}

}  // namespace
}  // namespace quobex::app
