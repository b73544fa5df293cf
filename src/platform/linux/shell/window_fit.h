// Keeping the windows on the screen they open on. The main window's content gets its wanted size
// only when the whole frame fits the monitor's work area (the screen less its panels) with all the
// window adds around the content: the drawn title bar, the frame and its shadow, or the window
// manager's frame. The window is centred there, and every dialog of the window (message dialogs,
// file choosers and their confirmations) is shrunk and moved into the work area when it is shown.
#pragma once

#include <gtk/gtk.h>

namespace quobex::platform {

struct Extent {
  int width = 0, height = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

// The content's size and minimum size for a frame that adds `decorations` around the content:
// each as wanted where the frame then fits `workArea`, else what fits (at least one pixel).
struct ContentFit {
  Extent size, minimum;
  friend bool operator==(const ContentFit&, const ContentFit&) = default;
};
ContentFit fitContent(Extent wanted, Extent minimum, Extent decorations, Extent workArea);

// The frame moved the least distance that puts it inside the area; one larger than the area
// keeps its top left corner inside.
GdkRectangle moveInside(GdkRectangle frame, GdkRectangle area);

// The main window, before it is first shown: the content's default size and minimum (held by
// `content`) fitted to the work area of the monitor it opens on, and the window centred there.
// Each time it is mapped, the frame is measured and the window shrunk and moved inside again.
void fitMainWindow(GtkWindow* window, GtkWidget* content, Extent wanted, Extent minimum);

// From now on every window transient for `parent` is shrunk and moved into its monitor's work
// area when it is mapped. Gives the id for stopKeepingDialogsOnScreen, called before `parent`
// goes away. On the GTK thread.
gulong keepDialogsOnScreen(GtkWindow* parent);
void stopKeepingDialogsOnScreen(gulong id);

}  // namespace quobex::platform
