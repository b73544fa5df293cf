/*
 * Sends account requests to the service as JSON over HTTP and turns each answer into a decoded
 * reply or an APIError. The public calls encode their body, choose method, path and token, and
 * leave the rest to requestWithHeaders, which sends the request and runs the decoder they passed.
 * A status outside 200 to 299 goes to mapAPIError, which takes the code and the text from the
 * reply body where it can and otherwise picks a sentence by status and path. The base address is
 * checked once, in the constructor, and a refused one makes each request fail before anything is
 * sent. Tokens aren't kept here; callers pass them in each time.
 */
#include "account/client.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <cstdio>

#include "base/text.h"

namespace quobex::account {

namespace bj = boost::json;

namespace {

// Status 0 stands for no HTTP reply at all. Transient is set as it is for a 5xx answer, so callers
// can treat both as a passing failure.
APIError unreachable() {
  return APIError{.StatusCode = 0, .Message = std::string(kUnreachable), .Transient = true};
}

// Loopback hosts may be spoken to in clear: nothing leaves the machine.
bool isLoopbackHost(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return (u.host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    default:
      return text::equalFoldASCII(u.host(), "localhost");
  }
}

std::optional<Error> checkBaseURL(const std::string& base) {
  auto u = boost::urls::parse_absolute_uri(base);
  if (!u) return Error("invalid account service address \"" + base + "\"");
  if (u->scheme_id() == boost::urls::scheme::https) return std::nullopt;
  if (u->scheme_id() == boost::urls::scheme::http && isLoopbackHost(*u)) return std::nullopt;
  return Error("the account service address must use https: \"" + base + "\"");
}

// Broken JSON and JSON that isn't an object both give nullopt. An error page in HTML therefore
// just yields no code and no message, and mapAPIError falls back to the status.
std::optional<bj::object> parseObject(std::string_view body) {
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(body.data(), body.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// The first element's text: a string as it is, booleans as words, anything else as JSON.
std::string elementText(const bj::value& v) {
  if (v.is_string()) return json::cleanString(v.get_string());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  return bj::serialize(v);
}

// Works on the first whole character, not the first byte, so a multi-byte letter is raised
// correctly; "email" becomes "Email". validationMessage skips empty keys before calling this.
std::string upperFirst(std::string_view key) {
  text::Rune r = text::decodeRune(key, 0);
  std::string out;
  text::appendRune(out, text::toUpperRune(r.code));
  out.append(key.substr(r.size));
  return out;
}

bool isBlank(std::string_view s) { return text::trimSpace(s).empty(); }

// The returned decoder holds a reference, so out must outlive it. The callers pass a local
// declared before the request, and the decoder runs within that same call.
template <class T>
std::function<Result<>(std::string_view)> into(T& out) {
  return [&out](std::string_view body) { return json::decodeInto(body, out); };
}

}  // namespace

std::string normalizeBaseURL(std::string_view url) {
  std::string out = text::trimmed(url);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// baseError_ is computed from baseURL_, and members are initialised in the order the class
// declares them, so baseURL_ must stay declared before it.
Client::Client(ClientOptions options)
    : baseURL_(normalizeBaseURL(options.baseURL)),
      baseError_(checkBaseURL(baseURL_)),
      timeout_(options.timeout),
      http_(options.http) {
  // The default client isn't owned by this object, so the shared_ptr gets a deleter that does
  // nothing.
  if (!http_) http_ = std::shared_ptr<const http::Client>(&http::defaultClient(), [](const http::Client*) {});
}

// The common path of all the calls. An empty token sends no Authorization header, no body sends no
// Content-Type, and a null decoder means that a success is reported without looking at the reply.
AccountResult<> Client::requestWithHeaders(const Context& ctx, std::string_view method, std::string_view path,
                                           const std::string& token, const std::optional<std::string>& body,
                                           const std::function<Result<>(std::string_view)>& decode) const {
  // Comes before the request is built, so passwords and tokens never go out to an address that was
  // refused.
  if (baseError_) return failWith(*baseError_);
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  req.headers.set("Accept", "application/json");
  req.headers.set("User-Agent", "Quobex/1.0");
  req.headers.set("X-Quobex-Platform", "desktop");
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = *body;
  }
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  req.context = Context::withTimeout(ctx, timeout_);
  req.maxBodyBytes = kMaxReplyBytes;  // a longer body counts as ending there
  auto res = http_->Do(req);
  // The transport's own error is dropped here; callers see one fixed message for each way of
  // failing to get a reply.
  if (!res) return failWith(unreachable());
  if (res->status >= 200 && res->status <= 299) {
    // A blank body on success isn't an error. The decoder doesn't run, and the caller's reply
    // struct keeps its initial values.
    if (!decode || isBlank(res->body)) return {};
    // The decoder's message is replaced with a general one, so parser details don't reach the
    // user.
    if (auto r = decode(res->body); !r) return failWith(Error(std::string(kUnexpectedResponse)));
    return {};
  }
  return failWith(mapAPIError(method, path, res->status, res->headers, res->body));
}

// Sends the same body as LoginSession. The path is what tells them apart afterwards, because
// mapAPIError words 400, 401 and 403 differently for each.
AccountResult<authenticationResponse> Client::RegisterSession(
    const Context& ctx, const std::string& email, const std::string& password,
    const std::optional<SessionMetadata>& session) const {
  authenticationResponse out;
  auto r = requestWithHeaders(ctx, "POST", "/auth/register", "",
                              json::encode(authenticationRequest{email, password, session}), into(out));
  if (!r) return failWith(r.error());
  return out;
}

// A 401 from this path means wrong credentials, so mapAPIError doesn't report it as an invalid
// token.
AccountResult<authenticationResponse> Client::LoginSession(
    const Context& ctx, const std::string& email, const std::string& password,
    const std::optional<SessionMetadata>& session) const {
  authenticationResponse out;
  auto r = requestWithHeaders(ctx, "POST", "/auth/login", "",
                              json::encode(authenticationRequest{email, password, session}), into(out));
  if (!r) return failWith(r.error());
  return out;
}

// The refresh token travels in the body and no bearer token is sent, so this works once the access
// token has expired. Only the credentials part of the reply is returned.
AccountResult<SessionCredentials> Client::RefreshSession(const Context& ctx, const std::string& refreshToken,
                                                         const std::string& refreshAttemptId) const {
  refreshSessionResponse out;
  auto r = requestWithHeaders(ctx, "POST", "/auth/refresh", "",
                              json::encode(refreshSessionRequest{refreshToken, refreshAttemptId}), into(out));
  if (!r) return failWith(r.error());
  return out.Session();
}

// Reuses the refresh request's body with an empty attempt ID.
AccountResult<> Client::Logout(const Context& ctx, const std::string& refreshToken) const {
  return requestWithHeaders(ctx, "POST", "/auth/logout", "",
                            json::encode(refreshSessionRequest{refreshToken, {}}), nullptr);
}

AccountResult<User> Client::CurrentUser(const Context& ctx, const std::string& token) const {
  userResponse out;
  auto r = requestWithHeaders(ctx, "GET", "/auth/me", token, std::nullopt, into(out));
  if (!r) return failWith(r.error());
  return out.user;
}

AccountResult<AccountProfileResponse> Client::FetchAccountProfile(const Context& ctx,
                                                                  const std::string& token) const {
  AccountProfileResponse out;
  auto r = requestWithHeaders(ctx, "GET", "/account/profile", token, std::nullopt, into(out));
  if (!r) return failWith(r.error());
  return out;
}

AccountResult<User> Client::UpdateEmail(const Context& ctx, const std::string& token,
                                        const std::string& email) const {
  userResponse out;
  auto r =
      requestWithHeaders(ctx, "PATCH", "/auth/me/email", token, json::encode(EmailUpdate{email}), into(out));
  if (!r) return failWith(r.error());
  return out.user;
}

AccountResult<> Client::UpdatePassword(const Context& ctx, const std::string& token,
                                       const std::string& current, const std::string& next) const {
  return requestWithHeaders(ctx, "PATCH", "/auth/me/password", token,
                            json::encode(PasswordUpdate{current, next}), nullptr);
}

// mapAPIError recognises this call by method and path together, since CurrentUser uses the same
// path with GET. A 401 here asks for the password to be checked.
AccountResult<> Client::DeleteAccount(const Context& ctx, const std::string& token,
                                      const std::string& password, const std::string& reason) const {
  return requestWithHeaders(ctx, "DELETE", "/auth/me", token,
                            json::encode(DeleteAccountRequest{password, reason}), nullptr);
}

AccountResult<> Client::VerifyPassword(const Context& ctx, const std::string& token,
                                       const std::string& password) const {
  return requestWithHeaders(ctx, "POST", "/auth/verify-password", token,
                            json::encode(PasswordVerificationRequest{password}), nullptr);
}

// There is nothing to send, but an empty JSON object gives the POST a body and a Content-Type.
AccountResult<ResendVerificationResult> Client::ResendVerificationEmail(const Context& ctx,
                                                                        const std::string& token) const {
  ResendVerificationResult out;
  auto r = requestWithHeaders(ctx, "POST", "/auth/resend-verification", token, std::string("{}"), into(out));
  if (!r) return failWith(r.error());
  return out;
}

// Decodes in two steps because the result must tell a missing user, and a missing emailVerified,
// from one that is present. Reading straight into a User would lose that difference.
AccountResult<VerifyEmailResult> Client::VerifyEmail(const Context& ctx, const std::string& token,
                                                     const std::string& code) const {
  struct Reply {
    json::RawJSON user;
  } reply;
  bool hadUser = false;
  auto decode = [&](std::string_view body) -> Result<> {
    auto doc = json::parse(body);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail("not an object");
    const bj::value* u = json::findMember(doc->get_object(), "user");
    // A reply without a user, or with a null one, is still a success; hadUser stays false.
    if (!u || u->is_null()) return {};
    hadUser = true;
    // The parsed document ends with the lambda, so the user is kept as text and parsed again
    // below.
    reply.user.text = bj::serialize(*u);
    return {};
  };
  auto r = requestWithHeaders(ctx, "POST", "/auth/verify-email", token,
                              json::encode(VerificationCodeRequest{code}), decode);
  if (!r) return failWith(r.error());
  VerifyEmailResult out;
  // Also reached after a blank reply, when the decoder hasn't run at all.
  if (!hadUser) return out;
  auto doc = json::parse(reply.user.text);
  User user;
  json::ReadContext rc;
  if (!doc || !json::readValue(*doc, user, rc)) return failWith(Error(std::string(kUnexpectedResponse)));
  out.user = user;
  if (doc->is_object()) {
    const bj::value* v = json::findMember(doc->get_object(), "emailVerified");
    // With "emailVerified":false the flag hasEmailVerified is set and the value is false; when the
    // member is absent or null, neither field is touched.
    if (v && !v->is_null()) {
      out.hasEmailVerified = true;
      out.emailVerified = user.emailVerified;
    }
  }
  return out;
}

AccountResult<> Client::RequestPasswordReset(const Context& ctx, const std::string& email) const {
  return requestWithHeaders(ctx, "POST", "/auth/request-password-reset", "",
                            json::encode(PasswordResetRequest{email}), nullptr);
}

// The emailed code takes the place of a token, which is why a 401 from this path is worded as an
// invalid or expired code.
AccountResult<> Client::ResetPassword(const Context& ctx, const std::string& email, const std::string& code,
                                      const std::string& newPassword) const {
  return requestWithHeaders(ctx, "POST", "/auth/reset-password", "",
                            json::encode(PasswordResetConfirmRequest{email, code, newPassword}), nullptr);
}

// ---- Error mapping ---------------------------------------------------------------------------

std::string errorCode(std::string_view body) {
  // Takes the first of the two keys whose value looks like a code, after trimming and
  // lower-casing. With "error":"Invalid request" and "code":"EMAIL_TAKEN", the space rules out the
  // first and the result is "email_taken".
  auto obj = parseObject(body);
  if (!obj) return {};
  for (const char* key : {"error", "code"}) {
    auto it = obj->find(key);
    if (it == obj->end() || !it->value().is_string()) continue;
    std::string code = text::toLower(text::trimSpace(std::string_view(it->value().get_string())));
    bool ok = !code.empty();
    for (char c : code) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (ok) return code;
  }
  return {};
}

std::string validationMessage(std::string_view body) {
  // Field errors come first, then "message", then "error". Errors for password ["Too short"] and
  // email ["Invalid","Taken"] give two lines, "Email: Invalid" and "Password: Too short": one line
  // per field, with its first error only.
  auto obj = parseObject(body);
  if (!obj) return {};
  if (auto d = obj->find("details"); d != obj->end() && d->value().is_object()) {
    const auto& details = d->value().get_object();
    if (auto f = details.find("fieldErrors"); f != details.end() && f->value().is_object()) {
      // The map makes the order of the lines independent of the order in the reply. Its pointers
      // refer into obj, which must stay alive and unchanged while they are used.
      std::map<std::string, const bj::value*> sorted;  // ascending byte order
      for (const auto& kv : f->value().get_object()) sorted[std::string(kv.key())] = &kv.value();
      std::string lines;
      for (const auto& [key, value] : sorted) {
        // An empty key names no field and gives no line.
        if (key.empty() || !value->is_array() || value->get_array().empty()) continue;
        if (!lines.empty()) lines += "\n";
        lines += upperFirst(json::cleanString(key)) + ": " + elementText(value->get_array()[0]);
      }
      if (!lines.empty()) return lines;
    }
  }
  for (const char* key : {"message", "error"}) {
    auto it = obj->find(key);
    if (it == obj->end() || !it->value().is_string()) continue;
    std::string textValue = json::cleanString(it->value().get_string());
    // This phrase tells the user nothing, so the next key is tried; if none is left, mapAPIError
    // chooses a text by status.
    if (text::equalFold(textValue, "Invalid request")) continue;
    return textValue;  // even when empty: then there is no message
  }
  return {};
}

std::string rateLimitMessage(std::string_view retryAfter) {
  std::string_view t = text::trimSpace(retryAfter);
  // std::from_chars accepts a minus sign but not a plus, so a leading plus is removed first.
  if (t.starts_with('+')) t.remove_prefix(1);
  long long seconds = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
  // The whole value must be a positive number. "30s", 0, a negative number, an overflow and the
  // date form that HTTP allows for Retry-After all get the general sentence.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || seconds <= 0) {
    return "Too many attempts. Please wait and try again.";
  }
  // Minutes are rounded up so that nobody is told to come back too early: 150 seconds gives 209 /
  // 60 = 3 minutes. 119 is still shown in seconds, so the minutes are at least 2 and the plural
  // fits.
  if (seconds >= 120) {
    return "Too many attempts. Please wait " + std::to_string((seconds + 59) / 60) +
           " minutes and try again.";
  }
  return "Too many attempts. Please wait " + std::to_string(seconds) + " seconds and try again.";
}

// The first matching branch wins, so the order matters: a wait time beats the service's own
// message, that message beats the built-in texts, and the tests on a path must stay above the
// general test for the same status.
APIError mapAPIError(std::string_view method, std::string_view path, int status, const http::Headers& headers,
                     std::string_view body) {
  APIError e;
  e.StatusCode = status;
  e.Code = errorCode(body);
  const std::string serviceMessage = validationMessage(body);
  const std::string_view retryAfter = headers.Get("Retry-After");
  if (status == 429 && !isBlank(retryAfter)) {
    e.Message = rateLimitMessage(retryAfter);
  } else if (!serviceMessage.empty()) {
    e.Message = serviceMessage;
  } else if (status == 429) {
    e.Message = "Too many attempts. Please wait and try again.";
  } else if (status == 403 && (path == "/auth/login" || path == "/auth/register")) {
    e.Message =
        "The account service blocked this sign-in request. Please check network/security settings or try "
        "again "
        "later.";
  } else if (status == 403) {
    e.Message = "You do not have permission to perform this account action.";
  } else if (status == 401 && path == "/auth/login") {
    e.Message = "The email or password is incorrect.";
  } else if (status == 401 && path == "/auth/reset-password") {
    e.Message = "Invalid or expired code. Request a new code and try again.";
  } else if (status == 401 && method == "DELETE" && path == "/auth/me") {
    e.Message = "Could not delete account. Check your password and try again.";
  } else if (status == 401) {
    e.Message = "Your account session has expired. Please log in again.";
  } else if (status == 409) {
    e.Message = "An account already exists for this email address.";
  } else if (status == 400 && path == "/auth/register") {
    e.Message = "Enter a valid email address and a password of 8 to 200 characters.";
  } else if (status == 400) {
    e.Message = "Check the details and try again.";
  } else if (status < 500) {
    // Takes the remaining statuses below 500, such as 404 or a redirect that came back as the
    // answer.
    e.Message = "Account request failed (HTTP " + std::to_string(status) + ").";
  } else {
    e.Message = "The account server is unavailable. Try again later.";
  }
  // Marks a 401 that speaks against the token itself. Sign-in and password reset send no token,
  // and the two codes name an expired access token and a wrong password, so they are left out. A
  // 401 from /auth/refresh without such a code does count.
  e.InvalidToken = status == 401 && path != "/auth/login" && path != "/auth/register" &&
                   path != "/auth/reset-password" && e.Code != "access_token_expired" &&
                   e.Code != "invalid_account_password";
  // Only server errors are marked here; a 429 is not, even when it names a wait time.
  e.Transient = status >= 500;
  return e;
}

}  // namespace quobex::account
