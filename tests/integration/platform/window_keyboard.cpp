// The page in the real program's window, used with the keyboard alone, each key held about 80 ms
// as a person holds it, and read as a screen reader reads it (AT-SPI). Run on a private X server
// and session bus (run_window_keyboard.sh) with a tray host on the bus. In one run:
//  - "Not Now" on the first-run question leaves the focus on a named control of the page;
//  - Export: Enter on "Export" opens the save chooser, which takes that Enter's release; the file
//    is written, and the next Enter on a toolbar button acts;
//  - Import: Enter opens the chooser (its release taken again), a file is picked by its path, and
//    the first Enter on "Import" imports: the command is saved in the data folder;
//  - the Developer page, opened by Enter, has the focus on its heading;
//  - the window hidden to the tray and shown by the tray's Activate has the focus in the page;
//  - a phone asks for approval: Approve, then OK on "Device Approved" leaves the focus named.
// Screenshots of the whole screen are kept.
//   window_keyboard QUOBEX_HOST DATA_DIR OUTPUT_DIR PORT API_KEY
#include <atspi/atspi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "atspi_session.h"
#include "close_request.h"
#include "sni_bus.h"

namespace {

using namespace quobex::testing::atspi;
namespace sni = quobex::testing::sni;

Child g_hostProcess;
// The main window, on the bus and on the X server.
AtspiAccessible* g_main = nullptr;
Window g_mainX = 0;

// --- the focus, as the accessibility bus announces it --------------------------------------------

// The last object that said it took the focus, kept from its event.
AtspiAccessible* g_focus = nullptr;

void onFocusEvent(AtspiEvent* event, void*) {
  if (event->detail1 != 1 || event->source == nullptr) return;
  if (g_focus != nullptr) g_object_unref(g_focus);
  g_focus = static_cast<AtspiAccessible*>(g_object_ref(event->source));
}

// What has the focus now: its role and name; an empty role when nothing does.
struct Focus {
  std::string role, name;
  bool page = false;  // inside the page (not the window's own widgets, not the document itself)
  std::string text() const { return role.empty() ? "nothing" : role + " \"" + name + "\""; }
};

// The page's document in the main window, looked up afresh each time: the web view may make its
// accessible tree anew when the window is shown again.
AtspiAccessible* document() {
  static AtspiAccessible* doc = nullptr;
  if (doc != nullptr) g_object_unref(doc);
  doc = g_main != nullptr ? firstOfRole(g_main, ATSPI_ROLE_DOCUMENT_WEB) : nullptr;
  return doc;
}

Focus focusNow() {
  Focus f;
  if (g_focus != nullptr) atspi_accessible_clear_cache(g_focus);
  if (g_focus == nullptr || !read(g_focus).focused) {
    // No event when the focus stays where it was while the window regained it (a chooser
    // closed, the window shown again): the page's focused object is looked up instead.
    AtspiAccessible* doc = document();
    AtspiAccessible* found = doc != nullptr ? focusedIn(doc) : nullptr;
    if (found == nullptr) return f;
    if (g_focus != nullptr) g_object_unref(g_focus);
    g_focus = found;
  }
  const Node n = read(g_focus);
  if (!n.focused) return f;
  f.role = n.role;
  f.name = n.name;
  bool inDocument = false;
  for (AtspiAccessible* at = atspi_accessible_get_parent(g_focus, nullptr); at != nullptr && !inDocument;) {
    inDocument = atspi_accessible_get_role(at, nullptr) == ATSPI_ROLE_DOCUMENT_WEB;
    AtspiAccessible* up = atspi_accessible_get_parent(at, nullptr);
    g_object_unref(at);
    at = up;
  }
  f.page = inDocument && n.roleId != ATSPI_ROLE_DOCUMENT_WEB;
  return f;
}

bool focusIs(const std::string& name) { return focusNow().name == name; }
// A button named by all it holds (its title and its line) is known by its title.
bool focusStartsWith(const std::string& title) { return focusNow().name.starts_with(title); }

// --- keys held as a person holds them ------------------------------------------------------------

constexpr int kHoldMs = 80;

// Runs the main loop for ms (the hold of a key: a time the key is down, not a wait for anything).
void holdFor(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    usleep(5000);
  }
}

void down(KeySym sym, bool on) {
  XTestFakeKeyEvent(g_x, XKeysymToKeycode(g_x, sym), on ? True : False, CurrentTime);
  XFlush(g_x);
}

// A key held 80 ms, with modifiers around it; with until, held on until that holds as well (a
// chooser opened by the key takes its release).
void hold(KeySym sym, std::vector<KeySym> modifiers = {}, const std::function<bool()>& until = {},
          const char* what = "") {
  for (KeySym m : modifiers) down(m, true);
  down(sym, true);
  holdFor(kHoldMs);
  if (until) waitFor(until, what);
  down(sym, false);
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) down(*m, false);
}

// Tab (Shift+Tab when back) until the focus is on name; false after a lap of the page.
bool tabTo(const std::string& name, bool back = false, bool byTitle = false) {
  const auto there = [&] { return byTitle ? focusStartsWith(name) : focusIs(name); };
  for (int i = 0; i < 60 && !there(); ++i) {
    const std::string from = focusNow().text();
    hold(XK_Tab, back ? std::vector<KeySym>{XK_Shift_L} : std::vector<KeySym>{});
    waitFor([&] { return focusNow().text() != from; }, "the focus moves", 10);
  }
  const bool reached = there();
  check(reached, std::string(back ? "Shift+Tab" : "Tab") + " reaches \"" + name + "\" (at " + focusNow().text() + ")");
  return reached;
}

// There is no window manager here: the input focus is handed to a window as one hands it, to a
// chooser when it is shown and back to the main window when it has gone.
void giveInputFocus(Window w) {
  XSetInputFocus(g_x, w, RevertToParent, CurrentTime);
  XFlush(g_x);
}

// Hands the input focus to w until the server says w holds it: a window just mapped may not take
// it yet, and then the first hand is lost.
bool focusWindow(Window w) {
  return waitFor([w] {
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(g_x, &focused, &revert);
    if (focused == w) return true;
    giveInputFocus(w);
    return false;
  }, "the window has the input focus", 20);
}

// Whether the chooser of this title is shown; once it is, it has the input focus.
bool chooserShown(const std::string& title) {
  const Window w = xWindowNamed(title);
  return w != 0 && focusWindow(w);
}

// Whether a text field of the chooser of this title has the focus, looked up in its window: no
// focus event may come for the field a chooser focuses as it opens, and the page's last focused
// object still reads as focused behind it. The field found becomes what the focus is taken to be.
bool chooserFieldFocused(const std::string& title) {
  AtspiAccessible* window = topLevel(title);
  if (window == nullptr) return false;
  AtspiAccessible* found = focusedIn(window);
  g_object_unref(window);
  if (found == nullptr) return false;
  if (read(found).roleId != ATSPI_ROLE_TEXT) {
    g_object_unref(found);
    return false;
  }
  if (g_focus != nullptr) g_object_unref(g_focus);
  g_focus = found;
  return true;
}

// The text of the focused field, "" when the focus is on none.
std::string focusedText() {
  if (g_focus == nullptr) return "";
  AtspiText* t = atspi_accessible_get_text_iface(g_focus);
  if (t == nullptr) return "";
  std::string out = str(atspi_text_get_text(t, 0, -1, nullptr));
  g_object_unref(t);
  return out;
}

// Presses the push button of this name in the program's window of this title through its
// accessible action, as a screen reader does; false when there is none.
bool pressButton(const std::string& windowTitle, const std::string& name) {
  AtspiAccessible* window = topLevel(windowTitle);
  if (window == nullptr) return false;
  std::vector<Node> nodes;
  std::ostringstream tree;
  collect(window, 0, nodes, tree);
  bool pressed = false;
  if (const Node* button = find(nodes, ATSPI_ROLE_PUSH_BUTTON, name)) {
    if (AtspiAction* action = atspi_accessible_get_action_iface(button->obj)) {
      pressed = atspi_action_do_action(action, 0, nullptr) != FALSE;
      g_object_unref(action);
    }
  }
  g_object_unref(window);
  return pressed;
}

// A path put into a chooser's field once that has the focus, and Enter once the field holds it. The
// text is set as a screen reader sets it (typed key by key, the chooser's completion would race
// with the keys).
void typeIntoChooser(const std::string& chooserTitle, const std::string& chooserAction, const std::string& text) {
  check(waitFor([&] { return chooserFieldFocused(chooserTitle); }, "the chooser's field has the focus", 20),
        "the chooser's field has the focus (" + focusNow().text() + ")");
  AtspiEditableText* field = g_focus != nullptr ? atspi_accessible_get_editable_text_iface(g_focus) : nullptr;
  check(field != nullptr && atspi_editable_text_set_text_contents(field, text.c_str(), nullptr) != FALSE,
        "the path is put into the field");
  if (field != nullptr) g_object_unref(field);
  check(waitFor([&] { return focusedText() == text; }, "the field holds the path", 20),
        "the chooser's field holds the path (" + focusedText() + ")");
  hold(XK_Return);
  // On a busy machine the location field's completion may come up late and take that Enter. The
  // chooser is GTK's, not what is tested: its own button is pressed then, so that no second Enter
  // can reach the page.
  if (!waitFor([&] { return xWindowNamed(chooserTitle) == 0; }, "the chooser closed", 5)) {
    screenshot("chooser_kept_open.png");
    check(pressButton(chooserTitle, chooserAction), "the chooser's \"" + chooserAction + "\" button is pressed");
  }
  check(waitFor([&] { return xWindowNamed(chooserTitle) == 0; }, "the chooser closed", 20), "the chooser closes");
  focusWindow(g_mainX);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The focus after a step: in the page, on an object with a name.
void checkLanded(const std::string& step) {
  waitFor([] { return focusNow().page && !focusNow().name.empty(); }, "the focus lands in the page", 20);
  const Focus f = focusNow();
  check(f.page && !f.name.empty(), step + ": the focus is on a named object of the page (" + f.text() + ")");
}

const std::string kExportTool = "Export commands and scheduled tasks";
const std::string kImportTool = "Import commands and scheduled tasks";
const std::string kChooserTitle[] = {"Export Commands, Sensors & Scheduled Tasks",
                                     "Import Commands, Sensors & Scheduled Tasks"};

void exportAndImport(const std::string& dataDir) {
  // Export: the dialog opens on "Export"; its Enter opens the save chooser.
  if (!tabTo(kExportTool)) return;
  hold(XK_Return);
  check(waitFor([] { return focusIs("Export"); }, "the export dialog"), "Enter on the tool opens the export dialog");
  hold(XK_Return, {}, [] { return chooserShown(kChooserTitle[0]); }, "the save chooser");
  screenshot("export_chooser.png");
  const std::string exported = g_out + "/exported.json";
  typeIntoChooser(kChooserTitle[0], "Save", exported);
  check(waitFor([&] { return std::filesystem::exists(exported); }, "the export file"), "the export is written");
  waitFor([] { return focusIs(kExportTool); }, "the focus back on the tool");
  check(focusIs(kExportTool), "the focus is back on the Export tool (" + focusNow().text() + ")");
  // The next Enter on a toolbar button acts: the dialog opens again.
  hold(XK_Return);
  waitFor([] { return focusIs("Export"); }, "the export dialog again", 20);
  check(focusIs("Export"), "after the chooser, the first Enter on a toolbar button acts (" + focusNow().text() + ")");
  hold(XK_Escape);
  waitFor([] { return focusIs(kExportTool); }, "the dialog closed");

  // Import: a file of one new command, picked by its path.
  const std::string file = g_out + "/to-import.json";
  std::ofstream(file) << R"({"commands":[{"id":"KEYBOARD-IMPORT-1","name":"Imported by keyboard","command":"echo imported","kind":"command","isEnabled":true}],"scheduledTasks":[]})";
  if (!tabTo(kImportTool, true)) return;
  hold(XK_Return, {}, [] { return chooserShown(kChooserTitle[1]); }, "the open chooser");
  // Ctrl+L shows the location field. A chooser just shown on a busy machine may not take keys yet:
  // asked again when no field came (the key toggles the field, so only after a long wait).
  for (int i = 0; i < 3 && !chooserFieldFocused(kChooserTitle[1]); ++i) {
    hold(XK_l, {XK_Control_L});
    waitFor([] { return chooserFieldFocused(kChooserTitle[1]); }, "the location field", 8);
  }
  typeIntoChooser(kChooserTitle[1], "Open", file);
  check(waitFor([] { return focusIs("Import"); }, "the import dialog"), "the import dialog opens on \"Import\"");
  screenshot("import_dialog.png");
  hold(XK_Return);
  check(waitFor([&] { return fileText(dataDir + "/config.json").find("Imported by keyboard") != std::string::npos; },
                "the imported command saved", 20),
        "the first Enter on \"Import\" imports: the command is in config.json");
}

void scenario(const std::string& dataDir, const std::string& port, const std::string& apiKey,
              GDBusConnection* tray, const std::string& item) {
  if (!waitFor([&] { return (g_main = topLevel("Quobex Host")) != nullptr; }, "the main window on the bus", 180)) {
    check(false, "the main window appears");
    return;
  }
  g_mainX = xWindowNamed("Quobex Host");
  // The first-run question takes the focus once the splash has gone.
  if (!waitFor([] { return focusIs("Create Account"); }, "the first-run question", 120)) {
    check(false, "the first-run question has the focus (" + focusNow().text() + ")");
    screenshot("no_question.png");
    return;
  }
  screenshot("first_run_question.png");
  if (!tabTo("Not Now")) return;
  hold(XK_Return);
  waitFor([] { return !focusIs("Not Now"); }, "the question closed");
  checkLanded("after \"Not Now\"");
  screenshot("after_not_now.png");

  exportAndImport(dataDir);

  // The Developer page: from the Settings tab.
  if (tabTo("Settings", true)) {
    hold(XK_Return);
    if (tabTo("Developer", false, true)) {
      hold(XK_Return);
      waitFor([] { return focusNow().role == "heading"; }, "the Developer page's heading", 20);
      check(focusNow().role == "heading", "opening the Developer page puts the focus on its heading (" + focusNow().text() + ")");
      checkLanded("on the Developer page");
      screenshot("developer_page.png");
    }
  }

  // Hidden to the tray (the close notice was switched off), then shown by the tray.
  quobex::testing::sendCloseRequest(g_x, g_mainX);
  check(waitFor([&] { return xWindowNamed("Quobex Host") == 0; }, "the window hidden"), "a close hides the window");
  GVariant* r = sni::call(tray, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                          g_variant_new("(ii)", 0, 0));
  check(r != nullptr, "the tray's Activate is answered");
  if (r) g_variant_unref(r);
  check(waitFor([&] { return xWindowNamed("Quobex Host") != 0; }, "the window shown"), "Activate shows the window");
  focusWindow(g_mainX);
  checkLanded("back from the tray");
  screenshot("back_from_tray.png");

  // A phone asks for approval: the dialog, Approve, then OK on "Device Approved".
  const std::string ask = "curl --noproxy '*' -s -o /dev/null --max-time 5 -H 'X-API-Key: " + apiKey +
                          "' -H 'X-Device-ID: keyboard-phone-1' -H 'X-Device-Name: Keyboard Phone' http://127.0.0.1:" +
                          port + "/api/device/check-in &";
  check(std::system(ask.c_str()) == 0, "a phone checks in");
  waitFor([] { return focusIs("Approve Connected Device?"); }, "the approval dialog", 30);
  check(focusIs("Approve Connected Device?"), "the approval dialog takes the focus (" + focusNow().text() + ")");
  if (tabTo("Approve")) {
    // The button answers once its guard has passed: pressed until the message shows.
    waitFor([] {
      if (focusIs("OK")) return true;
      hold(XK_Return);
      return waitFor([] { return focusIs("OK"); }, "the message", 1);
    }, "Approve answers");
    check(focusIs("OK"), "\"Device Approved\" has the focus on OK");
    screenshot("device_approved.png");
    hold(XK_Return);
    waitFor([] { return !focusIs("OK"); }, "the message closed");
    checkLanded("after OK on \"Device Approved\"");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 6) {
    std::printf("usage: window_keyboard QUOBEX_HOST DATA_DIR OUTPUT_DIR PORT API_KEY\n");
    return 2;
  }
  g_out = argv[3];
  g_x = XOpenDisplay(nullptr);
  const char* busAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (g_x == nullptr || busAddress == nullptr) {
    std::printf("FAIL: no X display or session bus\n");
    return 1;
  }
  // A chooser's window may go between listing the windows and reading its name: that window is
  // simply not there any more.
  XSetErrorHandler([](Display*, XErrorEvent* e) -> int {
    if (e->error_code != BadWindow) std::printf("X error %d (request %d)\n", e->error_code, e->request_code);
    return 0;
  });
  int evBase, errBase, major, minor;
  check(XTestQueryExtension(g_x, &evBase, &errBase, &major, &minor) != False, "the X server has XTest");
  // A held key is one press here, never an autorepeat of the server's.
  XAutoRepeatOff(g_x);
  sni::Watcher watcher(busAddress);
  check(watcher.start(true), "a StatusNotifierWatcher with a tray host is on the session bus");
  enableAccessibility();
  check(atspi_init() <= 1, "the AT-SPI client is up");
  AtspiEventListener* listener = atspi_event_listener_new(&onFocusEvent, nullptr, nullptr);
  check(atspi_event_listener_register(listener, "object:state-changed:focused", nullptr) != FALSE,
        "focus events are listened to");

  g_host = g_hostProcess.pid = startHost(argv[1], argv[2], "host.log");
  const std::vector<std::string> items = watcher.waitForItems(1, std::chrono::seconds(120));
  check(!items.empty(), "the tray item registers");
  GDBusConnection* tray = sni::Connect(busAddress);
  if (!items.empty() && tray != nullptr) scenario(argv[2], argv[4], argv[5], tray, items.front());
  if (tray != nullptr) g_object_unref(tray);
  g_hostProcess.end();
  std::printf("%d failure(s)\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
