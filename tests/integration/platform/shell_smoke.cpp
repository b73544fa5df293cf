// Smoke test of the real desktop shell: opens the window with the embedded page against a fake
// set of operations, follows the page's calls through the bridge, pushes an event, takes a
// screenshot, drives a dialog and the clipboard from a worker thread, and quits with a page call
// still running, which the shell must wait for.
//   shell_smoke OUTPUT_DIR   (or QUOBEX_SMOKE_DIR)
// Exit code 0 when every check held; the lines on stdout say which did not.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.h"
#include "fakes/test_support.h"
#include "platform/linux/shell/gtk_shell.h"

namespace {

using namespace std::chrono_literals;
using quobex::Fail;
using quobex::Result;
using quobex::app::Shell;

constexpr auto kWaitLimit = 45s;

constexpr char kDashboard[] =
    R"({"appVersion":"1.0.2","buildNumber":"1","hostPlatform":"linux","hostArchitecture":"amd64",)"
    R"("backendMode":"cloudflare","config":{"name":"Smoke <Test> Host","port":8765},)"
    R"("serverStatus":{"state":"started","revision":1}})";

// Runs in the page once the real page has shown its answer: exercises the bridge's error and
// no-result forms and the navigation lock, then reports what it saw.
constexpr char kProbeScript[] = R"js((() => {
  const report = async (text) => {
    // Left running: it is answered only after the loop has ended.
    window.quobex.call('SmokeSlow');
    const out = { text };
    try {
      await window.quobex.call('SmokeFail', 'x');
      out.error = 'resolved';
    } catch (e) {
      out.errorIsError = e instanceof Error;
      out.error = e && e.message;
    }
    const nothing = await window.quobex.call('SmokeVoid', 1, 'two', { three: [3] }, null);
    out.voidType = typeof nothing;
    window.location.assign('quobex://elsewhere/index.html');
    window.open('quobex://elsewhere/index.html');
    await new Promise((r) => setTimeout(r, 400));
    out.href = window.location.href;
    out.title = document.title;
    out.pillRadius = getComputedStyle(document.querySelector('[data-role="server-pill"]')).borderTopLeftRadius;
    await window.quobex.call('SmokeReport', out);
  };
  let sent = false;
  const check = () => {
    if (sent || document.body.dataset.state !== 'ready') return;
    sent = true;
    const pill = document.querySelector('[data-role="server-pill"]');
    report(document.querySelector('[data-role="host-line"]').title + ' ' + pill.dataset.serverState);
  };
  new MutationObserver(check).observe(document.body, { attributes: true, subtree: true, childList: true });
  check();
})();)js";

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::thread::id mainThread;
  Shell* shell = nullptr;
  int dashboardCalls = 0;
  int statusCalls = 0;
  std::vector<std::string> names;
  std::string voidArgs;
  std::string report;
  bool callsOffMain = true;
  bool startupOffMain = false;
  int beforeCloseCalls = 0;
  bool beforeCloseOffMain = false;
  bool shutdownOnMain = false;
  bool shutdownCalled = false;
  // The call left running: started, let go by shutdown, finished.
  bool slowStarted = false;
  bool slowReleased = false;
  bool slowFinished = false;
  bool slowFinishedBeforeShutdown = false;

  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWaitLimit, done);
  }
};

State g_state;
std::vector<std::string> g_failures;
std::mutex g_failuresMu;

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) {
    std::lock_guard lock(g_failuresMu);
    g_failures.push_back(what);
  }
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

Result<std::string> Handle(std::string_view name, std::string_view args) {
  std::unique_lock lock(g_state.mu);
  if (std::this_thread::get_id() == g_state.mainThread) g_state.callsOffMain = false;
  g_state.names.emplace_back(name);
  Result<std::string> answer = std::string();
  if (name == "GetDashboard") {
    ++g_state.dashboardCalls;
    answer = std::string(kDashboard);
  } else if (name == "GetServerStatus") {
    ++g_state.statusCalls;
    answer = std::string(R"({"state":"started","revision":1})");
  } else if (name == "SmokeFail") {
    answer = Fail("operation SmokeFail refused: \"x\" <is> not allowed");
  } else if (name == "SmokeVoid") {
    g_state.voidArgs = std::string(args);
  } else if (name == "SmokeReport") {
    g_state.report = std::string(args);
  } else if (name == "SmokeSlow") {
    g_state.slowStarted = true;
    g_state.cv.notify_all();
    g_state.cv.wait_for(lock, kWaitLimit, [] { return g_state.slowReleased; });
    g_state.slowFinished = true;
  } else {
    answer = Fail("unknown operation " + std::string(name));
  }
  g_state.cv.notify_all();
  return answer;
}

// Runs fn on the GTK thread and waits for it, from a worker thread.
template <class T>
T OnGtk(std::function<T()> fn) {
  std::promise<T> done;
  auto answer = done.get_future();
  auto job = [&] { done.set_value(fn()); };
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        (*static_cast<decltype(job)*>(data))();
        return G_SOURCE_REMOVE;
      },
      &job);
  return answer.get();
}

// Presses the button at `index` of the first message dialog that appears.
void PressDialogButtonSoon(int index) {
  struct Press {
    int index;
    int tries = 0;
  };
  g_timeout_add(
      50,
      +[](gpointer data) -> gboolean {
        auto* press = static_cast<Press*>(data);
        GList* windows = gtk_window_list_toplevels();
        GtkWidget* dialog = nullptr;
        for (GList* l = windows; l != nullptr; l = l->next) {
          if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
            dialog = GTK_WIDGET(l->data);
          }
        }
        g_list_free(windows);
        if (dialog != nullptr) {
          gtk_dialog_response(GTK_DIALOG(dialog), press->index);
        } else if (++press->tries < 200) {
          return G_SOURCE_CONTINUE;
        }
        delete press;
        return G_SOURCE_REMOVE;
      },
      new Press{index});
}

void Drive(Shell& shell, const std::string& outDir) {
  Check(g_state.WaitFor([] { return g_state.dashboardCalls >= 1; }),
        "the page called GetDashboard through the bridge");
  Check(g_state.WaitFor([] { return !g_state.report.empty(); }), "the page reported its rendered answer");

  std::string report;
  {
    std::lock_guard lock(g_state.mu);
    report = g_state.report;
  }
  std::printf("page report: %s\n", report.c_str());
  Check(Contains(report, "Smoke <Test> Host") && Contains(report, "1.0.2 (build 1)") &&
            Contains(report, "started"),
        "the page shows the host name, version and server state of the answer");
  Check(Contains(report, R"("errorIsError":true)") &&
            Contains(report, R"("error":"operation SmokeFail refused: \"x\" <is> not allowed")"),
        "a failed call rejects with an Error carrying the error text unchanged");
  Check(Contains(report, R"("voidType":"undefined")"), "a call without a result settles with no value");
  {
    std::lock_guard lock(g_state.mu);
    Check(g_state.voidArgs == R"([1,"two",{"three":[3]},null])",
          "arguments arrive as the JSON list: " + g_state.voidArgs);
  }
  Check(Contains(report, R"("href":"quobex://app/index.html")"), "navigation away from the page is refused");
  Check(Contains(report, R"("pillRadius":"15px")"), "the page's stylesheet is served and applied");

  // An event reaches the page's listener: the page asks for the server status.
  shell.EmitEvent("host-window-shown", "");
  Check(g_state.WaitFor([] { return g_state.statusCalls >= 1; }), "an event reached the page's listener");

  std::this_thread::sleep_for(300ms);  // the refreshed answer is painted
  const std::string png = outDir + "/shell_smoke.png";
  auto shot = quobex::platform::SaveSnapshotPNG(shell, png);
  Check(shot.has_value(), "screenshot written to " + png + (shot ? "" : ": " + shot.error().message));

  // The window: title, default size and the minimum size held against a smaller request.
  struct Sizes {
    std::string title;
    int width = 0, height = 0;
  };
  auto mainWindowSizes = [] {
    return OnGtk<Sizes>([] {
      Sizes sizes;
      GList* windows = gtk_window_list_toplevels();
      for (GList* l = windows; l != nullptr; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        if (GTK_IS_DIALOG(w) || gtk_window_get_title(w) == nullptr || !gtk_widget_get_visible(GTK_WIDGET(w)))
          continue;
        sizes.title = gtk_window_get_title(w);
        gtk_window_get_size(w, &sizes.width, &sizes.height);
      }
      g_list_free(windows);
      return sizes;
    });
  };
  Sizes first = mainWindowSizes();
  Check(first.title == "Quobex Host", "the window's title is \"" + first.title + "\"");
  Check(first.width == 1280 && first.height == 820,
        "the window opens at 1280x820: " + std::to_string(first.width) + "x" + std::to_string(first.height));
  OnGtk<bool>([] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l != nullptr; l = l->next) {
      if (!GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        gtk_window_resize(GTK_WINDOW(l->data), 400, 300);
    }
    g_list_free(windows);
    return true;
  });
  // The resize is asynchronous: wait until the window has taken a new size.
  Sizes shrunk = first;
  quobex::testing::WaitUntil(
      [&] {
        shrunk = mainWindowSizes();
        return shrunk.width != first.width || shrunk.height != first.height;
      },
      kWaitLimit);
  Check(shrunk.width == 900 && shrunk.height == 620,
        "a smaller size is held at the 900x620 minimum: " + std::to_string(shrunk.width) + "x" +
            std::to_string(shrunk.height));

  PressDialogButtonSoon(1);
  auto pressed = shell.MessageDialog({.type = "question",
                                      .title = "Smoke",
                                      .message = "Continue the smoke test?",
                                      .buttons = {"Not_now", "Continue"},
                                      .defaultButton = "Continue",
                                      .cancelButton = "Not_now"});
  Check(pressed && *pressed == "Continue",
        "a message dialog from a worker thread gives the pressed button's label");

  auto copied = shell.SetClipboardText("quobex smoke \xe2\x9c\x93");
  std::string pasted = OnGtk<std::string>([] {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = text ? text : "";
    g_free(text);
    return out;
  });
  Check(copied && pasted == "quobex smoke \xe2\x9c\x93",
        "clipboard text set from a worker thread: " + pasted);

  Check(!shell.OpenURL("file:///etc/hostname").has_value(),
        "OpenURL refuses an address that is not web or mail");

  // The whole screen as well, title bar included, for a person to look at; the X window is
  // painted a little after the page itself.
  std::this_thread::sleep_for(1500ms);
  OnGtk<bool>([path = outDir + "/screen.png"] {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pixels =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    bool saved = pixels != nullptr && gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
    if (pixels != nullptr) g_object_unref(pixels);
    return saved;
  });
  Check(g_state.WaitFor([] { return g_state.slowStarted; }), "a page call is running when the window quits");
  shell.Quit();
}

}  // namespace

int main(int argc, char** argv) {
  std::string outDir =
      argc > 1 ? argv[1] : (std::getenv("QUOBEX_SMOKE_DIR") ? std::getenv("QUOBEX_SMOKE_DIR") : ".");
  std::filesystem::create_directories(outDir);
  g_state.mainThread = std::this_thread::get_id();

  // The whole run has a hard limit so that a hung window cannot hold the test forever.
  std::thread([] {
    std::this_thread::sleep_for(120s);
    std::printf("FAIL: the smoke test did not finish in time\n");
    std::fflush(stdout);
    std::_Exit(3);
  }).detach();

  std::thread driver;
  quobex::app::ShellHooks hooks;
  hooks.startup = [&](Shell& shell) {
    {
      std::lock_guard lock(g_state.mu);
      g_state.shell = &shell;
      g_state.startupOffMain = std::this_thread::get_id() != g_state.mainThread;
    }
    driver = std::thread([&shell, outDir] { Drive(shell, outDir); });
  };
  hooks.beforeClose = [] {
    std::lock_guard lock(g_state.mu);
    ++g_state.beforeCloseCalls;
    g_state.beforeCloseOffMain = std::this_thread::get_id() != g_state.mainThread;
    return false;
  };
  hooks.shutdown = [] {
    std::lock_guard lock(g_state.mu);
    g_state.shutdownCalled = true;
    g_state.shutdownOnMain = std::this_thread::get_id() == g_state.mainThread;
    // After the loop has ended an event is dropped, not delivered or crashed on.
    if (g_state.shell != nullptr) g_state.shell->EmitEvent("host-window-shown", "");
    g_state.slowFinishedBeforeShutdown = g_state.slowFinished;
    g_state.slowReleased = true;
    g_state.cv.notify_all();
  };

  quobex::app::WindowOptions options{
      .title = "Quobex Host",
      .width = 1280,
      .height = 820,
      .minWidth = 900,
      .minHeight = 620,
      .background = {245, 245, 247, 1},
      .titleBarActive = {32, 34, 37, 1},
      .titleBarInactive = {45, 48, 54, 1},
      .titleTextActive = {245, 245, 247, 1},
      .titleTextInactive = {170, 176, 185, 1},
      .borderActive = {74, 80, 89, 1},
      .borderInactive = {60, 64, 70, 1},
  };
  const int code = quobex::platform::RunShell(options, hooks, Handle, {.userScript = kProbeScript});
  if (driver.joinable()) driver.join();

  Check(code == 0, "RunShell returned " + std::to_string(code));
  {
    std::lock_guard lock(g_state.mu);
    Check(g_state.startupOffMain, "startup ran on a thread of its own");
    Check(g_state.callsOffMain, "page calls ran off the main thread");
    Check(g_state.beforeCloseCalls == 1 && g_state.beforeCloseOffMain,
          "Quit asked beforeClose once, on the calling thread");
    Check(g_state.shutdownCalled && g_state.shutdownOnMain, "shutdown ran on the main thread after the loop");
    Check(g_state.slowStarted && !g_state.slowFinishedBeforeShutdown,
          "the page call was still running when shutdown ran");
    Check(g_state.slowFinished, "RunShell returned only after the running page call had ended");
  }

  std::printf("%zu failed\n", g_failures.size());
  return g_failures.empty() ? 0 : 1;
}
