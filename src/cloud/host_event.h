// The messages of the host event stream: the relay's inbound events and the host's outbound frames,
// and the stream's address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cloud/models.h"

namespace quobex::cloud {

inline constexpr std::size_t kMaxProbeIdBytes = 128;

struct HostEvent {
  std::string type;  // trimmed
  std::optional<ClaimedRequest> request;
  std::string requestId;  // trimmed
  std::optional<CloudDeviceApproval> approval;
  std::string errorCode;  // the relay's code in its stable form, or empty
  std::string probeId;    // trimmed
};

// One inbound message; the errors name what the relay left out.
Result<HostEvent> DecodeHostEvent(std::string_view bytes);
// The relay's code form of a text (trimmed, lower-cased, only a-z 0-9 _), or empty.
std::string stableEventErrorCode(std::string_view text);

// The stream's ws:// or wss:// address for a host: the base path, "/cloud/hosts/", the escaped
// host ID and "/events"; the base's query stays, a fragment goes.
Result<std::string> HostEventURL(std::string_view baseURL, std::string_view hostId);

struct HostStatistics {
  std::string status;
  int64_t uptimeSeconds = 0;
};

// The host's outbound frames.
std::string encodeClaim();
std::string encodeStatistics(std::string_view status, int64_t uptimeSeconds);
std::string encodePresenceAck(std::string_view probeId);

}  // namespace quobex::cloud
