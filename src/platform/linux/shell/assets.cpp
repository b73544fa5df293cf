/*
 * Finds a page file by exact path, scanning the embedded table and copying nothing.
 */
#include "platform/linux/shell/assets.h"

namespace quobex::platform {

const EmbeddedFile* findEmbeddedFile(std::string_view path) {
  for (const EmbeddedFile& f : embeddedFiles()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace quobex::platform
