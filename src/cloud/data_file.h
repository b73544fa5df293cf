// The relay's own small JSON data files (key pins, seen request nonces): read once at start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"

namespace quobex::cloud {

// Decodes the file into `into`. Nothing is read when there is no path or no file; otherwise the
// error that kept it from being read, which its owner keeps so that the file is never overwritten.
template <class T>
std::optional<Error> readDataFile(const std::optional<std::filesystem::path>& path, T& into, std::string_view what) {
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec) && !ec) return std::nullopt;
  auto text = files::readFile(*path);
  if (!text) return text.error();
  if (!json::decodeInto(*text, into)) return Error(path->string() + ": cannot decode " + std::string(what));
  return std::nullopt;
}

}  // namespace quobex::cloud
