// The account layer's error value: the text a person is shown and, when the account service
// answered, its APIError; callers branch on the code and the flags, never on the text.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quobex::account {

// The account service's refusal (or absence: status 0).
struct APIError {
  int StatusCode = 0;
  std::string Message;
  std::string Code;
  bool InvalidToken = false;
  bool Transient = false;

  const std::string& Error() const { return Message; }
  const std::string& AuthorizationCode() const { return Code; }
};

struct AccountError {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
  // Set when the failure is an account APIError.
  std::optional<APIError> api;
  // The service error code of the failure (an account or relay APIError's, or one given to a
  // session ended locally); empty when there is none.
  std::string code;

  AccountError() = default;
  AccountError(const quobex::Error& e) : message(e.message), kind(e.kind) {}  // NOLINT: plain errors convert
  AccountError(APIError e) : message(e.Message), api(e), code(e.Code) {}      // NOLINT
  static AccountError coded(std::string message, std::string code) {
    AccountError e;
    e.message = std::move(message);
    e.code = std::move(code);
    return e;
  }

  bool isTransientAPIError() const { return api && api->Transient; }
  quobex::Error toError() const { return quobex::Error(message, kind); }
};

template <class T = void>
using AccountResult = std::expected<T, AccountError>;

inline std::unexpected<AccountError> failWith(AccountError e) { return std::unexpected(std::move(e)); }

// The codes with which the service says the session is gone.
inline constexpr std::array<std::string_view, 8> sessionInvalidatingCodes = {
    "access_token_invalid", "session_revoked", "refresh_token_invalid", "refresh_token_reused",
    "session_expired",      "account_deleted", "invalid_token",         "invalid_refresh_token"};

bool isSessionInvalidatingCode(std::string_view code);
// A failure after which the local session must end: a session-invalidating code, or no code and an
// account APIError whose token was not accepted.
bool endsSession(const AccountError& e);

}  // namespace quobex::account
