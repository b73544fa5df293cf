// The shell's dialogs and the clipboard: GTK's file choosers, message dialogs and clipboard. Each
// runs on the GTK thread; the dialogs block it in a nested loop until answered.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "app/shell.h"
#include "base/error.h"

namespace quobex::platform {

// The chosen path, or "" when the user cancelled.
Result<std::string> runFileDialog(GtkWindow* parent, const app::FileDialogOptions& options, bool save);

// The label of the button pressed; the cancel button's when closed without one. With no buttons
// given, "Yes" and "No" for a question, else "OK".
Result<std::string> runMessageDialog(GtkWindow* parent, const app::MessageDialogOptions& options);

void setClipboardText(std::string_view text);

}  // namespace quobex::platform
