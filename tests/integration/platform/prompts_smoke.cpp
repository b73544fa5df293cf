// Smoke test of the real prompts under a private X server: each prompt is opened, painted,
// screenshotted into OUTPUT_DIR (artefacts, not compared) and answered through its widgets and
// synthesised keys; then the fallback dialogs, a quit that ends an open prompt, and the tray icon.
//   prompts_smoke OUTPUT_DIR
// Exit code 0 when every check held; the lines on stdout say which did not.
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/prompts/second_launch_choice.h"
#include "app/prompts/tray_notice.h"
#include "fakes/recording_shell.h"
#include "gtk_driver.h"
#include "prompt_controls.h"
#include "platform/linux/gtk_init.h"
#include "platform/linux/prompts/gtk_prompts.h"
#include "platform/linux/shell/dialogs.h"
#include "platform/linux/tray_icon.h"

namespace {

using namespace quobex;
using app::prompts::TrayNoticeAnswer;
using namespace quobex::testing::gtk_driver;
using quobex::testing::prompt_controls::findNamed;
using quobex::testing::prompt_controls::press;
using quobex::testing::prompt_controls::typeKey;

// Looks the window up through the prompt's slot at the moment of the call. The result is null both
// when the slot is empty and when its entry has no window stored yet, so null means "not open" to
// the callers. The entry is held in a local while its window is read.
GtkWidget* choiceWindow() {
  auto s = app::prompts::secondLaunchChoiceSlot().get();
  return s ? static_cast<GtkWidget*>(s->window.load()) : nullptr;
}
GtkWidget* noticeWindow() {
  auto s = app::prompts::trayNoticeSlot().get();
  return s ? static_cast<GtkWidget*>(s->window.load()) : nullptr;
}
// The fallback dialogs are found by type among GTK's toplevels, not through the prompt slots. Only
// a mapped dialog counts, so one that is built but not yet shown is passed over. With several
// mapped, the last in the list wins.
GtkWidget* visibleMessageDialog() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  }
  // Frees the list cells alone; the windows in it still belong to GTK, so the returned pointer is
  // borrowed.
  g_list_free(all);
  return found;
}

// The named control's allocation in its window, for the screenshots' checks.
GdkRectangle placeOf(GtkWidget* window, const char* name) {
  GdkRectangle r{0, 0, 0, 0};
  if (GtkWidget* c = findNamed(window, name)) {
    // Only the width and height of the allocation are kept. Its x and y need not be relative to
    // the toplevel, so they are replaced by the control's origin translated into the window's
    // coordinates, which is what pixelAt is given. A name that is not found leaves the rectangle
    // all zero.
    gtk_widget_get_allocation(c, &r);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(c, window, 0, 0, &x, &y);
    r.x = x;
    r.y = y;
  }
  return r;
}

std::string describe(const TrayNoticeAnswer& a) {
  return std::string("{dontShowAgain ") + (a.dontShowAgain ? "true" : "false") + ", fullyQuit " +
         (a.fullyQuit ? "true" : "false") + ", dismissed " + (a.dismissed ? "true" : "false") + "}";
}

// A shell whose message dialog is the real one (the notice's fallback uses it).
class DialogShell : public testing::RecordingShell {
 public:
  // Counts the call and keeps the title before running the dialog, so the fallback check can tell
  // that the notice went through this shell, how often, and with which caption.
  Result<std::string> messageDialog(const app::MessageDialogOptions& o) override {
    ++dialogs;
    title = o.title;
    return platform::runMessageDialog(nullptr, o);
  }
  int dialogs = 0;
  std::string title;
};

// Opens the same prompt five times on one backend, which also shows that an answered prompt can be
// opened again. Each block sets up its Driver before the call, because the call returns only once
// a step has answered the prompt. Enter with nothing focused and "replace" must give 2;
// "quit-this" and the close mark must give 0.
void choice(platform::GtkPromptBackend& prompts) {
  {
    Driver d(choiceWindow,
             {{[](GtkWidget* w) {
                screenshot(w, "second_launch_choice.png");
                // Colours are compared as exact "r,g,b" text at fixed points, so a change to the
                // theme or to the layout of the bands has to be matched here. In the
                // 340-pixel-high window, y = 10 falls in the header, y = 100 in the body and y =
                // 300 in the footer.
                check(pixelAt(w, 10, 100) == "32,34,37",
                      "choice: base colour painted, got " + pixelAt(w, 10, 100));
                check(pixelAt(w, 300, 10) == "34,36,40", "choice: header band painted, got " + pixelAt(w, 300, 10));
                check(pixelAt(w, 100, 300) == "36,38,42", "choice: footer band painted, got " + pixelAt(w, 100, 300));
                const GdkRectangle quit = placeOf(w, "quit-this");
                // Samples three pixels in from the left edge at half height, to hit the button's
                // fill and not its centred label. A button at x 400, y 280 with height 36 would be
                // read at (403, 298).
                check(pixelAt(w, quit.x + 3, quit.y + quit.height / 2) == "43,45,48",
                      "choice: Quit This is the grey button, got " + pixelAt(w, quit.x + 3, quit.y + quit.height / 2));
                std::printf("choice: Quit Other & Use This at %s, Quit This at %s\n",
                            show(placeOf(w, "replace")).c_str(), show(quit).c_str());
                check(std::string(gtk_window_get_title(GTK_WINDOW(w))) == "Quobex Already Running",
                      "choice: window title");
                check(gtk_widget_get_allocated_width(w) == 660 && gtk_widget_get_allocated_height(w) == 340,
                      "choice: 660 x 340, got " + std::to_string(gtk_widget_get_allocated_width(w)) + " x " +
                          std::to_string(gtk_widget_get_allocated_height(w)));
                // Must be checked before the Enter below: with a button focused, that key would
                // press the button, and the answer of 2 would no longer show what the prompt does
                // by itself.
                check(gtk_window_get_focus(GTK_WINDOW(w)) == nullptr, "choice: opens with no control chosen");
                key(w, GDK_KEY_Return);
              }}});
    check(prompts.chooseSecondInstanceLaunch() == 2, "choice: Enter with no control chosen answers 2");
  }
  // choiceWindow() reads this slot, so an entry left behind could hand the next Driver the window
  // of the prompt that has just ended.
  check(app::prompts::secondLaunchChoiceSlot().get() == nullptr, "choice: the slot is cleared at the end");
  {
    Driver d(choiceWindow, {{[](GtkWidget* w) { check(press(w, "quit-this"), "choice: Quit This pressed"); }}});
    check(prompts.chooseSecondInstanceLaunch() == 0, "choice opened again: Quit This answers 0");
  }
  {
    Driver d(choiceWindow, {{[](GtkWidget* w) { check(press(w, "replace"), "choice: Quit Other pressed"); }}});
    check(prompts.chooseSecondInstanceLaunch() == 2, "choice: Quit Other & Use This answers 2");
  }
  {
    // Once the keyboard has chosen Quit This, Enter presses it rather than answering 2.
    Driver d(choiceWindow, {{[](GtkWidget* w) {
               // The focus has to be set before the key is sent, since Enter activates whichever
               // control holds it. The expected 0 tells the two paths apart: had the window
               // handled Enter itself, the answer would be 2.
               gtk_widget_grab_focus(findNamed(w, "quit-this"));
               typeKey(w, GDK_KEY_Return);
             }}});
    check(prompts.chooseSecondInstanceLaunch() == 0, "choice: Enter on a chosen Quit This answers 0");
  }
  {
    Driver d(choiceWindow, {{[](GtkWidget* w) { check(press(w, "close-mark"), "choice: close mark pressed"); }}});
    check(prompts.chooseSecondInstanceLaunch() == 0, "choice: the close mark answers 0");
  }
}

void notice(platform::GtkPromptBackend& prompts) {
  // Written by a step while the notice is open and read after the call has returned. It starts
  // false, so the check below also fails if the step never ran.
  bool activeWhileOpen = false;
  {
    Driver d(noticeWindow,
             {{[&](GtkWidget* w) {
                screenshot(w, "tray_close_notice.png");
                activeWhileOpen = prompts.trayCloseNoticeActive();
                check(std::string(gtk_window_get_title(GTK_WINDOW(w))) == "Quobex is still running",
                      "notice: window title");
                check(pixelAt(w, 10, 100) == "32,34,37", "notice: base colour painted, got " + pixelAt(w, 10, 100));
                check(pixelAt(w, 100, 340) == "36,38,42", "notice: footer band painted, got " + pixelAt(w, 100, 340));
                const GdkRectangle minimise = placeOf(w, "minimise");
                check(pixelAt(w, minimise.x + 3, minimise.y + minimise.height / 2) == "52,109,189",
                      "notice: Minimise to tray is the blue button");
                // gtk_button_clicked emits the click without moving the focus, so the Enter sent
                // in the next step still finds no control chosen.
                check(press(w, "dont-show-again"), "notice: the box pressed");  // ticked
              }},
              {[](GtkWidget* w) {
                 screenshot(w, "tray_close_notice_ticked.png");
                 // Looked at one step after the press, so the screenshot and the toggle state are
                 // both taken from the box once ticked.
                 check(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(findNamed(w, "dont-show-again"))),
                       "notice: the box shows ticked");
                 key(w, GDK_KEY_Return);  // does nothing here
               },
               true},
              {[](GtkWidget* w) {
                // Comparing with w, and not just with null, shows that this is still the same
                // notice: an answered one would have left the slot empty or holding another
                // window.
                check(noticeWindow() == w, "notice: Enter with no control chosen keeps it open");
                check(press(w, "close-mark"), "notice: the close mark pressed");
              }}});
    TrayNoticeAnswer a = prompts.showTrayCloseNotice(nullptr, true);
    // The answer's fields read dontShowAgain, fullyQuit, dismissed. The tick is kept although the
    // notice was closed without a choice, hence true, false, true.
    check(a == TrayNoticeAnswer{true, false, true}, "notice: tick then close mark gives " + describe(a));
  }
  check(activeWhileOpen, "notice: reported on screen while open");
  check(!prompts.trayCloseNoticeActive(), "notice: not on screen once answered");
  {
    Driver d(noticeWindow, {{[](GtkWidget* w) {
               std::printf("notice: Minimise to tray at %s, Quit App Fully at %s\n",
                           show(placeOf(w, "minimise")).c_str(), show(placeOf(w, "quit-fully")).c_str());
               check(press(w, "quit-fully"), "notice: Quit App Fully pressed");
             }}});
    TrayNoticeAnswer a = prompts.showTrayCloseNotice(nullptr, true);
    check(a == TrayNoticeAnswer{false, true, false},
          "notice opened again: Quit App Fully gives " + describe(a));
  }
  {
    Driver d(noticeWindow, {{[](GtkWidget* w) { key(w, GDK_KEY_Escape); }}});
    TrayNoticeAnswer a = prompts.showTrayCloseNotice(nullptr, true);
    // Escape counts as a dismissal just as the close mark does; with the box unticked, only the
    // last field is true.
    check(a == TrayNoticeAnswer{false, false, true}, "notice: Escape gives " + describe(a));
  }
  {
    // The keyboard's choice: Enter presses the control that has the focus.
    Driver d(noticeWindow, {{[](GtkWidget* w) {
               gtk_widget_grab_focus(findNamed(w, "minimise"));
               typeKey(w, GDK_KEY_Return);
             }}});
    TrayNoticeAnswer a = prompts.showTrayCloseNotice(nullptr, true);
    // A default answer has all three fields false and stands for plain Minimise: no tick, no full
    // quit, not dismissed.
    check(a == TrayNoticeAnswer{}, "notice: Enter on a chosen Minimise to tray gives " + describe(a));
  }
  {
    // Without a tray: the same notice, saying the window is minimised; the whole screen is kept
    // too, as a user without a compositor sees it.
    Driver d(noticeWindow, {{[](GtkWidget* w) {
               screenshot(w, "tray_close_notice_no_tray.png");
               screenShot("tray_close_notice_no_tray_screen.png");
               GtkWidget* minimise = findNamed(w, "minimise");
               // gtk_button_get_label returns the raw text, so the underscore that marks the
               // mnemonic letter is part of the comparison.
               check(minimise != nullptr && std::string(gtk_button_get_label(GTK_BUTTON(minimise))) == "_Minimise",
                     "notice without a tray: the button says Minimise");
               check(press(w, "minimise"), "notice without a tray: Minimise pressed");
             }}});
    TrayNoticeAnswer a = prompts.showTrayCloseNotice(nullptr, false);
    check(a == TrayNoticeAnswer{}, "notice without a tray: Minimise gives " + describe(a));
  }
}

void fallbacks() {
  // A backend of its own with windowFails set, so that its prompts come up as message dialogs
  // while the backend used by the other tests keeps its real windows.
  platform::GtkPromptBackend failing({.windowFails = true});
  {
    Driver d(visibleMessageDialog, {{[](GtkWidget* w) {
               screenshot(w, "second_launch_choice_fallback.png");
               check(std::string(gtk_window_get_title(GTK_WINDOW(w))) == "Quobex Already Running",
                     "choice fallback: caption");
               gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_YES);
             }}});
    check(failing.chooseSecondInstanceLaunch() == 2, "choice fallback: Yes answers 2");
  }
  {
    Driver d(visibleMessageDialog,
             {{[](GtkWidget* w) { gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_NO); }}});
    check(failing.chooseSecondInstanceLaunch() == 0, "choice fallback: No answers 0");
  }
  {
    // GTK_RESPONSE_DELETE_EVENT is what GTK reports when a dialog is closed from its title bar. It
    // must give the same 0 as No, so that only an explicit Yes leads to 2.
    Driver d(visibleMessageDialog,
             {{[](GtkWidget* w) { gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT); }}});
    check(failing.chooseSecondInstanceLaunch() == 0, "choice fallback: closing it answers 0");
  }
  {
    DialogShell shell;
    Driver d(visibleMessageDialog, {{[](GtkWidget* w) {
               screenshot(w, "tray_close_notice_fallback.png");
               gtk_dialog_response(GTK_DIALOG(w), 0);
             }}});
    TrayNoticeAnswer a = failing.showTrayCloseNotice(&shell, true);
    // A count of exactly one shows that the notice used the shell it was given and asked only
    // once.
    check(shell.dialogs == 1 && shell.title == "Quobex is still running",
          "notice fallback: the shell's dialog");
    check(a == TrayNoticeAnswer{}, "notice fallback: answers as Minimise to tray, " + describe(a));
  }
}

void quitEndsAnOpenPrompt(platform::GtkPromptBackend& prompts) {
  // Declared outside the Driver's block because the step only starts the thread. It is joined
  // after the notice has returned, which leaves the GTK thread free to close the notice in the
  // meantime.
  std::thread quitter;
  {
    Driver d(noticeWindow, {{[&](GtkWidget* w) {
               press(w, "dont-show-again");  // ticked, then the quit arrives from another thread
               quitter = std::thread([&prompts] { prompts.endOpenPrompts(); });
             }}});
    TrayNoticeAnswer a = prompts.showTrayCloseNotice(nullptr, true);
    // The tick is kept, but dismissed stays false: a quit is not the user closing the notice. The
    // same tick followed by the close mark gives true, false, true in notice().
    check(a == TrayNoticeAnswer{true, false, false},
          "a quit ends the open notice with what it holds, " + describe(a));
  }
  quitter.join();
  // noticeWindow() is also null for an entry whose window field was merely cleared, so the slot
  // itself is tested as well.
  check(noticeWindow() == nullptr && app::prompts::trayNoticeSlot().get() == nullptr,
        "the ended notice's window is gone");
  // Once quitting, nothing opens.
  check(prompts.showTrayCloseNotice(nullptr, true) == TrayNoticeAnswer{},
        "after the quit a notice ends at once");
  // No Driver is set up for these last two calls, so a prompt that did open would have nothing to
  // answer it and the run would hang here.
  check(prompts.chooseSecondInstanceLaunch() == 0, "after the quit the choice is 0 at once");
}

// The tray's artwork, as the icon's pixmaps draw it, kept as an artefact.
void trayIcon() {
  auto icon = platform::writeTrayIcon(g_out, 64);
  check(icon.has_value(), "tray: the icon is written");
  if (!icon) return;
  GError* err = nullptr;
  GdkPixbuf* p = gdk_pixbuf_new_from_file(icon->c_str(), &err);
  // The null test comes first, so a file that fails to load is reported as a failed check and its
  // width is not asked for.
  check(p != nullptr && gdk_pixbuf_get_width(p) == 64,
        "tray: the icon is a 64-pixel PNG at " + icon->string());
  if (p) {
    // Done after the check, whose message names the path as it was written. The rename replaces a
    // picture left by an earlier run in the same folder.
    std::filesystem::rename(*icon, g_out + "/tray_icon.png");
    g_object_unref(p);
  }
  if (err) g_error_free(err);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines survive a kill at the time limit
  g_out = argc > 1 ? argv[1] : ".";
  std::filesystem::create_directories(g_out);
  // GTK has to be up before the backend is made and used. A missing display counts as a failure,
  // not as a skipped test.
  if (!platform::ensureGtk()) {
    std::printf("FAIL: no display\n");
    return 1;
  }
  platform::GtkPromptBackend prompts;
  choice(prompts);
  notice(prompts);
  fallbacks();
  trayIcon();
  quitEndsAnOpenPrompt(prompts);  // last: from here on every prompt ends at once
  std::printf("%d failure(s)\n", g_failures);
  // The count is reduced to 0 or 1 because an exit status keeps only its low eight bits: 256
  // failures returned as they are would read as success.
  return g_failures == 0 ? 0 : 1;
}
