// The account service's profile route on the services double, with a profile the test sets:
// GET "/account/profile" answers the current profile to a bearer of a live session of the
// account model and 401 {"error":"access_token_invalid"} to anyone else. Avatar bytes are made
// by the test (tinyPNG, tinyJPEG).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "fakes/services_double.h"

namespace quobex::testing {

struct ProfileFixture {
  std::string displayName;
  std::optional<std::string> avatarBase64;
  std::optional<std::string> avatarContentType;
  // The raw JSON value of "profileUpdatedAt" ("null" when absent).
  std::string profileUpdatedAtJson = "null";
};

class ProfileRoutes {
 public:
  // Installs the route (replacing the model's own); svc must outlive the routes' use.
  explicit ProfileRoutes(ServicesDouble& svc);

  void set(ProfileFixture p);
  int fetches() const;

 private:
  ServicesDouble& svc_;
  mutable std::mutex mu_;
  ProfileFixture profile_;
};

// Small valid images of the given size.
std::string tinyPNG(unsigned width = 1, unsigned height = 1);
std::string tinyJPEG(unsigned width = 1, unsigned height = 1);

}  // namespace quobex::testing
