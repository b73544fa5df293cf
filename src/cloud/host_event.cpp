/*
 * Turns the relay's JSON messages into HostEvent values, encodes the host's own frames and derives
 * the stream's WebSocket address from the base URL. An inbound message is decoded into a plain
 * frame, trimmed, and then checked for what its event type needs, so a handler can rely on those
 * fields. The functions keep no state between calls.
 */
#include "cloud/host_event.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.h"
#include "cloud/api_error.h"
#include "cloud/client.h"

namespace quobex::cloud {

namespace {

// One shape for all inbound types: fields that a message does not carry keep their empty defaults,
// and DecodeHostEvent decides which of them are required.
struct InboundFrame {
  std::string type;
  std::optional<ClaimedRequest> request;
  std::string requestId;
  std::optional<CloudDeviceApproval> approval;
  std::string error;
  std::string probeId;
};
constexpr auto jsonFields(std::type_identity<InboundFrame>) {
  using json::field;
  using R = InboundFrame;
  return std::tuple{field("type", &R::type),           field("request", &R::request),
                    field("requestId", &R::requestId), field("approval", &R::approval),
                    field("error", &R::error),         field("probeId", &R::probeId)};
}

struct OutboundFrame {
  std::string type;
  std::optional<HostStatistics> statistics;
  std::string probeId;
};
constexpr auto jsonFields(std::type_identity<OutboundFrame>) {
  using json::field, json::Emit;
  using R = OutboundFrame;
  return std::tuple{field("type", &R::type), field("statistics", &R::statistics, Emit::NotEmpty),
                    field("probeId", &R::probeId, Emit::NotEmpty)};
}

}  // namespace

// Stands outside the unnamed namespace because HostStatistics belongs to quobex::cloud, and
// argument-dependent lookup searches the namespace of the type itself.
constexpr auto jsonFields(std::type_identity<HostStatistics>) {
  using json::field;
  return std::tuple{field("status", &HostStatistics::status),
                    field("uptimeSeconds", &HostStatistics::uptimeSeconds)};
}

std::string stableEventErrorCode(std::string_view text) { return stableErrorCode(text); }

Result<HostEvent> DecodeHostEvent(std::string_view bytes) {
  auto frame = json::decode<InboundFrame>(bytes);
  if (!frame) return fail("the Cloud host event service returned malformed data");
  HostEvent e;
  // Trimmed before the comparisons below, which are exact and case-sensitive.
  e.type = text::trimmed(frame->type);
  if (e.type.empty()) return fail("the Cloud host event service omitted the event type");
  e.requestId = text::trimmed(frame->requestId);
  e.probeId = text::trimmed(frame->probeId);
  e.errorCode = stableEventErrorCode(frame->error);
  e.request = std::move(frame->request);
  e.approval = std::move(frame->approval);
  // The identifier is sent back in the acknowledgement, so it must be present and bounded. The
  // length counts after trimming: 128 bytes pass, 129 do not.
  if (e.type == "presence.probe" && (e.probeId.empty() || e.probeId.size() > kMaxProbeIdBytes)) {
    return fail("the Cloud host presence probe omitted its identifier");
  }
  // The frame's request was moved into the event above, so the check reads the event. The ID is
  // trimmed only for this test and handed on as received.
  if (e.type == "request.claimed" && (!e.request || text::trimSpace(e.request->id).empty())) {
    return fail("the Cloud host claim event omitted its request");
  }
  if (e.type == "request.cancelled" && e.requestId.empty()) {
    return fail("the Cloud host cancellation event omitted its request ID");
  }
  // An unknown type is not an error; it reaches the caller with whatever fields it had.
  return e;
}

Result<std::string> HostEventURL(std::string_view baseURL, std::string_view hostId) {
  const std::string id = text::trimmed(hostId);
  if (id.empty()) return fail("Cloud host ID is required");
  const std::string base = trimBaseURL(baseURL);
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo()) {
    return fail("invalid Cloud host event URL");
  }
  // The parse result only refers to the text in base; this owning copy is the one that can be
  // edited.
  boost::urls::url u(*parsed);
  // URL schemes ignore case, so "HTTPS" also becomes "wss".
  const std::string scheme = text::toLower(u.scheme());
  if (scheme == "http") {
    u.set_scheme("ws");
  } else if (scheme == "https") {
    u.set_scheme("wss");
  } else if (scheme != "ws" && scheme != "wss") {
    return fail("invalid Cloud host event URL");
  }
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Escaping keeps an ID that contains a slash within one path segment. With the base path "/api/"
  // and the ID "h1" the result is "/api/cloud/hosts/h1/events".
  path += "/cloud/hosts/" + escapePathSegment(id) + "/events";
  u.set_encoded_path(path);
  u.remove_fragment();
  return std::string(u.buffer());
}

std::string encodeClaim() { return json::encode(OutboundFrame{"claim", std::nullopt, {}}); }

std::string encodeStatistics(std::string_view status, int64_t uptimeSeconds) {
  return json::encode(OutboundFrame{"statistics", HostStatistics{std::string(status), uptimeSeconds}, {}});
}

std::string encodePresenceAck(std::string_view probeId) {
  return json::encode(OutboundFrame{"presence.ack", std::nullopt, std::string(probeId)});
}

}  // namespace quobex::cloud
