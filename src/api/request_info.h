// The small steps every route shares: cleaning header values, the client's address, the device
// status shown to the phone, the host name the phone sees and the name of the key it used.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "http/message.h"

namespace quobex::api {

// Header values are cut to this many bytes, on a character boundary.
inline constexpr std::size_t kMaxHeaderValueBytes = 1024;

// Invalid UTF-8 dropped and trimmed; then percent-decoded as a path segment ("+" stays) when
// that works, with invalid UTF-8 dropped again; trimmed again and cut to 1024 bytes.
std::string cleanHeader(std::string_view value);
inline std::string cleanHeader(const http::Request& req, std::string_view name) {
  return cleanHeader(req.headers.Get(name));
}

// The host part of "host:port" ("[fe80::1]:5000" gives "fe80::1"), trimmed; an address without a
// port part is given trimmed, without the brackets at its ends.
std::string requestIPAddress(std::string_view remoteAddr);

// What a phone is told about its stored status: the status as it sees it and a sentence.
struct DeviceStatusView {
  std::string status;
  std::string message;
};
DeviceStatusView deviceStatusMessage(std::string_view storedStatus);

// The settings' name trimmed; else the system's host name trimmed; else "Quobex".
std::string statusHostName(const config::Config& cfg, std::string_view systemHostName);
// The system's host name, "" when it cannot be read.
std::string systemHostName();

// The place of the stored key that a phone's "X-API-Key" value names: the first key equal to the
// value as sent or as cleaned (trimmed either way), so that a key holding "%" is one key to the
// check-in and to every other route. Every key is compared in full, in constant time.
std::optional<std::size_t> apiKeyIndex(const config::Config& cfg, std::string_view sent);
// "API Key N" (1-based) for apiKeyIndex, "" when no key matches.
std::string apiKeyName(const config::Config& cfg, std::string_view sent);

// The entries of the comma-separated "X-Quobex-Capabilities" header.
std::vector<std::string> requestCapabilities(const http::Request& req);

}  // namespace quobex::api
