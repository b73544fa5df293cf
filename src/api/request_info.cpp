/*
 * Turns raw header values, peer addresses and stored device statuses into the forms that the
 * routes compare, log and send back. The key lookup compares a value both as sent and as cleaned
 * by cleanHeader, and the key's display name is built on that lookup, so a name and a match cannot
 * disagree. No state is kept between calls; what a function needs comes in as arguments, except
 * the system's host name, which is asked of the operating system.
 */
#include "api/request_info.h"

#include <unistd.h>

#include <climits>

#include "base/text.h"

namespace quobex::api {

std::string cleanHeader(std::string_view value) {
  // Cleaning comes in two rounds because decoding can bring back what the first removed: "%20"
  // becomes a space and "%FF" a byte that is not valid UTF-8. If decoding fails, the text from the
  // first round is used.
  std::string cleaned(text::trimSpace(text::dropInvalidUTF8(value)));
  if (auto decoded = text::pathUnescape(cleaned)) cleaned = text::dropInvalidUTF8(*decoded);
  return std::string(text::cutUTF8(text::trimSpace(cleaned), kMaxHeaderValueBytes));
}

namespace {

// net.SplitHostPort's rules: the host of "host:port" or "[host]:port".
bool splitHostPort(std::string_view hostport, std::string_view& host) {
  // The last colon starts the port. In "[fe80::1]:5000" it is at 9 and "]" at 8, so the bracket
  // ends right before it and the host is the 7 characters between the brackets.
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return false;
  std::size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != i) return false;
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // A bare "fe80::1" ends up here with "fe80:" as its host; the colon left in it shows that the
    // last one did not start a port.
    if (host.find(':') != std::string_view::npos) return false;
  }
  // j and k step past the bracket pair already used, so these two searches find stray brackets
  // only.
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  return true;
}

}  // namespace

std::string requestIPAddress(std::string_view remoteAddr) {
  std::string_view host;
  // When the split fails, host may already have been written; it is ignored and the whole address
  // is used.
  if (splitHostPort(remoteAddr, host)) return std::string(text::trimSpace(host));
  std::string_view s = text::trimSpace(remoteAddr);
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

DeviceStatusView deviceStatusMessage(std::string_view storedStatus) {
  if (storedStatus == "approved") return {"approved", "This device is approved."};
  if (storedStatus == "pending") return {"pending_approval", "This device is pending approval on the host."};
  if (storedStatus == "rejected") return {"rejected", "This device was rejected by the host."};
  if (storedStatus == "removed") return {"removed", "This device was removed from the host."};
  // An unknown status passes through unchanged with a general sentence, so the message is not
  // empty for any input.
  return {std::string(storedStatus), "This device is not approved."};
}

std::string statusHostName(const config::Config& cfg, std::string_view systemName) {
  if (auto name = text::trimSpace(cfg.name); !name.empty()) return std::string(name);
  if (auto name = text::trimSpace(systemName); !name.empty()) return std::string(name);
  return "Quobex";
}

std::string systemHostName() {
  // The buffer is zeroed and its last byte is withheld from the call, so the name ends in a zero
  // byte even if it was cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::optional<std::size_t> apiKeyIndex(const config::Config& cfg, std::string_view sent) {
  const std::string_view raw = text::trimSpace(sent);
  const std::string cleaned = cleanHeader(sent);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < cfg.apiKeys.size(); ++i) {
    const std::string& have = cfg.apiKeys[i];
    // The single "|" runs both comparisons; "||" would skip the second after a match and make the
    // time depend on which form matched.
    const bool equal = text::equalConstantTime(have, raw) | text::equalConstantTime(have, cleaned);
    // A missing header would equal an empty stored key, so empty keys do not count. The loop runs
    // on after a match, and the first match is kept.
    if (equal && !have.empty() && !found) found = i;
  }
  return found;
}

std::string apiKeyName(const config::Config& cfg, std::string_view sent) {
  auto i = apiKeyIndex(cfg, sent);
  return i ? "API Key " + std::to_string(*i + 1) : std::string();
}

std::vector<std::string> requestCapabilities(const http::Request& req) {
  std::vector<std::string> out;
  for (auto piece : text::split(req.headers.Get("X-Quobex-Capabilities"), ',')) out.emplace_back(piece);
  return out;
}

}  // namespace quobex::api
