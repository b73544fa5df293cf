/*
 * Turns a relay reply's status, body and Retry-After header into one APIError. The body is
 * optional help: when it is not a JSON object, the code stays empty and the message comes from the
 * status. The flags depend on the status alone.
 */
#include "cloud/api_error.h"

#include <boost/json.hpp>

#include <charconv>

#include "base/json.h"
#include "base/text.h"

namespace quobex::cloud {

namespace {

constexpr int64_t kRateLimitFloorSeconds = 60;

// Reads whole seconds only. The digit check comes first because from_chars would accept a minus
// sign; a date, a sign or a number too large for int64_t gives 0, which counts as no header.
int64_t parseRetryAfter(std::string_view header) {
  const std::string_view t = text::trimSpace(header);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size() ? v : 0;
}

std::string statusMessage(int status) {
  if (status == 401) return "Cloud host authentication failed.";
  if (status == 404) return "Cloud resource was not found.";
  if (status == 409) return "Cloud request is not in the required state.";
  if (status >= 500) return "Quobex Cloud is unavailable.";
  return "Cloud request failed (HTTP " + std::to_string(status) + ").";
}

const boost::json::string* textMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = json::findMember(o, key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

}  // namespace

APIError unreachableError() {
  APIError e;
  e.message = std::string(kUnreachableMessage);
  e.transient = true;
  return e;
}

std::string stableErrorCode(std::string_view raw) {
  std::string code = text::toLower(text::trimSpace(raw));
  if (code.empty()) return {};
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return {};
  }
  return code;
}

APIError mapCloudError(int status, std::string_view body, std::string_view retryAfter) {
  APIError e;
  e.statusCode = status;
  if (auto doc = json::parse(body); doc && doc->is_object()) {
    const auto& obj = doc->get_object();
    const boost::json::string* error = textMember(obj, "error");
    const boost::json::string* code = textMember(obj, "code");
    // The "error" member may hold a sentence instead of a code. With error "Not allowed" and code
    // "forbidden_host", the blank makes the first unusable and the second is taken.
    for (const boost::json::string* candidate : {error, code}) {
      if (!candidate) continue;
      e.code = stableErrorCode(json::cleanString(*candidate));
      if (!e.code.empty()) break;
    }
    if (const boost::json::string* message = textMember(obj, "message")) {
      e.message = text::trimmed(json::cleanString(*message));
    }
    if (e.message.empty() && error) e.message = json::cleanString(*error);
  }
  e.retryAfterSeconds = parseRetryAfter(retryAfter);
  // Replaces the relay's own message so that the text names the wait. A Retry-After of "0" with
  // code "rate_limited" gives 60 seconds; a 429 with neither sign keeps its ordinary message.
  if (status == 429 && (e.retryAfterSeconds > 0 || e.code == "rate_limited")) {
    if (e.retryAfterSeconds < 1) e.retryAfterSeconds = kRateLimitFloorSeconds;
    e.message = "Too many Cloud attempts. Try again in " + std::to_string(e.retryAfterSeconds) + " seconds.";
  }
  if (e.message.empty()) e.message = statusMessage(status);
  e.invalidToken = status == 401;
  e.forbidden = status == 403;
  // A 429 is not marked transient; its wait is told by retryAfterSeconds.
  e.transient = status >= 500;
  return e;
}

}  // namespace quobex::cloud
