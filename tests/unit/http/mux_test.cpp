#include "http/mux.h"

#include <gtest/gtest.h>

namespace quobex::http {
namespace {

Mux routeTable(std::string& hit) {
  Mux mux;
  for (std::string pattern :
       {"/", "/status", "/run/", "/schedule/", "/schedule/deep/", "/schedules", "/schedules/"}) {
    mux.handle(pattern, [&hit, pattern](const Request&, Reply& r) {
      hit = pattern;
      r.body = pattern;
    });
  }
  return mux;
}

TEST(Mux, RoutingRules) {
  struct Case {
    const char* target;
    const char* pattern;   // the handler that answers, or "" for a redirect
    const char* location;  // for a redirect
  };
  const Case cases[] = {
      {"/", "/", nullptr},
      {"/anything/else", "/", nullptr},
      {"/status", "/status", nullptr},
      {"/status/", "/", nullptr},  // exact patterns do not cover a subtree
      {"/run/abc", "/run/", nullptr},
      {"/run/a/b/c", "/run/", nullptr},
      {"/schedule/deep/x", "/schedule/deep/", nullptr},  // the longest pattern wins
      {"/schedule/x/run", "/schedule/", nullptr},
      {"/schedules", "/schedules", nullptr},
      {"/schedules/", "/schedules/", nullptr},
      {"/run", "", "/run/"},
      {"/schedule?x=1", "", "/schedule/?x=1"},
      {"/run/../status", "", "/status"},
      {"//status", "", "/status"},
      {"/run/./a/", "", "/run/a/"},
      {"/run/a%20b", "/run/", nullptr},
  };
  for (const auto& c : cases) {
    std::string hit;
    Mux mux = routeTable(hit);
    Request req = makeRequest("GET", c.target);
    Reply reply;
    mux.serve(req, reply);
    if (c.location) {
      EXPECT_EQ(reply.status, 301) << c.target;
      EXPECT_EQ(reply.headers.Get("Location"), c.location) << c.target;
      EXPECT_TRUE(hit.empty()) << c.target;
    } else {
      EXPECT_EQ(reply.status, 200) << c.target;
      EXPECT_EQ(hit, c.pattern) << c.target;
    }
  }
}

TEST(Mux, RedirectBodyAndDecodedPaths) {
  std::string hit;
  Mux mux = routeTable(hit);
  Reply reply;
  mux.serve(makeRequest("GET", "/run"), reply);
  EXPECT_EQ(reply.body, "<a href=\"/run/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(makeRequest("GET", "/run/a%20b%2Fc?params=%41").path, "/run/a b/c");
  EXPECT_EQ(makeRequest("GET", "/run/x?params=a+b&params=2").query("params"), "a b");
  EXPECT_EQ(makeRequest("GET", "/run/x?p=%zz&params=%41").query("params"), "A");
  EXPECT_EQ(makeRequest("GET", "/run/x").query("params"), "");
}

TEST(Mux, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"}, {"/", "/"}, {"/a/b/../c", "/a/c"}, {"/../..", "/"}, {"/a//b/", "/a/b/"}, {"/a/.", "/a"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

}  // namespace
}  // namespace quobex::http
