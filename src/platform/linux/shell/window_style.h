// The main window and its styling: title, sizes, the drawn title bar in the application's colours.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "app/shell.h"

namespace quobex::platform {

GdkRGBA gdkColour(const app::RGBA& c);

// Title-bar colours are given when the bar and its text differ; unset ones are equal.
bool hasTitleBarColours(const app::WindowOptions& o);

// The window's style sheet; the title-bar rules only when the shell draws its own bar.
std::string windowCss(const app::WindowOptions& o, bool titleBar);

// A new top-level window holding `content`, titled, sized and styled as the options say. On the
// GTK thread.
GtkWidget* newMainWindow(const app::WindowOptions& o, GtkWidget* content);

}  // namespace quobex::platform
