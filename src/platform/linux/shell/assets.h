// The page's built files, held inside the executable (generated from frontend/dist at build time).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quobex::platform {

struct EmbeddedFile {
  std::string_view path;  // relative to the page's root, "/"-separated: "index.html"
  std::string_view mime;
  const unsigned char* data;
  std::size_t size;
};

// Every embedded file, in path order. Defined by the generated source.
std::span<const EmbeddedFile> embeddedFiles();

// The file at a relative path, or nullptr.
const EmbeddedFile* findEmbeddedFile(std::string_view path);

}  // namespace quobex::platform
