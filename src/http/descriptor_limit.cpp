/*
 * Takes the default connection cap from the process's soft descriptor limit and can raise that
 * limit to the hard one, so a default taken after raising has the larger limit to work from.
 */
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/server.h"

namespace quobex::http {

int maxConnectionsForLimit(std::uint64_t softLimit) {
  // A quarter of the limit, held between 8 and 4096: 1024 gives 256, 20 gives 8 and 65536 gives
  // 4096.
  return static_cast<int>(std::clamp<std::uint64_t>(softLimit / 4, 8, 4096));
}

int defaultMaxConnections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
    return maxConnectionsForLimit(4096 * 4);
  return maxConnectionsForLimit(rl.rlim_cur);
}

Result<std::uint64_t> raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return fail(std::string("getrlimit: ") + std::strerror(errno));
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return fail(std::string("setrlimit: ") + std::strerror(errno));
    }
    rl = raised;
  }
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

}  // namespace quobex::http
