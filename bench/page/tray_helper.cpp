// The tray memory benchmark's helper (bench/page/tray_memory.mjs), one job per mode:
//   watch            a StatusNotifierWatcher with a tray host on the session bus; prints each item
//                    that registers ("item SERVICE") and stays until SIGTERM
//   activate SERVICE a left click on the item, as a tray host sends it
//   close TITLE      the window manager's close request (WM_DELETE_WINDOW) to the shown window so
//                    titled
//   blank            a window holding a blank WebKit view, set up as the program's; prints "ready"
//                    once it has loaded and stays until SIGTERM (the figure to compare with)
//   tick             the same view, its page rewriting one short text once a second: what any
//                    page that ticks costs this WebKit at rest (the idle CPU benchmark's floor)
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "close_request.h"
#include "sni_bus.h"
// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

int watch() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) {
    std::fprintf(stderr, "no session bus\n");
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  quobex::testing::sni::Watcher watcher(address);
  if (!watcher.start(true)) {
    std::fprintf(stderr, "cannot own the watcher's name\n");
    return 1;
  }
  std::thread([&watcher] {
    std::size_t seen = 0;
    for (;;) {
      auto items = watcher.waitForItems(seen + 1, std::chrono::hours(24));
      for (; seen < items.size(); ++seen) std::printf("item %s\n", items[seen].c_str());
      std::fflush(stdout);
    }
  }).detach();
  int sig = 0;
  sigwait(&set, &sig);
  std::_Exit(0);  // the item thread waits on the watcher
}

int activate(const std::string& service) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    std::fprintf(stderr, "session bus: %s\n", err ? err->message : "?");
    return 1;
  }
  std::string error;
  GVariant* reply = quobex::testing::sni::call(bus, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                              "Activate", g_variant_new("(ii)", 0, 0), &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "Activate: %s\n", error.c_str());
    return 1;
  }
  g_variant_unref(reply);
  return 0;
}

// The top-level window whose WM_NAME is `title`, searched below `w`.
Window findTitled(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    bool match = title == name;
    XFree(name);
    XWindowAttributes a{};
    match = match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
    if (match) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && found == 0; ++i) found = findTitled(d, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

int closeWindow(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const Window w = findTitled(d, DefaultRootWindow(d), title);
  if (w == 0) {
    std::fprintf(stderr, "no window titled %s\n", title.c_str());
    XCloseDisplay(d);
    return 1;
  }
  quobex::testing::sendCloseRequest(d, w);
  XCloseDisplay(d);
  return 0;
}

int blank(bool ticks) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     std::printf("ready\n");
                     std::fflush(stdout);
                   }), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  const char* page = ticks ? "<!doctype html><html><body><span id=t>0</span><script>let n = 0;"
                             "setInterval(() => { document.getElementById('t').firstChild.data = String(++n); }, 1000);"
                             "</script></body></html>"
                           : "<!doctype html><html><body></body></html>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "watch") return watch();
  if (mode == "activate" && argc > 2) return activate(argv[2]);
  if (mode == "close" && argc > 2) return closeWindow(argv[2]);
  if (mode == "blank" || mode == "tick") return blank(mode == "tick");
  std::fprintf(stderr, "usage: %s watch | activate SERVICE | close TITLE | blank | tick\n", argv[0]);
  return 2;
}
