#include "cloud/client.h"

#include "base/text.h"

namespace quobex::cloud {

namespace {

constexpr std::string_view kUnexpectedReply = "Quobex Cloud returned an unexpected response";
constexpr std::string_view kEmptyObject = "{}";

std::string HostPath(std::string_view hostId, std::string_view rest = {}) {
  return "/cloud/hosts/" + EscapePathSegment(hostId) + std::string(rest);
}

std::string ApprovalPath(std::string_view hostId, std::string_view approvalId, std::string_view action) {
  return HostPath(hostId, "/approvals/") + EscapePathSegment(approvalId) + "/" + std::string(action);
}

std::string RequestPath(std::string_view requestId, std::string_view action) {
  return "/cloud/requests/" + EscapePathSegment(requestId) + "/" + std::string(action);
}

}  // namespace

std::string EscapePathSegment(std::string_view s) {
  // A whole segment of dots would be read as "this folder" or "the parent" on the way.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-_.~$&+,:;=@";
  std::string out;
  out.reserve(s.size());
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

std::string TrimBaseURL(std::string_view url) {
  std::string_view t = text::TrimSpace(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

Client::Client(std::string_view baseURL, Options options)
    : baseURL_(TrimBaseURL(baseURL)), options_(std::move(options)) {
  if (!options_.http)
    options_.http = std::shared_ptr<const http::Client>(&http::DefaultClient(), [](auto*) {});
}

CallResult<std::string> Client::Send(const Context& ctx, const Call& call) const {
  http::ClientRequest req;
  req.method = call.method;
  req.url = baseURL_ + call.path;
  req.headers.Set("Accept", "application/json");
  req.headers.Set("User-Agent", kUserAgent);
  req.headers.Set("X-Quobex-Platform", kPlatformHeaderValue);
  if (call.body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *call.body;
  }
  if (!call.bearer.empty()) req.headers.Set("Authorization", "Bearer " + call.bearer);
  if (!call.hostIdHeader.empty()) req.headers.Set(kHostIdHeader, call.hostIdHeader);
  req.context = Context::WithTimeout(ctx, options_.timeout);
  req.maxBodyBytes = kMaxReplyBytes;

  auto res = options_.http->Do(req);
  if (!res) return std::unexpected(UnreachableError());
  if (res->status < 200 || res->status > 299) {
    return std::unexpected(mapCloudError(res->status, res->body, res->headers.Get("Retry-After")));
  }
  return std::move(res->body);
}

template <class Reply>
CallResult<Reply> Client::SendFor(const Context& ctx, const Call& call) const {
  auto body = Send(ctx, call);
  if (!body) return std::unexpected(body.error());
  Reply reply{};
  if (text::TrimSpace(*body).empty()) return reply;
  if (!json::DecodeInto(*body, reply)) return std::unexpected(Error(std::string(kUnexpectedReply)));
  return reply;
}

template <>
CallResult<> Client::SendFor<void>(const Context& ctx, const Call& call) const {
  auto body = Send(ctx, call);
  if (!body) return std::unexpected(body.error());
  return {};
}

CallResult<RegisterHostResponse> Client::RegisterHost(const Context& ctx, std::string_view accessToken,
                                                      RegisterHostRequest request) const {
  std::string hostId = text::Trimmed(request.hostId);
  request.hostId.clear();
  return SendFor<RegisterHostResponse>(
      ctx, {"POST", "/cloud/hosts/register", std::string(accessToken), hostId, json::Encode(request)});
}

CallResult<ListHostsResponse> Client::ListHosts(const Context& ctx, std::string_view accessToken) const {
  return SendFor<ListHostsResponse>(ctx, {"GET", "/cloud/hosts", std::string(accessToken), {}, std::nullopt});
}

CallResult<> Client::RevokeHost(const Context& ctx, std::string_view accessToken,
                                std::string_view hostId) const {
  const std::string id = text::Trimmed(hostId);
  if (id.empty()) return std::unexpected(Error("cloud host is not registered"));
  return SendFor<void>(
      ctx, {"POST", HostPath(id, "/revoke"), std::string(accessToken), {}, std::string(kEmptyObject)});
}

CallResult<> Client::UploadSnapshot(const Context& ctx, std::string_view hostId, std::string_view hostToken,
                                    const UploadSnapshotRequest& request) const {
  return SendFor<void>(
      ctx, {"PUT", HostPath(hostId, "/snapshot"), std::string(hostToken), {}, json::Encode(request)});
}

CallResult<ScheduleRunEventResponse> Client::SendScheduleRunEvent(
    const Context& ctx, std::string_view hostId, std::string_view hostToken,
    const ScheduleRunEventRequest& request) const {
  return SendFor<ScheduleRunEventResponse>(
      ctx, {"POST", HostPath(hostId, "/schedule-run-events"), std::string(hostToken), std::string(hostId),
            json::Encode(request)});
}

CallResult<ListApprovalsResponse> Client::ListApprovals(const Context& ctx, std::string_view hostId,
                                                        std::string_view hostToken) const {
  return SendFor<ListApprovalsResponse>(
      ctx, {"GET", HostPath(hostId, "/approvals"), std::string(hostToken), {}, std::nullopt});
}

CallResult<ApprovalResponse> Client::ApproveDevice(const Context& ctx, std::string_view hostId,
                                                   std::string_view hostToken,
                                                   std::string_view approvalId) const {
  return SendFor<ApprovalResponse>(ctx, {"POST",
                                         ApprovalPath(hostId, approvalId, "approve"),
                                         std::string(hostToken),
                                         {},
                                         std::string(kEmptyObject)});
}

CallResult<ApprovalResponse> Client::DenyDevice(const Context& ctx, std::string_view hostId,
                                                std::string_view hostToken,
                                                std::string_view approvalId) const {
  return SendFor<ApprovalResponse>(ctx, {"POST",
                                         ApprovalPath(hostId, approvalId, "deny"),
                                         std::string(hostToken),
                                         {},
                                         std::string(kEmptyObject)});
}

CallResult<ApprovalResponse> Client::RevokeDevice(const Context& ctx, std::string_view hostId,
                                                  std::string_view hostToken,
                                                  std::string_view approvalId) const {
  return SendFor<ApprovalResponse>(ctx, {"POST",
                                         ApprovalPath(hostId, approvalId, "revoke"),
                                         std::string(hostToken),
                                         {},
                                         std::string(kEmptyObject)});
}

CallResult<> Client::UploadDeviceKey(const Context& ctx, std::string_view hostId, std::string_view hostToken,
                                     std::string_view approvalId,
                                     const UploadDeviceKeyRequest& request) const {
  return SendFor<void>(ctx, {"PUT",
                             ApprovalPath(hostId, approvalId, "device-key"),
                             std::string(hostToken),
                             {},
                             json::Encode(request)});
}

CallResult<> Client::DeleteDevice(const Context& ctx, std::string_view accessToken,
                                  std::string_view deviceId) const {
  return SendFor<void>(ctx, {"DELETE",
                             "/cloud/devices/" + EscapePathSegment(deviceId),
                             std::string(accessToken),
                             {},
                             std::nullopt});
}

CallResult<> Client::MarkRunning(const Context& ctx, std::string_view hostId, std::string_view hostToken,
                                 std::string_view requestId) const {
  return SendFor<void>(ctx, {"POST", RequestPath(requestId, "running"), std::string(hostToken),
                             std::string(hostId), std::string(kEmptyObject)});
}

CallResult<> Client::UploadResult(const Context& ctx, std::string_view hostId, std::string_view hostToken,
                                  std::string_view requestId, const UploadResultRequest& request) const {
  return SendFor<void>(ctx, {"POST", RequestPath(requestId, "result"), std::string(hostToken),
                             std::string(hostId), json::Encode(request)});
}

}  // namespace quobex::cloud
