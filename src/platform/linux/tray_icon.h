// The tray icon: our own artwork, drawn with cairo (a blue rounded square holding a white command
// prompt, ">_"); the tray sends it as pixmaps, and it can be written as a PNG.
#pragma once

#include <cairo.h>

#include <filesystem>
#include <string>

#include "base/error.h"

namespace quobex::platform {

inline constexpr char kTrayIconName[] = "quobex-host-tray";

// Draws the icon into a size x size area at the origin.
void drawTrayIcon(cairo_t* cr, int size);
// Writes "<name>.png" of size x size pixels into dir (made when missing); gives the file's path.
Result<std::filesystem::path> writeTrayIcon(const std::filesystem::path& dir, int size);

}  // namespace quobex::platform
