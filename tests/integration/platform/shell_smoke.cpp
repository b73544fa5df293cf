// Smoke test of the real desktop shell: opens the window with the embedded page against a fake
// set of operations, follows the page's calls through the bridge, checks the page's facilities
// (secure context, random UUIDs, local storage, visibility on hide), pushes an event, takes a
// screenshot per visible tab, drives a dialog and the clipboard from a worker thread, and quits
// with a page call still running, which the shell must wait for.
//   shell_smoke OUTPUT_DIR                      (or QUOBEX_SMOKE_DIR)
//   shell_smoke OUTPUT_DIR --reopen VALUE       a second run over the same data folders: local
//                                               storage must still hold the first run's VALUE
//   shell_smoke OUTPUT_DIR --release            the window hidden past a short delay lets its web
//                                               view and web processes go; shown again, the page
//                                               is made again on the tab it was left on
//   shell_smoke OUTPUT_DIR --fit [PANEL]        on a small screen: the window's frame, its close
//                                               button and a file chooser opened from it lie in
//                                               the work area; with PANEL, the server looks like
//                                               a desktop with a panel that high and window shadows
// Exit code 0 when every check held; the lines on stdout say which did not.
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "app/local_data/web_view_data.h"
#include "app/shell.h"
#include "fakes/test_support.h"
#include "gtk_driver.h"
#include "platform/linux/shell/gtk_shell.h"

namespace {

using namespace std::chrono_literals;
using quobex::fail;
using quobex::Result;
using quobex::app::Shell;

// Each wait ends when what it waits for is signalled; this bound is reached only by a hang (the
// whole run has one of its own, which names the wait it ended).
constexpr auto kWaitLimit = 300s;
constexpr auto kRunLimit = 600s;
// Where a first run leaves the value it put into local storage, for the reopening run.
constexpr char kStoredValueFile[] = "local-storage-value.txt";

constexpr char kDashboard[] =
    R"({"appVersion":"1.0.2","buildNumber":"1","hostPlatform":"linux","hostArchitecture":"amd64",)"
    R"("backendMode":"cloudflare","config":{"name":"Smoke <Test> Host","port":8765},)"
    R"("serverStatus":{"state":"started","revision":1}})";
constexpr char kDiagnostics[] =
    R"({"appUptime":5,"bonjourEnabled":false,"buildNumber":"1","hostName":"Smoke <Test> Host",)"
    R"("localIPs":["127.0.0.1"],"os":"linux","port":8765,"success":true,"uptime":5,"version":"1.0.2"})";
constexpr char kServerStatus[] = R"({"state":"started","revision":1})";

// Runs in the page at the end of each load. It knows nothing of the page beyond the bridge, the
// title and that tabs are marked with data-tab or role="tab": once the page shows its answer (tabs
// on top, or the host name), it exercises the bridge's error and no-result forms, the page
// facilities the web view must give (secure context, random UUIDs and bytes, local storage kept
// across runs), the navigation lock, has each visible tab photographed, and reports what it saw.
// Visibility changes and a test event are reported as they come.
constexpr char kProbeScript[] = R"js((() => {
  const host = window.quobex;
  const name = 'Smoke <Test> Host';
  const storageKey = 'quobexSmoke.persisted';
  document.addEventListener('visibilitychange', () => host.call('SmokeVisibility', document.visibilityState));
  host.on('smoke-event', (payload) => host.call('SmokeEventSeen', payload));

  // A name rendered as markup would make a <test> element.
  let nameAsMarkup = false;
  const shownText = () => {
    const parts = [document.body ? document.body.innerText : ''];
    for (const el of document.querySelectorAll('input, textarea')) parts.push(el.value);
    return parts.join('\n');
  };
  // On screen and not covered (by a splash, say).
  const onTop = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && (hit === el || el.contains(hit));
  };
  const tabs = () => [...document.querySelectorAll('[data-tab], [role="tab"]')].filter(onTop);
  const label = (el) => (el.dataset.tab || el.getAttribute('aria-label') || el.textContent || '').trim();
  const slug = (text) => text.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '').slice(0, 40) || 'tab';
  const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

  const facilities = () => {
    const out = { secure: window.isSecureContext === true };
    try {
      out.uuid = crypto.randomUUID();
    } catch (e) {
      out.uuidError = String(e);
    }
    try {
      const a = crypto.getRandomValues(new Uint8Array(16));
      const b = crypto.getRandomValues(new Uint8Array(16));
      out.randomBytes = a.some((x) => x !== 0) && a.some((x, i) => x !== b[i]);
    } catch (e) {
      out.randomError = String(e);
    }
    try {
      out.stored = localStorage.getItem(storageKey);
      const value = Array.from(crypto.getRandomValues(new Uint8Array(12)), (x) => x.toString(16).padStart(2, '0')).join('');
      localStorage.setItem(storageKey, value);
      out.written = localStorage.getItem(storageKey) === value ? value : '';
    } catch (e) {
      out.storageError = String(e);
    }
    return out;
  };

  const report = async () => {
    // Left running: it is answered only after the loop has ended.
    host.call('SmokeSlow');
    const out = facilities();
    try {
      await host.call('SmokeFail', 'x');
      out.error = 'resolved';
    } catch (e) {
      out.errorIsError = e instanceof Error;
      out.error = e && e.message;
    }
    const nothing = await host.call('SmokeVoid', 1, 'two', { three: [3] }, null);
    out.voidType = typeof nothing;
    window.location.assign('quobex://elsewhere/index.html');
    window.open('quobex://elsewhere/index.html');
    await new Promise((r) => setTimeout(r, 400));
    out.href = window.location.href;
    out.title = document.title;
    out.styled = [...document.styleSheets].some((sheet) => {
      try {
        return sheet.cssRules.length > 0;
      } catch {
        return false;
      }
    });
    const texts = [];
    // The tabs visible now; a click may re-render the frame (or open a dialog over it), so each is
    // found afresh by its label.
    out.tabs = tabs().map(label);
    out.tabCount = out.tabs.length;
    if (out.tabs.length === 0) {
      await painted();
      texts.push(shownText());
      await host.call('SmokeShot', 'page');
    }
    // Table headers cut short in this engine's text metrics, per tab.
    out.cutHeaders = [];
    for (const [i, text] of out.tabs.entries()) {
      const tab = [...document.querySelectorAll('[data-tab], [role="tab"]')].find((el) => label(el) === text);
      if (tab) tab.click();
      await painted();
      texts.push(shownText());
      for (const th of document.querySelectorAll('th')) {
        if (th.scrollWidth > th.clientWidth) out.cutHeaders.push(`${text}: ${th.textContent.trim()}`);
      }
      await host.call('SmokeShot', `tab-${i + 1}-${slug(text)}`);
    }
    const all = texts.join('\n');
    out.showsState = /started/i.test(all);
    out.showsName = all.includes(name);
    out.nameAsMarkup = nameAsMarkup || document.querySelector('test') !== null;
    await host.call('SmokeReport', out);
  };

  let sent = false;
  const check = () => {
    if (document.querySelector('test')) nameAsMarkup = true;
    if (sent || !document.body) return;
    // A page with tabs is ready once they are uncovered; one without, once it names the host.
    const hasTabs = document.querySelector('[data-tab], [role="tab"]') !== null;
    if (hasTabs ? tabs().length === 0 : !shownText().includes(name)) return;
    sent = true;
    report();
  };
  new MutationObserver(check).observe(document.documentElement,
                                      { attributes: true, subtree: true, childList: true, characterData: true });
  // A splash may leave by an animation alone.
  document.addEventListener('animationend', check, true);
  document.addEventListener('transitionend', check, true);
  check();
})();)js";

// The probe of the --release run, at the end of each load: once the tabs are uncovered it makes a
// call and, answered, reports the active tab, then leaves a call running; on "smoke-open-tab" it
// opens that tab and reports again. Test events are reported as they come.
constexpr char kReleaseProbeScript[] = R"js((() => {
  const host = window.quobex;
  host.on('smoke-event', (payload) => host.call('SmokeEventSeen', payload));
  const onTop = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && (hit === el || el.contains(hit));
  };
  const active = () => document.querySelector('[role="tab"][aria-selected="true"]')?.dataset.tab ?? '';
  const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  host.on('smoke-open-tab', async (tab) => {
    document.querySelector(`[role="tab"][data-tab="${tab}"]`)?.click();
    await painted();
    host.call('SmokeTabReport', active());
  });
  let sent = false;
  const check = async () => {
    if (sent || !document.body) return;
    if (![...document.querySelectorAll('[role="tab"]')].some(onTop)) return;
    sent = true;
    await painted();
    await host.call('SmokeVoid', 'answered');
    await host.call('SmokeTabReport', active());
    host.call('SmokeHold');
  };
  new MutationObserver(check).observe(document.documentElement, { attributes: true, subtree: true, childList: true });
  document.addEventListener('animationend', check, true);
  document.addEventListener('transitionend', check, true);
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
  std::vector<std::string> shots;       // the snapshots the page asked for, by file name
  std::vector<std::string> visibility;  // document.visibilityState after each change
  std::string eventSeen;                // the test event's payload as the page's listener got it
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
  // The --release run: the tabs the page reported, and the calls it left running.
  std::vector<std::string> tabReports;
  int holdsStarted = 0;
  int holdsFinished = 0;
  bool holdReleased = false;

  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWaitLimit, done);
  }
};

State g_state;

// What the driver waits for now, for the message of a run that reached its limit.
std::mutex g_waitingMu;
std::string g_waitingFor = "the window to open";

void waitingFor(const std::string& what) {
  std::lock_guard lock(g_waitingMu);
  g_waitingFor = what;
}
std::string g_outDir;
std::vector<std::string> g_failures;
std::mutex g_failuresMu;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) {
    std::lock_guard lock(g_failuresMu);
    g_failures.push_back(what);
  }
}

// Waits until `done` holds (signalled through g_state.cv) and checks that it did.
void waitCheck(const std::string& what, const std::function<bool()>& done) {
  waitingFor(what);
  const bool ok = g_state.waitFor(done);
  check(ok, ok ? what : what + " (still not after " + std::to_string(kWaitLimit.count()) + " s)");
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

Result<std::string> handle(std::string_view name, std::string_view args) {
  std::unique_lock lock(g_state.mu);
  if (std::this_thread::get_id() == g_state.mainThread) g_state.callsOffMain = false;
  g_state.names.emplace_back(name);
  Result<std::string> answer = std::string();
  if (name == "GetDashboard") {
    ++g_state.dashboardCalls;
    answer = std::string(kDashboard);
  } else if (name == "GetDiagnostics") {
    answer = std::string(kDiagnostics);
  } else if (name == "GetServerStatus") {
    answer = std::string(kServerStatus);
  } else if (name == "SmokeShot") {
    // The page waits for its picture, so it is taken here, on the call's own thread.
    std::string file;
    for (char c : args) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') file += c;
    }
    file += ".png";
    Shell* shell = g_state.shell;
    lock.unlock();
    auto shot =
        shell ? quobex::platform::saveSnapshotPNG(*shell, g_outDir + "/" + file) : Result<>(fail("no shell"));
    lock.lock();
    if (shot) {
      g_state.shots.push_back(file);
    } else {
      answer = fail("snapshot " + file + ": " + shot.error().message);
    }
  } else if (name == "SmokeVisibility") {
    g_state.visibility.emplace_back(args);
  } else if (name == "SmokeEventSeen") {
    g_state.eventSeen = std::string(args);
  } else if (name == "SmokeFail") {
    answer = fail("operation SmokeFail refused: \"x\" <is> not allowed");
  } else if (name == "SmokeVoid") {
    g_state.voidArgs = std::string(args);
  } else if (name == "SmokeReport") {
    g_state.report = std::string(args);
  } else if (name == "SmokeTabReport") {
    g_state.tabReports.emplace_back(args);
  } else if (name == "SmokeHold") {
    ++g_state.holdsStarted;
    g_state.cv.notify_all();
    g_state.cv.wait(lock, [] { return g_state.holdReleased || g_state.slowReleased; });
    ++g_state.holdsFinished;
  } else if (name == "SmokeSlow") {
    g_state.slowStarted = true;
    g_state.cv.notify_all();
    // Let go by shutdown, however long the steps before the quit took.
    g_state.cv.wait(lock, [] { return g_state.slowReleased; });
    g_state.slowFinished = true;
  } else {
    answer = fail("unknown operation " + std::string(name));
  }
  g_state.cv.notify_all();
  return answer;
}

// Runs fn on the GTK thread and waits for it, from a worker thread.
template <class T>
T onGtk(std::function<T()> fn) {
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
void pressDialogButtonSoon(int index) {
  struct Press {
    int index;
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
        } else {
          return G_SOURCE_CONTINUE;  // until it shows: the run's limit ends a dialog that never does
        }
        delete press;
        return G_SOURCE_REMOVE;
      },
      new Press{index});
}

// The JSON text of a string field of the page's report ("" when absent or not a string).
std::string reportText(const std::string& report, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  auto at = report.find(open);
  if (at == std::string::npos) return {};
  at += open.size();
  auto end = report.find('"', at);
  return end == std::string::npos ? std::string() : report.substr(at, end - at);
}

bool visibilityReached(const std::string& state) {
  return !g_state.visibility.empty() && g_state.visibility.back() == "[\"" + state + "\"]";
}

// In the reopening run: only what must have survived the previous run is checked.
void driveReopened(Shell& shell, const std::string& outDir, const std::string& expectedStored) {
  waitCheck("the reopened page reported", [] { return !g_state.report.empty(); });
  std::string report;
  {
    std::lock_guard lock(g_state.mu);
    report = g_state.report;
  }
  std::printf("page report: %s\n", report.c_str());
  check(reportText(report, "stored") == expectedStored, "local storage kept the previous run's value " +
                                                            expectedStored + ": got '" +
                                                            reportText(report, "stored") + "'");
  // This run quits at once: what it wrote just now must be kept for the next.
  quobex::testing::writeAll(outDir + "/" + kStoredValueFile, reportText(report, "written"));
  waitCheck("a page call is running when the window quits", [] { return g_state.slowStarted; });
  shell.quit();
}

void drive(Shell& shell, const std::string& outDir) {
  waitCheck("the page called GetDashboard through the bridge", [] { return g_state.dashboardCalls >= 1; });
  waitCheck("the page reported its rendered answer", [] { return !g_state.report.empty(); });

  std::string report;
  std::vector<std::string> shots;
  {
    std::lock_guard lock(g_state.mu);
    report = g_state.report;
    shots = g_state.shots;
  }
  std::printf("page report: %s\n", report.c_str());
  check(contains(report, R"("showsState":true)"), "the page shows the answer's server state");
  check(contains(report, R"("nameAsMarkup":false)"), "the answer's host name never became markup");
  check(contains(report, R"("errorIsError":true)") &&
            contains(report, R"("error":"operation SmokeFail refused: \"x\" <is> not allowed")"),
        "a failed call rejects with an Error carrying the error text unchanged");
  check(contains(report, R"("voidType":"undefined")"), "a call without a result settles with no value");
  {
    std::lock_guard lock(g_state.mu);
    check(g_state.voidArgs == R"([1,"two",{"three":[3]},null])",
          "arguments arrive as the JSON list: " + g_state.voidArgs);
  }
  check(contains(report, R"("href":"quobex://app/index.html")"), "navigation away from the page is refused");
  check(contains(report, R"("title":"Quobex Host")"), "the page's title is \"Quobex Host\"");
  check(contains(report, R"("styled":true)"), "the page's style sheet is served and applied");

  // The page's facilities.
  check(contains(report, R"("secure":true)"), "the page's scheme is a secure context");
  const std::string uuid = reportText(report, "uuid");
  const bool uuidShape = uuid.size() == 36 && uuid[8] == '-' && uuid[13] == '-' && uuid[14] == '4' &&
                         uuid[18] == '-' && uuid[23] == '-';
  check(uuidShape, "crypto.randomUUID gives a version-4 UUID: '" + uuid + "'");
  check(contains(report, R"("randomBytes":true)"), "crypto.getRandomValues fills with random bytes");
  const std::string written = reportText(report, "written");
  check(written.size() == 24, "local storage takes and gives back a value: '" + written + "'");
  check(contains(report, R"("stored":null)"), "a first run finds nothing in local storage");
  quobex::testing::writeAll(outDir + "/" + kStoredValueFile, written);

  // One picture per visible tab, or one of the page when it has none.
  const auto countAt = report.find(R"("tabCount":)");
  const std::size_t tabs = countAt == std::string::npos ? 0 : std::stoul(report.substr(countAt + 11));
  std::string shotNames;
  for (const auto& s : shots) shotNames += " " + s;
  check(!shots.empty() && shots.size() == std::max<std::size_t>(tabs, 1),
        std::to_string(tabs) + " visible tab(s) photographed:" + shotNames);
  check(contains(report, R"("cutHeaders":[])"),
        "every table header on every tab reads whole at the default size");

  // An event reaches a listener the page subscribed, its payload intact.
  shell.emitEvent("smoke-event", R"({"n":1,"text":"<b>\"&\u2028"})");
  waitCheck("an event reached the page's listener", [] { return !g_state.eventSeen.empty(); });
  {
    std::lock_guard lock(g_state.mu);
    check(g_state.eventSeen == "[{\"n\":1,\"text\":\"<b>\\\"&\u2028\"}]",
          "the event's payload arrived intact: " + g_state.eventSeen);
  }

  // Hiding the window hides the document, and showing it again brings it back.
  shell.hideWindow();
  waitCheck("hiding the window fires visibilitychange with \"hidden\"",
            [] { return visibilityReached("hidden"); });
  shell.ShowWindow();
  waitCheck("showing it again fires visibilitychange with \"visible\"",
            [] { return visibilityReached("visible"); });

  // The window: title, default size and the minimum size held against a smaller request.
  struct Sizes {
    std::string title;
    int width = 0, height = 0;
  };
  auto mainWindowSizes = [] {
    return onGtk<Sizes>([] {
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
  check(first.title == "Quobex Host", "the window's title is \"" + first.title + "\"");
  check(first.width == 1280 && first.height == 820,
        "the window opens at 1280x820: " + std::to_string(first.width) + "x" + std::to_string(first.height));
  onGtk<bool>([] {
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
  waitingFor("the window to take the smaller size");
  quobex::testing::waitUntil(
      [&] {
        shrunk = mainWindowSizes();
        return shrunk.width != first.width || shrunk.height != first.height;
      },
      kWaitLimit);
  check(shrunk.width == 900 && shrunk.height == 620,
        "a smaller size is held at the 900x620 minimum: " + std::to_string(shrunk.width) + "x" +
            std::to_string(shrunk.height));

  pressDialogButtonSoon(1);
  auto pressed = shell.messageDialog({.type = "question",
                                      .title = "Smoke",
                                      .message = "Continue the smoke test?",
                                      .buttons = {"Not_now", "Continue"},
                                      .defaultButton = "Continue",
                                      .cancelButton = "Not_now"});
  check(pressed && *pressed == "Continue",
        "a message dialog from a worker thread gives the pressed button's label");

  auto copied = shell.setClipboardText("quobex smoke \xe2\x9c\x93");
  std::string pasted = onGtk<std::string>([] {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = text ? text : "";
    g_free(text);
    return out;
  });
  check(copied && pasted == "quobex smoke \xe2\x9c\x93",
        "clipboard text set from a worker thread: " + pasted);

  check(!shell.openURL("file:///etc/hostname").has_value(),
        "OpenURL refuses an address that is not web or mail");

  // The whole screen as well, title bar included, for a person to look at; the X window is
  // painted a little after the page itself.
  std::this_thread::sleep_for(1500ms);
  onGtk<bool>([path = outDir + "/screen.png"] {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pixels =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    bool saved = pixels != nullptr && gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
    if (pixels != nullptr) g_object_unref(pixels);
    return saved;
  });
  waitCheck("a page call is running when the window quits", [] { return g_state.slowStarted; });
  shell.quit();
}

// This process's descendants whose name begins with `prefix` (the kernel keeps 15 characters).
std::vector<pid_t> processesNamed(const std::string& prefix) {
  std::vector<pid_t> found, todo{getpid()};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      pid_t child = 0;
      while (children >> child) {
        todo.push_back(child);
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) == 0) found.push_back(child);
      }
    }
  }
  return found;
}

// Waits until the process has ended, told by its pidfd (a process already gone counts).
bool waitForExit(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWaitLimit).count()));
  ::close(fd);
  return ready == 1;
}

std::string joined(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t p : pids) out += (out.empty() ? "" : " ") + std::to_string(p);
  return out;
}

// Hidden past the delay, the window lets its web view and processes go; shown, it makes the page
// again on the tab it was left on, and an event pushed right after the show reaches it.
void driveRelease(Shell& shell) {
  auto tab = [](std::size_t i) {
    std::lock_guard lock(g_state.mu);
    return i < g_state.tabReports.size() ? g_state.tabReports[i] : std::string();
  };
  waitCheck("the page reported its tab", [] { return !g_state.tabReports.empty(); });
  check(tab(0) == R"(["items"])", "the page opens on the commands tab: " + tab(0));
  shell.emitEvent("smoke-open-tab", R"("diagnostics")");
  waitCheck("the page reported the Diagnostics tab", [] { return g_state.tabReports.size() >= 2; });
  check(tab(1) == R"(["diagnostics"])", "the page shows the Diagnostics tab: " + tab(1));
  waitCheck("a page call is running when the window hides", [] { return g_state.holdsStarted >= 1; });

  const std::vector<pid_t> web = processesNamed("WebKitWebProces");
  check(!web.empty(), "the page has a web process: " + joined(web));
  shell.hideWindow();
  for (pid_t pid : web) {
    waitingFor("web process " + std::to_string(pid) + " to end after the window hid");
    check(waitForExit(pid), "the web process " + std::to_string(pid) + " ended after the window hid");
  }
  {
    std::lock_guard lock(g_state.mu);
    g_state.holdReleased = true;
    g_state.cv.notify_all();
  }
  waitCheck("the call left running ended while the page was gone", [] { return g_state.holdsFinished >= 1; });
  shell.emitEvent("smoke-event", R"("while-gone")");

  const auto shownAt = std::chrono::steady_clock::now();
  shell.ShowWindow();
  shell.emitEvent("smoke-event", R"("after-show")");
  waitCheck("the page made again reported its tab", [] { return g_state.tabReports.size() >= 3; });
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - shownAt).count();
  std::printf("the page was back, answering, %lld ms after the show\n", static_cast<long long>(ms));
  check(tab(2) == R"(["diagnostics"])", "the page made again opens on the tab it was left on: " + tab(2));
  waitCheck("an event pushed right after the show reached the page made again",
            [] { return contains(g_state.eventSeen, "after-show"); });
  check(!processesNamed("WebKitWebProces").empty(), "the page made again has a web process");
  shell.quit();
}

// The main window (the visible top-level that is not a dialog), on the GTK thread.
GtkWidget* mainWindow() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l != nullptr; l = l->next) {
    if (!GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        gtk_window_get_title(GTK_WINDOW(l->data)) != nullptr)
      found = GTK_WIDGET(l->data);
  }
  g_list_free(windows);
  return found;
}

// The title bar's close button, internal children included.
GtkWidget* closeButton(GtkWidget* w) {
  if (GTK_IS_BUTTON(w) && gtk_style_context_has_class(gtk_widget_get_style_context(w), "close")) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  gtk_container_forall(
      GTK_CONTAINER(w),
      +[](GtkWidget* child, gpointer data) {
        auto** out = static_cast<GtkWidget**>(data);
        if (*out == nullptr) *out = closeButton(child);
      },
      &found);
  return found;
}

// A widget's rectangle on the screen.
GdkRectangle onScreen(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  return {ox + x, oy + y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
}

struct FitSeen {
  GdkRectangle screen{}, area{}, frame{}, close{}, chooser{};
  int width = 0, height = 0;
  bool closeFound = false, chooserFound = false;
};

// A mapped file chooser once its frame lies inside the work area, else the last one seen when the
// wait ends. On the GTK thread.
bool chooserInside(FitSeen& seen) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l != nullptr; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
      seen.chooserFound = true;
      seen.chooser = quobex::testing::gtk_driver::frameOf(GTK_WIDGET(l->data));
    }
  }
  g_list_free(windows);
  return seen.chooserFound && quobex::testing::gtk_driver::inside(seen.chooser, seen.area);
}

// On a small screen: the window, its close button and a file chooser opened from it all lie
// inside the work area (the screen less the panel).
void driveFit(Shell& shell) {
  namespace drv = quobex::testing::gtk_driver;
  waitCheck("the page reported its rendered answer", [] { return !g_state.report.empty(); });
  FitSeen seen;
  waitingFor("the window's frame to lie inside the work area");
  // The window is mapped and painted by now; a correction made when it was mapped has been applied
  // once its frame lies inside.
  quobex::testing::waitUntil(
      [&] {
        seen = onGtk<FitSeen>([] {
          FitSeen s;
          GdkWindow* root = gdk_get_default_root_window();
          s.screen = {0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
          GtkWidget* w = mainWindow();
          if (w == nullptr) return s;
          s.area = drv::workAreaOf(w);
          s.frame = drv::frameOf(w);
          gtk_window_get_size(GTK_WINDOW(w), &s.width, &s.height);
          if (GtkWidget* close = closeButton(w)) {
            s.closeFound = true;
            s.close = onScreen(close);
          }
          return s;
        });
        return drv::inside(seen.frame, seen.area);
      },
      kWaitLimit);
  std::printf("screen %s, work area %s, window frame %s, content %dx%d\n", drv::show(seen.screen).c_str(),
              drv::show(seen.area).c_str(), drv::show(seen.frame).c_str(), seen.width, seen.height);
  check(drv::inside(seen.area, seen.screen) && seen.area.width > 0, "the work area lies on the screen");
  check(drv::inside(seen.frame, seen.area),
        "the window's frame lies inside the work area: " + drv::show(seen.frame));
  check(seen.closeFound && drv::inside(seen.close, seen.area),
        "the close button lies inside the work area: " + drv::show(seen.close));
  const bool fullSize = seen.width == 1280 && seen.height == 820;
  check(fullSize || seen.frame.width == seen.area.width || seen.frame.height == seen.area.height,
        "the window is as large as the work area allows: " + std::to_string(seen.width) + "x" +
            std::to_string(seen.height));
  std::this_thread::sleep_for(1500ms);  // the X window is painted a little after the page
  onGtk<bool>([] {
    drv::screenShot("screen.png");
    return true;
  });

  // The export's chooser, answered from the GTK thread once it is inside (or the wait is over).
  struct Watch {
    std::mutex mu;
    FitSeen seen;
    std::chrono::steady_clock::time_point until;
  };
  auto watch = std::make_shared<Watch>();
  watch->seen = seen;
  watch->until = std::chrono::steady_clock::now() + kWaitLimit;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      +[](gpointer data) -> gboolean {
        Watch& w = **static_cast<std::shared_ptr<Watch>*>(data);
        std::lock_guard lock(w.mu);
        const bool inside = chooserInside(w.seen);
        if (!inside && std::chrono::steady_clock::now() < w.until) return G_SOURCE_CONTINUE;
        if (inside) drv::screenShot("file-chooser.png");
        GList* windows = gtk_window_list_toplevels();
        for (GList* l = windows; l != nullptr; l = l->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(l->data))
            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
        }
        g_list_free(windows);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Watch>(watch),
      +[](gpointer data) { delete static_cast<std::shared_ptr<Watch>*>(data); });
  waitingFor("the file chooser to lie inside the work area and be cancelled");
  auto chosen = shell.saveFileDialog({.title = "Export Commands", .defaultFilename = "quobex-export.json"});
  check(chosen && chosen->empty(), "the cancelled chooser gives no path");
  {
    std::lock_guard lock(watch->mu);
    check(watch->seen.chooserFound && drv::inside(watch->seen.chooser, seen.area),
          "the file chooser lies inside the work area: " + drv::show(watch->seen.chooser));
  }

  waitCheck("a page call is running when the window quits", [] { return g_state.slowStarted; });
  shell.quit();
}

}  // namespace

int main(int argc, char** argv) {
  std::string outDir =
      argc > 1 ? argv[1] : (std::getenv("QUOBEX_SMOKE_DIR") ? std::getenv("QUOBEX_SMOKE_DIR") : ".");
  std::optional<std::string> reopenExpect;
  if (argc > 3 && std::string(argv[2]) == "--reopen") reopenExpect = argv[3];
  const bool fit = argc > 2 && std::string(argv[2]) == "--fit";
  const bool release = argc > 2 && std::string(argv[2]) == "--release";
  if (fit && argc > 3 && !quobex::testing::gtk_driver::pretendDesktop(std::atoi(argv[3]))) {
    std::printf("FAIL: cannot open the display\n");
    return 1;
  }
  quobex::testing::gtk_driver::g_out = outDir;
  std::filesystem::create_directories(outDir);
  g_outDir = outDir;
  g_state.mainThread = std::this_thread::get_id();

  // The whole run has a hard limit so that a hung window cannot hold the test forever.
  std::thread([] {
    std::this_thread::sleep_for(kRunLimit);
    std::lock_guard lock(g_waitingMu);
    std::printf("FAIL: the smoke test hung: still waiting for %s after %lld s\n", g_waitingFor.c_str(),
                static_cast<long long>(kRunLimit.count()));
    std::fflush(stdout);
    std::_Exit(3);
  }).detach();

  // The shell's client: records on which thread each call came, and drives the window.
  struct Client final : quobex::app::ShellClient {
    std::thread driver;
    std::string outDir;
    std::optional<std::string> reopenExpect;
    bool fit = false;
    bool release = false;

    void attachShell(Shell& shell) override {
      {
        std::lock_guard lock(g_state.mu);
        g_state.shell = &shell;
        g_state.startupOffMain = std::this_thread::get_id() != g_state.mainThread;
      }
      driver = std::thread([&shell, out = outDir, expect = reopenExpect, fit = fit, release = release] {
        if (release) {
          driveRelease(shell);
        } else if (fit) {
          driveFit(shell);
        } else if (expect) {
          driveReopened(shell, out, *expect);
        } else {
          drive(shell, out);
        }
      });
    }
    bool beforeClose() override {
      std::lock_guard lock(g_state.mu);
      ++g_state.beforeCloseCalls;
      g_state.beforeCloseOffMain = std::this_thread::get_id() != g_state.mainThread;
      return false;
    }
    void shutdown() override {
      std::lock_guard lock(g_state.mu);
      g_state.shutdownCalled = true;
      g_state.shutdownOnMain = std::this_thread::get_id() == g_state.mainThread;
      // After the loop has ended an event is dropped, not delivered or crashed on.
      if (g_state.shell != nullptr) g_state.shell->emitEvent("host-window-shown", "");
      g_state.slowFinishedBeforeShutdown = g_state.slowFinished;
      g_state.slowReleased = true;
      g_state.cv.notify_all();
    }
    void windowFocused() override {}
  } client;
  client.outDir = outDir;
  client.reopenExpect = reopenExpect;
  client.fit = fit;
  client.release = release;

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
  quobex::platform::ShellExtras extras{.userScript = release ? kReleaseProbeScript : kProbeScript};
  if (release) extras.releaseDelay = 300ms;
  const int code = quobex::platform::runGtkShell(options, client, handle, extras);
  if (client.driver.joinable()) client.driver.join();

  check(code == 0, "RunShell returned " + std::to_string(code));
  {
    std::lock_guard lock(g_state.mu);
    check(g_state.startupOffMain, "startup ran on a thread of its own");
    check(g_state.callsOffMain, "page calls ran off the main thread");
    check(g_state.beforeCloseCalls == 1 && g_state.beforeCloseOffMain,
          "Quit asked beforeClose once, on the calling thread");
    check(g_state.shutdownCalled && g_state.shutdownOnMain, "shutdown ran on the main thread after the loop");
    if (!release) {
      check(g_state.slowStarted && !g_state.slowFinishedBeforeShutdown,
            "the page call was still running when shutdown ran");
      check(g_state.slowFinished, "RunShell returned only after the running page call had ended");
    }
  }

  // The page's data went to the folder that the local data erase removes.
  const auto folders = quobex::app::webViewDataFolders();
  std::error_code ec;
  check(!folders.data.empty() && std::filesystem::is_directory(folders.data, ec) &&
            !std::filesystem::is_empty(folders.data, ec),
        "the web view keeps its data in " + folders.data.string());
  // Only the user reads it: the folders the program made are 0700 (the test made the base folder).
  for (const auto& dir : {folders.data, folders.data.parent_path(), folders.cache}) {
    const auto perms = std::filesystem::status(dir, ec).permissions();
    check(!ec && perms == std::filesystem::perms::owner_all, dir.string() + " is private (0700)");
  }

  std::printf("%zu failed\n", g_failures.size());
  return g_failures.empty() ? 0 : 1;
}
