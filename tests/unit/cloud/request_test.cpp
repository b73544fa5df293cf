#include "cloud/request.h"

#include <gtest/gtest.h>

namespace quobex::cloud {
namespace {

using namespace std::chrono_literals;

ClaimedRequest req(std::string type) {
  ClaimedRequest r;
  r.id = "r1";
  r.requestType = std::move(type);
  return r;
}

TEST(RelayResults, SuccessAndFailureCarryOnlyTheirKeysInOrder) {
  HandledResult ok = SuccessResult("out", 1'999'999ns, req(" Run_Command "));
  ok.result.completedAt = *parseRFC3339("2025-03-07T14:05:09Z");
  EXPECT_EQ(ok.errorCode, "");
  EXPECT_EQ(json::encode(ok.result),
            R"({"success":true,"requestType":" Run_Command ","exitCode":0,"stdout":"out","durationMs":1,)"
            R"("completedAt":"2025-03-07T14:05:09Z"})");

  HandledResult failed = FailureResult("timeout", "took <too> long", "partial", 2500ms, req("run_command"));
  failed.result.completedAt = *parseRFC3339("2025-03-07T14:05:09Z");
  EXPECT_EQ(failed.errorCode, "timeout");
  EXPECT_EQ(json::encode(failed.result),
            R"({"success":false,"requestType":"run_command","exitCode":1,"output":"partial",)"
            R"("errorCode":"timeout","message":"took \u003ctoo\u003e long","durationMs":2500,)"
            R"("completedAt":"2025-03-07T14:05:09Z"})");
}

TEST(RelayResults, PayloadKeysAreReadAsThePhoneWritesThem) {
  RequestPayload p;
  ASSERT_TRUE(json::decodeInto(
      R"({"commandId":"c","scheduleId":"s","parameters":" x ","requestedAt":"now","capabilities":["a","b"],)"
      R"("schedule":{"id":"t1","commandID":"c","isEnabled":true}})",
      p));
  EXPECT_EQ(p.commandId, "c");
  EXPECT_EQ(p.scheduleId, "s");
  EXPECT_EQ(p.parameters, " x ");
  EXPECT_EQ(p.capabilities, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(p.schedule);
  EXPECT_EQ(p.schedule->id, "t1");
  EXPECT_TRUE(p.schedule->isEnabled);
  EXPECT_EQ(json::encode(RequestPayload{}), "{}");
}

}  // namespace
}  // namespace quobex::cloud
