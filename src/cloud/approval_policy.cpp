/*
 * Links a phone's local device ID to its relay approval and picks the action that brings the relay
 * in line with the local decision. The link is a hash of the device ID, so both sides are compared
 * as lower-case hex text. The functions keep no state of their own.
 */
#include "cloud/approval_policy.h"

#include <openssl/sha.h>

#include "base/text.h"

namespace quobex::cloud {

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    // High half first, so the byte 0xAF becomes "af"; 32 digest bytes give 64 digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string PairingIDForClientDevice(std::string_view clientDeviceId) {
  // Only white space is trimmed; letter case stays and changes the hash.
  const std::string_view id = text::trimSpace(clientDeviceId);
  if (id.empty()) return {};
  return sha256Hex(id);
}

std::string approvalIdentity(const CloudDeviceApproval& a) {
  return text::toLower(text::trimSpace(a.pairingId));
}

bool approvalMatchesClientDevice(const CloudDeviceApproval& a, std::string_view clientDeviceId) {
  return approvalIdentity(a) == PairingIDForClientDevice(clientDeviceId);
}

std::string_view LocalApprovalCloudAction(std::string_view localStatus, std::string_view relayStatus) {
  const std::string local = text::toLower(text::trimSpace(localStatus));
  const std::string relay = text::toLower(text::trimSpace(relayStatus));
  if (local == "approved" && (relay == "pending" || relay == "revoked")) return kActionApprove;
  if (local == "rejected" && relay == "pending") return kActionDeny;
  if (local == "removed" && relay == "approved") return kActionRevoke;
  return {};
}

std::string localTrustedDeviceStatusIn(const devices::Store& store, std::string_view identity) {
  const std::string wanted = text::toLower(text::trimSpace(identity));
  // A stored phone with a blank ID also hashes to an empty text, so a blank identity must stop
  // here or it would match that phone.
  if (wanted.empty()) return {};
  for (const auto& d : store.List()) {
    if (PairingIDForClientDevice(d.deviceID) == wanted) return d.status;
  }
  return {};
}

}  // namespace quobex::cloud
