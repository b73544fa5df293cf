/*
 * Recognises the two known mode names, gives the same service address for either API whatever the
 * mode, and builds the per-mode names of data files.
 */
#include "backend/mode.h"

#include "appinfo/appinfo.h"

namespace quobex::backend {

bool Valid(Mode m) { return m == kVuzuDavazo || m == kCloudflare; }

std::string AccountAPIBaseURL(Mode) { return appinfo::currentInstallation().serviceBaseURL; }

std::string CloudAPIBaseURL(Mode m) { return AccountAPIBaseURL(m); }

std::string NamespacedPath(Mode m, std::string_view path) {
  if (m != kCloudflare) return std::string(path);
  std::size_t ext = path.size();
  // Stopping at a separator keeps a dot in a folder name from counting as an extension:
  // a.d/Profile becomes a.d/Profile.cloudflare.
  for (std::size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = i;
      break;
    }
  }
  std::string out(path.substr(0, ext));
  out += ".";
  out += kCloudflare;
  out += path.substr(ext);
  return out;
}

}  // namespace quobex::backend
