// How the host decides a phone's relay approval by itself: from the user's local decision about the
// same phone in the trusted-device store, matched through the phone's pairing ID.
#pragma once

#include <string>
#include <string_view>

#include "cloud/models.h"
#include "devices/store.h"

namespace quobex::cloud {

// 64 lower-case hex digits of the SHA-256 of bytes.
std::string sha256Hex(std::string_view bytes);
// The SHA-256 digest of the trimmed device ID, 64 lower-case hex digits; empty for an empty ID.
std::string PairingIDForClientDevice(std::string_view clientDeviceId);
// An approval's "pairingId", trimmed and lower-cased.
std::string approvalIdentity(const CloudDeviceApproval& a);
bool approvalMatchesClientDevice(const CloudDeviceApproval& a, std::string_view clientDeviceId);

inline constexpr std::string_view kActionApprove = "approve";
inline constexpr std::string_view kActionDeny = "deny";
inline constexpr std::string_view kActionRevoke = "revoke";

// approved+pending or approved+revoked → "approve", rejected+pending → "deny", removed+approved →
// "revoke"; any other pair gives an empty action. Both statuses are trimmed and lower-cased.
std::string_view LocalApprovalCloudAction(std::string_view localStatus, std::string_view relayStatus);

// The Host's LocalTrustedDeviceStatus over the trusted-device store: the status of the first phone
// (stored order) whose pairing ID equals the trimmed, lower-cased identity; empty when none. It
// only reads the store, as the manager asks it while holding its lock.
std::string localTrustedDeviceStatusIn(const devices::Store& store, std::string_view identity);

}  // namespace quobex::cloud
