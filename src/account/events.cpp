/*
 * Opens one WebSocket connection to the account service and reads it until it ends. Connect checks
 * the token and installation ID, derives the socket address from the base address, dials with both
 * values as headers, and passes each decoded message to the caller's handler. It always returns an
 * error, and the caller decides from it whether to reconnect: refusals by the server keep their
 * service code, while local and network failures carry only text.
 */
#include "account/events.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

#include "account/client.h"
#include "base/json.h"
#include "base/text.h"
#include "http/tls.h"
#include "http/websocket.h"

namespace quobex::account {

// ---- Frames, address, back-off ------------------------------------------------------------------

Result<AccountEvent> DecodeAccountEvent(std::string_view message) {
  auto doc = json::parse(message);
  if (!doc || !doc->is_object()) return fail("the account event service returned malformed data");
  const auto& obj = doc->as_object();
  AccountEvent ev;
  if (const auto* type = json::findMember(obj, "type")) {
    // A null type counts as missing and is reported as omitted below; a number, array or object is
    // malformed.
    if (!type->is_string() && !type->is_null())
      return fail("the account event service returned malformed data");
    if (type->is_string()) ev.Type = text::trimmed(json::cleanString(type->as_string()));
  }
  if (ev.Type.empty()) return fail("the account event service omitted the event type");
  // Types not known here pass with their name alone and their other keys unchecked. Failing
  // instead would end the connection, since Connect stops at the first message that does not
  // decode.
  if (ev.Type != "connected" && ev.Type != "account.profile_changed") return ev;

  std::string version;
  if (const auto* v = json::findMember(obj, "profileUpdatedAt")) {
    if (!v->is_string() && !v->is_null()) return fail("the account event service returned malformed data");
    if (v->is_string()) version = text::trimmed(json::cleanString(v->as_string()));
  }
  // A blank version counts as absent, which "connected" may have but a profile change may not. A
  // version that is present must parse for both.
  if (!version.empty()) {
    auto t = parseRFC3339(version);
    if (!t) return fail("the account event service returned an invalid timestamp");
    ev.ProfileUpdatedAt = *t;
  } else if (ev.Type == "account.profile_changed") {
    return fail("the profile event omitted its version");
  }
  return ev;
}

// Appends the event path and swaps the scheme: an https base ending in "/api/" becomes wss with
// "/api/account/events". An address without a host, or with a user name or password in it, is
// refused.
Result<std::string> AccountEventURL(std::string_view baseURL) {
  std::string base = text::trimmed(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string full = base + "/account/events";
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo()) {
    return fail("invalid account event URL");
  }
  boost::urls::url u(*parsed);
  const std::string scheme = text::toLower(std::string(u.scheme()));
  if (scheme == "http") {
    u.set_scheme("ws");
  } else if (scheme == "https") {
    u.set_scheme("wss");
  } else if (scheme == "ws" || scheme == "wss") {
    // Looks redundant but writes the lower-cased form back, so "WSS" becomes "wss".
    u.set_scheme(scheme);
  } else {
    return fail("invalid account event URL");
  }
  return std::string(u.buffer());
}

std::chrono::nanoseconds AccountEventReconnectDelay(int attempt) {
  attempt = std::max(attempt, 1);
  // Attempt 6 waits 1 << 5 = 32 s; the next doubling would be 64 s, so the cap starts at 7.
  // Returning early also keeps the shift small however large the count grows.
  if (attempt >= 7) return std::chrono::seconds(60);
  return std::chrono::seconds(1LL << (attempt - 1));
}

// ---- One connection -----------------------------------------------------------------------------

EventClient::EventClient(EventClientOptions options)
    : o_(std::move(options)),
      proxy_(o_.proxy ? *o_.proxy : http::ProxyEnvironment::fromProcess()),
      tls_(std::make_unique<http::TlsClientContext>(o_.extraCAFile)) {
  o_.baseURL = text::trimmed(o_.baseURL);
  while (!o_.baseURL.empty() && o_.baseURL.back() == '/') o_.baseURL.pop_back();
}
EventClient::~EventClient() = default;

std::unique_ptr<EventClient> NewEventClient(std::string_view baseURL) {
  EventClientOptions o;
  o.baseURL = std::string(baseURL);
  return std::make_unique<EventClient>(std::move(o));
}

namespace {

AccountError dialFailure(const Context& ctx, const std::string& url, const http::WebSocketDialFailure& f) {
  using Step = http::WebSocketDialFailure::Step;
  const std::string dial = "websocket: dial " + url + ": ";
  switch (f.step) {
    case Step::Url:
      return AccountError(Error("invalid account event URL"));
    case Step::Proxy:
      return AccountError(Error(dial + f.cause));
    case Step::TlsSetup:
      return AccountError(Error(f.cause));
    default:
      break;
  }
  // The steps handled above report their own cause even when the context has ended. From here on a
  // cancelled or expired context wins, because it can itself make a lookup, connect or handshake
  // fail.
  if (auto err = ctx.err()) return AccountError(*err);
  const std::string proxyWhat = f.proxy ? "proxy " + f.proxy->displayText() + ": " : "";
  switch (f.step) {
    case Step::Lookup:
      return AccountError(Error(dial + proxyWhat + "lookup " + f.dialHost + ": " + f.cause));
    case Step::Connect:
      return AccountError(Error(dial + proxyWhat + "connect: " + f.cause));
    case Step::Tunnel:
      return AccountError(Error(dial + f.cause));
    case Step::Tls:
      return AccountError(Error(dial + "tls handshake: " + f.cause));
    // The server answered but did not upgrade. Its reply is mapped like that of a REST call, so
    // the runtime can recognise a session-ending code or a transient refusal.
    case Step::Declined: {
      std::string_view body = f.body;
      if (body.size() > kMaxRefusalBodyBytes) body = body.substr(0, kMaxRefusalBodyBytes);
      return AccountError(mapAPIError("GET", "/account/events", f.status, f.headers, body));
    }
    default:
      return AccountError(Error(dial + "handshake: " + f.cause));
  }
}

}  // namespace

AccountError EventClient::Connect(const Context& ctx, std::string_view accessToken,
                                  std::string_view installID, const AccountEventHandler& onEvent) {
  const std::string token = text::trimmed(accessToken);
  const std::string id = text::trimmed(installID);
  if (token.empty()) return Error("account access token is required");
  // The size is counted in bytes after trimming, and an ID over the limit gets the same message as
  // an empty one.
  if (id.empty() || id.size() > kMaxInstallIDBytes) return Error("installation ID is required");
  auto url = AccountEventURL(o_.baseURL);
  if (!url) return url.error();

  http::Headers headers;
  headers.set("Authorization", "Bearer " + token);
  headers.set("X-Quobex-Install-Id", id);
  const http::WebSocketLimits limits{.dialTimeout = o_.handshakeTimeout,
                                     .pingInterval = o_.pingInterval,
                                     .pingWriteDeadline = o_.pingWriteTimeout,
                                     .closeDeadline = o_.closeTimeout,
                                     .maxMessageBytes = kMaxEventMessageBytes};
  auto ws = http::dialWebSocket(ctx, *url, headers, limits, proxy_, *tls_, o_.connectHost);
  if (!ws) return dialFailure(ctx, *url, ws.error());

  std::optional<AccountError> failed;
  // Returning false ends the read. The decode error is kept in failed because run's own code does
  // not carry it.
  const auto ec = (*ws)->run([&](std::string message) {
    auto ev = DecodeAccountEvent(message);
    if (!ev) {
      failed = AccountError(ev.error());
      return false;
    }
    onEvent(*ev);
    return true;
  });
  // The order matters: a bad message or a cancellation also ends the read, so the read's own error
  // is reported only when neither explains it.
  if (failed) return *failed;
  if (auto err = ctx.err()) return AccountError(*err);
  return AccountError(Error("account event stream: read: " + errorCodeText(ec)));
}

}  // namespace quobex::account
