#include "platform/linux/shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <malloc.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "app/local_data/web_view_data.h"
#include "base/files.h"
#include "base/stdio.h"
#include "base/thread_owner.h"
#include "platform/linux/gtk_init.h"
#include "platform/linux/prompts/gtk_prompts.h"
#include "platform/linux/shell/dialogs.h"
#include "platform/linux/shell/page_bridge.h"
#include "platform/linux/shell/page_scheme.h"
#include "platform/linux/shell/window_fit.h"
#include "platform/linux/shell/window_style.h"

namespace quobex::platform {

namespace {

using app::CallHandler;
using app::FileDialogOptions;
using app::MessageDialogOptions;
using app::ShellClient;
using app::WindowOptions;

constexpr char kClosedText[] = "the window is closed";
constexpr auto kSnapshotLimit = std::chrono::seconds(15);
constexpr int kMaxCrashReloads = 3;
// Events pushed while a page is loading wait for it; past this many the oldest go.
constexpr std::size_t kMaxQueuedEvents = 256;

// Asked of the page before a hidden window lets it go: the tab it shows, "wait" while it holds
// the person's work (a dialog, a masked action), or "" when it cannot say (an error page).
constexpr char kTabQuestion[] =
    "(() => { try { return typeof window.__quobexPageTab === 'function' ? String(window.__quobexPageTab()) : ''; }"
    " catch (e) { return ''; } })()";

bool isTabName(const std::string& s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

std::chrono::milliseconds releaseDelayOf(const ShellExtras& extras) {
  if (extras.releaseDelay) return *extras.releaseDelay;
  const char* text = std::getenv(kReleaseDelayVariable);
  if (text == nullptr || *text == '\0') return kDefaultReleaseDelay;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  if (*end != '\0' || ms < 0) {
    stderrLine(std::string(kReleaseDelayVariable) + " is not a number of milliseconds: " + text);
    return kDefaultReleaseDelay;
  }
  return std::chrono::milliseconds(ms);
}

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

// The page's local storage (the update offer and its throttle live there) must survive a restart,
// so the web view keeps its data on disk, in the folders the local data erase removes. Without a
// known home nothing can be kept: the data then lives as long as the process.
WebKitWebsiteDataManager* newWebsiteDataManager() {
  const app::WebViewDataFolders folders = app::webViewDataFolders();
  if (folders.data.empty()) {
    stderrLine("no data folder for the web view is known: the page's local storage is not kept");
    return webkit_website_data_manager_new_ephemeral();
  }
  const std::string cache = (folders.cache.empty() ? folders.data / "cache" : folders.cache).string();
  // Made here, private, before the web view makes them open to every local user; one that cannot be
  // made is left to the web view, which then keeps what it can.
  for (const std::filesystem::path& dir : {folders.data, std::filesystem::path(cache)}) {
    if (auto r = files::makeDirs(dir, files::kPrivateDirMode); !r)
      stderrLine("web view data: " + r.error().message);
  }
  return webkit_website_data_manager_new("base-data-directory", folders.data.c_str(), "base-cache-directory",
                                         cache.c_str(), nullptr);
}

// The shell of one RunShell: it owns the window, the work queued for the GTK thread and the
// threads of the start-up and of the page's calls, and outlives all of them.
class GtkShell final : public app::Shell {
 public:
  GtkShell(ShellClient& client, CallHandler handler) : client_(client), handler_(std::move(handler)) {}
  ~GtkShell() override { calls_.close(); }

  // Both on the GTK thread.
  Result<> open(const WindowOptions& options, const ShellExtras& extras);
  int run();

  void emitEvent(std::string_view name, std::string payloadJSON) override {
    if (!eventsOpen_.load()) return;
    post([this, script = eventScript(name, payloadJSON)]() mutable { deliverEvent(std::move(script)); });
  }

  void ShowWindow() override {
    post([this] {
      bringBack();
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void hideWindow() override {
    post([this] {
      gtk_widget_hide(window_);
      armRelease();
    });
  }
  void unminimiseWindow() override {
    post([this] {
      bringBack();  // presenting shows a hidden window too
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void minimiseWindow() override {
    post([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
  }
  void setAlwaysOnTop(bool on) override {
    post([this, on] { gtk_window_set_keep_above(GTK_WINDOW(window_), on); });
  }

  void quit() override {
    if (client_.beforeClose()) return;
    post([this] { endLoop(); });
  }

  Result<> openURL(std::string_view url) override {
    std::string target(url);
    if (!isExternalAddress(target.c_str())) return fail("unsupported address: " + target);
    return Invoke([target]() -> Result<> { return launchDefault(target); });
  }

  Result<std::string> openFileDialog(const FileDialogOptions& options) override {
    return Invoke([this, options] { return runFileDialog(GTK_WINDOW(window_), options, false); });
  }
  Result<std::string> saveFileDialog(const FileDialogOptions& options) override {
    return Invoke([this, options] { return runFileDialog(GTK_WINDOW(window_), options, true); });
  }
  Result<std::string> messageDialog(const MessageDialogOptions& options) override {
    return Invoke([this, options] { return runMessageDialog(GTK_WINDOW(window_), options); });
  }

  Result<> setClipboardText(std::string_view text) override {
    return Invoke([t = std::string(text)]() -> Result<> {
      platform::setClipboardText(t);
      return {};
    });
  }

  Result<> Snapshot(const std::string& path);

 private:
  // Work for the GTK thread: `run` there, or `drop` (on the GTK thread too) once the loop has ended.
  struct Task {
    GtkShell* shell;
    std::function<void()> run, drop;
    guint source = 0;
  };

  bool onGtkThread() const { return std::this_thread::get_id() == gtkThread_; }

  // Queues work for the GTK thread without waiting; false (and `drop` not called) once closed.
  bool post(std::function<void()> run, std::function<void()> drop = {}) {
    auto task = std::make_unique<Task>(Task{this, std::move(run), std::move(drop)});
    Task* raw = task.get();
    std::lock_guard lock(mu_);
    if (closed_) return false;
    raw->source = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::runTask, raw, nullptr);
    tasks_.emplace(raw, std::move(task));
    return true;
  }

  static gboolean runTask(gpointer data) {
    auto* raw = static_cast<Task*>(data);
    GtkShell* self = raw->shell;
    std::unique_ptr<Task> task;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->tasks_.find(raw);
      if (it != self->tasks_.end()) {
        task = std::move(it->second);
        self->tasks_.erase(it);
      }
    }
    if (task && task->run) task->run();
    return G_SOURCE_REMOVE;
  }

  // Runs fn on the GTK thread and waits for its answer; inline when already there.
  template <class F>
  auto Invoke(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (onGtkThread()) {
      if (isClosed()) return R(fail(kClosedText));
      return fn();
    }
    auto done = std::make_shared<std::promise<R>>();
    auto answer = done->get_future();
    if (!post([done, fn]() mutable { done->set_value(fn()); },
              [done] { done->set_value(R(fail(kClosedText))); })) {
      return R(fail(kClosedText));
    }
    return answer.get();
  }

  bool isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // GTK thread: no more work is taken; what is queued is dropped, releasing its waiters.
  void close() {
    std::unordered_map<Task*, std::unique_ptr<Task>> left;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      left.swap(tasks_);
    }
    for (auto& [raw, task] : left) {
      g_source_remove(task->source);
      if (task->drop) task->drop();
    }
  }

  void DestroyWindow() {
    cancelRelease();
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    stopKeepingDialogsOnScreen(dialogsOnScreen_);
    dialogsOnScreen_ = 0;
    gtk_widget_destroy(window_);
    window_ = nullptr;
    holder_ = nullptr;
    view_ = nullptr;
    pageReady_ = false;
    queuedEvents_.clear();
  }

  // The web view, its context and the page, in the holder; the page opens on resumeTab_ when
  // one is known. On the GTK thread.
  Result<> makeView();
  // GTK thread: the window is about to show; a page that was let go is made again.
  void bringBack() {
    cancelRelease();
    if (view_ != nullptr || holder_ == nullptr) return;
    if (auto made = makeView(); !made) stderrLine("the window's page cannot be made again: " + made.error().message);
  }
  // GTK thread: the window was hidden; after the delay its page is asked for its tab and let go.
  void armRelease() {
    cancelRelease();
    if (view_ == nullptr) return;
    const auto ms = static_cast<guint>(std::min<std::chrono::milliseconds::rep>(releaseDelay_.count(), G_MAXUINT));
    releaseTimer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &GtkShell::onReleaseDue, this, nullptr);
  }
  void cancelRelease() {
    ++releaseTicket_;  // a question already asked is answered into nothing
    if (releaseTimer_ != 0) g_source_remove(releaseTimer_);
    releaseTimer_ = 0;
  }
  struct ReleaseAsk {
    GtkShell* shell;
    std::uint64_t ticket;
  };
  static gboolean onReleaseDue(gpointer data);
  static void onTabAnswer(GObject* source, GAsyncResult* result, gpointer data);
  void releaseView();

  // GTK thread: to the page once it has loaded (and subscribed); dropped while there is none.
  void deliverEvent(std::string script) {
    if (view_ == nullptr) return;
    if (!pageReady_) {
      if (queuedEvents_.size() >= kMaxQueuedEvents) queuedEvents_.pop_front();
      queuedEvents_.push_back(std::move(script));
      return;
    }
    evalInPage(script);
  }
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED) static_cast<GtkShell*>(data)->pageReady_ = false;
  }
  // The view's own "finished" can come before the page's scripts have run, so events wait for
  // the page's word that it loaded.
  void onPageLoaded() {
    pageReady_ = true;
    std::deque<std::string> queued;
    queued.swap(queuedEvents_);
    for (const std::string& script : queued) evalInPage(script);
  }

  void endLoop() {
    if (window_ != nullptr) gtk_widget_hide(window_);
    g_main_loop_quit(loop_);
    // A prompt's nested loop would keep running inside the ended one.
    endGtkPrompts();
  }

  void evalInPage(const std::string& script) {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // A call posted by the page, on the GTK thread: answered on a thread of its own.
  static void onPageMessage(JSCValue* message, gpointer data);
  // `generation` is the view's that sent the call: the answer goes only to that page.
  void serve(const PageCall& call, std::uint64_t generation);
  // The smoke mode's kSmokeReportCall, on the call's own thread.
  Result<std::string> writeSmokeReport(const std::string& args);

  // SIGTERM (a desktop session ending) and SIGINT, on the GTK thread: the loop ends as after a
  // quit, so shutdown runs. beforeClose is not asked: it may keep the window (hidden) instead.
  static gboolean onQuitSignal(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    stderrLine("quitting on a termination signal");
    self->endLoop();
    return G_SOURCE_CONTINUE;  // removed by Run once the loop has ended
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!self->client_.beforeClose()) self->endLoop();
    return TRUE;  // the window is torn down after the loop, never by GTK here
  }
  static gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->client_.windowFocused();
    return FALSE;  // GTK's own focus handling goes on
  }
  static gboolean onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer data);
  static void onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    stderrLine(std::string("the page could not be loaded from ") + (uri ? uri : "?") + ": " +
               (error ? error->message : "unknown error"));
  }

  ShellClient& client_;
  const CallHandler handler_;
  std::thread::id gtkThread_;

  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<Task*, std::unique_ptr<Task>> tasks_;

  std::atomic<bool> eventsOpen_{false};
  int crashReloads_ = 0;

  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;  // kept when the view is let go
  GtkWidget* window_ = nullptr;
  GtkWidget* holder_ = nullptr;  // the window's content, which holds the view while there is one
  gulong dialogsOnScreen_ = 0;
  WebKitWebView* view_ = nullptr;
  // GTK thread only: counts the views made, so that answers to an earlier page are dropped.
  std::uint64_t viewGeneration_ = 0;
  bool pageReady_ = false;
  std::deque<std::string> queuedEvents_;
  std::chrono::milliseconds releaseDelay_ = kDefaultReleaseDelay;
  guint releaseTimer_ = 0;
  std::uint64_t releaseTicket_ = 0;
  std::string resumeTab_;  // the tab the page showed when it was let go
  std::string userScript_;
  GdkRGBA background_{};
  GCancellable* cancel_ = nullptr;
  std::thread startupThread_;
  // The smoke mode (ShellExtras); fixed before the page loads.
  std::string reportDir_;
  bool stayAfterReport_ = false;
  // Last, so that it is joined before anything its threads use is destroyed.
  ThreadOwner calls_{"quobex-call"};  // one thread per page call
};

Result<> GtkShell::open(const WindowOptions& o, const ShellExtras& extras) {
  gtkThread_ = std::this_thread::get_id();
  loop_ = g_main_loop_new(nullptr, FALSE);
  cancel_ = g_cancellable_new();
  reportDir_ = extras.reportDir;
  stayAfterReport_ = extras.stayAfterReport;
  userScript_ = extras.userScript;
  releaseDelay_ = releaseDelayOf(extras);
  background_ = gdkColour(o.background);

  holder_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  window_ = newMainWindow(o, holder_);
  dialogsOnScreen_ = keepDialogsOnScreen(GTK_WINDOW(window_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::onDelete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkShell::onFocusIn), this);
  if (auto made = makeView(); !made) return made;
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

Result<> GtkShell::makeView() {
  if (context_ == nullptr) {
    WebKitWebsiteDataManager* data = newWebsiteDataManager();
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    registerPageScheme(context_);
  }

  Result<WebKitUserContentManager*> content = newBridgeContentManager(userScript_, &GtkShell::onPageMessage, this);
  if (!content) return std::unexpected(content.error());

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", kDebugBuild, "enable-write-console-messages-to-stdout", kDebugBuild,
      "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, nullptr);
  // Compositing stays on (WebKit's default): a change repaints only its own tiles, where without
  // it every frame repaints and sends a bitmap of the changed area, for a filter keystroke or a
  // table update nearly the whole view (two to three times the time a person waits, even with
  // Mesa's software GL). It costs the web process more memory.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       *content, "settings", settings, nullptr));
  g_object_unref(*content);
  g_object_unref(settings);
  ++viewGeneration_;
  pageReady_ = false;
  webkit_web_view_set_background_color(view_, &background_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&decidePagePolicy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::onWebProcessGone), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkShell::onLoadFailed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::onLoadChanged), this);
#ifdef NDEBUG
  g_signal_connect(view_, "context-menu", G_CALLBACK(&trimContextMenu), this);
#endif
  gtk_box_pack_start(GTK_BOX(holder_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view_));
  const std::string uri = resumeTab_.empty() ? std::string(kStartURI) : std::string(kStartURI) + "#tab=" + resumeTab_;
  webkit_web_view_load_uri(view_, uri.c_str());
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

gboolean GtkShell::onReleaseDue(gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->releaseTimer_ = 0;
  if (self->view_ == nullptr || gtk_widget_get_visible(self->window_)) return G_SOURCE_REMOVE;
  webkit_web_view_evaluate_javascript(self->view_, kTabQuestion, -1, nullptr, nullptr, self->cancel_,
                                      &GtkShell::onTabAnswer, new ReleaseAsk{self, self->releaseTicket_});
  return G_SOURCE_REMOVE;
}

void GtkShell::onTabAnswer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReleaseAsk> ask(static_cast<ReleaseAsk*>(data));
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
  std::string answer;
  if (value != nullptr) {
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      answer = text ? text : "";
      g_free(text);
    }
    g_object_unref(value);
  }
  const bool cancelled = err != nullptr && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (err != nullptr) g_error_free(err);
  // The loop ended, or the window was shown (or hidden anew) while the page was asked.
  if (cancelled) return;
  GtkShell* self = ask->shell;
  if (ask->ticket != self->releaseTicket_ || self->view_ == nullptr || WEBKIT_WEB_VIEW(source) != self->view_ ||
      gtk_widget_get_visible(self->window_))
    return;
  if (answer == "wait") {
    // The person's dialog or masked action stays: asked again after another delay.
    self->armRelease();
    return;
  }
  if (isTabName(answer)) self->resumeTab_ = answer;
  self->releaseView();
}

void GtkShell::releaseView() {
  // Answers to this page's calls still running go nowhere from now on, and so do its events.
  ++viewGeneration_;
  pageReady_ = false;
  queuedEvents_.clear();
  g_signal_handlers_disconnect_by_data(view_, this);
  webkit_user_content_manager_unregister_script_message_handler(webkit_web_view_get_user_content_manager(view_),
                                                                kMessageHandlerName);
  // The holder held the only reference: the view goes, and its web process ends. The context and
  // its network process stay (about a tenth of the shown figure): making them again would be most
  // of the wait when the window is shown.
  gtk_widget_destroy(GTK_WIDGET(view_));
  view_ = nullptr;
  // What the page's side of this process freed goes back to the system.
  malloc_trim(0);
}

int GtkShell::run() {
  // Events reach the page from the moment start-up holds the shell.
  eventsOpen_.store(true);
  try {
    startupThread_ = std::thread([this] { client_.attachShell(*this); });
  } catch (const std::system_error& e) {
    stderrLine(std::string("cannot start the start-up task: ") + e.what());
    eventsOpen_.store(false);
    close();
    DestroyWindow();
    return 1;
  }

  const guint termSource = g_unix_signal_add(SIGTERM, &GtkShell::onQuitSignal, this);
  const guint intSource = g_unix_signal_add(SIGINT, &GtkShell::onQuitSignal, this);
  g_main_loop_run(loop_);
  // From here a second signal has its default effect, so a shutdown that hangs can be ended.
  g_source_remove(termSource);
  g_source_remove(intSource);

  eventsOpen_.store(false);
  close();
  g_cancellable_cancel(cancel_);
  DestroyWindow();
  // Start-up must be over before shutdown undoes it; whatever it still asks of the window now fails.
  startupThread_.join();
  client_.shutdown();
  // Calls still running finish against the stopped application; their answers reach no page.
  calls_.close();
  // Lets the web view finish its teardown.
  for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  if (context_ != nullptr) g_object_unref(context_);
  context_ = nullptr;
  malloc_trim(0);
  g_object_unref(cancel_);
  cancel_ = nullptr;
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return 0;
}

void GtkShell::onPageMessage(JSCValue* message, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (isLoadedMessage(message)) {
    self->onPageLoaded();
    return;
  }
  std::optional<PageCall> call = readPageCall(message);
  if (!call) return;
  if (!self->calls_.start([self, call = *call, generation = self->viewGeneration_] { self->serve(call, generation); })) {
    self->evalInPage(rejectScript(call->id, "cannot start the call: no thread for it"));
  }
}

void GtkShell::serve(const PageCall& call, std::uint64_t generation) {
  Result<std::string> result = fail("no operations are bound");
  const bool smokeReport = !reportDir_.empty() && call.name == kSmokeReportCall;
  if (smokeReport) {
    result = writeSmokeReport(call.args);
  } else if (handler_) {
    try {
      result = handler_(call.name, call.args);
    } catch (const std::exception& e) {
      result = fail(std::string("internal error: ") + e.what());
    } catch (...) {
      result = fail("internal error");
    }
  }
  std::string script =
      result ? resolveScript(call.id, *result) : rejectScript(call.id, result.error().message);
  // A page let go (or made again) since the call was sent gets nothing: its promise went with it.
  post([this, generation, script = std::move(script)] {
    if (generation == viewGeneration_) evalInPage(script);
  });
  // The report ends the run as a real quit does; the close-to-tray notice is not asked.
  if (smokeReport && !stayAfterReport_) post([this] { endLoop(); });
}

Result<std::string> GtkShell::writeSmokeReport(const std::string& args) {
  const std::string dir = reportDir_ + "/";
  if (auto r = files::makeDirs(reportDir_, files::kPrivateDirMode); !r) return std::unexpected(r.error());
  // The picture first: once the report exists, both are in place.
  Result<> shot = Snapshot(dir + kSmokeSnapshotFile);
  if (!shot) stderrLine("smoke snapshot: " + shot.error().message);
  if (auto r = files::writeAtomic(dir + kSmokeReportFile, args, {.mode = 0644}); !r)
    return std::unexpected(r.error());
  if (!shot) return std::unexpected(shot.error());
  return std::string();
}

gboolean GtkShell::onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended";
  if (self->crashReloads_ >= kMaxCrashReloads) {
    stderrLine(std::string("the page's web process ") + why + "; not reloading again");
    return FALSE;
  }
  ++self->crashReloads_;
  stderrLine(std::string("the page's web process ") + why + "; reloading the page");
  webkit_web_view_load_uri(view, kStartURI);
  return TRUE;
}

Result<> GtkShell::Snapshot(const std::string& path) {
  if (onGtkThread()) return fail("a snapshot cannot be waited for on the GTK thread");
  struct Pending {
    std::promise<Result<>> done;
    std::string path;
  };
  auto pending = std::make_shared<Pending>();
  pending->path = path;
  auto answer = pending->done.get_future();
  auto onSnapshot = +[](GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Pending>> holder(static_cast<std::shared_ptr<Pending>*>(data));
    Pending& p = **holder;
    GError* err = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (surface == nullptr) {
      p.done.set_value(fail(std::string("snapshot failed: ") + (err ? err->message : "no image")));
      if (err) g_error_free(err);
      return;
    }
    cairo_status_t status = cairo_surface_write_to_png(surface, p.path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      p.done.set_value(fail("write " + p.path + ": " + cairo_status_to_string(status)));
    } else {
      p.done.set_value({});
    }
  };
  const bool posted = post(
      [this, pending, onSnapshot] {
        if (view_ == nullptr) {
          pending->done.set_value(fail("the window's page is not there: the window is hidden"));
          return;
        }
        webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     cancel_, onSnapshot, new std::shared_ptr<Pending>(pending));
      },
      [pending] { pending->done.set_value(fail(kClosedText)); });
  if (!posted) return fail(kClosedText);
  if (answer.wait_for(kSnapshotLimit) != std::future_status::ready) return fail("the snapshot timed out");
  return answer.get();
}

}  // namespace

int runGtkShell(const WindowOptions& options, ShellClient& client, CallHandler handler,
                const ShellExtras& extras) {
  // Shared with the second-launch choice, which may have opened GTK already.
  if (!ensureGtk()) {
    stderrLine("Quobex could not open its window: cannot open the display");
    return 1;
  }
  g_set_application_name(options.title.c_str());

  GtkShell shell(client, std::move(handler));
  if (auto opened = shell.open(options, extras); !opened) {
    stderrLine("Quobex could not open its window: " + opened.error().message);
    return 1;
  }
  return shell.run();
}

Result<> saveSnapshotPNG(app::Shell& shell, const std::string& path) {
  auto* gtk = dynamic_cast<GtkShell*>(&shell);
  if (gtk == nullptr) return fail("not a GTK shell");
  return gtk->Snapshot(path);
}

}  // namespace quobex::platform
