#include "app/local_data/web_view_data.h"

#include <cstdlib>

#include "base/text.h"

namespace quobex::app {

namespace {

constexpr char kSubfolder[] = "quobex-host/webkit";

// The XDG variable when it holds an absolute path, else HOME joined with the fallback.
std::filesystem::path baseDir(const char* variable, const char* underHome) {
  if (const char* xdg = std::getenv(variable); xdg && !text::trimSpace(xdg).empty() && xdg[0] == '/') {
    return xdg;
  }
  if (const char* home = std::getenv("HOME"); home && !text::trimSpace(home).empty()) {
    return std::filesystem::path(home) / underHome;
  }
  return {};
}

}  // namespace

WebViewDataFolders webViewDataFolders() {
  WebViewDataFolders out;
  if (auto data = baseDir("XDG_DATA_HOME", ".local/share"); !data.empty()) out.data = data / kSubfolder;
  if (auto cache = baseDir("XDG_CACHE_HOME", ".cache"); !cache.empty()) out.cache = cache / kSubfolder;
  return out;
}

}  // namespace quobex::app
