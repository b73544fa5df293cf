// The simulated phone and the host through the relay double: the phone unwraps the data key from
// the device-key upload as the relay stored it, the host opens a request the phone sealed after
// claiming it on the event stream, and the phone opens the result and snapshot the host uploaded.
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <future>

#include "cloud/client.h"
#include "cloud/host_event_client.h"
#include "fakes/relay_phone.h"
#include "fakes/relay_routes.h"
#include "fakes/test_support.h"

namespace quobex::cloud {
namespace {

using testing::RelayModel;
using testing::ServicesDouble;
using testing::SimulatedPhone;
using testing::stringField;
namespace bj = boost::json;

Envelope fromRecord(const bj::object& o, const std::string& prefix, const std::string& blobKey) {
  Envelope e;
  e.blob = stringField(o, blobKey);
  e.nonce = stringField(o, prefix + "Nonce");
  e.authTag = stringField(o, prefix + "AuthTag");
  e.algorithm = stringField(o, prefix + "Algorithm");
  if (const bj::value* v = o.if_contains(prefix + "EncryptionVersion"); v && v->is_int64()) {
    e.encryptionVersion = v->get_int64();
  }
  return e;
}

TEST(PhoneThroughTheRelay, KeyRequestResultAndSnapshotRoundTrip) {
  auto svc = ServicesDouble::Start();
  RelayModel relay(*svc);
  const RelayModel::Host host = relay.addHost("user-1", "h1");
  auto phone = SimulatedPhone::create();
  ASSERT_TRUE(phone) << phone.error().message;
  relay.addApproval(bj::object{{"id", "ap1"},
                               {"hostId", host.id},
                               {"deviceId", phone->deviceId()},
                               {"status", "approved"},
                               {"publicKey", phone->publicKey()},
                               {"publicKeyAlgorithm", "P-256"}});
  Client client(svc->baseURL());
  const Context ctx;
  const std::string dataKey(32, '\x5a');
  const Crypto crypto = *Crypto::fromKey(dataKey);

  // The key, wrapped for the public key the approval carries, through the device-key upload.
  auto approvals = client.ListApprovals(ctx, host.id, host.hostToken);
  ASSERT_TRUE(approvals) << approvals.error().message();
  ASSERT_EQ(approvals->approvals.size(), 1u);
  auto wrapped = WrapCloudDataKeyForDevice(dataKey, approvals->approvals[0].publicKey);
  ASSERT_TRUE(wrapped) << wrapped.error().message;
  UploadDeviceKeyRequest upload;
  upload.deviceId = approvals->approvals[0].deviceId;
  upload.setWrappedKey(*wrapped);
  ASSERT_TRUE(client.UploadDeviceKey(ctx, host.id, host.hostToken, "ap1", upload));
  const bj::object stored = *relay.deviceKey("ap1");
  EXPECT_EQ(stringField(stored, "deviceId"), phone->deviceId());
  WrappedDataKey fromWire{
      stringField(stored, "wrappedCloudDataKey"), stringField(stored, "wrappingNonce"),
      stringField(stored, "wrappingAuthTag"),     stringField(stored, "ephemeralPublicKey"),
      stringField(stored, "wrappingAlgorithm"),   stored.at("hostKeyVersion").as_int64()};
  auto unwrapped = phone->unwrap(fromWire);
  ASSERT_TRUE(unwrapped) << unwrapped.error().message;
  EXPECT_EQ(*unwrapped, dataKey);

  // A request the phone sealed, claimed by the host on the event stream and opened.
  const std::string payload = R"({"commandId":"whoami"})";
  auto sealed = phone->seal(*unwrapped, payload);
  ASSERT_TRUE(sealed) << sealed.error().message;
  relay.queueRequest(host.id, testing::sealedRequest("req-1", "run_command", *sealed));
  HostEventClient events(svc->baseURL());
  std::promise<ClaimedRequest> claimed;
  auto connection = std::async(std::launch::async, [&] {
    return events.Connect(ctx, host.id, host.hostToken, [&](const HostEvent& e) {
      if (e.type == "connected") {
        EXPECT_TRUE(events.SendClaim());
      } else if (e.type == "request.claimed") {
        claimed.set_value(*e.request);
      }
    });
  });
  auto claimedFuture = claimed.get_future();
  ASSERT_EQ(claimedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const ClaimedRequest request = claimedFuture.get();
  auto opened = crypto.Decrypt(request.payloadEnvelope());
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, payload);
  events.Disconnect();
  connection.wait();

  // The result and a snapshot, sealed by the host, opened by the phone from what the relay holds.
  UploadResultRequest result;
  result.success = true;
  result.setEnvelope(*crypto.Encrypt(R"({"output":"desk\\user"})"));
  ASSERT_TRUE(client.UploadResult(ctx, host.id, host.hostToken, request.id, result));
  auto resultText = phone->open(dataKey, fromRecord(*relay.Result("req-1"), "result", "encryptedResultBlob"));
  ASSERT_TRUE(resultText) << resultText.error().message;
  EXPECT_EQ(*resultText, R"({"output":"desk\\user"})");

  UploadSnapshotRequest snapshot;
  snapshot.snapshotVersion = 1;
  snapshot.setEnvelope(*crypto.Encrypt(R"({"commands":[]})"));
  ASSERT_TRUE(client.UploadSnapshot(ctx, host.id, host.hostToken, snapshot));
  auto snapshotText =
      phone->open(dataKey, fromRecord(*relay.lastSnapshot(host.id), "snapshot", "encryptedSnapshotBlob"));
  ASSERT_TRUE(snapshotText) << snapshotText.error().message;
  EXPECT_EQ(*snapshotText, R"({"commands":[]})");
}

}  // namespace
}  // namespace quobex::cloud
