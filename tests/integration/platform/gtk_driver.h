// Helpers of the Xvfb smoke programs that drive real GTK windows: checks printed as "ok"/"FAIL",
// steps run against a window after it has painted, synthesised clicks and keys, screenshots, and
// a private X server made to look like a desktop session.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quobex::testing::gtk_driver {

inline int g_failures = 0;
inline std::string g_out;  // where the screenshots go

inline void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok) ++g_failures;
}

// A step acts on the prompt's window; `afterDraw` waits for the window's next paint first.
struct Step {
  std::function<void(GtkWidget*)> act;
  bool afterDraw = false;
};

// Runs the steps against the window that `find` gives, once it exists, each from the main loop
// the prompt runs.
class Driver {
 public:
  Driver(std::function<GtkWidget*()> find, std::vector<Step> steps)
      : find_(std::move(find)), steps_(std::move(steps)) {
    g_idle_add(&Driver::begin, this);
  }

 private:
  static gboolean begin(gpointer data) {
    auto* d = static_cast<Driver*>(data);
    GtkWidget* w = d->find_();
    if (w == nullptr || !gtk_widget_get_mapped(w)) return G_SOURCE_CONTINUE;  // the prompt opens in this loop
    d->window_ = w;
    // After each paint of the window (the prompt's own draw handler ends the draw signal).
    d->clock_ = GDK_FRAME_CLOCK(g_object_ref(gdk_window_get_frame_clock(gtk_widget_get_window(w))));
    d->handler_ = g_signal_connect(d->clock_, "after-paint", G_CALLBACK(&Driver::onPainted), d);
    d->waitingForDraw_ = true;
    gtk_widget_queue_draw(w);
    return G_SOURCE_REMOVE;
  }
  static void onPainted(GdkFrameClock*, gpointer data) {
    auto* d = static_cast<Driver*>(data);
    if (d->waitingForDraw_) {
      d->waitingForDraw_ = false;
      g_idle_add(&Driver::next, d);
    }
  }
  static gboolean next(gpointer data) {
    auto* d = static_cast<Driver*>(data);
    if (d->next_ >= d->steps_.size()) return G_SOURCE_REMOVE;
    Step& s = d->steps_[d->next_++];
    s.act(d->window_);
    if (d->next_ < d->steps_.size()) {
      if (d->steps_[d->next_].afterDraw) {
        d->waitingForDraw_ = true;
      } else {
        g_idle_add(&Driver::next, d);
      }
    }
    return G_SOURCE_REMOVE;
  }

  std::function<GtkWidget*()> find_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  GtkWidget* window_ = nullptr;
  GdkFrameClock* clock_ = nullptr;
  gulong handler_ = 0;
  bool waitingForDraw_ = false;
};

inline void screenshot(GtkWidget* w, const std::string& name) {
  gdk_display_sync(gdk_display_get_default());
  GdkWindow* gw = gtk_widget_get_window(w);
  const int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, width, height);
  check(shot != nullptr, name + ": the window could be read back");
  if (shot == nullptr) return;
  const std::string path = g_out + "/" + name;
  GError* err = nullptr;
  check(gdk_pixbuf_save(shot, path.c_str(), "png", &err, nullptr), name + ": saved at " + path);
  if (err) g_error_free(err);
  g_object_unref(shot);
}

// The colour at (x, y) of the window as the X server holds it.
inline std::string pixelAt(GtkWidget* w, int x, int y) {
  GdkPixbuf* p = gdk_pixbuf_get_from_window(gtk_widget_get_window(w), x, y, 1, 1);
  if (p == nullptr) return "none";
  const guchar* px = gdk_pixbuf_get_pixels(p);
  std::string out = std::to_string(px[0]) + "," + std::to_string(px[1]) + "," + std::to_string(px[2]);
  g_object_unref(p);
  return out;
}

inline GdkDevice* pointer() {
  return gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
}
inline GdkDevice* keyboard() {
  return gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default()));
}

inline void click(GtkWidget* w, int x, int y) {
  GdkEvent* ev = gdk_event_new(GDK_BUTTON_RELEASE);
  ev->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
  ev->button.send_event = TRUE;
  ev->button.time = GDK_CURRENT_TIME;
  ev->button.x = x;
  ev->button.y = y;
  ev->button.button = GDK_BUTTON_PRIMARY;
  gdk_event_set_device(ev, pointer());
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

inline void key(GtkWidget* w, guint keyval) {
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.keyval = keyval;
  gdk_event_set_device(ev, keyboard());
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

// The whole screen as the X server holds it.
inline void screenShot(const std::string& name) {
  gdk_display_sync(gdk_display_get_default());
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  check(shot != nullptr, name + ": the screen could be read back");
  if (shot == nullptr) return;
  const std::string path = g_out + "/" + name;
  check(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr), name + ": saved at " + path);
  g_object_unref(shot);
}

// Makes the private X server look to GTK like a desktop session, before GTK opens it: a window
// manager that takes client-side shadows (so GTK draws them around its windows), a compositor,
// and a panel `panelHeight` pixels high along the top, which the work area leaves out. Nothing
// moves windows: each goes where GTK puts it. The connection stays open for the rest of the
// process, since it holds the compositor's selection. False when the display cannot be opened.
inline bool pretendDesktop(int panelHeight) {
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return false;
  const Window root = DefaultRootWindow(x);
  Window check = XCreateSimpleWindow(x, root, -10, -10, 1, 1, 0, 0, 0);
  auto atom = [x](const char* name) { return XInternAtom(x, name, False); };
  auto set = [x](Window w, Atom name, Atom type, const void* data, int count) {
    XChangeProperty(x, w, name, type, 32, PropModeReplace, static_cast<const unsigned char*>(data), count);
  };
  const Atom wmCheck = atom("_NET_SUPPORTING_WM_CHECK");
  set(check, wmCheck, XA_WINDOW, &check, 1);
  set(root, wmCheck, XA_WINDOW, &check, 1);
  XChangeProperty(x, check, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("smoke"), 5);
  const Atom supported[] = {wmCheck, atom("_GTK_FRAME_EXTENTS"), atom("_NET_WORKAREA"),
                            atom("_NET_CURRENT_DESKTOP")};
  set(root, atom("_NET_SUPPORTED"), XA_ATOM, supported, 4);
  const long desktop = 0;
  set(root, atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL, &desktop, 1);
  const int screen = DefaultScreen(x);
  const long workArea[] = {0, panelHeight, DisplayWidth(x, screen), DisplayHeight(x, screen) - panelHeight};
  set(root, atom("_NET_WORKAREA"), XA_CARDINAL, workArea, 4);
  XSetSelectionOwner(x, atom(("_NET_WM_CM_S" + std::to_string(screen)).c_str()), check, CurrentTime);
  XSync(x, False);
  return true;
}

// The work area of the monitor a window is on.
inline GdkRectangle workAreaOf(GtkWidget* w) {
  GdkDisplay* d = gtk_widget_get_display(w);
  GdkRectangle area{0, 0, 0, 0};
  if (GdkMonitor* m = gdk_display_get_monitor_at_window(d, gtk_widget_get_window(w)))
    gdk_monitor_get_workarea(m, &area);
  return area;
}

// The window's frame on the screen: all it covers, decorations and shadow included.
inline GdkRectangle frameOf(GtkWidget* w) {
  GdkRectangle frame{0, 0, 0, 0};
  if (GdkWindow* gw = gtk_widget_get_window(w)) gdk_window_get_frame_extents(gw, &frame);
  return frame;
}

inline bool inside(const GdkRectangle& r, const GdkRectangle& area) {
  return r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width &&
         r.y + r.height <= area.y + area.height;
}

inline std::string show(const GdkRectangle& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
         std::to_string(r.y);
}

}  // namespace quobex::testing::gtk_driver
