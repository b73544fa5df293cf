// The relay's wire records: what the host sends to and reads from the relay's REST endpoints and
// event stream. Keys, their order and the omit rules are the relay protocol's; times are RFC 3339
// texts kept with their offset and fraction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "base/time_json.h"
#include "cloud/crypto.h"

namespace quobex::cloud {

using OptionalTime = std::optional<Time>;

// What the host tells the relay about itself when it registers. The token itself is not part of
// the record; hasHostToken only says whether the host holds one.
struct RegisterHostRequest {
  std::string hostId;  // travels in the host-ID header; the body never carries it
  std::string installId;
  std::string pairingId;
  std::string platform;
  std::string hostName;
  std::string deviceName;
  std::string appVersion;
  std::string buildNumber;
  bool hasHostToken = false;
};
// The type_identity tag selects the overload, so the field list can be had without an object of
// the record. The tag's template argument also makes this namespace an associated one, which lets
// an unqualified call find the function; keep each list beside its record. The tuple's order is
// the order of the keys.
constexpr auto jsonFields(std::type_identity<RegisterHostRequest>) {
  using json::field, json::Emit;
  using R = RegisterHostRequest;
  // The ID is listed, so a non-empty hostId would be written. The body stays free of it only when
  // the record is serialised with hostId empty, which makes NotEmpty leave the key out.
  return std::tuple{field("hostId", &R::hostId, Emit::NotEmpty),
                    field("installId", &R::installId, Emit::NotEmpty),
                    field("pairingId", &R::pairingId, Emit::NotEmpty),
                    field("platform", &R::platform),
                    field("hostName", &R::hostName),
                    field("deviceName", &R::deviceName, Emit::NotEmpty),
                    field("appVersion", &R::appVersion, Emit::NotEmpty),
                    field("buildNumber", &R::buildNumber, Emit::NotEmpty),
                    field("hasHostToken", &R::hasHostToken, Emit::NotEmpty)};
}

struct CloudHost {
  std::string id;
  std::string platform;
  std::string hostName;
  std::string deviceName;
  std::string appVersion;
  std::string buildNumber;
  // ResolvedQuota counts a host only when this is true and revoked is false, so a
  // default-constructed host takes up no place in the quota.
  bool cloudEnabled = false;
  bool revoked = false;
  OptionalTime lastSeenAt;
  OptionalTime lastHeartbeatAt;
  OptionalTime createdAt;
};
constexpr auto jsonFields(std::type_identity<CloudHost>) {
  using json::field;
  using R = CloudHost;
  // No field has an omit rule here, the three times included: an unset time still has its key,
  // unlike the times of CloudDeviceApproval.
  return std::tuple{field("id", &R::id),
                    field("platform", &R::platform),
                    field("hostName", &R::hostName),
                    field("deviceName", &R::deviceName),
                    field("appVersion", &R::appVersion),
                    field("buildNumber", &R::buildNumber),
                    field("cloudEnabled", &R::cloudEnabled),
                    field("revoked", &R::revoked),
                    field("lastSeenAt", &R::lastSeenAt),
                    field("lastHeartbeatAt", &R::lastHeartbeatAt),
                    field("createdAt", &R::createdAt)};
}

// The answer to a registration, and the one record here that carries the host token in the clear.
// Manager::RegisterHost puts the token into the token store, so keep this record out of logs and
// saved state.
struct RegisterHostResponse {
  CloudHost host;
  std::string hostToken;
};
constexpr auto jsonFields(std::type_identity<RegisterHostResponse>) {
  using json::field;
  using R = RegisterHostResponse;
  return std::tuple{field("host", &R::host), field("hostToken", &R::hostToken)};
}

// Three independent figures: nothing in the type ties remaining to limit minus used, and a quota
// read straight from the relay may hold negatives. ResolvedQuota gives one whose figures are all 0
// or more. Equality compares all three.
struct HostQuota {
  int64_t used = 0;
  int64_t limit = 0;
  int64_t remaining = 0;
  friend bool operator==(const HostQuota&, const HostQuota&) = default;
};
constexpr auto jsonFields(std::type_identity<HostQuota>) {
  using json::field;
  using R = HostQuota;
  return std::tuple{field("used", &R::used), field("limit", &R::limit), field("remaining", &R::remaining)};
}

struct ListHostsResponse {
  std::vector<CloudHost> hosts;
  // Optional so that a missing quota differs from one of zeros: a reported 0, 0, 0 is kept as it
  // is, while an absent one makes ResolvedQuota count the hosts instead.
  std::optional<HostQuota> quota;
};
constexpr auto jsonFields(std::type_identity<ListHostsResponse>) {
  using json::field, json::Emit;
  using R = ListHostsResponse;
  return std::tuple{field("hosts", &R::hosts), field("quota", &R::quota, Emit::NotEmpty)};
}

// Applies only when the relay reports no quota; a reported limit replaces it even when it is lower
// or 0.
inline constexpr int64_t kDefaultHostLimit = 5;
// The quota the relay reported, negatives raised to 0; without one, the enabled and unrevoked
// listed hosts against the default limit of 5.
HostQuota ResolvedQuota(const ListHostsResponse& r);

// One encrypted snapshot with its version. The version and the three counts travel beside the
// blob, not inside it, so the relay can read them without the data key; put nothing confidential
// into such fields.
struct UploadSnapshotRequest {
  int64_t snapshotVersion = 0;
  std::string encryptedSnapshotBlob;
  // The nonce and the tag are optional because an envelope may come without them; their keys are
  // then left out of the body, not sent as empty texts.
  std::optional<std::string> snapshotNonce;
  std::optional<std::string> snapshotAuthTag;
  std::string snapshotAlgorithm;
  int64_t snapshotEncryptionVersion = 0;
  int64_t commandCount = 0;
  int64_t sensorCount = 0;
  int64_t scheduleCount = 0;

  // Overwrites the five encryption fields together, so that blob, nonce, tag, algorithm and
  // version come from the same envelope. The snapshot version and the counts are untouched and may
  // be set before or after.
  void setEnvelope(const Envelope& e);
};
constexpr auto jsonFields(std::type_identity<UploadSnapshotRequest>) {
  using json::field, json::Emit;
  using R = UploadSnapshotRequest;
  return std::tuple{field("snapshotVersion", &R::snapshotVersion),
                    field("encryptedSnapshotBlob", &R::encryptedSnapshotBlob),
                    field("snapshotNonce", &R::snapshotNonce, Emit::NotEmpty),
                    field("snapshotAuthTag", &R::snapshotAuthTag, Emit::NotEmpty),
                    field("snapshotAlgorithm", &R::snapshotAlgorithm),
                    field("snapshotEncryptionVersion", &R::snapshotEncryptionVersion),
                    field("commandCount", &R::commandCount),
                    field("sensorCount", &R::sensorCount),
                    field("scheduleCount", &R::scheduleCount)};
}

struct ScheduleRunEventRequest {
  std::string eventId;
  std::string scheduleId;
  std::string taskName;
  std::optional<std::string> commandName;  // null when absent, never left out
  bool success = false;
  std::string executionState;
  std::string notificationMessage;
  Time ranAt;
  std::string runSource;
};
constexpr auto jsonFields(std::type_identity<ScheduleRunEventRequest>) {
  using json::field, json::Emit;
  using R = ScheduleRunEventRequest;
  // commandName deliberately lacks the omit rule: with Emit::NotEmpty an absent name would drop
  // the key instead of sending null.
  return std::tuple{field("eventId", &R::eventId),
                    field("scheduleId", &R::scheduleId),
                    field("taskName", &R::taskName),
                    field("commandName", &R::commandName),
                    field("success", &R::success),
                    field("executionState", &R::executionState, Emit::NotEmpty),
                    field("notificationMessage", &R::notificationMessage, Emit::NotEmpty),
                    field("ranAt", &R::ranAt),
                    field("runSource", &R::runSource)};
}

struct ScheduleRunEventResponse {
  bool ok = false;
  std::string eventId;
  int64_t queued = 0;
  bool duplicate = false;
};
constexpr auto jsonFields(std::type_identity<ScheduleRunEventResponse>) {
  using json::field;
  using R = ScheduleRunEventResponse;
  return std::tuple{field("ok", &R::ok), field("eventId", &R::eventId), field("queued", &R::queued),
                    field("duplicate", &R::duplicate)};
}

// One phone's request for access to this host, as the relay sees it. It comes in lists, as the
// answer to a single action and with the approval event, and the Manager caches it. One phone can
// have several approvals, so removing a phone means handling every record with its clientDeviceId.
struct CloudDeviceApproval {
  std::string id;
  std::string hostId;
  std::string deviceId;
  // The Manager finds a phone's approvals by this ID, while DeleteDevice takes deviceId; the two
  // are not interchangeable.
  std::string clientDeviceId;
  std::string pairingId;
  std::string deviceName;
  std::string platform;
  // The relay's word alone. "approved" here does not release the data key: the phone must also be
  // approved on this computer, or the provisioning ends as Withheld.
  std::string status;
  OptionalTime requestedAt;
  OptionalTime approvedAt;
  OptionalTime deniedAt;
  OptionalTime revokedAt;
  OptionalTime lastRequestAt;
  OptionalTime lastPromptRequestedAt;
  int64_t promptVersion = 0;
  std::string keyProvisioningStatus;
  int64_t hostKeyVersion = 0;
  // The key as the relay names it. Before the data key is wrapped for it, the Manager compares it
  // with the key pinned for the phone, and a different one is withheld the data key.
  std::string publicKey;
  std::string publicKeyAlgorithm;
  OptionalTime lastSeenAt;
};
constexpr auto jsonFields(std::type_identity<CloudDeviceApproval>) {
  using json::field, json::Emit;
  using R = CloudDeviceApproval;
  // Only the times are left out when unset; texts and numbers are written even when empty or 0.
  return std::tuple{field("id", &R::id),
                    field("hostId", &R::hostId),
                    field("deviceId", &R::deviceId),
                    field("clientDeviceId", &R::clientDeviceId),
                    field("pairingId", &R::pairingId),
                    field("deviceName", &R::deviceName),
                    field("platform", &R::platform),
                    field("status", &R::status),
                    field("requestedAt", &R::requestedAt, Emit::NotEmpty),
                    field("approvedAt", &R::approvedAt, Emit::NotEmpty),
                    field("deniedAt", &R::deniedAt, Emit::NotEmpty),
                    field("revokedAt", &R::revokedAt, Emit::NotEmpty),
                    field("lastRequestAt", &R::lastRequestAt, Emit::NotEmpty),
                    field("lastPromptRequestedAt", &R::lastPromptRequestedAt, Emit::NotEmpty),
                    field("promptVersion", &R::promptVersion),
                    field("keyProvisioningStatus", &R::keyProvisioningStatus),
                    field("hostKeyVersion", &R::hostKeyVersion),
                    field("publicKey", &R::publicKey),
                    field("publicKeyAlgorithm", &R::publicKeyAlgorithm),
                    field("lastSeenAt", &R::lastSeenAt, Emit::NotEmpty)};
}

// The list comes as an object with one key, not as a bare array, so it needs a record of its own.
struct ListApprovalsResponse {
  std::vector<CloudDeviceApproval> approvals;
};
constexpr auto jsonFields(std::type_identity<ListApprovalsResponse>) {
  using json::field;
  return std::tuple{field("approvals", &ListApprovalsResponse::approvals)};
}

struct ApprovalResponse {
  CloudDeviceApproval approval;
};
constexpr auto jsonFields(std::type_identity<ApprovalResponse>) {
  using json::field;
  return std::tuple{field("approval", &ApprovalResponse::approval)};
}

// Carries the data key to one phone, in wrapped form only. Two sources fill it: setWrappedKey
// copies the wrap's six fields, and the caller sets the rest.
struct UploadDeviceKeyRequest {
  std::string deviceId;
  std::string wrappedCloudDataKey;
  std::string wrappingNonce;
  std::string wrappingAuthTag;
  std::string ephemeralPublicKey;
  std::string wrappingAlgorithm;
  int64_t hostKeyVersion = 0;
  // Not touched by setWrappedKey. Left empty, its key is missing from the body.
  std::string devicePublicKeyFingerprint;

  // The wrap's fields; deviceId is the caller's.
  void setWrappedKey(const WrappedDataKey& w);
};
constexpr auto jsonFields(std::type_identity<UploadDeviceKeyRequest>) {
  using json::field, json::Emit;
  using R = UploadDeviceKeyRequest;
  return std::tuple{field("deviceId", &R::deviceId),
                    field("wrappedCloudDataKey", &R::wrappedCloudDataKey),
                    field("wrappingNonce", &R::wrappingNonce),
                    field("wrappingAuthTag", &R::wrappingAuthTag),
                    field("ephemeralPublicKey", &R::ephemeralPublicKey),
                    field("wrappingAlgorithm", &R::wrappingAlgorithm),
                    field("hostKeyVersion", &R::hostKeyVersion),
                    field("devicePublicKeyFingerprint", &R::devicePublicKeyFingerprint, Emit::NotEmpty)};
}

// The outcome of a relayed request. success and errorCode stand outside the encrypted blob, so the
// relay can read them; details meant for the phone alone belong in the blob.
struct UploadResultRequest {
  bool success = false;
  std::string encryptedResultBlob;
  std::optional<std::string> resultNonce;
  std::optional<std::string> resultAuthTag;
  std::string resultAlgorithm;
  int64_t resultEncryptionVersion = 0;
  std::optional<std::string> errorCode;  // null when absent, never left out

  void setEnvelope(const Envelope& e);
};
constexpr auto jsonFields(std::type_identity<UploadResultRequest>) {
  using json::field, json::Emit;
  using R = UploadResultRequest;
  // Absent values go two ways here: an unset nonce or tag loses its key, while an unset errorCode
  // is sent as null.
  return std::tuple{field("success", &R::success),
                    field("encryptedResultBlob", &R::encryptedResultBlob),
                    field("resultNonce", &R::resultNonce, Emit::NotEmpty),
                    field("resultAuthTag", &R::resultAuthTag, Emit::NotEmpty),
                    field("resultAlgorithm", &R::resultAlgorithm),
                    field("resultEncryptionVersion", &R::resultEncryptionVersion),
                    field("errorCode", &R::errorCode)};
}

// A request taken over from the relay, with its payload still encrypted. requestType and the times
// are readable without the data key.
struct ClaimedRequest {
  std::string id;
  std::string hostId;
  std::string requestType;
  std::string encryptedPayloadBlob;
  std::optional<std::string> payloadNonce;
  std::optional<std::string> payloadAuthTag;
  std::string payloadAlgorithm;
  int64_t payloadEncryptionVersion = 0;
  OptionalTime createdAt;
  // May be unset, so check it before comparing it with the clock.
  OptionalTime expiresAt;

  // The reverse of the setEnvelope methods: gathers the five payload fields into one Envelope for
  // decryption. It copies them and decrypts nothing, so the record stays as it was received.
  Envelope payloadEnvelope() const;
};
constexpr auto jsonFields(std::type_identity<ClaimedRequest>) {
  using json::field, json::Emit;
  using R = ClaimedRequest;
  return std::tuple{field("id", &R::id),
                    field("hostId", &R::hostId, Emit::NotEmpty),
                    field("requestType", &R::requestType),
                    field("encryptedPayloadBlob", &R::encryptedPayloadBlob),
                    field("payloadNonce", &R::payloadNonce, Emit::NotEmpty),
                    field("payloadAuthTag", &R::payloadAuthTag, Emit::NotEmpty),
                    field("payloadAlgorithm", &R::payloadAlgorithm),
                    field("payloadEncryptionVersion", &R::payloadEncryptionVersion),
                    field("createdAt", &R::createdAt, Emit::NotEmpty),
                    field("expiresAt", &R::expiresAt, Emit::NotEmpty)};
}

}  // namespace quobex::cloud
