// The account service's wire records and the account user, each with its JSON field table. Times
// keep the offset they were received in; an optional time is left out (or null) when absent.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "base/time_json.h"

namespace quobex::account {

// The clock every account object reads "now" from; tests pass their own.
using NowFn = std::function<Time()>;

// A default User has an empty id, which VerifyEmail reads as "the reply carried no user".
struct User {
  std::string id;
  std::string email;
  bool emailVerified = false;
  Time createdAt;  // the zero time when the service sent none
  Time updatedAt;
  friend bool operator==(const User&, const User&) = default;
};

// The parameter carries only a type. Since User is its template argument, an unqualified call
// finds this overload in User's namespace, so each table belongs in the namespace of its record.
// The quoted names are the JSON keys; renaming a member is harmless, while renaming a key changes
// the format.
constexpr auto jsonFields(std::type_identity<User>) {
  using json::field;
  return std::tuple{field("id", &User::id), field("email", &User::email),
                    field("emailVerified", &User::emailVerified), field("createdAt", &User::createdAt),
                    field("updatedAt", &User::updatedAt)};
}

// Filled by Manager::sessionMetadata and sent with both registration and login.
struct SessionMetadata {
  std::string platform;
  std::string deviceName;
  std::string clientDeviceId;
};

constexpr auto jsonFields(std::type_identity<SessionMetadata>) {
  using json::field;
  return std::tuple{field("platform", &SessionMetadata::platform),
                    field("deviceName", &SessionMetadata::deviceName),
                    field("clientDeviceId", &SessionMetadata::clientDeviceId)};
}

struct authenticationRequest {
  std::string email;
  std::string password;
  // Emit::NotEmpty in the table below leaves the key out when no metadata is set.
  std::optional<SessionMetadata> session;
};

constexpr auto jsonFields(std::type_identity<authenticationRequest>) {
  using json::Emit;
  using json::field;
  using R = authenticationRequest;
  return std::tuple{field("email", &R::email), field("password", &R::password),
                    field("session", &R::session, Emit::NotEmpty)};
}

// The token set of one session; also the credentials file's record.
struct SessionCredentials {
  std::string accessToken;
  // When absent, validAccessToken never renews ahead of time and uses the token until the service
  // refuses it.
  std::optional<Time> accessTokenExpiresAt;
  std::string refreshToken;
  // When absent, refreshAccessToken doesn't judge the refresh token's age and lets the service
  // decide.
  std::optional<Time> refreshTokenExpiresAt;
  std::string sessionId;
  // Empty until a refresh begins, then saved with the old tokens before the request goes out. It
  // has to be empty again once new tokens are stored, or the next refresh would pass for a repeat
  // of the last one.
  std::string refreshAttemptId;

  // Tells only whether a refresh token exists, not whether it is still valid; refreshAccessToken
  // checks its expiry.
  bool SupportsRefresh() const { return !refreshToken.empty(); }
  friend bool operator==(const SessionCredentials&, const SessionCredentials&) = default;
};

// These keys are also the format of the credentials file. If "accessToken" were renamed, a file
// already stored would decode with a blank token, and loadSession would then take its whole JSON
// text as a bare token.
constexpr auto jsonFields(std::type_identity<SessionCredentials>) {
  using json::Emit;
  using json::field;
  using R = SessionCredentials;
  return std::tuple{field("accessToken", &R::accessToken),
                    field("accessTokenExpiresAt", &R::accessTokenExpiresAt, Emit::NotEmpty),
                    field("refreshToken", &R::refreshToken, Emit::NotEmpty),
                    field("refreshTokenExpiresAt", &R::refreshTokenExpiresAt, Emit::NotEmpty),
                    field("sessionId", &R::sessionId, Emit::NotEmpty),
                    field("refreshAttemptId", &R::refreshAttemptId, Emit::NotEmpty)};
}

// One reply feeds two places in signIn: Session() goes to the credentials file, and user goes to
// the state and the cache.
struct authenticationResponse {
  std::string accessToken;
  std::optional<Time> accessTokenExpiresAt;
  std::string refreshToken;
  std::optional<Time> refreshTokenExpiresAt;
  std::string sessionId;
  User user;

  // An absent expiry stays absent.
  SessionCredentials Session() const {
    // Filled by position, so the member order of SessionCredentials matters: swapping its two
    // token strings would still compile and would mix up the tokens. The last {} leaves
    // refreshAttemptId empty.
    return {accessToken, accessTokenExpiresAt, refreshToken, refreshTokenExpiresAt, sessionId, {}};
  }
};

constexpr auto jsonFields(std::type_identity<authenticationResponse>) {
  using json::field;
  using R = authenticationResponse;
  return std::tuple{
      field("accessToken", &R::accessToken),   field("accessTokenExpiresAt", &R::accessTokenExpiresAt),
      field("refreshToken", &R::refreshToken), field("refreshTokenExpiresAt", &R::refreshTokenExpiresAt),
      field("sessionId", &R::sessionId),       field("user", &R::user)};
}

// Repeating a request with the same pair of values marks it as the same attempt.
struct refreshSessionRequest {
  std::string refreshToken;
  std::string refreshAttemptId;
};

constexpr auto jsonFields(std::type_identity<refreshSessionRequest>) {
  using json::Emit;
  using json::field;
  using R = refreshSessionRequest;
  return std::tuple{field("refreshToken", &R::refreshToken),
                    field("refreshAttemptId", &R::refreshAttemptId, Emit::NotEmpty)};
}

// Plain Time members become optionals that hold a value. A missing access expiry therefore makes
// validAccessToken renew on the next call, and a missing refresh expiry makes the next
// refreshAccessToken end the session, where an absent optional would have skipped both checks.
struct refreshSessionResponse {
  std::string accessToken;
  Time accessTokenExpiresAt;
  std::string refreshToken;
  Time refreshTokenExpiresAt;
  std::string sessionId;

  // Both expiries are always present; one missing from the reply is the zero time (long expired).
  SessionCredentials Session() const {
    // The empty refreshAttemptId makes the new refresh token start its own attempt. The order here
    // must follow SessionCredentials as well.
    return {accessToken, accessTokenExpiresAt, refreshToken, refreshTokenExpiresAt, sessionId, {}};
  }
};

constexpr auto jsonFields(std::type_identity<refreshSessionResponse>) {
  using json::field;
  using R = refreshSessionResponse;
  return std::tuple{
      field("accessToken", &R::accessToken), field("accessTokenExpiresAt", &R::accessTokenExpiresAt),
      field("refreshToken", &R::refreshToken), field("refreshTokenExpiresAt", &R::refreshTokenExpiresAt),
      field("sessionId", &R::sessionId)};
}

// Matches replies that wrap the user in an object, as in {"user": {...}}.
struct userResponse {
  User user;
};

constexpr auto jsonFields(std::type_identity<userResponse>) {
  return std::tuple{json::field("user", &userResponse::user)};
}

struct EmailUpdate {
  std::string email;
};
constexpr auto jsonFields(std::type_identity<EmailUpdate>) {
  return std::tuple{json::field("email", &EmailUpdate::email)};
}

// Carries no limits of its own; Manager::UpdatePassword checks both values before this is sent.
struct PasswordUpdate {
  std::string currentPassword;
  std::string newPassword;
};
constexpr auto jsonFields(std::type_identity<PasswordUpdate>) {
  return std::tuple{json::field("currentPassword", &PasswordUpdate::currentPassword),
                    json::field("newPassword", &PasswordUpdate::newPassword)};
}

struct PasswordVerificationRequest {
  std::string password;
};
constexpr auto jsonFields(std::type_identity<PasswordVerificationRequest>) {
  return std::tuple{json::field("password", &PasswordVerificationRequest::password)};
}

struct DeleteAccountRequest {
  std::string password;
  // Left out of the JSON when empty, so a blank reason, which the manager trims to nothing, isn't
  // sent at all.
  std::string reason;
};
constexpr auto jsonFields(std::type_identity<DeleteAccountRequest>) {
  return std::tuple{json::field("password", &DeleteAccountRequest::password),
                    json::field("reason", &DeleteAccountRequest::reason, json::Emit::NotEmpty)};
}

struct VerificationCodeRequest {
  // Kept as text because leading zeros count: 012345 has to stay six characters long.
  std::string code;
};
constexpr auto jsonFields(std::type_identity<VerificationCodeRequest>) {
  return std::tuple{json::field("code", &VerificationCodeRequest::code)};
}

struct PasswordResetRequest {
  std::string email;
};
constexpr auto jsonFields(std::type_identity<PasswordResetRequest>) {
  return std::tuple{json::field("email", &PasswordResetRequest::email)};
}

// Names the account by email and code, with no access token, so a signed-out user can send it.
struct PasswordResetConfirmRequest {
  std::string email;
  std::string code;
  std::string newPassword;
};
constexpr auto jsonFields(std::type_identity<PasswordResetConfirmRequest>) {
  using R = PasswordResetConfirmRequest;
  return std::tuple{json::field("email", &R::email), json::field("code", &R::code),
                    json::field("newPassword", &R::newPassword)};
}

// alreadyVerified also corrects the local user: ResendVerificationEmail then sets emailVerified
// without fetching the user again.
struct ResendVerificationResult {
  bool sent = false;
  bool alreadyVerified = false;
};
constexpr auto jsonFields(std::type_identity<ResendVerificationResult>) {
  using R = ResendVerificationResult;
  return std::tuple{json::field("sent", &R::sent), json::field("alreadyVerified", &R::alreadyVerified)};
}

struct AccountProfileResponse {
  std::string displayName;
  // The optional separates a profile without an avatar from one whose avatar text is empty.
  std::optional<std::string> avatarBase64;
  std::optional<std::string> avatarContentType;
  int64_t avatarSizeBytes = 0;
  std::optional<Time> profileUpdatedAt;
};
constexpr auto jsonFields(std::type_identity<AccountProfileResponse>) {
  using R = AccountProfileResponse;
  using json::field;
  return std::tuple{field("displayName", &R::displayName), field("avatarBase64", &R::avatarBase64),
                    field("avatarContentType", &R::avatarContentType),
                    field("avatarSizeBytes", &R::avatarSizeBytes),
                    field("profileUpdatedAt", &R::profileUpdatedAt)};
}

}  // namespace quobex::account
