// An offer is only passed to the page when every rule holds, and the host never opens an address
// the service sent: it opens its own download page on the product's web site.
#include "app/page/update_ops.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>

#include "appinfo/appinfo.h"
#include "base/text.h"
#include "http/client.h"

namespace quobex::app {

namespace {

// 16 * 1024 is 16384 bytes, the limit on the reply body.
constexpr std::size_t kMaxUpdateReplyBytes = 16 * 1024;
constexpr std::string_view kStillStarting = "Quobex is still starting";

// The download rule's file suffix and service folder for a platform; none for a platform that
// gets no direct download.
struct PlatformDownload {
  // Must end the URL's path, compared in lower case.
  std::string_view suffix;
  // Required under "/downloads/" on the service's host only; the website's host may use other
  // folders.
  std::string_view folder;
};

// No value makes isAllowedUpdateURL refuse every URL for that platform.
std::optional<PlatformDownload> downloadFor(std::string_view platform) {
  if (platform == "windows") return PlatformDownload{".exe", "windows_direct"};
  return std::nullopt;
}

// The host part (without port) of one of the installation's addresses; "" when it does not parse.
std::string hostOf(std::string_view address) {
  // parse_uri needs a scheme, so a bare host name without one also gives "".
  auto u = boost::urls::parse_uri(address);
  if (!u || !u->has_authority()) return {};
  return std::string(u->encoded_host());
}

// The whole text must be one number that fits: "42" gives 42, while "", "42a" and an overflowing
// number give none. A minus sign is accepted, so callers must check for negative values
// themselves.
std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only "updateAvailable", to tell an absent or null value from false.
struct UpdateAvailableProbe {
  std::optional<bool> updateAvailable;
};

constexpr auto jsonFields(std::type_identity<UpdateAvailableProbe>) {
  return std::tuple{json::field("updateAvailable", &UpdateAvailableProbe::updateAvailable)};
}

}  // namespace

// Accepts two to four dot-separated numbers: "1.2.3" gives {1, 2, 3}, while "1", "1.2-beta" and
// "1.2.3.4.5" give none. A part too large for 64 bits is refused, not wrapped.
std::optional<std::vector<uint64_t>> UpdateOps::parseUpdateVersion(std::string_view version) {
  std::vector<uint64_t> parts;
  for (std::string_view part : text::split(version, '.')) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(v);
  }
  if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
  return parts;
}

bool UpdateOps::isNewerRelease(std::string_view offeredVersion, std::optional<int64_t> offeredBuild,
                               std::string_view installedVersion, int64_t installedBuild) {
  auto offered = parseUpdateVersion(offeredVersion);
  auto installed = parseUpdateVersion(installedVersion);
  if (!offered || !installed) return false;
  // Parts are compared as numbers from the left, a missing one counting as 0: 1.10 is newer than
  // 1.9, and 1.2 equals 1.2.0. The bound of 4 matches the longest version parseUpdateVersion
  // returns.
  for (std::size_t i = 0; i < 4; ++i) {
    uint64_t a = i < offered->size() ? (*offered)[i] : 0;
    uint64_t b = i < installed->size() ? (*installed)[i] : 0;
    if (a != b) return a > b;
  }
  // Only equal versions get here, so the build decides: build 57 is newer than 56, while the same
  // build or none is not. A higher version wins above even with a lower build.
  return offeredBuild.has_value() && *offeredBuild > installedBuild;
}

bool UpdateOps::isAllowedUpdateURL(std::string_view url, std::string_view platform,
                                   std::string_view websiteURL, std::string_view serviceBaseURL) {
  auto download = downloadFor(platform);
  if (!download) return false;
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  // An explicit port is refused even when it is 443, the https default.
  if (u->scheme_id() != boost::urls::scheme::https || u->has_userinfo() || u->has_port()) return false;
  if (!u->has_authority() || u->has_query() || u->has_fragment()) return false;
  // A path that is only valid once decoded (any escape) would open something other than it shows.
  std::string_view path = u->encoded_path();
  if (path.find('%') != std::string_view::npos) return false;
  // Two dots in a row are refused anywhere in the path, even inside a file name such as
  // "a..b.exe".
  if (!path.starts_with("/downloads/") || path.find("..") != std::string_view::npos) return false;
  // Only the suffix ignores case: "Setup.EXE" passes, but "/Downloads/" has already failed above.
  if (!text::toLower(path).ends_with(download->suffix)) return false;

  std::string host(u->encoded_host());
  // hostOf gives "" for an address that does not parse, so without this check an empty host could
  // match it below.
  if (host.empty()) return false;
  // Hosts must be equal character for character, so a subdomain does not match.
  if (host == hostOf(websiteURL)) return true;
  // For windows, "/downloads/windows_direct/setup.exe" passes on this host and
  // "/downloads/setup.exe" does not.
  if (host == hostOf(serviceBaseURL)) {
    return path.starts_with("/downloads/" + std::string(download->folder) + "/");
  }
  return false;
}

// websiteURL must not end in a slash, as none is trimmed here: the result is the site's address
// followed by "/download?update=windows".
std::string UpdateOps::updateDownloadPageURL(std::string_view websiteURL, std::string_view platform) {
  return std::string(websiteURL) + "/download?update=" + std::string(platform);
}

// Checks the installed version and build before any request goes out, then returns an empty
// response for no update, the full offer for an acceptable one, and an error for everything else.
Result<UpdateCheckResponse> UpdateOps::checkUpdateService(const UpdateCheckTarget& target) {
  auto installedParts = parseUpdateVersion(target.installedVersion);
  if (!installedParts) return fail("invalid installed version");
  auto installedBuild = parseDecimal(target.installedBuild);
  if (!installedBuild || *installedBuild < 0) return fail("invalid installed build");

  // Trailing slashes are dropped so the joined path does not start with two.
  std::string base = target.serviceBaseURL;
  while (base.ends_with('/')) base.pop_back();
  http::ClientRequest req;
  req.method = "GET";
  req.url = base + "/updates/check?" +
            http::encodeQuery({{"channel", "direct"},
                               {"installedBuild", target.installedBuild},
                               {"installedVersion", target.installedVersion},
                               {"platform", target.platform}});
  req.context = Context::withTimeout(Context::background(), target.timeout);
  req.maxBodyBytes = kMaxUpdateReplyBytes;  // a longer reply then fails to decode
  auto res = http::defaultClient().Do(req);
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) return fail("update check returned HTTP " + std::to_string(res->status));

  auto probe = json::decode<UpdateAvailableProbe>(res->body);
  if (!probe) return std::unexpected(probe.error());
  // Without the probe, a reply lacking the field could pass for "no update".
  if (!probe->updateAvailable) return fail("update response is missing updateAvailable");
  auto offer = json::decode<UpdateCheckResponse>(res->body);
  if (!offer) return std::unexpected(offer.error());
  // A fresh response is returned, so other fields sent along with false do not reach the page.
  if (!*probe->updateAvailable) return UpdateCheckResponse{};

  // All conditions must hold, and one that fails makes the reply an error instead of "no update".
  // This includes an offer of what is already installed: version 1.4 build 40 offered to 1.4 build
  // 40 is refused by isNewerRelease. The build is tested for presence before it is read.
  bool acceptable =
      offer->action == "download" && offer->latestBuild && *offer->latestBuild >= 0 &&
      isAllowedUpdateURL(offer->actionUrl, target.platform, target.websiteURL, target.serviceBaseURL) &&
      isNewerRelease(offer->latestVersion, offer->latestBuild, target.installedVersion, *installedBuild);
  if (!acceptable) return fail("invalid update offer");
  return *offer;
}

Result<UpdateCheckResponse> UpdateOps::CheckForUpdate() {
  const appinfo::Installation& inst = appinfo::currentInstallation();
  return checkUpdateService(UpdateCheckTarget{
      .serviceBaseURL = inst.serviceBaseURL,
      .websiteURL = inst.websiteURL,
      .installedVersion = std::string(appinfo::kVersion),
      .installedBuild = std::string(appinfo::kBuildNumber),
      .platform = std::string(appinfo::platform()),
      .timeout = checkTimeout_,
  });
}

Result<> UpdateOps::OpenAvailableUpdate(const std::string& downloadURL) {
  const appinfo::Installation& inst = appinfo::currentInstallation();
  std::string_view platform = appinfo::platform();
  // The page's URL serves only as a check here; what opens is the address built by
  // updateDownloadPageURL.
  if (!isAllowedUpdateURL(downloadURL, platform, inst.websiteURL, inst.serviceBaseURL)) {
    return fail("invalid update download URL");
  }
  Shell* s = shell_.get();
  if (!s) return fail(std::string(kStillStarting));
  // Once handed to the browser, what it does is not the page's concern.
  (void)s->openURL(updateDownloadPageURL(inst.websiteURL, platform));
  return {};
}

Result<> UpdateOps::OpenQuobexWebsite(const std::string& address) {
  Shell* s = shell_.get();
  if (!s) return fail(std::string(kStillStarting));
  auto parsed = boost::urls::parse_uri(text::trimSpace(address));
  std::string websiteHost = hostOf(appinfo::currentInstallation().websiteURL);
  // Only scheme, host, user info and port are restricted, so any path or query on the website may
  // be opened. An unparsable website address gives an empty host and refuses everything.
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::https || !parsed->has_authority() ||
      parsed->has_userinfo() || parsed->has_port() || websiteHost.empty() ||
      std::string_view(parsed->encoded_host()) != websiteHost) {
    return fail("invalid Quobex website URL");
  }
  boost::urls::url normal(*parsed);
  normal.normalize_scheme();
  (void)s->openURL(normal.buffer());
  return {};
}

// The body goes through the query encoding, so an "&" in it does not start another mail field; the
// mailbox is inserted as given.
std::string UpdateOps::supportEmailURL(std::string_view mailbox, std::string_view body) {
  return "mailto:" + std::string(mailbox) + "?" +
         http::encodeQuery({{"body", std::string(body)}, {"subject", "Quobex Support"}});
}

// The mail address goes to the system's URL handler, which starts the user's mail program.
Result<> UpdateOps::OpenSupportEmail(const std::string& body) {
  Shell* s = shell_.get();
  if (!s) return fail(std::string(kStillStarting));
  // The shell gives "mailto:" addresses to the system's handler, not to the web view.
  if (auto opened = s->openURL(supportEmailURL(appinfo::currentInstallation().supportEmail, body)); !opened) {
    // Unlike the browser calls above, a failed open is reported to the page, with the shell's
    // message added.
    return fail("could not open the default mail application: " + opened.error().message);
  }
  return {};
}

// Only these four can be called by the page; helpers such as checkUpdateService are not bound.
void UpdateOps::bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive) {
  bindOp(d, "CheckForUpdate", this, keepAlive, &UpdateOps::CheckForUpdate);
  bindOp(d, "OpenAvailableUpdate", this, keepAlive, &UpdateOps::OpenAvailableUpdate);
  bindOp(d, "OpenQuobexWebsite", this, keepAlive, &UpdateOps::OpenQuobexWebsite);
  bindOp(d, "OpenSupportEmail", this, keepAlive, &UpdateOps::OpenSupportEmail);
}

}  // namespace quobex::app
