/*
 * Answers profile requests on the services double from a fixture that a test can swap, and builds
 * small image byte strings for avatars. The route checks the bearer against the account model's
 * sessions, then turns the current fixture into JSON under the lock that set() also takes, so a
 * reply never mixes two fixtures.
 */
#include "fakes/account_profile_routes.h"

#include <boost/json.hpp>

namespace quobex::testing {

namespace {

// Writes the high byte first, as PNG requires: 13 becomes 0, 0, 0, 13.
void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += char((v >> s) & 0xff);
}
void put16(std::string& out, unsigned v) {
  out += char((v >> 8) & 0xff);
  out += char(v & 0xff);
}

}  // namespace

ProfileRoutes::ProfileRoutes(ServicesDouble& svc) : svc_(svc) {
  AccountModel& model = svc.account();
  // The handler captures this object, which must therefore outlive the requests it answers.
  svc.route("GET", "/account/profile", [this, &model](const RecordedRequest& r) {
    const std::string auth = r.header("Authorization");
    bool live = false;
    for (const auto& s : model.sessions()) {
      if (!s.revoked && auth == "Bearer " + s.accessToken && s.accessExpiresAt > model.now()) live = true;
    }
    if (!live) return Reply::json(401, R"({"error":"access_token_invalid"})");
    std::lock_guard lock(mu_);
    boost::json::object o;
    o["displayName"] = profile_.displayName;
    o["avatarBase64"] = profile_.avatarBase64 ? boost::json::value(*profile_.avatarBase64) : nullptr;
    o["avatarContentType"] =
        profile_.avatarContentType ? boost::json::value(*profile_.avatarContentType) : nullptr;
    o["avatarSizeBytes"] = 0;
    // The fixture holds JSON text, so a test can send null or another type here; text that is not
    // valid JSON makes parse throw.
    o["profileUpdatedAt"] = boost::json::parse(profile_.profileUpdatedAtJson);
    return Reply::json(200, boost::json::serialize(o));
  });
}

void ProfileRoutes::set(ProfileFixture p) {
  std::lock_guard lock(mu_);
  profile_ = std::move(p);
}

int ProfileRoutes::fetches() const { return svc_.count("GET", "/account/profile"); }

// Has no pixel data, so it suits readers of the header only. The 13 is the chunk's length: two
// 4-byte dimensions and 5 more bytes. Explicit string lengths keep the zero bytes.
std::string tinyPNG(unsigned width, unsigned height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  put32(out, 13);
  out += "IHDR";
  put32(out, width);
  put32(out, height);
  out += std::string("\x08\x06\x00\x00\x00", 5);  // depth 8, RGBA, no interlace
  put32(out, 0);                                  // CRC (not checked by the header reader)
  out += std::string("\x00\x00\x00\x00IEND\xae\x42\x60\x82", 12);
  return out;
}

std::string tinyJPEG(unsigned width, unsigned height) {
  std::string out("\xff\xd8", 2);
  out += std::string("\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  out += std::string("\xff\xc0\x00\x0b\x08", 5);  // baseline frame, precision 8
  // JPEG puts height before width, unlike PNG. Each keeps only its low 16 bits, so 65536 would be
  // written as 0.
  put16(out, height);
  put16(out, width);
  out += std::string("\x01\x01\x11\x00", 4);  // one component
  out += std::string("\xff\xd9", 2);
  return out;
}

}  // namespace quobex::testing
