// The host's side of the relay's REST protocol: every endpoint the host calls, with its method,
// path, credential and headers, and one error model for every refusal (APIError). The client
// holds no state besides its base address, HTTP client and time-out; it never retries.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "cloud/api_error.h"
#include "cloud/models.h"
#include "http/client.h"

namespace quobex::cloud {

inline constexpr std::string_view kUserAgent = "QuobexHost/1.0";
inline constexpr std::string_view kPlatformHeaderValue = "desktop";
inline constexpr std::string_view kHostIdHeader = "X-Quobex-Cloud-Host-Id";
inline constexpr std::size_t kMaxReplyBytes = 2 * 1024 * 1024;
inline constexpr std::chrono::seconds kRequestTimeout{20};

// One URL path segment: every byte but A-Z a-z 0-9 - _ . ~ $ & + , : ; = @ as %XX, so "/" and "?"
// in an identifier cannot change the path's shape; a segment of only "." or ".." is escaped whole.
std::string escapePathSegment(std::string_view s);
// The address trimmed of white space and of every trailing "/".
std::string trimBaseURL(std::string_view url);

class Client {
 public:
  struct Options {
    // The HTTP client to send with; the process's default one when null.
    std::shared_ptr<const http::Client> http;
    // The limit of one whole exchange.
    std::chrono::milliseconds timeout = kRequestTimeout;
  };

  explicit Client(std::string_view baseURL) : Client(baseURL, Options{}) {}
  Client(std::string_view baseURL, Options options);

  const std::string& baseURL() const { return baseURL_; }

  CallResult<RegisterHostResponse> RegisterHost(const Context& ctx, std::string_view accessToken,
                                                RegisterHostRequest request) const;
  CallResult<ListHostsResponse> ListHosts(const Context& ctx, std::string_view accessToken) const;
  CallResult<> RevokeHost(const Context& ctx, std::string_view accessToken, std::string_view hostId) const;
  CallResult<> UploadSnapshot(const Context& ctx, std::string_view hostId, std::string_view hostToken,
                              const UploadSnapshotRequest& request) const;
  CallResult<ScheduleRunEventResponse> SendScheduleRunEvent(const Context& ctx, std::string_view hostId,
                                                            std::string_view hostToken,
                                                            const ScheduleRunEventRequest& request) const;
  CallResult<ListApprovalsResponse> ListApprovals(const Context& ctx, std::string_view hostId,
                                                  std::string_view hostToken) const;
  CallResult<ApprovalResponse> ApproveDevice(const Context& ctx, std::string_view hostId,
                                             std::string_view hostToken, std::string_view approvalId) const;
  CallResult<ApprovalResponse> DenyDevice(const Context& ctx, std::string_view hostId,
                                          std::string_view hostToken, std::string_view approvalId) const;
  CallResult<ApprovalResponse> RevokeDevice(const Context& ctx, std::string_view hostId,
                                            std::string_view hostToken, std::string_view approvalId) const;
  CallResult<> UploadDeviceKey(const Context& ctx, std::string_view hostId, std::string_view hostToken,
                               std::string_view approvalId, const UploadDeviceKeyRequest& request) const;
  CallResult<> DeleteDevice(const Context& ctx, std::string_view accessToken,
                            std::string_view deviceId) const;
  CallResult<> MarkRunning(const Context& ctx, std::string_view hostId, std::string_view hostToken,
                           std::string_view requestId) const;
  CallResult<> UploadResult(const Context& ctx, std::string_view hostId, std::string_view hostToken,
                            std::string_view requestId, const UploadResultRequest& request) const;

  // One exchange: the headers every relay request carries, the bearer token and, when not empty,
  // the host-ID header; the reply body read up to 2 MiB. A status outside 200-299 is mapped by
  // mapCloudError; a 2xx body goes back as it is.
  struct Call {
    std::string method;
    std::string path;  // segments already escaped
    std::string bearer;
    std::string hostIdHeader;
    std::optional<std::string> body;  // JSON text
  };
  CallResult<std::string> send(const Context& ctx, const Call& call) const;

 private:
  template <class Reply>
  CallResult<Reply> sendFor(const Context& ctx, const Call& call) const;

  std::string baseURL_;
  Options options_;
};

}  // namespace quobex::cloud
