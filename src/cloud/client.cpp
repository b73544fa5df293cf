/*
 * Turns typed calls into HTTP exchanges with the relay. A public method picks the verb, path,
 * credential and body and packs them into a Call; sendFor hands it to send, which adds the shared
 * headers and limits, and then decodes the JSON reply into the wanted type. Failures travel back
 * in the CallResult, so the public methods check no status themselves. The access token is used to
 * register, list and revoke hosts and to delete devices; the other endpoints take the host token.
 */
#include "cloud/client.h"

#include "base/text.h"

namespace quobex::cloud {

namespace {

constexpr std::string_view kUnexpectedReply = "Quobex Cloud returned an unexpected response";
constexpr std::string_view kEmptyObject = "{}";

// The ID is escaped here but rest is appended as it stands, so rest must be fixed text or already
// escaped.
std::string hostPath(std::string_view hostId, std::string_view rest = {}) {
  return "/cloud/hosts/" + escapePathSegment(hostId) + std::string(rest);
}

// Host "h/1", approval "a" and action "deny" give "/cloud/hosts/h%2F1/approvals/a/deny". The
// action is not escaped.
std::string approvalPath(std::string_view hostId, std::string_view approvalId, std::string_view action) {
  return hostPath(hostId, "/approvals/") + escapePathSegment(approvalId) + "/" + std::string(action);
}

// These paths do not name the host, which is why MarkRunning and UploadResult send its ID in a
// header.
std::string requestPath(std::string_view requestId, std::string_view action) {
  return "/cloud/requests/" + escapePathSegment(requestId) + "/" + std::string(action);
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  // A whole segment of dots would be read as "this folder" or "the parent" on the way.
  if (s == ".") return "%2E";
  // Only these two exact texts are special; "..." or "a.b" pass through the loop unchanged.
  if (s == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-_.~$&+,:;=@";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F, which could be negative as
  // plain char. "%" is not a kept character and becomes "%25", so escaping a text twice changes
  // it: "a b" gives "a%20b", then "a%2520b".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kKept.find(char(c)) != std::string_view::npos) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Call paths start with "/", so a slash left at the end of the base would double it. An address of
// slashes alone becomes empty.
std::string trimBaseURL(std::string_view url) {
  std::string_view t = text::trimSpace(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

Client::Client(std::string_view baseURL, Options options)
    : baseURL_(trimBaseURL(baseURL)), options_(std::move(options)) {
  // The default client belongs to the process, so the pointer gets a deleter that does nothing; a
  // normal one would try to free an object this class does not own. After this line options_.http
  // is set, and send uses it without a check.
  if (!options_.http)
    options_.http = std::shared_ptr<const http::Client>(&http::defaultClient(), [](auto*) {});
}

// Builds the request from the Call, runs it once and sorts the outcome into three cases: no reply,
// a refusing status, or a 2xx body returned undecoded.
CallResult<std::string> Client::send(const Context& ctx, const Call& call) const {
  http::ClientRequest req;
  req.method = call.method;
  req.url = baseURL_ + call.path;
  req.headers.set("Accept", "application/json");
  req.headers.set("User-Agent", kUserAgent);
  req.headers.set("X-Quobex-Platform", kPlatformHeaderValue);
  // An absent body also leaves out Content-Type; calls with nothing to say but a body to send pass
  // "{}" instead.
  if (call.body) {
    req.headers.set("Content-Type", "application/json");
    req.body = *call.body;
  }
  if (!call.bearer.empty()) req.headers.set("Authorization", "Bearer " + call.bearer);
  if (!call.hostIdHeader.empty()) req.headers.set(kHostIdHeader, call.hostIdHeader);
  // The time-out is set on a context derived from the caller's, separately for each exchange.
  req.context = Context::withTimeout(ctx, options_.timeout);
  req.maxBodyBytes = kMaxReplyBytes;

  auto res = options_.http->Do(req);
  // Whatever the transport error was, the caller gets the same unreachable error; its detail is
  // dropped.
  if (!res) return std::unexpected(unreachableError());
  // A 3xx status that reaches this point counts as a refusal too. Retry-After is handed over with
  // the body so that the mapping can take it into account.
  if (res->status < 200 || res->status > 299) {
    return std::unexpected(mapCloudError(res->status, res->body, res->headers.Get("Retry-After")));
  }
  return std::move(res->body);
}

// A blank 2xx body gives a default-built Reply, so callers can receive empty fields on success. A
// body that does not decode is an error although the relay answered 2xx, so the action may already
// have taken effect there.
template <class Reply>
CallResult<Reply> Client::sendFor(const Context& ctx, const Call& call) const {
  auto body = send(ctx, call);
  if (!body) return std::unexpected(body.error());
  Reply reply{};
  if (text::trimSpace(*body).empty()) return reply;
  if (!json::decodeInto(*body, reply)) return std::unexpected(Error(std::string(kUnexpectedReply)));
  return reply;
}

// For calls without a reply type the 2xx status alone means success; the body is dropped unread,
// so malformed JSON in it does no harm. This specialization has to stand before the methods that
// use it.
template <>
CallResult<> Client::sendFor<void>(const Context& ctx, const Call& call) const {
  auto body = send(ctx, call);
  if (!body) return std::unexpected(body.error());
  return {};
}

// The host ID moves from the body to the header. The request is taken by value, so clearing the
// field leaves the caller's object alone. When the trimmed ID is empty, send leaves the header
// out.
CallResult<RegisterHostResponse> Client::RegisterHost(const Context& ctx, std::string_view accessToken,
                                                      RegisterHostRequest request) const {
  std::string hostId = text::trimmed(request.hostId);
  request.hostId.clear();
  return sendFor<RegisterHostResponse>(
      ctx, {"POST", "/cloud/hosts/register", std::string(accessToken), hostId, json::encode(request)});
}

CallResult<ListHostsResponse> Client::ListHosts(const Context& ctx, std::string_view accessToken) const {
  return sendFor<ListHostsResponse>(ctx, {"GET", "/cloud/hosts", std::string(accessToken), {}, std::nullopt});
}

CallResult<> Client::RevokeHost(const Context& ctx, std::string_view accessToken,
                                std::string_view hostId) const {
  const std::string id = text::trimmed(hostId);
  // Refused before anything is sent; an empty ID would give the path "/cloud/hosts//revoke".
  // Unlike the methods below, this one trims the ID first.
  if (id.empty()) return std::unexpected(Error("cloud host is not registered"));
  return sendFor<void>(
      ctx, {"POST", hostPath(id, "/revoke"), std::string(accessToken), {}, std::string(kEmptyObject)});
}

CallResult<> Client::UploadSnapshot(const Context& ctx, std::string_view hostId, std::string_view hostToken,
                                    const UploadSnapshotRequest& request) const {
  return sendFor<void>(
      ctx, {"PUT", hostPath(hostId, "/snapshot"), std::string(hostToken), {}, json::encode(request)});
}

// Sends the host ID twice, in the path and in the header, unlike the snapshot and approval calls,
// which carry it in the path only.
CallResult<ScheduleRunEventResponse> Client::SendScheduleRunEvent(
    const Context& ctx, std::string_view hostId, std::string_view hostToken,
    const ScheduleRunEventRequest& request) const {
  return sendFor<ScheduleRunEventResponse>(
      ctx, {"POST", hostPath(hostId, "/schedule-run-events"), std::string(hostToken), std::string(hostId),
            json::encode(request)});
}

CallResult<ListApprovalsResponse> Client::ListApprovals(const Context& ctx, std::string_view hostId,
                                                        std::string_view hostToken) const {
  return sendFor<ListApprovalsResponse>(
      ctx, {"GET", hostPath(hostId, "/approvals"), std::string(hostToken), {}, std::nullopt});
}

// Approve, deny and revoke differ only in the last path segment; each posts "{}" and returns the
// relay's ApprovalResponse.
CallResult<ApprovalResponse> Client::ApproveDevice(const Context& ctx, std::string_view hostId,
                                                   std::string_view hostToken,
                                                   std::string_view approvalId) const {
  return sendFor<ApprovalResponse>(ctx, {"POST",
                                         approvalPath(hostId, approvalId, "approve"),
                                         std::string(hostToken),
                                         {},
                                         std::string(kEmptyObject)});
}

CallResult<ApprovalResponse> Client::DenyDevice(const Context& ctx, std::string_view hostId,
                                                std::string_view hostToken,
                                                std::string_view approvalId) const {
  return sendFor<ApprovalResponse>(ctx, {"POST",
                                         approvalPath(hostId, approvalId, "deny"),
                                         std::string(hostToken),
                                         {},
                                         std::string(kEmptyObject)});
}

CallResult<ApprovalResponse> Client::RevokeDevice(const Context& ctx, std::string_view hostId,
                                                  std::string_view hostToken,
                                                  std::string_view approvalId) const {
  return sendFor<ApprovalResponse>(ctx, {"POST",
                                         approvalPath(hostId, approvalId, "revoke"),
                                         std::string(hostToken),
                                         {},
                                         std::string(kEmptyObject)});
}

// Uses the approval's path with PUT and a JSON body, and expects no decoded reply.
CallResult<> Client::UploadDeviceKey(const Context& ctx, std::string_view hostId, std::string_view hostToken,
                                     std::string_view approvalId,
                                     const UploadDeviceKeyRequest& request) const {
  return sendFor<void>(ctx, {"PUT",
                             approvalPath(hostId, approvalId, "device-key"),
                             std::string(hostToken),
                             {},
                             json::encode(request)});
}

// Addresses the device directly rather than through a host, with the access token as its
// credential.
CallResult<> Client::DeleteDevice(const Context& ctx, std::string_view accessToken,
                                  std::string_view deviceId) const {
  return sendFor<void>(ctx, {"DELETE",
                             "/cloud/devices/" + escapePathSegment(deviceId),
                             std::string(accessToken),
                             {},
                             std::nullopt});
}

CallResult<> Client::MarkRunning(const Context& ctx, std::string_view hostId, std::string_view hostToken,
                                 std::string_view requestId) const {
  return sendFor<void>(ctx, {"POST", requestPath(requestId, "running"), std::string(hostToken),
                             std::string(hostId), std::string(kEmptyObject)});
}

CallResult<> Client::UploadResult(const Context& ctx, std::string_view hostId, std::string_view hostToken,
                                  std::string_view requestId, const UploadResultRequest& request) const {
  return sendFor<void>(ctx, {"POST", requestPath(requestId, "result"), std::string(hostToken),
                             std::string(hostId), json::encode(request)});
}

}  // namespace quobex::cloud
