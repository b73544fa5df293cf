/*
 * Checks how a phone's pairing ID is derived, which action a local decision sends to the relay,
 * and how a list of pending revocations lives on disk. The pairing ID is a one-way digest, so a
 * stored phone is found by comparing IDs, not by turning one back into a device ID. The stores are
 * built on temporary folders, so each test starts from an empty state.
 */
#include "cloud/approval_policy.h"

#include <gtest/gtest.h>

#include "cloud/approval_pending_revocations.h"
#include "fakes/test_support.h"

namespace quobex::cloud {
namespace {

TEST(PairingID, DigestOfTheTrimmedIDInLowerCaseHex) {
  const std::string got = PairingIDForClientDevice("phone-1");
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(PairingIDForClientDevice("  phone-1\t"), got);
  EXPECT_NE(PairingIDForClientDevice("Phone-1"), got);
  EXPECT_EQ(PairingIDForClientDevice("   "), "");
  // The standard SHA-256 test vector.
  EXPECT_EQ(PairingIDForClientDevice("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PairingID, ApprovalIdentityIsTrimmedAndLowerCased) {
  CloudDeviceApproval a;
  a.pairingId = "  " + std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD") + " ";
  EXPECT_TRUE(approvalMatchesClientDevice(a, "abc"));
  EXPECT_FALSE(approvalMatchesClientDevice(a, "abd"));
}

TEST(LocalApprovalCloudAction, PolicyTable) {
  struct Case {
    const char* local;
    const char* relay;
    std::string_view action;
  };
  // An empty action means there is nothing to send. An approval goes out against a pending or
  // revoked relay state but not a denied one, and a removal revokes an approved pairing but leaves
  // a pending one alone.
  const Case cases[] = {
      {"approved", "pending", kActionApprove},
      {"approved", "revoked", kActionApprove},
      {" Approved ", "PENDING", kActionApprove},
      {"rejected", "pending", kActionDeny},
      {"removed", "approved", kActionRevoke},
      {"approved", "approved", ""},
      {"approved", "denied", ""},
      {"rejected", "approved", ""},
      {"removed", "pending", ""},
      {"pending", "pending", ""},
      {"", "approved", ""},
      {"", "pending", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalApprovalCloudAction(c.local, c.relay), c.action) << c.local << " / " << c.relay;
  }
}

TEST(LocalTrustedDeviceStatus, FirstStoredPhoneWithThePairingID) {
  testing::TempDir dir;
  auto store = devices::NewStore(dir / "trusted-devices.json");
  ASSERT_TRUE(
      store->CheckIn({.deviceID = "phone-1", .name = "A"}, "127.0.0.1", "API Key 1", false, Time::now()));
  ASSERT_TRUE(store->SetStatus("phone-1", "rejected"));
  EXPECT_EQ(localTrustedDeviceStatusIn(*store, PairingIDForClientDevice("phone-1")), "rejected");
  std::string upper = PairingIDForClientDevice("phone-1");
  // The cast to unsigned char matters because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(localTrustedDeviceStatusIn(*store, " " + upper), "rejected");
  EXPECT_EQ(localTrustedDeviceStatusIn(*store, PairingIDForClientDevice("phone-2")), "");
  // A blank device ID also gives an empty pairing ID, so an empty ID must match no phone.
  EXPECT_EQ(localTrustedDeviceStatusIn(*store, ""), "");
}

TEST(PendingRevocations, SurviveARestartAndAreRemovedOnce) {
  testing::TempDir dir;
  const auto path = dir / "pending-revocations.json";
  {
    PendingRevocations pending(path);
    ASSERT_TRUE(pending.add("aa"));
    ASSERT_TRUE(pending.add("bb"));
    // Adding "aa" again succeeds but leaves one entry, which is why the reopened list has two
    // items.
    ASSERT_TRUE(pending.add("aa"));
  }
  PendingRevocations reopened(path);
  EXPECT_EQ(reopened.List(), (std::vector<std::string>{"aa", "bb"}));
  ASSERT_TRUE(reopened.remove("aa"));
  EXPECT_EQ(PendingRevocations(path).List(), (std::vector<std::string>{"bb"}));
}

TEST(PendingRevocations, UnreadableFileIsNeverOverwritten) {
  testing::TempDir dir;
  const auto path = dir / "pending-revocations.json";
  testing::writeAll(path, "{not a list");
  PendingRevocations pending(path);
  ASSERT_TRUE(pending.loadError());
  // The add has to fail here, since writing a new list would destroy whatever the damaged file
  // still holds.
  EXPECT_FALSE(pending.add("aa"));
  EXPECT_EQ(testing::readAll(path), "{not a list");
}

}  // namespace
}  // namespace quobex::cloud
