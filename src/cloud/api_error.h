// The relay's one error model: every refusal of the relay, and an unreachable relay, become an
// APIError. Callers branch on its flags and code, never on its message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quobex::cloud {

struct APIError {
  int statusCode = 0;  // 0: the relay was not reached
  std::string message;
  std::string code;  // the relay's machine-readable code, or empty
  bool invalidToken = false;
  bool forbidden = false;
  bool transient = false;
  int64_t retryAfterSeconds = 0;

  const std::string& Error() const { return message; }
  const std::string& AuthorizationCode() const { return code; }
};

inline constexpr std::string_view kUnreachableMessage = "Could not reach Quobex Cloud.";
APIError unreachableError();

// The refusal of one reply. A rate limit needs status 429 together with a Retry-After above 0 or
// the code "rate_limited".
APIError mapCloudError(int status, std::string_view body, std::string_view retryAfter);

// The code form of a relay text: trimmed and lower-cased, kept only when it is non-empty and only
// a-z, 0-9 and "_".
std::string stableErrorCode(std::string_view text);

// What a relay call gives on failure: a relay APIError, or a plain error (an encoding failure, an
// unexpected reply, a check made before sending).
class CallError {
 public:
  CallError(quobex::Error e) : plain_(std::move(e)) {}  // NOLINT: plain errors convert
  CallError(APIError e) : api_(std::move(e)) {}         // NOLINT: relay errors convert

  const std::string& message() const { return api_ ? api_->message : plain_.message; }
  const APIError* api() const { return api_ ? &*api_ : nullptr; }

 private:
  quobex::Error plain_;
  std::optional<APIError> api_;
};

template <class T = void>
using CallResult = std::expected<T, CallError>;

}  // namespace quobex::cloud
