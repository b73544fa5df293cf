/*
 * Keeps the installation's ID and its report stamps in one JSON file and posts the report to the
 * account service. InstallID and UpsertIfNeeded each take the mutex, read the record afresh and
 * write it back whole when it changed, so no copy is kept between calls. UpsertIfNeeded gives the
 * lock up once the stamp is on disk and the body is built; the request runs unlocked, so a slow
 * server does not hold up InstallID.
 */
#include "installations/tracker.h"

#include <unistd.h>

#include <cstdlib>

#include "account/token_store.h"
#include "appinfo/appinfo.h"
#include "backend/mode.h"
#include "base/files.h"
#include "base/random.h"
#include "base/text.h"

namespace quobex::installations {

namespace {

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string systemGetenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// Counts code points but cuts at a byte offset, so a multi-byte character is never split: "aéb"
// with max 2 moves at from 0 to 1 to 3 and gives the three bytes of "aé". A shorter text comes
// back whole.
std::string firstRunes(std::string_view s, std::size_t max) {
  std::size_t at = 0;
  for (std::size_t n = 0; at < s.size() && n < max; ++n) at += text::decodeRune(s, at).size;
  return std::string(s.substr(0, at));
}

std::string localeFromEnvironment(const std::function<std::string(const char*)>& getenv) {
  std::string value = text::trimmed(getenv("LC_ALL"));
  // A blank LC_ALL counts as unset, so LANG is asked next.
  if (value.empty()) value = text::trimmed(getenv("LANG"));
  // The encoding goes before the test below, so "C.UTF-8" also ends as "". Without a dot, find
  // gives npos and the whole value stays.
  value = value.substr(0, value.find('.'));
  for (char& c : value) {
    if (c == '_') c = '-';
  }
  if (value == "C" || value == "POSIX") return {};
  return value;
}

std::string localTimeZoneName() {
  std::string tz = text::trimmed(systemGetenv("TZ"));
  // TZ may be written ":Europe/Berlin"; a lone ":" becomes empty and falls through to the link.
  if (!tz.empty() && tz.front() == ':') tz.erase(0, 1);
  if (!tz.empty()) return tz;
  std::error_code ec;
  // Fails through ec, without throwing, when the path is missing or is no symbolic link; the
  // answer is then "UTC".
  const std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  if (!ec) {
    const auto at = target.find("zoneinfo/");
    // 9 is the length of "zoneinfo/". For "/usr/share/zoneinfo/Europe/Berlin" at is 11, so the
    // name starts at 20; a target that ends right there names no zone.
    if (at != std::string::npos && at + 9 < target.size()) return target.substr(at + 9);
  }
  return "UTC";
}

Tracker::Tracker(TrackerOptions options) : o_(std::move(options)) {
  o_.baseURL = trimTrailingSlashes(text::trimmed(o_.baseURL));
  o_.appVersion = text::trimmed(o_.appVersion);
  o_.buildNumber = text::trimmed(o_.buildNumber);
  if (o_.platform.empty()) o_.platform = std::string(appinfo::platform());
  // The default client belongs to the process, so the pointer gets a deleter that does nothing.
  if (!o_.http)
    o_.http = std::shared_ptr<const http::Client>(&http::defaultClient(), [](const http::Client*) {});
  if (!o_.now) o_.now = Time::now;
  if (!o_.readFile) o_.readFile = [](const std::filesystem::path& p) { return files::readFile(p); };
  if (!o_.getenv) o_.getenv = systemGetenv;
  if (!o_.timeZone) o_.timeZone = localTimeZoneName;
}

std::unique_ptr<Tracker> NewForBackend(const std::filesystem::path& path, std::string_view appVersion,
                                       std::string_view buildNumber, std::string_view mode) {
  TrackerOptions o;
  o.path = path;
  o.baseURL = backend::AccountAPIBaseURL(mode);
  o.appVersion = std::string(appVersion);
  o.buildNumber = std::string(buildNumber);
  o.mode = std::string(mode);
  return std::make_unique<Tracker>(std::move(o));
}

// The caller holds mu_. A missing file reads as an empty record, as on a first start; any other
// read error is passed on, so an unreadable file is not taken for a new installation.
Result<InstallationPreferences> Tracker::readLocked() const {
  auto raw = o_.readFile(o_.path);
  if (!raw) {
    if (raw.error().is(ErrorKind::NotFound)) return InstallationPreferences{};
    return fail(raw.error());
  }
  return json::decode<InstallationPreferences>(*raw);
}

Result<> Tracker::writeLocked(const InstallationPreferences& prefs) const {
  return account::writeFileAtomically(o_.path, json::encodeIndent(prefs), 0600);
}

Result<std::string> Tracker::InstallID() {
  std::lock_guard lock(mu_);
  auto prefs = readLocked();
  if (!prefs) return fail(prefs.error());
  if (!text::trimSpace(prefs->installId).empty()) return prefs->installId;
  prefs->installId = random::newUUID();
  // The ID is given out only once it is saved; otherwise the next call would make a different one.
  if (auto w = writeLocked(*prefs); !w) return fail(w.error());
  return prefs->installId;
}

// Reads only the settings fixed at construction, so it needs no lock. On a platform other than the
// two named, the device model is empty and the encoding drops it.
Metadata Tracker::reportBody(const std::string& id) const {
  Metadata m;
  m.installId = id;
  m.platform = o_.platform;
  m.distribution = "direct_download";
  m.appVersion = firstRunes(o_.appVersion, 32);
  m.buildNumber = firstRunes(o_.buildNumber, 32);
  m.osVersion = o_.platform;
  m.deviceModel = o_.platform == "windows" ? "Windows PC" : o_.platform == "linux" ? "Linux PC" : "";
  m.locale = firstRunes(localeFromEnvironment(o_.getenv), 32);
  m.timeZone = firstRunes(o_.timeZone(), 64);
  return m;
}

Result<> Tracker::UpsertIfNeeded(const Context& ctx, Reason reason, std::string_view accessToken) {
  const std::string token = text::trimmed(accessToken);
  const bool withToken = !token.empty();
  std::string body;
  {
    std::lock_guard lock(mu_);
    auto prefs = readLocked();
    if (!prefs) return fail(prefs.error());
    bool madeID = false;
    if (prefs->installId.empty()) {
      prefs->installId = random::newUUID();
      madeID = true;
    }
    const Time now = o_.now().utc();
    // The token picks the stamp and the reason decides the throttle, so an anonymous report does
    // not use up the day of one with a token.
    std::optional<Time>& slot =
        withToken ? prefs->cloudflareLastAuthenticatedUpsertAt : prefs->cloudflareLastAnonymousUpsertAt;
    // With a stamp 23 h 59 min old a start-up report is skipped; at exactly 24 h it is sent.
    if (reason != ReasonSignIn && slot && now.since(*slot) < kUpsertInterval) {
      // An ID made in this call must be saved even though the report is skipped.
      if (madeID) return writeLocked(*prefs);
      return {};
    }
    slot = now;
    if (auto w = writeLocked(*prefs); !w) return fail(w.error());
    body = json::encode(reportBody(prefs->installId));
  }

  http::ClientRequest req;
  req.method = "POST";
  req.url = o_.baseURL + "/installations/upsert";
  req.headers.add("Accept", "application/json");
  req.headers.add("Content-Type", "application/json");
  req.headers.add("User-Agent", "Quobex/1.0");
  if (withToken) req.headers.add("Authorization", "Bearer " + token);
  req.body = std::move(body);
  req.context = Context::withTimeout(ctx, o_.timeout);
  req.maxBodyBytes = kMaxReplyBytes;
  auto resp = o_.http->Do(req);
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status > 299)
    return fail("installation upsert returned HTTP " + std::to_string(resp->status));
  auto doc = json::parse(resp->body);
  // A 2xx status alone is not enough: the body must be an object whose "ok" is the boolean true,
  // so "ok": 1 fails too.
  if (!doc || !doc->is_object()) return fail(std::string(kInvalidResponse));
  const auto* ok = json::findMember(doc->as_object(), "ok");
  if (!ok || !ok->is_bool() || !ok->get_bool()) return fail(std::string(kInvalidResponse));
  return {};
}

}  // namespace quobex::installations
