// The account service client: one JSON REST call per operation below the installation's base
// address, each failure turned into an APIError whose message is a whole sentence. Holds no
// mutable state; calls may run at once from many threads.
//
// Every call has one deadline (20 s unless set) covering connection, request and reply, reads at
// most 2 MiB of the reply, follows no redirect, and goes through a proxy from the environment
// when one applies (http/proxy.h).
// Tokens and passwords must not travel in clear, so a base address that is not https is refused
// unless it is loopback.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/errors.h"
#include "account/models.h"
#include "base/context.h"
#include "http/client.h"
#include "http/message.h"

namespace quobex::account {

inline constexpr std::size_t kMaxReplyBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kUnreachable =
    "Could not reach the account server. Check your internet connection and try again.";
inline constexpr std::string_view kUnexpectedResponse = "the account service returned an unexpected response";

struct ClientOptions {
  std::string baseURL;
  std::chrono::nanoseconds timeout = std::chrono::seconds(20);
  // The transport; the process's default client when unset.
  std::shared_ptr<const http::Client> http;
};

// The reply of VerifyEmail: the user and how its "emailVerified" key came.
struct VerifyEmailResult {
  User user;
  bool hasEmailVerified = false;  // a non-null "emailVerified" key was present
  bool emailVerified = false;
};

class Client {
 public:
  explicit Client(ClientOptions options);

  const std::string& baseURL() const { return baseURL_; }

  AccountResult<authenticationResponse> RegisterSession(const Context& ctx, const std::string& email,
                                                        const std::string& password,
                                                        const std::optional<SessionMetadata>& session) const;
  AccountResult<authenticationResponse> LoginSession(const Context& ctx, const std::string& email,
                                                     const std::string& password,
                                                     const std::optional<SessionMetadata>& session) const;
  AccountResult<SessionCredentials> RefreshSession(const Context& ctx, const std::string& refreshToken,
                                                   const std::string& refreshAttemptId) const;
  AccountResult<> Logout(const Context& ctx, const std::string& refreshToken) const;
  AccountResult<User> CurrentUser(const Context& ctx, const std::string& token) const;
  AccountResult<AccountProfileResponse> FetchAccountProfile(const Context& ctx,
                                                            const std::string& token) const;
  AccountResult<User> UpdateEmail(const Context& ctx, const std::string& token,
                                  const std::string& email) const;
  AccountResult<> UpdatePassword(const Context& ctx, const std::string& token, const std::string& current,
                                 const std::string& next) const;
  AccountResult<> DeleteAccount(const Context& ctx, const std::string& token, const std::string& password,
                                const std::string& reason) const;
  AccountResult<> VerifyPassword(const Context& ctx, const std::string& token,
                                 const std::string& password) const;
  AccountResult<ResendVerificationResult> ResendVerificationEmail(const Context& ctx,
                                                                  const std::string& token) const;
  AccountResult<VerifyEmailResult> VerifyEmail(const Context& ctx, const std::string& token,
                                               const std::string& code) const;
  AccountResult<> RequestPasswordReset(const Context& ctx, const std::string& email) const;
  AccountResult<> ResetPassword(const Context& ctx, const std::string& email, const std::string& code,
                                const std::string& newPassword) const;

 private:
  // The one request routine: body is compact JSON or absent; decode reads a 2xx body that is not
  // blank (absent: the body is ignored).
  AccountResult<> requestWithHeaders(const Context& ctx, std::string_view method, std::string_view path,
                                     const std::string& token, const std::optional<std::string>& body,
                                     const std::function<Result<>(std::string_view)>& decode) const;

  std::string baseURL_;
  std::optional<Error> baseError_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<const http::Client> http_;
};

// The base address as the client uses it: trimmed, trailing "/" removed.
std::string normalizeBaseURL(std::string_view url);

APIError mapAPIError(std::string_view method, std::string_view path, int status, const http::Headers& headers,
                     std::string_view body);
std::string errorCode(std::string_view body);
std::string validationMessage(std::string_view body);
std::string rateLimitMessage(std::string_view retryAfter);

}  // namespace quobex::account
