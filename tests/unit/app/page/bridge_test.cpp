/*
 * Covers both directions between page and host. A Dispatcher takes an operation name and a JSON
 * array of arguments, decodes them to the bound function's parameter types and answers with
 * encoded JSON or an error text. In the other direction, events from the App reach a shell only
 * after attachShell and no longer after shutdown.
 */
#include "app/page/bridge.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "fakes/app_options.h"
#include "fakes/recording_shell.h"
#include "fakes/test_support.h"

namespace quobex::app {
namespace {

// Argument and result of Echo, so one call exercises both decoding and encoding. The initial
// values are what a field absent from the JSON keeps: {"unknown":1} comes back as "", 0 and false.
struct Request {
  std::string id;
  int64_t count = 0;
  bool flag = false;
};
// Lives in the same namespace as Request so that argument-dependent lookup can find it through the
// type_identity argument. The expected texts below rely on this field order: id, count, flag.
constexpr auto jsonFields(std::type_identity<Request>) {
  using json::field;
  return std::tuple{field("id", &Request::id), field("count", &Request::count),
                    field("flag", &Request::flag)};
}

Dispatcher sample() {
  Dispatcher d;
  d.bind("Echo", std::function<Result<Request>(Request)>([](Request r) -> Result<Request> { return r; }));
  d.bind("Add", std::function<Result<int64_t>(int64_t, int64_t)>(
                    [](int64_t a, int64_t b) -> Result<int64_t> { return a + b; }));
  d.bind("Join", std::function<Result<std::string>(const std::vector<std::string>&, std::string)>(
                     [](const std::vector<std::string>& v, std::string sep) -> Result<std::string> {
                       std::string out;
                       // The separator goes in only once out holds text, so "a","b" with "-" gives
                       // "a-b" and an empty list gives "".
                       for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
                       return out;
                     }));
  d.bind("Refuse", std::function<Result<>(std::string)>(
                       [](std::string) -> Result<> { return fail("port must be between 1024 and 65535"); }));
  d.bind("Nothing", std::function<Result<>()>([]() -> Result<> { return {}; }));
  return d;
}

TEST(Dispatcher, ArgumentDecodingTable) {
  Dispatcher d = sample();
  struct Case {
    const char* op;
    const char* args;
    const char* result;  // nullptr: the call fails
  };
  // Keys match without regard to case, and where both "Id" and "id" are given the value under "id"
  // is the one kept. Numbers are not converted: "2" is no count and 3.5 is no int64_t. A null list
  // decodes as an empty one, and a function without parameters accepts an empty text as well as
  // [].
  const Case cases[] = {
      {"Echo", R"([{"ID":"a","Count":2,"FLAG":true}])", R"({"id":"a","count":2,"flag":true})"},
      {"Echo", R"([{"Id":"loose","id":"exact"}])", R"({"id":"exact","count":0,"flag":false})"},
      {"Echo", R"([{"unknown":1}])", R"({"id":"","count":0,"flag":false})"},
      {"Echo", R"([{"count":"2"}])", nullptr},
      {"Echo", R"([[]])", nullptr},
      {"Add", "[2,3]", "5"},
      {"Add", "[2,3.5]", nullptr},
      {"Add", "[2]", nullptr},
      {"Join", R"([["a","b"],"-"])", R"("a-b")"},
      {"Join", R"([null,"-"])", R"("")"},
      {"Nothing", "", ""},
      {"Nothing", "[]", ""},
      {"Missing", "[]", nullptr},
      {"Add", "{", nullptr},
  };
  for (const auto& c : cases) {
    auto r = d.call(c.op, c.args);
    // Rows that must fail leave the loop here, because the comparison below would otherwise read a
    // null pointer as text.
    if (!c.result) {
      EXPECT_FALSE(r) << c.op << " " << c.args;
      continue;
    }
    ASSERT_TRUE(r) << c.op << " " << c.args << ": " << r.error().message;
    EXPECT_EQ(*r, c.result) << c.op << " " << c.args;
  }
}

TEST(Dispatcher, AnErrorsTextReachesThePageUnchanged) {
  Dispatcher d = sample();
  auto r = d.call("Refuse", R"(["x"])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "port must be between 1024 and 65535");
  auto missing = d.call("RefreshCommandLibrary", "[]");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "operation not available: RefreshCommandLibrary");
  // The position in the error text counts from 1, and the field is named as jsonFields spells it.
  auto wrong = d.call("Echo", R"([{"count":true}])");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            R"(argument 1: json: cannot unmarshal bool into field "count" of type int)");
}

TEST(AppEvents, DroppedUntilTheShellIsAttached) {
  testing::TempDir dir;
  testing::ReservedPort reserved;
  testing::writeAll(dir / "config.json",
                    R"({"apiKeys":["k"],"port":)" + std::to_string(reserved.port()) + "}");
  auto app = App::NewApp(testing::loopbackAppOptions(dir.path()));
  testing::RecordingShell shell;
  models::TrustedDevice phone;
  phone.deviceID = "early";
  app->requestDeviceApproval(phone);
  app->emit("host-window-shown", "{}");
  // Started without a window: still nothing reaches a page.
  app->start();
  app->requestDeviceApproval(phone);
  app->emit("host-window-shown", "{}");
  // Attached only after two rounds of events, one before start() and one after, so the empty lists
  // below show that early events are dropped and not queued for a later shell.
  app->attachShell(shell);
  // The session loader started by start() pushes the account and relay states whenever it ends,
  // so its events are left out here.
  auto events = [&shell] {
    std::vector<testing::RecordingShell::Event> out;
    for (auto& e : shell.events()) {
      if (!e.name.starts_with("account-") && !e.name.starts_with("cloud-")) out.push_back(e);
    }
    return out;
  };
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(shell.actions().empty());
  phone.deviceID = "late";
  app->requestDeviceApproval(phone);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].name, "trusted-device-approval-requested");
  EXPECT_NE(events()[0].payload.find("\"late\""), std::string::npos);
  // An approval request also brings the window forward, in this order.
  EXPECT_EQ(shell.actions(), (std::vector<std::string>{"show", "unminimise"}));
  app->shutdown();
  // Nothing after shutdown either.
  const std::size_t atShutdown = shell.events().size();
  app->emit("host-window-shown", "{}");
  EXPECT_EQ(shell.events().size(), atShutdown);
  EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace quobex::app
