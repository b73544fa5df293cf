// The tray icon: our own artwork, drawn with cairo (a blue rounded square holding a white command
// prompt, ">_"), written as a PNG where the tray host can read it.
#pragma once

#include <cairo.h>

#include <filesystem>
#include <string>

#include "base/error.h"

namespace quobex::platform {

inline constexpr char kTrayIconName[] = "quobex-host-tray";

// Draws the icon into a size x size area at the origin.
void DrawTrayIcon(cairo_t* cr, int size);
// Writes "<name>.png" of size x size pixels into dir (made when missing); gives the file's path.
Result<std::filesystem::path> WriteTrayIcon(const std::filesystem::path& dir, int size);
// Where the program keeps it: $XDG_RUNTIME_DIR/quobex-host/icons, else the user's cache folder.
std::filesystem::path TrayIconDir();

}  // namespace quobex::platform
