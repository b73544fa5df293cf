// Smoke test of close-to-tray in the real shell under a private X server: the App with the GTK
// prompts and the tray icon on a private session bus with a StatusNotifierWatcher, its main window
// closed by window-manager close requests. The first close shows the notice over the window
// (screenshotted) and "Minimise to tray" hides the window; the tray's Open shows it again; a close
// while the notice is up raises it instead of opening another; ticking the box and dismissing
// keeps the window and stores the preference; the next close hides at once. Then the watcher goes
// (the panel quit): a close minimises the window instead (an iconify request, since no window
// manager runs here) and it comes back; and a tray Quit while the notice is up ends the notice and
// the program.
//   close_to_tray_smoke OUTPUT_DIR
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/page/bridge.h"
#include "app/prompts/tray_notice.h"
#include "fakes/app_options.h"
#include "fakes/test_support.h"
#include "gtk_driver.h"
#include "prompt_controls.h"
#include "platform/linux/prompts/gtk_prompts.h"
#include "platform/linux/shell/gtk_shell.h"
#include "platform/linux/tray.h"
#include "sni_bus.h"
// Last: Xlib's macros (Bool, None, Status) would break the headers above.
#include <gdk/gdkx.h>

namespace {

using namespace quobex;
using namespace quobex::testing::gtk_driver;
using app::prompts::TrayNoticeAnswer;
using quobex::testing::prompt_controls::press;

// The real prompts, counted.
class CountedPrompts : public app::prompts::PromptBackend {
 public:
  int chooseSecondInstanceLaunch() override { return real_.chooseSecondInstanceLaunch(); }
  TrayNoticeAnswer showTrayCloseNotice(app::Shell* shell, bool trayShown) override {
    ++notices;
    TrayNoticeAnswer a = real_.showTrayCloseNotice(shell, trayShown);
    std::printf("notice %d answered {dontShowAgain %d, fullyQuit %d, dismissed %d}\n", notices.load(),
                a.dontShowAgain, a.fullyQuit, a.dismissed);
    return a;
  }
  bool trayCloseNoticeActive() override {
    const bool up = real_.trayCloseNoticeActive();
    if (up) ++raises;
    return up;
  }
  void endOpenPrompts() override { real_.endOpenPrompts(); }

  std::atomic<int> notices{0}, raises{0};

 private:
  platform::GtkPromptBackend real_;
};

GtkWidget* noticeWindow() {
  auto s = app::prompts::trayNoticeSlot().get();
  return s ? static_cast<GtkWidget*>(s->window.load()) : nullptr;
}

GtkWidget* mainWindow() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (G_OBJECT_TYPE(l->data) == GTK_TYPE_WINDOW && title != nullptr && std::string(title) == "Quobex Host")
      found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

// Runs the loop until pred holds; the test's time limit ends a wait that never does.
template <class Pred>
void iterateUntil(Pred pred, const char* what) {
  std::printf("waiting until %s\n", what);
  while (!pred()) g_main_context_iteration(nullptr, TRUE);
}

// What a window manager sends for the window's close button or Alt+F4.
void closeRequest(GtkWidget* w) {
  std::printf("close request\n");
  GdkEvent* ev = gdk_event_new(GDK_DELETE);
  ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
  ev->any.send_event = TRUE;
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

// Iconify requests (WM_CHANGE_STATE to IconicState, sent to the root window for the window
// manager), counted: with no window manager they are all there is to see of a minimise.
std::atomic<int> g_iconifyRequests{0};

GdkFilterReturn countIconify(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type == ClientMessage &&
      ev->xclient.message_type ==
          gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), "WM_CHANGE_STATE") &&
      ev->xclient.data.l[0] == IconicState) {
    ++g_iconifyRequests;
  }
  return GDK_FILTER_CONTINUE;
}

struct Run {
  std::shared_ptr<app::App> app;
  std::shared_ptr<platform::StatusNotifierTray> tray;
  std::unique_ptr<testing::sni::Watcher> watcher;
  std::shared_ptr<CountedPrompts> prompts;
  std::filesystem::path prefPath;
  std::thread quitter;
};

gboolean scenario(gpointer data) {
  Run& r = *static_cast<Run*>(data);
  iterateUntil([] { return mainWindow() != nullptr && gtk_widget_get_mapped(mainWindow()); },
               "the window is up");
  GtkWidget* main = mainWindow();
  check(r.tray->waitPresent(true, std::chrono::seconds(10)), "the tray icon is shown by the watcher's host");
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
  // The message names the window being iconified, not the root: a filter of all events sees it.
  gdk_window_add_filter(nullptr, countIconify, nullptr);

  {
    Driver d(noticeWindow, {{[main](GtkWidget* w) {
               screenShot("close_to_tray_notice_over_window.png");
               check(gtk_widget_get_visible(main), "first close: the window stays up while the notice is");
               check(press(w, "minimise"), "Minimise to tray pressed");
             }}});
    closeRequest(main);
  }
  iterateUntil([main] { return !gtk_widget_get_visible(main); }, "the window is hidden");
  check(r.prompts->notices == 1, "first close: one notice");
  check(!std::filesystem::exists(r.prefPath), "Minimise to tray stores no preference");

  r.app->showMainWindow();  // the tray's "Open Quobex"
  iterateUntil([main] { return gtk_widget_get_visible(main); }, "the window is shown");
  check(true, "the tray's Open shows the window again");

  {
    Driver d(noticeWindow, {{[main](GtkWidget* w) {
                              closeRequest(main);  // while it is up
                              check(noticeWindow() == w, "a second close keeps the one notice");
                              check(press(w, "dont-show-again"), "the box ticked");
                            }},
                            {[](GtkWidget* w) { check(press(w, "close-mark"), "the close mark pressed"); }, true}});
    closeRequest(main);
  }
  check(r.prompts->notices == 2 && r.prompts->raises == 1, "the close while it was up raised it, no new one");
  check(gtk_widget_get_visible(main), "dismissing the notice keeps the window");
  check(testing::readAll(r.prefPath) == "{\n  \"dontShowAgain\": true\n}", "the ticked box is stored");

  closeRequest(main);
  iterateUntil([main] { return !gtk_widget_get_visible(main); }, "the window is hidden");
  check(r.prompts->notices == 2, "with the preference stored the window hides without a notice");

  r.app->showMainWindow();
  iterateUntil([main] { return gtk_widget_get_visible(main); }, "the window is shown");
  r.watcher->stop();  // the panel quit
  check(r.tray->waitPresent(false, std::chrono::seconds(10)), "without the watcher the tray is absent");
  closeRequest(main);
  iterateUntil([] { return g_iconifyRequests.load() > 0; }, "the window is minimised");
  check(gtk_widget_get_visible(main), "without a tray a close minimises the window instead of hiding it");
  // Bringing it back is the shell's deiconify, which only a window manager acts on.
  r.app->showMainWindow();

  std::filesystem::remove(r.prefPath);
  {
    Driver d(noticeWindow, {{[&r](GtkWidget*) {
               // The tray's Quit runs on the tray's own thread.
               r.quitter = std::thread([&r] { r.app->quitFromTray(); });
             }}});
    closeRequest(main);
  }
  check(r.prompts->notices == 3, "a quit while the notice is up ended it");
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines survive a kill at the time limit
  g_out = argc > 1 ? argv[1] : ".";
  std::filesystem::create_directories(g_out);

  testing::TempDir dir;
  testing::ReservedPort port;
  testing::writeAll(dir / "config.json",
                    R"({"apiKeys":["key-1"],"port":)" + std::to_string(port.port()) + R"(,"commands":[]})");
  Run r;
  // A bus of its own with a tray host on it; the runner leaves the test none.
  testing::sni::PrivateBus bus;
  check(!bus.address().empty(), "a private session bus is up");
  r.watcher = std::make_unique<testing::sni::Watcher>(bus.address());
  check(r.watcher->start(true), "a StatusNotifierWatcher with a host runs on it");
  r.prompts = std::make_shared<CountedPrompts>();
  r.prefPath = dir / "tray-close-notice.json";
  app::AppOptions options = testing::loopbackAppOptions(dir.path());
  options.prompts = r.prompts;
  r.tray = std::make_shared<platform::StatusNotifierTray>();
  options.trayHost = r.tray;
  r.app = app::App::NewApp(std::move(options));
  auto dispatcher = std::make_shared<app::Dispatcher>();
  r.app->bindOperations(*dispatcher);
  r.app->start();

  // The App, with the scenario started once it holds the shell and each close answer printed.
  struct Client final : app::ShellClient {
    Run& r;
    explicit Client(Run& run) : r(run) {}
    void attachShell(app::Shell& shell) override {
      r.app->attachShell(shell);
      g_idle_add(scenario, &r);
    }
    void shutdown() override { r.app->shutdown(); }
    bool beforeClose() override {
      const bool keep = r.app->beforeClose();
      std::printf("beforeClose gave %s\n", keep ? "keep" : "close");
      return keep;
    }
    void windowFocused() override {}
  } client(r);
  const int code = platform::runGtkShell(
      app::mainWindowOptions(), client,
      [dispatcher](std::string_view name, std::string_view args) { return dispatcher->call(name, args); });
  if (r.quitter.joinable()) r.quitter.join();

  check(code == 0, "the shell returned " + std::to_string(code));
  check(r.app->GetServerStatus().state == "stopped", "the quit stopped the host services");
  std::printf("%d failure(s)\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
