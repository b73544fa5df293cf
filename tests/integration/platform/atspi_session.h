// What the tests of the real program under Xvfb share to read it as a screen reader does and to
// use it as a person does: the accessible tree over AT-SPI (names, roles, states), keys through
// XTest, screenshots of the whole screen, and the program's process. Each test sets g_out (where
// screenshots and logs go) and g_x (the display), and counts its failures in g_failures.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <atspi/atspi.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace quobex::testing::atspi {

inline int g_failures = 0;
inline std::string g_out;
// The program under test, whose windows topLevel looks in by default.
inline pid_t g_host = -1;

inline void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok) ++g_failures;
}

// Runs the main loop (AT-SPI's events and replies) until pred holds; false when only a hang would
// have kept it from holding.
inline bool waitFor(const std::function<bool()>& pred, const char* what, int limitSeconds = 90) {
  std::printf("waiting until %s\n", what);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      std::printf("gave up waiting until %s\n", what);
      return false;
    }
    // Wakes at least every 50 ms to look again: not every change arrives as an event.
    bool fired = false;
    const guint tick = g_timeout_add(
        50,
        [](gpointer f) -> gboolean {
          *static_cast<bool*>(f) = true;
          return G_SOURCE_REMOVE;
        },
        &fired);
    g_main_context_iteration(nullptr, TRUE);
    if (!fired) g_source_remove(tick);
  }
  return true;
}

inline std::string str(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

// One accessible as read now, past the client's cache.
struct Node {
  AtspiAccessible* obj = nullptr;
  std::string name, role;
  AtspiRole roleId = ATSPI_ROLE_INVALID;
  bool focused = false, focusable = false, checked = false, active = false, showing = false;
};

inline Node read(AtspiAccessible* a) {
  Node n;
  n.obj = a;
  n.name = str(atspi_accessible_get_name(a, nullptr));
  n.roleId = atspi_accessible_get_role(a, nullptr);
  n.role = str(atspi_accessible_get_role_name(a, nullptr));
  if (AtspiStateSet* s = atspi_accessible_get_state_set(a)) {
    n.focused = atspi_state_set_contains(s, ATSPI_STATE_FOCUSED);
    n.focusable = atspi_state_set_contains(s, ATSPI_STATE_FOCUSABLE);
    n.checked = atspi_state_set_contains(s, ATSPI_STATE_CHECKED);
    n.active = atspi_state_set_contains(s, ATSPI_STATE_ACTIVE);
    n.showing = atspi_state_set_contains(s, ATSPI_STATE_SHOWING);
    g_object_unref(s);
  }
  return n;
}

// The application of a process on the accessibility bus, or null.
inline AtspiAccessible* appOf(pid_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = nullptr;
  const int count = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < count && found == nullptr; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app == nullptr) continue;
    if (static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      found = app;
    } else {
      g_object_unref(app);
    }
  }
  g_object_unref(desktop);
  return found;
}

// The process's shown top-level window with this name, or null.
inline AtspiAccessible* topLevel(const std::string& name, pid_t pid = g_host) {
  AtspiAccessible* app = appOf(pid);
  if (app == nullptr) return nullptr;
  AtspiAccessible* found = nullptr;
  atspi_accessible_clear_cache(app);
  const int count = atspi_accessible_get_child_count(app, nullptr);
  for (int i = 0; i < count && found == nullptr; ++i) {
    AtspiAccessible* w = atspi_accessible_get_child_at_index(app, i, nullptr);
    if (w == nullptr) continue;
    if (str(atspi_accessible_get_name(w, nullptr)) == name && read(w).showing) {
      found = w;
    } else {
      g_object_unref(w);
    }
  }
  g_object_unref(app);
  return found;
}

inline void collect(AtspiAccessible* a, int depth, std::vector<Node>& out, std::ostringstream& tree) {
  Node n = read(a);
  tree << std::string(depth * 2, ' ') << n.role << " \"" << n.name << "\"" << (n.focusable ? " focusable" : "")
       << (n.focused ? " focused" : "") << (n.checked ? " checked" : "") << (n.active ? " active" : "") << "\n";
  out.push_back(n);
  const int count = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < count; ++i) {
    if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr)) collect(c, depth + 1, out, tree);
  }
}

inline const Node* find(const std::vector<Node>& nodes, AtspiRole role, const std::string& name) {
  for (const Node& n : nodes)
    if (n.roleId == role && n.name == name) return &n;
  return nullptr;
}

// The first object of this role in the tree below a (a itself included), referenced, or null.
inline AtspiAccessible* firstOfRole(AtspiAccessible* a, AtspiRole role) {
  if (atspi_accessible_get_role(a, nullptr) == role) return static_cast<AtspiAccessible*>(g_object_ref(a));
  AtspiAccessible* found = nullptr;
  const int count = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < count && found == nullptr; ++i) {
    if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr)) {
      found = firstOfRole(c, role);
      g_object_unref(c);
    }
  }
  return found;
}

// The object below a that holds the focus now, read fresh (one query of the tree), referenced, or null.
inline AtspiAccessible* focusedIn(AtspiAccessible* a) {
  AtspiCollection* tree = atspi_accessible_get_collection_iface(a);
  if (tree == nullptr) return nullptr;
  atspi_accessible_clear_cache(a);
  AtspiStateSet* focused = atspi_state_set_new(nullptr);
  atspi_state_set_add(focused, ATSPI_STATE_FOCUSED);
  AtspiMatchRule* rule = atspi_match_rule_new(focused, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE,
                                              nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                                              ATSPI_Collection_MATCH_NONE, FALSE);
  GArray* matches = atspi_collection_get_matches(tree, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, nullptr);
  AtspiAccessible* found = nullptr;
  if (matches != nullptr) {
    if (matches->len > 0) found = g_array_index(matches, AtspiAccessible*, 0);
    for (guint i = 1; i < matches->len; ++i) g_object_unref(g_array_index(matches, AtspiAccessible*, i));
    g_array_free(matches, TRUE);
  }
  g_object_unref(rule);
  g_object_unref(focused);
  g_object_unref(tree);
  return found;
}

inline Display* g_x = nullptr;

inline std::string windowName(Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(g_x, w, XInternAtom(g_x, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(g_x, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

inline Window xWindowNamed(const std::string& name) {
  Window root = DefaultRootWindow(g_x), parent, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(g_x, root, &root, &parent, &children, &count) != 0) {
    // The shown one: the toolkit's hidden client leader may carry the name too.
    for (unsigned int i = 0; i < count && found == 0; ++i) {
      XWindowAttributes attrs;
      if (windowName(children[i]) == name && XGetWindowAttributes(g_x, children[i], &attrs) != 0 &&
          attrs.map_state == IsViewable)
        found = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// A key pressed and released, with modifiers held around it, as the keyboard sends it.
inline void key(KeySym sym, std::vector<KeySym> modifiers = {}) {
  for (KeySym m : modifiers) XTestFakeKeyEvent(g_x, XKeysymToKeycode(g_x, m), True, CurrentTime);
  XTestFakeKeyEvent(g_x, XKeysymToKeycode(g_x, sym), True, CurrentTime);
  XTestFakeKeyEvent(g_x, XKeysymToKeycode(g_x, sym), False, CurrentTime);
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m)
    XTestFakeKeyEvent(g_x, XKeysymToKeycode(g_x, *m), False, CurrentTime);
  XFlush(g_x);
}

inline void screenshot(const std::string& name) {
  const Window root = DefaultRootWindow(g_x);
  XWindowAttributes attrs;
  XGetWindowAttributes(g_x, root, &attrs);
  XImage* img = XGetImage(g_x, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (img == nullptr) {
    check(false, name + ": the screen could be read");
    return;
  }
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attrs.width, attrs.height);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      guchar* d = px + y * stride + x * 3;
      d[0] = (p >> 16) & 0xff;
      d[1] = (p >> 8) & 0xff;
      d[2] = p & 0xff;
    }
  }
  XDestroyImage(img);
  const std::string path = g_out + "/" + name;
  check(gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr) != FALSE,
        name + ": " + std::to_string(attrs.width) + "x" + std::to_string(attrs.height) + " saved at " + path);
  g_object_unref(pb);
}

// A process started here, and its wait status once it has ended.
struct Child {
  pid_t pid = -1;
  int status = -1;
  bool ended() {
    int st = 0;
    if (status == -1 && waitpid(pid, &st, WNOHANG) == pid) status = st;
    return status != -1;
  }
  bool exitedWith(int code) const { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }
  void end() {
    if (pid > 0 && !ended()) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Runs the command line in the data folder, its output in the log.
inline pid_t startHost(std::vector<std::string> argv, const char* dataDir, const std::string& logName) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string log = g_out + "/" + logName;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dataDir) != 0) _exit(127);
    if (FILE* f = std::freopen(log.c_str(), "w", stdout)) (void)f;
    dup2(STDOUT_FILENO, STDERR_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}
inline pid_t startHost(const char* exe, const char* dataDir, const std::string& logName) {
  return startHost(std::vector<std::string>{exe}, dataDir, logName);
}

// Tells the accessibility bus that assistive technology is on, as a screen reader does.
inline void enableAccessibility() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  check(r != nullptr, std::string("the accessibility bus is switched on") + (err ? std::string(": ") + err->message : ""));
  if (r) g_variant_unref(r);
  if (err) g_error_free(err);
  g_object_unref(bus);
}

// The colour at a point of the screen, as "r,g,b".
inline std::string pixelAt(int x, int y) {
  XImage* img = XGetImage(g_x, DefaultRootWindow(g_x), x, y, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return "none";
  const unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return std::to_string((p >> 16) & 0xff) + "," + std::to_string((p >> 8) & 0xff) + "," + std::to_string(p & 0xff);
}

// Where an accessible lies on the screen, or none.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool valid = false;
};
inline Box extents(AtspiAccessible* a) {
  Box box;
  AtspiComponent* c = atspi_accessible_get_component_iface(a);
  if (c == nullptr) return box;
  if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
    box = {r->x, r->y, r->width, r->height, r->width > 0 && r->height > 0};
    g_free(r);
  }
  g_object_unref(c);
  return box;
}

// A click of the first button at the middle of what the accessible covers, as the mouse makes it.
inline bool clickOn(AtspiAccessible* a) {
  const Box b = extents(a);
  if (!b.valid) return false;
  XTestFakeMotionEvent(g_x, -1, b.x + b.width / 2, b.y + b.height / 2, CurrentTime);
  XTestFakeButtonEvent(g_x, 1, True, CurrentTime);
  XTestFakeButtonEvent(g_x, 1, False, CurrentTime);
  XFlush(g_x);
  return true;
}

// The text an accessible and everything in it show, in order (the objects embedded in a text
// stand for their own, which follows).
inline std::string textOf(AtspiAccessible* a) {
  std::string out;
  if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
    std::string own = str(atspi_text_get_text(t, 0, -1, nullptr));
    g_object_unref(t);
    for (std::size_t at; (at = own.find("\xef\xbf\xbc")) != std::string::npos;) own.erase(at, 3);
    out += own;
  }
  const int count = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < count; ++i) {
    if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr)) {
      const std::string inner = textOf(c);
      if (!inner.empty() && out.find(inner) == std::string::npos) out += (out.empty() ? "" : " ") + inner;
      g_object_unref(c);
    }
  }
  return out;
}

}  // namespace quobex::testing::atspi
