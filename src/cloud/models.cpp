/*
 * Moves values between the relay's wire records and the types the host computes with. Quotas leave
 * here with no negative figure, and encryption results are copied between the crypto structs and
 * the records' flat, prefixed fields.
 */
#include "cloud/models.h"

#include <algorithm>

namespace quobex::cloud {

HostQuota ResolvedQuota(const ListHostsResponse& r) {
  if (r.quota) {
    // Each figure is raised on its own and remaining is not recomputed: used 6, limit 5, remaining
    // -1 gives 6, 5, 0.
    return {std::max<int64_t>(r.quota->used, 0), std::max<int64_t>(r.quota->limit, 0),
            std::max<int64_t>(r.quota->remaining, 0)};
  }
  const auto used = int64_t(
      std::ranges::count_if(r.hosts, [](const CloudHost& h) { return h.cloudEnabled && !h.revoked; }));
  // Three counted hosts give 3, 5, 2; seven give 7, 5, 0.
  return {used, kDefaultHostLimit, std::max<int64_t>(kDefaultHostLimit - used, 0)};
}

void UploadSnapshotRequest::setEnvelope(const Envelope& e) {
  encryptedSnapshotBlob = e.blob;
  snapshotNonce = e.nonce;
  snapshotAuthTag = e.authTag;
  snapshotAlgorithm = e.algorithm;
  snapshotEncryptionVersion = e.encryptionVersion;
}

void UploadResultRequest::setEnvelope(const Envelope& e) {
  encryptedResultBlob = e.blob;
  resultNonce = e.nonce;
  resultAuthTag = e.authTag;
  resultAlgorithm = e.algorithm;
  resultEncryptionVersion = e.encryptionVersion;
}

void UploadDeviceKeyRequest::setWrappedKey(const WrappedDataKey& w) {
  wrappedCloudDataKey = w.wrappedCloudDataKey;
  wrappingNonce = w.wrappingNonce;
  wrappingAuthTag = w.wrappingAuthTag;
  ephemeralPublicKey = w.ephemeralPublicKey;
  wrappingAlgorithm = w.wrappingAlgorithm;
  hostKeyVersion = w.hostKeyVersion;
}

Envelope ClaimedRequest::payloadEnvelope() const {
  // Filled by position, so this order must follow Envelope's members.
  return {encryptedPayloadBlob, payloadNonce, payloadAuthTag, payloadAlgorithm, payloadEncryptionVersion};
}

}  // namespace quobex::cloud
