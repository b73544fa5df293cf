// Where the page's web view keeps its own data (local storage, caches): the shell opens its
// website-data manager on these folders, and the local data erase removes them, so both take the
// names from here.
#pragma once

#include <filesystem>

namespace quobex::app {

struct WebViewDataFolders {
  // Local storage and the rest of the page's persistent website data.
  std::filesystem::path data;
  // What the web view may drop at any time.
  std::filesystem::path cache;
  bool empty() const { return data.empty() && cache.empty(); }
};

// "quobex-host/webkit" under $XDG_DATA_HOME (else $HOME/.local/share) and under $XDG_CACHE_HOME
// (else $HOME/.cache). A relative XDG value is ignored, as the base directory rules say; a folder
// whose base is unknown is empty.
WebViewDataFolders webViewDataFolders();

}  // namespace quobex::app
