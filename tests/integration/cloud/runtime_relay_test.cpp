// The event runtime on the double's event stream: drops and malformed frames reconnect with the
// back-off, a refused token that cannot be repaired stops the runtime, and statistics are
// rate-limited.
#include <gtest/gtest.h>

#include "fakes/relay_rig.h"

namespace quobex::cloud {
namespace {

using namespace std::chrono_literals;
using rig::FunctionHandler;
using rig::Rig;

HandledResult nothing(const Context&, const ClaimedRequest& r, const RequestPayload&) {
  return SuccessResult("", 0ns, r);
}

TEST(RuntimeOnTheRelay, DropsAndAMalformedFrameReconnect) {
  FunctionHandler handler(nothing);
  Rig rig(handler);
  rig.Start();
  ASSERT_TRUE(rig.relay->waitConnections(1));
  ASSERT_TRUE(testing::waitUntil([&] { return rig.relay->claims() >= 1; }));
  rig.relay->drop();
  ASSERT_TRUE(rig.relay->waitConnections(2));
  ASSERT_TRUE(rig.relay->push("{not json"));
  ASSERT_TRUE(rig.relay->waitConnections(3));
  ASSERT_TRUE(testing::waitUntil([&] { return rig.manager->Snapshot().eventConnected; }));
  const State s = rig.manager->Snapshot();
  EXPECT_EQ(s.eventConnectionCount, 3);
  EXPECT_EQ(s.eventReconnectCount, 2);
  EXPECT_EQ(s.eventReconnectAttempt, 0);
  EXPECT_EQ(s.status, "Online");
  // Each connection had reached "connected", so each retry came after 1 s.
  EXPECT_EQ(rig.backoffDelays(), (std::vector<std::chrono::milliseconds>{1s, 1s}));
  // One claim per connection, never two outstanding (the double fails the test otherwise).
  EXPECT_TRUE(testing::waitUntil([&] { return rig.relay->claims() >= 3; }));
}

TEST(RuntimeOnTheRelay, RefusedHandshakesBackOffAndARevokedTokenThatCannotBeRepairedStops) {
  FunctionHandler handler(nothing);
  Rig rig(handler);
  for (int i = 0; i < 3; ++i)
    rig.relay->refuseNextHandshake(testing::Reply::json(503, R"({"error":"busy"})"));
  rig.Start();
  ASSERT_TRUE(rig.relay->waitConnections(1));
  EXPECT_EQ(rig.backoffDelays(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
  ASSERT_TRUE(testing::waitUntil([&] { return rig.manager->Snapshot().eventConnected; }));
  EXPECT_EQ(rig.manager->Snapshot().eventReconnectAttempt, 0);

  // The token stops working: the runtime has no registration to repair with, so it stops.
  rig.relay->revokeHostToken(rig.host.id);
  rig.relay->drop();
  ASSERT_TRUE(testing::waitUntil([&] { return !rig.manager->running(); }));
  const State s = rig.manager->Snapshot();
  EXPECT_EQ(s.lastErrorCode, "invalid_host_token");
  EXPECT_FALSE(s.hostTokenStored);  // deleted for the repair
}

TEST(RuntimeOnTheRelay, StatisticsAtMostOnceIn300Seconds) {
  FunctionHandler handler(nothing);
  Rig rig(handler);
  rig.Start();
  ASSERT_TRUE(testing::waitUntil([&] { return rig.manager->Snapshot().eventConnected; }));
  const int before = static_cast<int>(rig.relay->frames().size());
  ASSERT_TRUE(rig.relay->push(R"({"type":"statistics.request"})"));
  ASSERT_TRUE(rig.relay->push(R"({"type":"statistics.request"})"));
  // A marker behind them: its code stays in the state whatever other events come after it.
  ASSERT_TRUE(rig.relay->push(R"({"type":"sentinel","error":"marker_seen"})"));
  ASSERT_TRUE(testing::waitUntil([&] { return rig.manager->Snapshot().lastErrorCode == "marker_seen"; }));
  // Both requests have been handled; the close frame comes after anything they sent.
  rig.manager->Stop();
  ASSERT_TRUE(rig.relay->waitCloses(1));
  int statistics = 0;
  auto frames = rig.relay->frames();
  for (std::size_t i = before; i < frames.size(); ++i) {
    if (frames[i].text.find("statistics") != std::string::npos) {
      ++statistics;
      EXPECT_NE(frames[i].text.find("\"online\""), std::string::npos) << frames[i].text;
    }
  }
  EXPECT_EQ(statistics, 1);
}

}  // namespace
}  // namespace quobex::cloud
