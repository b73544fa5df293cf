#include "cloud/models.h"

#include <gtest/gtest.h>

#include "cloud/client.h"

namespace quobex::cloud {
namespace {

Time at(std::string_view rfc3339) { return *parseRFC3339(rfc3339); }

TEST(WireRecords, SentRecordsKeepKeyOrderAndOmitRules) {
  RegisterHostRequest reg;
  reg.platform = "linux";
  reg.hostName = "Desk";
  EXPECT_EQ(json::encode(reg), R"({"platform":"linux","hostName":"Desk"})");
  reg = {"h1", "i1", "p1", "linux", "Desk", "desk.local", "1.0.2", "1", true};
  EXPECT_EQ(json::encode(reg),
            R"({"hostId":"h1","installId":"i1","pairingId":"p1","platform":"linux","hostName":"Desk",)"
            R"("deviceName":"desk.local","appVersion":"1.0.2","buildNumber":"1","hasHostToken":true})");

  UploadSnapshotRequest snap;
  snap.snapshotVersion = 4;
  EXPECT_EQ(json::encode(snap),
            R"({"snapshotVersion":4,"encryptedSnapshotBlob":"","snapshotAlgorithm":"",)"
            R"("snapshotEncryptionVersion":0,"commandCount":0,"sensorCount":0,"scheduleCount":0})");
  snap.setEnvelope({"YmxvYg==", "bm9uY2U=", "dGFn", "AES-256-GCM", 1});
  EXPECT_EQ(json::encode(snap),
            R"({"snapshotVersion":4,"encryptedSnapshotBlob":"YmxvYg==","snapshotNonce":"bm9uY2U=",)"
            R"("snapshotAuthTag":"dGFn","snapshotAlgorithm":"AES-256-GCM","snapshotEncryptionVersion":1,)"
            R"("commandCount":0,"sensorCount":0,"scheduleCount":0})");

  ScheduleRunEventRequest ev;
  ev.eventId = "e1";
  ev.scheduleId = "s1";
  ev.taskName = "Nightly";
  ev.ranAt = at("2025-03-07T14:05:09.120+01:00");
  ev.runSource = "scheduled";
  EXPECT_EQ(json::encode(ev),
            R"({"eventId":"e1","scheduleId":"s1","taskName":"Nightly","commandName":null,)"
            R"("success":false,"ranAt":"2025-03-07T14:05:09.12+01:00","runSource":"scheduled"})");
  ev.commandName = "Backup";
  ev.success = true;
  ev.executionState = "completed";
  ev.notificationMessage = "done";
  EXPECT_EQ(json::encode(ev),
            R"({"eventId":"e1","scheduleId":"s1","taskName":"Nightly","commandName":"Backup",)"
            R"("success":true,"executionState":"completed","notificationMessage":"done",)"
            R"("ranAt":"2025-03-07T14:05:09.12+01:00","runSource":"scheduled"})");

  UploadResultRequest result;
  EXPECT_EQ(json::encode(result), R"({"success":false,"encryptedResultBlob":"","resultAlgorithm":"",)"
                                  R"("resultEncryptionVersion":0,"errorCode":null})");
  result.errorCode = "command_not_found";
  result.setEnvelope({"Yg==", "bg==", "dA==", "AES-256-GCM", 1});
  EXPECT_EQ(json::encode(result), R"({"success":false,"encryptedResultBlob":"Yg==","resultNonce":"bg==",)"
                                  R"("resultAuthTag":"dA==","resultAlgorithm":"AES-256-GCM",)"
                                  R"("resultEncryptionVersion":1,"errorCode":"command_not_found"})");

  UploadDeviceKeyRequest key;
  key.deviceId = "d1";
  key.setWrappedKey({"k", "n", "t", "e", std::string(kWrappingAlgorithm), 1});
  EXPECT_EQ(json::encode(key),
            R"({"deviceId":"d1","wrappedCloudDataKey":"k","wrappingNonce":"n",)"
            R"("wrappingAuthTag":"t","ephemeralPublicKey":"e",)"
            R"("wrappingAlgorithm":"P256-ECDH-HKDF-SHA256-AES-256-GCM","hostKeyVersion":1})");
}

TEST(WireRecords, ReceivedRecordsRead) {
  auto hosts = json::decode<ListHostsResponse>(
      R"({"hosts":[{"id":"h1","hostName":"Desk","cloudEnabled":true,"revoked":false,)"
      R"("lastSeenAt":"2025-03-07T14:05:09.123456789Z","createdAt":null,"extra":1}],)"
      R"("quota":{"used":1,"limit":5,"remaining":4}})");
  ASSERT_TRUE(hosts) << hosts.error().message;
  ASSERT_EQ(hosts->hosts.size(), 1u);
  EXPECT_EQ(hosts->hosts[0].id, "h1");
  ASSERT_TRUE(hosts->hosts[0].lastSeenAt);
  EXPECT_EQ(formatRFC3339Nano(*hosts->hosts[0].lastSeenAt), "2025-03-07T14:05:09.123456789Z");
  EXPECT_FALSE(hosts->hosts[0].createdAt);
  EXPECT_EQ(hosts->quota, (HostQuota{1, 5, 4}));
  EXPECT_FALSE(json::decode<ListHostsResponse>(R"({"hosts":[{"revoked":"no"}]})"));

  auto claimed = json::decode<ClaimedRequest>(
      R"({"id":"r1","requestType":"run_command","encryptedPayloadBlob":"Yg==","payloadAlgorithm":"AES-256-GCM",)"
      R"("payloadEncryptionVersion":1,"expiresAt":"2025-03-07T14:06:00Z"})");
  ASSERT_TRUE(claimed);
  const Envelope e = claimed->payloadEnvelope();
  EXPECT_EQ(e.blob, "Yg==");
  EXPECT_FALSE(e.nonce);
  EXPECT_FALSE(e.authTag);
  EXPECT_EQ(e.encryptionVersion, 1);
  EXPECT_TRUE(claimed->expiresAt);
  EXPECT_FALSE(claimed->createdAt);

  auto approval = json::decode<ApprovalResponse>(
      R"({"approval":{"id":"a1","status":"pending","publicKey":"BA==","publicKeyAlgorithm":"P-256",)"
      R"("keyProvisioningStatus":"missing","hostKeyVersion":1,"promptVersion":2}})");
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->approval.status, "pending");
  EXPECT_EQ(json::encode(approval->approval),
            R"({"id":"a1","hostId":"","deviceId":"","clientDeviceId":"","pairingId":"","deviceName":"",)"
            R"("platform":"","status":"pending","promptVersion":2,"keyProvisioningStatus":"missing",)"
            R"("hostKeyVersion":1,"publicKey":"BA==","publicKeyAlgorithm":"P-256"})");
}

TEST(ResolvedQuota, CountsHostsWhenTheRelayGivesNoQuota) {
  ListHostsResponse r;
  r.hosts.resize(3);
  r.hosts[0].cloudEnabled = true;
  r.hosts[1].cloudEnabled = true;
  r.hosts[1].revoked = true;
  EXPECT_EQ(ResolvedQuota(r), (HostQuota{1, 5, 4}));

  r.hosts.assign(7, CloudHost{.cloudEnabled = true});
  EXPECT_EQ(ResolvedQuota(r), (HostQuota{7, 5, 0}));

  r.quota = HostQuota{6, 5, -2};
  EXPECT_EQ(ResolvedQuota(r), (HostQuota{6, 5, 0}));
  r.quota = HostQuota{-1, -3, 2};
  EXPECT_EQ(ResolvedQuota(r), (HostQuota{0, 0, 2}));
  EXPECT_EQ(ResolvedQuota(ListHostsResponse{}), (HostQuota{0, 5, 5}));
}

TEST(PathSegments, EscapeEverythingThatCouldChangeThePath) {
  EXPECT_EQ(escapePathSegment("abc-_.~XYZ09"), "abc-_.~XYZ09");
  EXPECT_EQ(escapePathSegment("a/b"), "a%2Fb");
  EXPECT_EQ(escapePathSegment("a b?c#d%e"), "a%20b%3Fc%23d%25e");
  EXPECT_EQ(escapePathSegment("$&+,:;=@"), "$&+,:;=@");
  EXPECT_EQ(escapePathSegment("caf\xc3\xa9"), "caf%C3%A9");
  EXPECT_EQ(escapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(escapePathSegment("."), "%2E");
  EXPECT_EQ(escapePathSegment("..."), "...");
  EXPECT_EQ(trimBaseURL("  https://relay.example/base/// "), "https://relay.example/base");
}

}  // namespace
}  // namespace quobex::cloud
