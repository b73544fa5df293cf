/*
 * Runs the desktop window on GTK: it shows the embedded page in a WebKit view and carries calls,
 * answers and events between the page and the application. RunShell creates the shell, opens the
 * window and runs the loop until a quit. A page message is checked on the GTK thread, served on a
 * thread of its own, and its answer is posted back as a script. Other threads reach the window
 * through a task queue, whose closed flag and entries share one mutex. When the loop ends the
 * queue closes first, which frees waiting threads before start-up is joined and shutdown runs.
 */
#include "app/shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include <atomic>
#include <charconv>
#include <chrono>
#include <clocale>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/shell/assets.h"
#include "app/shell/page_bridge.h"
#include "base/files.h"
#include "base/stdio.h"

namespace quobex::app::shell {

namespace {

// The error for callers whose work can no longer run because the loop has ended.
constexpr char kClosedText[] = "the window is closed";
// The longest Snapshot waits for its picture before it gives up.
constexpr auto kSnapshotLimit = std::chrono::seconds(15);
constexpr int kMaxCrashReloads = 3;

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

// The page may only load from itself; everything else it needs comes through the bridge.
constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The parts of an address that the checks below compare. With ok false the other fields hold their
// defaults; port is -1 when the address names none.
struct UriParts {
  std::string scheme, host, path;
  int port = -1;
  bool hasUserInfo = false;
  bool ok = false;
};

UriParts ParseUri(const char* text) {
  UriParts parts;
  if (text == nullptr) return parts;
  GUri* uri = g_uri_parse(text, G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return parts;
  auto lower = [](const char* s) {
    std::string out = s ? s : "";
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
  };
  parts.scheme = lower(g_uri_get_scheme(uri));
  parts.host = lower(g_uri_get_host(uri));
  parts.path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  parts.port = g_uri_get_port(uri);
  parts.hasUserInfo = g_uri_get_userinfo(uri) != nullptr;
  parts.ok = true;
  g_uri_unref(uri);
  return parts;
}

bool IsPageAddress(const char* text) {
  UriParts u = ParseUri(text);
  return u.ok && u.scheme == kPageScheme && u.host == kPageHost && u.port == -1 && !u.hasUserInfo;
}

// What may leave the page for the system's handlers: web pages and mail.
bool IsExternalAddress(const char* text) {
  // Mail addresses have no host, so they are accepted before the host test. A web address must
  // name one, and other schemes, "file" among them, are refused.
  UriParts u = ParseUri(text);
  if (!u.ok) return false;
  if (u.scheme == "mailto") return true;
  return (u.scheme == "http" || u.scheme == "https") && !u.host.empty();
}

// Asks the desktop for the default handler and turns its GError into a Result; the GError is owned
// here and freed once its text is copied.
Result<> LaunchDefault(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "no handler";
    if (err) g_error_free(err);
    return Fail("could not open " + uri + ": " + text);
  }
  return {};
}

// The alpha goes through to_chars because that ignores the locale: a half is written "0.5" even
// where the user's locale would write "0,5", which CSS would not parse. For example {27, 38, 54,
// 0.5} gives "rgba(27,38,54,0.5)".
std::string CssColour(const RGBA& c) {
  char alpha[32];
  auto [end, ec] = std::to_chars(alpha, alpha + sizeof alpha, c.a);
  std::string a = ec == std::errc() ? std::string(alpha, end) : "1";
  return "rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," + a +
         ")";
}

// GDK wants channels from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2; the alpha is already on
// that scale.
GdkRGBA GdkColour(const RGBA& c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a}; }

bool SameColour(const RGBA& a, const RGBA& b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// Title-bar colours are given when the bar and its text differ; unset ones are equal.
bool HasTitleBarColours(const WindowOptions& o) { return !SameColour(o.titleBarActive, o.titleTextActive); }

// Builds the style sheet for the window. Without title-bar colours it holds the background rule
// alone, which leaves the desktop's own decoration as it is. The inactive colours go on the
// :backdrop state, which GTK sets while the window lacks the focus. The class names in the
// selectors must match those Open puts on the window and the header bar.
std::string WindowCss(const WindowOptions& o, bool titleBar) {
  std::string css = "window.quobex-main { background-color: " + CssColour(o.background) + "; }\n";
  if (!titleBar) return css;
  const std::string barA = CssColour(o.titleBarActive), barI = CssColour(o.titleBarInactive);
  const std::string textA = CssColour(o.titleTextActive), textI = CssColour(o.titleTextInactive);
  const std::string borderA = CssColour(o.borderActive), borderI = CssColour(o.borderInactive);
  css += "window.quobex-main headerbar.quobex-titlebar { background-image: none; background-color: " + barA +
         "; border-color: " + borderA + "; color: " + textA + "; box-shadow: none; }\n";
  css += "window.quobex-main headerbar.quobex-titlebar:backdrop { background-color: " + barI +
         "; border-color: " + borderI + "; color: " + textI + "; }\n";
  css += "window.quobex-main headerbar.quobex-titlebar .title { color: " + textA + "; }\n";
  css += "window.quobex-main headerbar.quobex-titlebar:backdrop .title { color: " + textI + "; }\n";
  css +=
      "window.quobex-main headerbar.quobex-titlebar button { color: " + textA +
      "; background-image: none; background-color: transparent; border-color: transparent; box-shadow: none; "
      "text-shadow: none; -gtk-icon-shadow: none; }\n";
  css +=
      "window.quobex-main headerbar.quobex-titlebar button:hover { background-color: rgba(255,255,255,0.1); "
      "}\n";
  css += "window.quobex-main headerbar.quobex-titlebar:backdrop button { color: " + textI + "; }\n";
  css += "window.quobex-main decoration { box-shadow: 0 0 0 1px " + borderA +
         ", 0 3px 9px 1px rgba(0,0,0,0.35); }\n";
  css += "window.quobex-main decoration:backdrop { box-shadow: 0 0 0 1px " + borderI +
         ", 0 2px 6px 1px rgba(0,0,0,0.2); }\n";
  return css;
}

// Serves the embedded page for quobex://app/...
void OnPageRequest(WebKitURISchemeRequest* request, gpointer) {
  UriParts u = ParseUri(webkit_uri_scheme_request_get_uri(request));
  std::string path = u.path;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const EmbeddedFile* file = u.ok && u.host == kPageHost ? FindEmbeddedFile(path) : nullptr;
  if (file == nullptr) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The stream reads the embedded bytes in place, without a copy or a free function, so they must
  // outlive every response made from them.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(file->data, static_cast<gssize>(file->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
  const std::string mime(file->mime);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // The headers replace the response's own, so they carry the type as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The policy goes with the HTML document, since it is the document's policy that governs what
  // its scripts, styles and images may load.
  if (mime == "text/html")
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  // This call takes over the headers, so they are not released here, unlike the response and the
  // stream, whose local references are dropped below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

#ifdef NDEBUG
// Release builds keep only the editing entries: no reload, inspector, or opening elsewhere.
gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // A list of what to keep, so an entry WebKit adds later, or a custom one, is dropped by default.
  auto keep = [](WebKitContextMenuAction a) {
    switch (a) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        return true;
      default:
        return false;
    }
  };
  // Items are collected first and removed after the walk, because removing one would change the
  // list being walked. With Back, separator, Copy, separator, separator, Reload, the walk drops
  // Back, the first and third separators and Reload; the check after it drops the separator left
  // at the end, so Copy remains.
  std::vector<WebKitContextMenuItem*> drop;
  bool lastWasSeparator = true;  // drops leading and doubled separators
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (lastWasSeparator) drop.push_back(item);
      lastWasSeparator = true;
    } else if (!keep(webkit_context_menu_item_get_stock_action(item))) {
      drop.push_back(item);
    } else {
      lastWasSeparator = false;
    }
  }
  for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
  // The walk leaves no two separators in a row, so at most one can remain at the end and a single
  // check is enough.
  guint n = webkit_context_menu_get_n_items(menu);
  if (n > 0) {
    WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, n - 1);
    if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu at all
}
#endif

class GtkShell;

// Shells stay alive to the end of the process: call threads and the application may still hold
// one after its loop has ended, and whatever they ask of it then is dropped.
void KeepForever(std::shared_ptr<GtkShell> shell) {
  // Both objects are allocated and deliberately not freed, so no static destructor takes them away
  // at exit while a detached call thread still uses a shell.
  static std::mutex* mu = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<GtkShell>>;
  std::lock_guard lock(*mu);
  kept->push_back(std::move(shell));
}

// The shell itself. Widgets and the web view are touched on the GTK thread; methods called from
// elsewhere go through Post, which does not wait, or Invoke, which does. The bare `this` in queued
// work relies on KeepForever holding the shell. Open must succeed before Run, and Run is meant for
// one pass, since it destroys the window and closes the queue for good.
class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(ShellHooks hooks, CallHandler handler) : hooks_(std::move(hooks)), handler_(std::move(handler)) {}

  // Both on the GTK thread.
  Result<> Open(const WindowOptions& options, const ShellExtras& extras);
  // Blocks until the loop ends; the result is 0 after a normal end and 1 when the start-up thread
  // could not be created.
  int Run();

  void EmitEvent(std::string_view name, std::string payloadJSON) override {
    // Events before Run opens the gate or after the loop has ended are discarded. The script text
    // is built on the caller's thread, so the GTK thread has only to evaluate it.
    if (!eventsOpen_.load()) return;
    Post([this, script = EventScript(name, payloadJSON)] { EvalInPage(script); });
  }

  void ShowWindow() override {
    Post([this] {
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void HideWindow() override {
    Post([this] { gtk_widget_hide(window_); });
  }
  void UnminimiseWindow() override {
    Post([this] {
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void SetAlwaysOnTop(bool on) override {
    Post([this, on] { gtk_window_set_keep_above(GTK_WINDOW(window_), on); });
  }

  void Quit() override {
    // The hook may keep the application open by returning true; without a hook the quit goes
    // ahead. It runs here, before anything is posted, so a slow hook holds up the caller and not
    // the window, unless the caller is the GTK thread.
    if (hooks_.beforeClose && hooks_.beforeClose()) return;
    Post([this] { EndLoop(); });
  }

  Result<> OpenURL(std::string_view url) override {
    std::string target(url);
    // Refused before any work is queued, so a bad address fails at once, whatever the state of the
    // window.
    if (!IsExternalAddress(target.c_str())) return Fail("unsupported address: " + target);
    return Invoke([target]() -> Result<> { return LaunchDefault(target); });
  }

  Result<std::string> OpenFileDialog(const FileDialogOptions& options) override {
    return FileDialog(options, false);
  }
  Result<std::string> SaveFileDialog(const FileDialogOptions& options) override {
    return FileDialog(options, true);
  }
  Result<std::string> MessageDialog(const MessageDialogOptions& options) override;

  Result<> SetClipboardText(std::string_view text) override {
    // The caller waits for the GTK thread, so a success means the text has been handed to the
    // clipboard, and a closed window is reported as an error.
    return Invoke([t = std::string(text)]() -> Result<> {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), t.data(),
                             static_cast<gint>(t.size()));
      return {};
    });
  }

  Result<> Snapshot(const std::string& path);

 private:
  // Work for the GTK thread: `run` there, or `drop` (on the GTK thread too) once the loop has ended.
  struct Task {
    // RunTask is a plain C callback that receives just the task, so the task carries its shell.
    GtkShell* shell;
    std::function<void()> run, drop;
    // The id of the idle source, kept so that Close can remove the source of a task that has not
    // run.
    guint source = 0;
  };

  // Compares with the thread that called Open, so the answer has a meaning only after Open has
  // begun.
  bool OnGtkThread() const { return std::this_thread::get_id() == gtkThread_; }

  // Queues work for the GTK thread without waiting; false (and `drop` not called) once closed.
  bool Post(std::function<void()> run, std::function<void()> drop = {}) {
    auto task = std::make_unique<Task>(Task{this, std::move(run), std::move(drop)});
    Task* raw = task.get();
    // The lock covers the closed check, the source and the map entry together. The GTK thread may
    // pick the source up at once, but RunTask needs the same lock and so cannot look for the entry
    // before it is there; nor can Close run between the check and the insert and miss the task.
    std::lock_guard lock(mu_);
    if (closed_) return false;
    raw->source = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::RunTask, raw, nullptr);
    tasks_.emplace(raw, std::move(task));
    return true;
  }

  static gboolean RunTask(gpointer data) {
    auto* raw = static_cast<Task*>(data);
    GtkShell* self = raw->shell;
    std::unique_ptr<Task> task;
    {
      std::lock_guard lock(self->mu_);
      // The entry is moved out of the map before it runs, so a Close during the task neither drops
      // it nor removes its source.
      auto it = self->tasks_.find(raw);
      if (it != self->tasks_.end()) {
        task = std::move(it->second);
        self->tasks_.erase(it);
      }
    }
    // Runs without the lock, because the work may post more tasks or, for a dialog, turn a nested
    // loop that runs other tasks; either would deadlock on mu_.
    if (task && task->run) task->run();
    return G_SOURCE_REMOVE;
  }

  // Runs fn on the GTK thread and waits for its answer; inline when already there.
  template <class F>
  auto Invoke(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    // Queueing from the GTK thread and then waiting would block the one thread able to run the
    // task, so the work is done directly.
    if (OnGtkThread()) {
      if (IsClosed()) return R(Fail(kClosedText));
      return fn();
    }
    // The promise is shared because both closures hold it and std::function needs copyable
    // captures. A queued task ends in either run or drop, so the promise is set once and the
    // waiter is released.
    auto done = std::make_shared<std::promise<R>>();
    auto answer = done->get_future();
    if (!Post([done, fn]() mutable { done->set_value(fn()); },
              [done] { done->set_value(R(Fail(kClosedText))); })) {
      return R(Fail(kClosedText));
    }
    // There is no time limit here: a dialog holds its caller for as long as the user leaves it
    // open.
    return answer.get();
  }

  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // GTK thread: no more work is taken; what is queued is dropped, releasing its waiters.
  void Close() {
    std::unordered_map<Task*, std::unique_ptr<Task>> left;
    {
      // closed_ and the swap change under one lock, so a concurrent Post either lands in `left` or
      // returns false. The drops then run unlocked, since they wake other threads and may call
      // back into the shell.
      std::lock_guard lock(mu_);
      closed_ = true;
      left.swap(tasks_);
    }
    for (auto& [raw, task] : left) {
      // The source goes before its task is freed, or the loop would later call RunTask with a
      // dangling pointer. RunTask takes its entry out first, so what remains here has not started.
      g_source_remove(task->source);
      if (task->drop) task->drop();
    }
  }

  void EndLoop() {
    // Hidden first so the window disappears at once, even if the shutdown that follows takes time.
    // Quitting just marks the loop; the teardown happens in Run.
    if (window_ != nullptr) gtk_widget_hide(window_);
    g_main_loop_quit(loop_);
  }

  void EvalInPage(const std::string& script) {
    // GTK thread only. With no callback given, neither the script's value nor an error it throws
    // comes back here. The explicit length means the text need not be read up to a terminator.
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  Result<std::string> FileDialog(const FileDialogOptions& options, bool save);

  // A call posted by the page: {id, name, args}, args being the JSON text of the argument list.
  void OnMessage(JSCValue* message);
  void Serve(std::uint64_t id, const std::string& name, const std::string& args);
  // The smoke mode's kSmokeReportCall, on the call's own thread.
  Result<std::string> WriteSmokeReport(const std::string& args);

  // SIGTERM (a desktop session ending) and SIGINT, on the GTK thread: the loop ends as after a
  // quit, so shutdown runs. beforeClose is not asked: it may keep the window (hidden) instead.
  static gboolean OnQuitSignal(gpointer data) {
    // GLib delivers the signal through the main loop and not inside the raw signal handler, so
    // logging and touching widgets are allowed here.
    auto* self = static_cast<GtkShell*>(data);
    StderrLine("quitting on a termination signal");
    self->EndLoop();
    return G_SOURCE_CONTINUE;  // removed by Run once the loop has ended
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    static_cast<GtkShell*>(self)->OnMessage(webkit_javascript_result_get_js_value(result));
  }
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Here the hook runs on the GTK thread, unlike in Quit, where it runs on the caller's; while
    // it runs the window does not respond.
    if (!(self->hooks_.beforeClose && self->hooks_.beforeClose())) self->EndLoop();
    return TRUE;  // the window is torn down after the loop, never by GTK here
  }
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer);
  static gboolean OnWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer data);
  static void OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    StderrLine(std::string("the page could not be loaded from ") + (uri ? uri : "?") + ": " +
               (error ? error->message : "unknown error"));
  }

  const ShellHooks hooks_;
  const CallHandler handler_;
  // Set once at the start of Open and then read without a lock, so other threads may use the shell
  // only after Open has set it.
  std::thread::id gtkThread_;

  // Guards closed_ and tasks_, and is held for short steps, not while a task's work or drop runs.
  std::mutex mu_;
  bool closed_ = false;
  // Owns the tasks that are queued but not started, keyed by the pointer their idle source
  // carries.
  std::unordered_map<Task*, std::unique_ptr<Task>> tasks_;

  // True from the start of Run until its loop ends; atomic because EmitEvent reads it on the
  // caller's thread.
  std::atomic<bool> eventsOpen_{false};
  // Counts reloads over the whole run and is not reset by a successful load. Used on the GTK
  // thread only.
  int crashReloads_ = 0;

  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  // Belongs to window_ once it is added to it, so destroying the window ends both, and Run clears
  // the two pointers together.
  WebKitWebView* view_ = nullptr;
  // Passed to snapshot requests so that Run can cancel one still under way when the loop ends.
  GCancellable* cancel_ = nullptr;
  // Runs the startup hook; Run joins it before calling shutdown.
  std::thread startupThread_;
  // The smoke mode (ShellExtras); fixed before the page loads.
  std::string reportDir_;
  bool stayAfterReport_ = false;
};

// Builds everything before the first load, in dependency order: the context with the page's
// scheme, the content manager with the message handler and scripts, then the view and the window.
// The page's first request and first call therefore find their handlers in place. A failure to
// register the message handler is returned as an error; a style sheet that does not parse is just
// logged.
Result<> GtkShell::Open(const WindowOptions& o, const ShellExtras& extras) {
  gtkThread_ = std::this_thread::get_id();
  loop_ = g_main_loop_new(nullptr, FALSE);
  cancel_ = g_cancellable_new();

  // Kept under the user's XDG directories; with XDG_DATA_HOME unset the data directory is normally
  // ~/.local/share/quobex-host/webkit.
  const std::string dataDir = std::string(g_get_user_data_dir()) + "/quobex-host/webkit";
  const std::string cacheDir = std::string(g_get_user_cache_dir()) + "/quobex-host/webkit";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context_, kPageScheme, OnPageRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Treats the custom scheme as a secure origin, as https is, since web features restricted to
  // secure contexts would otherwise be withheld from the page.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive without a listener.
  g_signal_connect(content, (std::string("script-message-received::") + kMessageHandlerName).c_str(),
                   G_CALLBACK(&GtkShell::OnScriptMessage), this);
  if (!webkit_user_content_manager_register_script_message_handler(content, kMessageHandlerName)) {
    g_object_unref(content);
    return Fail("cannot register the page's message handler");
  }
  const std::string bridge(BridgeScript());
  // Injected at document start so the bridge exists before the page's own scripts run, and in the
  // top frame alone, so embedded frames do not receive it.
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!extras.userScript.empty()) {
    // Added at document end, when the page's elements have been parsed and the script can find
    // them.
    script = webkit_user_script_new(extras.userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // The inspector and console output follow the build type; the settings after them stay off in
  // both, so a script cannot open windows unasked and file addresses gain no extra access.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", kDebugBuild, "enable-write-console-messages-to-stdout", kDebugBuild,
      "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  GdkRGBA background = GdkColour(o.background);
  // Shown until the page paints, so the window does not flash white while loading.
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::OnDecidePolicy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::OnWebProcessGone), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkShell::OnLoadFailed), this);
#ifdef NDEBUG
  g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
#endif

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
  // Both sides are needed; if either is zero or less, GTK picks the initial size itself.
  if (o.width > 0 && o.height > 0) gtk_window_set_default_size(GTK_WINDOW(window_), o.width, o.height);
  // Like the default size, the minimum is the page's area below the title bar (geometry hints
  // would also count the drawn title bar and shadow).
  if (o.minWidth > 0 || o.minHeight > 0) {
    // A value of -1 leaves that side without a minimum, so width and height can be limited
    // separately.
    gtk_widget_set_size_request(GTK_WIDGET(view_), o.minWidth > 0 ? o.minWidth : -1,
                                o.minHeight > 0 ? o.minHeight : -1);
  }
  gtk_style_context_add_class(gtk_widget_get_style_context(window_), "quobex-main");
  const bool titleBar = HasTitleBarColours(o);
  // A drawn bar replaces the desktop's decoration and has to be set before the window is shown,
  // which happens at the end of Open.
  if (titleBar) {
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), o.title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), "quobex-titlebar");
    gtk_window_set_titlebar(GTK_WINDOW(window_), bar);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string cssText = WindowCss(o, titleBar);
  GError* cssError = nullptr;
  if (!gtk_css_provider_load_from_data(css, cssText.c_str(), -1, &cssError)) {
    StderrLine(std::string("window style not applied: ") + (cssError ? cssError->message : "?"));
    if (cssError) g_error_free(cssError);
  } else {
    // The provider applies to the whole screen and so also to dialogs; the quobex-main class in
    // the selectors confines the rules to this window. The screen keeps its own reference, which
    // allows the release below.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::OnDelete), this);
  // Set before the load begins, because call threads read both without a lock and the page may
  // call as soon as it runs.
  reportDir_ = extras.reportDir;
  stayAfterReport_ = extras.stayAfterReport;
  webkit_web_view_load_uri(view_, kStartURI);
  gtk_widget_show_all(window_);
  // Gives the keyboard to the page, so typing works without a click first.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

// Starts the start-up thread, runs the loop, then takes things down in a fixed order: events off,
// queue closed, snapshots cancelled, window destroyed, start-up joined, shutdown hook, WebKit
// teardown. Closing the queue has to come before the join: a start-up thread waiting in Invoke
// would otherwise wait for a loop that no longer runs, and the join would hang.
int GtkShell::Run() {
  // Events reach the page from the moment start-up holds the shell.
  eventsOpen_.store(true);
  try {
    startupThread_ = std::thread([self = shared_from_this()] {
      if (self->hooks_.startup) self->hooks_.startup(*self);
    });
  } catch (const std::system_error& e) {
    StderrLine(std::string("cannot start the start-up task: ") + e.what());
    // Start-up did not run, so the shutdown hook is not called either; the queue is closed and the
    // window removed before the error code is returned.
    eventsOpen_.store(false);
    Close();
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
    return 1;
  }

  const guint termSource = g_unix_signal_add(SIGTERM, &GtkShell::OnQuitSignal, this);
  const guint intSource = g_unix_signal_add(SIGINT, &GtkShell::OnQuitSignal, this);
  g_main_loop_run(loop_);
  // From here a second signal has its default effect, so a shutdown that hangs can be ended.
  g_source_remove(termSource);
  g_source_remove(intSource);

  eventsOpen_.store(false);
  // From here Post returns false and Invoke gives the closed error, so other threads may still
  // call the shell while the window is taken down.
  Close();
  // A snapshot still in progress ends with an error instead of keeping its request alive.
  g_cancellable_cancel(cancel_);
  gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  // Start-up must be over before shutdown undoes it; whatever it still asks of the window now fails.
  startupThread_.join();
  // Runs on the GTK thread, after the window is gone and start-up has returned.
  if (hooks_.shutdown) hooks_.shutdown();
  // Lets the web view finish its teardown.
  for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  // The context is kept until the web view has had its turns of the loop above. Those stop when
  // nothing is ready, or after 200, so a busy source cannot hold up the exit.
  g_object_unref(context_);
  context_ = nullptr;
  g_object_unref(cancel_);
  cancel_ = nullptr;
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return 0;
}

// Unpacks and checks one page message on the GTK thread, then hands it to a new thread. A message
// of the wrong shape is dropped without an answer.
void GtkShell::OnMessage(JSCValue* message) {
  if (message == nullptr || !jsc_value_is_object(message)) return;
  JSCValue* idValue = jsc_value_object_get_property(message, "id");
  JSCValue* nameValue = jsc_value_object_get_property(message, "name");
  JSCValue* argsValue = jsc_value_object_get_property(message, "args");
  double idNumber = jsc_value_is_number(idValue) ? jsc_value_to_double(idValue) : 0;
  std::string name, args;
  // The upper bound is 2^53 - 1, the largest integer up to which a JavaScript number counts
  // exactly. The range is tested before the cast, which would be undefined for a value outside the
  // target type; NaN fails the first test. The round trip rejects fractions: 1.5 becomes 1, which
  // differs. A missing or non-numeric id was set to 0 and fails as well.
  bool ok = idNumber >= 1 && idNumber <= 9007199254740991.0 &&
            idNumber == static_cast<double>(static_cast<std::uint64_t>(idNumber));
  if (ok && jsc_value_is_string(nameValue) && jsc_value_is_string(argsValue)) {
    char* n = jsc_value_to_string(nameValue);
    char* a = jsc_value_to_string(argsValue);
    name = n ? n : "";
    args = a ? a : "[]";
    g_free(n);
    g_free(a);
  } else {
    ok = false;
  }
  // Each property read gave an owned reference, so all three are released before the early return.
  g_object_unref(idValue);
  g_object_unref(nameValue);
  g_object_unref(argsValue);
  if (!ok) return;

  const auto id = static_cast<std::uint64_t>(idNumber);
  try {
    // A thread per call lets a handler block, or wait on the GTK thread through Invoke, without
    // freezing the window. Calls can therefore overlap and finish in any order; the id ties each
    // answer to its promise. The thread is detached, and its shared pointer keeps the shell alive
    // for it.
    std::thread([self = shared_from_this(), id, name = std::move(name), args = std::move(args)] {
      self->Serve(id, name, args);
    }).detach();
  } catch (const std::system_error& e) {
    // The promise is rejected so the page is not left waiting. This is already the GTK thread, so
    // the script is evaluated directly.
    EvalInPage(RejectScript(id, std::string("cannot start the call: ") + e.what()));
  }
}

// Runs on the call's own thread: gets a result from the smoke report or the handler and posts the
// script that settles the page's promise.
void GtkShell::Serve(std::uint64_t id, const std::string& name, const std::string& args) {
  // This error stands when no handler was given.
  Result<std::string> result = Fail("no operations are bound");
  const bool smokeReport = !reportDir_.empty() && name == kSmokeReportCall;
  if (smokeReport) {
    result = WriteSmokeReport(args);
  } else if (handler_) {
    // An exception leaving a thread function would end the process, so it becomes a rejection of
    // this one call.
    try {
      result = handler_(name, args);
    } catch (const std::exception& e) {
      result = Fail(std::string("internal error: ") + e.what());
    } catch (...) {
      result = Fail("internal error");
    }
  }
  std::string script = result ? ResolveScript(id, *result) : RejectScript(id, result.error().message);
  // If the loop has ended meanwhile the answer is discarded, as there is no page left to receive
  // it.
  Post([this, script = std::move(script)] { EvalInPage(script); });
  // Comes after the answer is queued, so the answer is ahead of the end of the loop. The quit
  // still asks beforeClose, which may refuse it.
  if (smokeReport && !stayAfterReport_) Quit();
}

Result<std::string> GtkShell::WriteSmokeReport(const std::string& args) {
  const std::string dir = reportDir_ + "/";
  if (auto r = files::MakeDirs(reportDir_, 0755); !r) return std::unexpected(r.error());
  // The picture first: once the report exists, both are in place.
  Result<> shot = Snapshot(dir + kSmokeSnapshotFile);
  // A failed picture does not stop the report: it is logged, the report is still written, and the
  // call is then rejected with the picture's error.
  if (!shot) StderrLine("smoke snapshot: " + shot.error().message);
  if (auto r = files::WriteAtomic(dir + kSmokeReportFile, args, {.mode = 0644}); !r)
    return std::unexpected(r.error());
  if (!shot) return std::unexpected(shot.error());
  return std::string();
}

// Decides what the view may load, open or show. Returning TRUE tells WebKit the decision has been
// made here; FALSE leaves it to WebKit's default.
gboolean GtkShell::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is downloaded: what the view cannot show is refused.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A new window is refused even for the page's own address, so the application keeps a single
  // view. Navigation within the page's address stays in the view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsPageAddress(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The view's own navigation is refused first; an outside address can then still go to the
  // system. A clicked https link therefore opens in the browser while the page stays where it is.
  webkit_policy_decision_ignore(decision);
  // Only what the user followed goes out; a script or a frame cannot open a browser by itself.
  const bool byUser =
      webkit_navigation_action_is_user_gesture(action) ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // A null address fails the check too, so LaunchDefault does not receive one.
  if (byUser && IsExternalAddress(uri)) {
    if (auto opened = LaunchDefault(uri); !opened) StderrLine(opened.error().message);
  }
  return TRUE;
}

// Reloads the start page after the web process ends, up to kMaxCrashReloads times in a run. With
// the limit at 3, the first three ends reload and the fourth leaves the view as it is, so a page
// that crashes on load cannot loop forever.
gboolean GtkShell::OnWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended";
  if (self->crashReloads_ >= kMaxCrashReloads) {
    StderrLine(std::string("the page's web process ") + why + "; not reloading again");
    return FALSE;
  }
  ++self->crashReloads_;
  StderrLine(std::string("the page's web process ") + why + "; reloading the page");
  webkit_web_view_load_uri(view, kStartURI);
  return TRUE;
}

// Serves both the open and the save dialog. The work runs on the GTK thread while the caller
// waits, and cancelling gives an empty path, not an error.
Result<std::string> GtkShell::FileDialog(const FileDialogOptions& options, bool save) {
  return Invoke([this, options, save]() -> Result<std::string> {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), GTK_WINDOW(window_),
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (save) {
      // Makes the dialog itself ask before an existing file is chosen, so the caller receives a
      // name the user has confirmed.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!options.defaultFilename.empty())
        gtk_file_chooser_set_current_name(chooser, options.defaultFilename.c_str());
    }
    for (const FileFilter& f : options.filters) {
      // A new filter carries a floating reference that the chooser takes over when the filter is
      // added, so it is not released here.
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, (f.displayName.empty() ? f.pattern : f.displayName).c_str());
      // "*.json;*.txt" holds several patterns.
      std::string_view rest = f.pattern;
      while (!rest.empty()) {
        // For "*.json; *.txt" the first cut is at 6: one is "*.json" and rest is " *.txt". The
        // next find gives npos, so one takes all that is left, loses its space, and rest becomes
        // empty. Empty pieces, as from ";;", add no pattern.
        std::size_t cut = rest.find(';');
        std::string_view one = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        if (!one.empty()) gtk_file_filter_add_pattern(filter, std::string(one).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::string path;
    // Runs a nested main loop, so the page and queued tasks go on while the dialog is open.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* chosen = gtk_file_chooser_get_filename(chooser)) {
        path = chosen;
        g_free(chosen);
      }
    }
    g_object_unref(dialog);
    return path;
  });
}

// Shows a modal message and gives back the label pressed. The default buttons are filled in on the
// caller's thread; an unknown type is shown as information.
Result<std::string> GtkShell::MessageDialog(const MessageDialogOptions& options) {
  std::vector<std::string> buttons = options.buttons;
  if (buttons.empty()) {
    if (options.type == "question") {
      buttons = {"Yes", "No"};
    } else {
      buttons = {"OK"};
    }
  }
  return Invoke([this, options, buttons]() -> Result<std::string> {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (options.type == "warning") type = GTK_MESSAGE_WARNING;
    if (options.type == "error") type = GTK_MESSAGE_ERROR;
    if (options.type == "question") type = GTK_MESSAGE_QUESTION;
    // The message is passed as an argument to "%s", so a percent sign in it is shown as text and
    // not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(window_), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_NONE, "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      // Plain labels: an underscore in a button's text is shown, not taken as a mnemonic.
      GtkWidget* button = gtk_button_new_with_label(buttons[i].c_str());
      gtk_widget_set_can_default(button, TRUE);
      gtk_widget_show(button);
      // The button's index serves as its response id, which the result below uses to find the
      // label again.
      gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(i));
      if (buttons[i] == options.defaultButton)
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(i));
    }
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // GTK's own responses are negative, so they cannot be mistaken for an index. With "Yes" and
    // "No", pressing "No" gives 1 and returns "No"; Escape gives a negative value and returns
    // cancelButton.
    if (response >= 0 && static_cast<std::size_t>(response) < buttons.size()) return buttons[response];
    // Closed without a button (Escape, the window's close button).
    return options.cancelButton;
  });
}

Result<> GtkShell::Snapshot(const std::string& path) {
  // The picture is delivered by a callback on the GTK thread, so waiting there would keep the
  // callback from running.
  if (OnGtkThread()) return Fail("a snapshot cannot be waited for on the GTK thread");
  // Shared by the waiting thread, the queued closures and WebKit's callback, so that a callback
  // arriving after the wait has timed out still finds a live promise to set.
  struct Pending {
    std::promise<Result<>> done;
    std::string path;
  };
  auto pending = std::make_shared<Pending>();
  pending->path = path;
  auto answer = pending->done.get_future();
  // The unary plus turns the captureless lambda into the plain function pointer that WebKit's C
  // interface takes.
  auto onSnapshot = +[](GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over the heap-allocated pointer passed as user data, so it is freed on each way out.
    // Each path also sets the promise once.
    std::unique_ptr<std::shared_ptr<Pending>> holder(static_cast<std::shared_ptr<Pending>*>(data));
    Pending& p = **holder;
    GError* err = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (surface == nullptr) {
      p.done.set_value(Fail(std::string("snapshot failed: ") + (err ? err->message : "no image")));
      if (err) g_error_free(err);
      return;
    }
    cairo_status_t status = cairo_surface_write_to_png(surface, p.path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      p.done.set_value(Fail("write " + p.path + ": " + cairo_status_to_string(status)));
    } else {
      p.done.set_value({});
    }
  };
  const bool posted = Post(
      [this, pending, onSnapshot] {
        // Captures the part of the page on view, not its full scroll height. WebKit answers later,
        // so this task returns at once and the loop stays free.
        webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     cancel_, onSnapshot, new std::shared_ptr<Pending>(pending));
      },
      [pending] { pending->done.set_value(Fail(kClosedText)); });
  if (!posted) return Fail(kClosedText);
  // The limit covers a web process that does not answer. A late picture is still written to the
  // path, though its result is no longer read.
  if (answer.wait_for(kSnapshotLimit) != std::future_status::ready) return Fail("the snapshot timed out");
  return answer.get();
}

}  // namespace

// Must be called on the thread that is to own GTK, and blocks there until the window is finished.
// The result is 1 when the display, the window or the start-up thread fails, and otherwise what
// Run returns.
int RunShell(const WindowOptions& options, const ShellHooks& hooks, CallHandler handler,
             const ShellExtras& extras) {
  // A program name that is already set is kept.
  if (g_get_prgname() == nullptr) g_set_prgname("quobex-host");
  // The checking form returns false when there is no display, where gtk_init would end the process
  // without this message.
  if (!gtk_init_check(nullptr, nullptr)) {
    StderrLine("Quobex could not open its window: cannot open the display");
    return 1;
  }
  // GTK takes the user's locale; numbers the process writes keep the C form.
  std::setlocale(LC_NUMERIC, "C");
  g_set_application_name(options.title.c_str());

  // Created through make_shared because Run and OnMessage use shared_from_this, which needs an
  // owning shared pointer.
  auto shell = std::make_shared<GtkShell>(hooks, std::move(handler));
  KeepForever(shell);
  if (auto opened = shell->Open(options, extras); !opened) {
    StderrLine("Quobex could not open its window: " + opened.error().message);
    return 1;
  }
  return shell->Run();
}

Result<> SaveSnapshotPNG(Shell& shell, const std::string& path) {
  // GtkShell is private to this unit, so callers holding a Shell come through here; any other
  // implementation, such as a test's fake, gets an error. The call waits for the picture and so
  // must come from another thread than GTK's.
  auto* gtk = dynamic_cast<GtkShell*>(&shell);
  if (gtk == nullptr) return Fail("not a GTK shell");
  return gtk->Snapshot(path);
}

}  // namespace quobex::app::shell
