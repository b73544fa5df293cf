#include <sys/resource.h>

#include <gtest/gtest.h>

#include "http/server.h"

namespace quobex::http {
namespace {

TEST(DescriptorBudget, ConnectionCapIsAQuarterOfTheSoftLimitWithinBounds) {
  struct Case {
    std::uint64_t softLimit;
    int cap;
  };
  const Case cases[] = {
      {1024, 256}, {20000, 4096}, {8000, 2000}, {1u << 20, 4096}, {16, 8}, {0, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(maxConnectionsForLimit(c.softLimit), c.cap) << c.softLimit;
}

TEST(DescriptorBudget, RaisingTheLimitLiftsTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(defaultMaxConnections(), maxConnectionsForLimit(lowered.rlim_cur));

  auto raised = raiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().message;
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_EQ(*raised, after.rlim_cur);
  (void)::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace quobex::http
