// Linked into every test program: the service clients take their proxy from the environment, so a
// proxy set where the tests run would carry their traffic off the machine. Tests that use a proxy
// hand it to the client explicitly.
#include <cstdlib>
#include <initializer_list>

namespace {

const bool kProxyVariablesCleared = [] {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
  return true;
}();

}  // namespace
