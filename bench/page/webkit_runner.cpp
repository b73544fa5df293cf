// The page benchmarks' runner in the window's own engine: a GTK window with a WebKit view set up
// as the program's (WebKit's default compositing, 1280 x 800), which loads PAGE from FOLDER
// through a custom scheme (so the page's policy treats its files as its own origin), and prints
// the first text the page posts to window.webkit.messageHandlers.bench as its last line, then
// exits. A key name posted to window.webkit.messageHandlers.key ("n", "BackSpace", "ctrl+a") is
// pressed and released on the window as the keyboard would, so that typing takes the engine's own
// input path. Needs an X display (run it under xvfb-run); bench/page/run.mjs builds the folder
// and starts this.
//   bench_page_webkit FOLDER [PAGE] [SECONDS]   (PAGE: index.html, SECONDS: 300)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr char kScheme[] = "bench";

struct Runner {
  std::string folder;
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  int rc = 1;
};

const char* mimeOf(const std::string& path) {
  auto ends = [&](const char* tail) {
    const std::string t(tail);
    return path.size() >= t.size() && path.compare(path.size() - t.size(), t.size(), t) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

// bench://page/NAME is FOLDER/NAME; no other folder is reachable.
void onRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* runner = static_cast<Runner*>(data);
  std::string name = webkit_uri_scheme_request_get_path(request);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  gchar* contents = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (name.find("..") != std::string::npos ||
      !g_file_get_contents((runner->folder + "/" + name).c_str(), &contents, &size, &error)) {
    if (error == nullptr) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", name.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mimeOf(name));
  g_object_unref(stream);
}

void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* runner = static_cast<Runner*>(data);
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  g_free(text);
  runner->rc = 0;
  g_main_loop_quit(runner->loop);
}

// "ctrl+a": the key and its modifiers, as GDK names them.
void pressKey(GtkWidget* window, const std::string& name) {
  guint modifiers = 0;
  std::string key = name;
  if (key.rfind("ctrl+", 0) == 0 && key.size() > 5) {
    modifiers = GDK_CONTROL_MASK;
    key.erase(0, 5);
  }
  const guint keyval = gdk_keyval_from_name(key.c_str());
  if (keyval == GDK_KEY_VoidSymbol) {
    std::fprintf(stderr, "no such key: %s\n", name.c_str());
    return;
  }
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkKeymapKey* entries = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &entries, &count);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = modifiers;
    event->key.keyval = keyval;
    event->key.hardware_keycode = count > 0 ? static_cast<guint16>(entries[0].keycode) : 0;
    event->key.group = count > 0 ? static_cast<guint8>(entries[0].group) : 0;
    gdk_event_set_device(event, keyboard);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(entries);
}

void onKey(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  gchar* name = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  pressKey(static_cast<Runner*>(data)->window, name);
  g_free(name);
}

void onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  std::fprintf(stderr, "cannot load %s: %s\n", uri, error ? error->message : "unknown error");
  g_main_loop_quit(static_cast<Runner*>(data)->loop);
}

gboolean onTimeout(gpointer data) {
  std::fputs("the page posted no result in time\n", stderr);
  g_main_loop_quit(static_cast<Runner*>(data)->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bench_page_webkit FOLDER [PAGE] [SECONDS]\n", stderr);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("cannot open the display (run under xvfb-run)\n", stderr);
    return 1;
  }
  Runner runner;
  runner.folder = argv[1];
  const std::string page = argc > 2 ? argv[2] : "index.html";
  const guint seconds = argc > 3 ? static_cast<guint>(std::atoi(argv[3])) : 300;
  runner.loop = g_main_loop_new(nullptr, FALSE);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, kScheme, onRequest, &runner, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(onMessage), &runner);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::key", G_CALLBACK(onKey), &runner);
  webkit_user_content_manager_register_script_message_handler(content, "key");

  // The page's console goes to standard output too, before the result's line.
  WebKitSettings* settings = webkit_settings_new_with_settings("enable-write-console-messages-to-stdout", TRUE, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), &runner);

  GtkWidget* window = runner.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));

  const std::string uri = std::string(kScheme) + "://page/" + page;
  webkit_web_view_load_uri(view, uri.c_str());
  g_timeout_add_seconds(seconds, onTimeout, &runner);
  g_main_loop_run(runner.loop);

  gtk_widget_destroy(window);
  g_object_unref(content);
  g_object_unref(context);
  g_main_loop_unref(runner.loop);
  return runner.rc;
}
