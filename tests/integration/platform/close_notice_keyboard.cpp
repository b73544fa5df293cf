// The close notice of the real program, used with the keyboard alone and read as a screen reader
// reads it. Run on a private X server and session bus (run_close_notice_keyboard.sh), it starts
// quobex-host with a tray host on the bus, closes the main window as a window manager does for
// Alt+F4, and then, through AT-SPI and XTest only: the notice takes the keyboard with no control
// chosen; its accessible tree holds the title, the texts and the three controls with their roles
// and states; Enter does nothing; Tab and Shift+Tab go round the controls in order; the mnemonic
// Alt+D ticks the box; Tab to "Quit App Fully" and Space end the program (exit code 0) with the
// ticked box stored. Before that, a second launch's choice is read the same way and answered with
// Escape. Screenshots of the whole screen are kept.
// With --show-window-action, instead: the window is closed into the tray (the notice turned off
// beforehand), and the command of the desktop entry's window action, read from ENTRY as a
// launcher reads it, is run: it ends with code 0 showing no choice, and the window is shown again
// with the keyboard focus, as the X server and the toolkit see it.
//   close_notice_keyboard QUOBEX_HOST DATA_DIR OUTPUT_DIR [--show-window-action ENTRY]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <atspi/atspi.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "atspi_session.h"
#include "close_request.h"
#include "sni_bus.h"

namespace {

using namespace quobex::testing::atspi;

// The notice's whole tree, fresh.
std::vector<Node> noticeTree(AtspiAccessible* notice, std::string* text = nullptr) {
  atspi_accessible_clear_cache(notice);
  std::vector<Node> nodes;
  std::ostringstream tree;
  collect(notice, 0, nodes, tree);
  if (text != nullptr) *text = tree.str();
  return nodes;
}

// The name of the focused node, "" when none is.
std::string focusedName(AtspiAccessible* notice) {
  for (const Node& n : noticeTree(notice))
    if (n.focused) return n.name;
  return "";
}

// --- X: the window manager's close request, and the colours on the screen -------------------

void closeRequest(Window w) { quobex::testing::sendCloseRequest(g_x, w); }

// Whether the focus ring is drawn around the control: its colour just left of the control's left
// edge, halfway down, where the ring passes.
constexpr char kRingColour[] = "156,195,255";
bool ringDrawnAround(AtspiAccessible* control) {
  AtspiComponent* c = atspi_accessible_get_component_iface(control);
  if (c == nullptr) return false;
  AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr);
  g_object_unref(c);
  if (r == nullptr) return false;
  const bool drawn = pixelAt(r->x - 3, r->y + r->height / 2) == kRingColour;
  g_free(r);
  return drawn;
}

// --- the host process ----------------------------------------------------------------------------

Child g_hostProcess;
bool hostEnded() { return g_hostProcess.ended(); }

const std::string kQuit = "Quit App Fully", kMinimise = "Minimise to tray", kBox = "Don't show this again";

// A second launch in the same data folder asks its choice: read as a screen reader reads it, then
// Escape quits that launch and leaves the running one alone.
void secondLaunch(const char* exe, const char* dataDir) {
  Child second;
  second.pid = startHost(exe, dataDir, "second_launch.log");
  AtspiAccessible* choice = nullptr;
  if (!waitFor([&] { return (choice = topLevel("Quobex Already Running", second.pid)) != nullptr || second.ended(); },
               "the second launch shows its choice") ||
      choice == nullptr) {
    check(false, "a second launch shows the choice");
    second.end();
    return;
  }
  check(waitFor([&] { return read(choice).active; }, "the choice has the keyboard"), "the choice has the keyboard");
  std::string tree;
  std::vector<Node> nodes = noticeTree(choice, &tree);
  std::printf("the choice's accessible tree:\n%s", tree.c_str());
  std::ofstream(g_out + "/choice_tree.txt") << tree;
  check(nodes.front().roleId == ATSPI_ROLE_ALERT, "the choice is an alert named by its caption");
  check(find(nodes, ATSPI_ROLE_LABEL, "Quobex is already running") != nullptr, "the choice's title is a label");
  const Node* replace = find(nodes, ATSPI_ROLE_PUSH_BUTTON, "Quit Other & Use This");
  const Node* quit = find(nodes, ATSPI_ROLE_PUSH_BUTTON, "Quit This");
  check(replace != nullptr && replace->focusable && quit != nullptr && quit->focusable,
        "\"Quit Other & Use This\" and \"Quit This\" are focusable push buttons");
  screenshot("choice_open.png");
  key(XK_Escape);
  check(waitFor([&] { return second.ended(); }, "the second launch ends"), "Escape ends the second launch");
  check(second.exitedWith(0), "the second launch exited with code 0");
  check(!hostEnded() && topLevel("Quobex Host") != nullptr, "the running instance is left alone");
  second.end();
  g_object_unref(choice);
}

void scenario(const char* exe, const std::string& dataDir) {
  AtspiAccessible* main = nullptr;
  if (!waitFor([&] { return (main = topLevel("Quobex Host")) != nullptr; }, "the main window is on the accessibility bus",
               180)) {
    check(false, "the main window appears");
    return;
  }
  Window mainX = 0;
  check(waitFor([&] { return (mainX = xWindowNamed("Quobex Host")) != 0; }, "the main window is on the X server"),
        "the main window is on the X server");
  screenshot("main_window.png");
  secondLaunch(exe, dataDir.c_str());
  std::printf("closing the main window 0x%lx\n", mainX);
  closeRequest(mainX);

  AtspiAccessible* notice = nullptr;
  if (!waitFor([&] { return (notice = topLevel("Quobex is still running")) != nullptr; }, "the notice is shown")) {
    check(false, "a close request shows the notice");
    screenshot("notice_missing.png");
    return;
  }
  check(waitFor([&] { return read(notice).active; }, "the notice has the keyboard"),
        "the notice is the active window (it has the keyboard)");
  std::string tree;
  std::vector<Node> nodes = noticeTree(notice, &tree);
  std::printf("the notice's accessible tree:\n%s", tree.c_str());
  std::ofstream(g_out + "/notice_tree.txt") << tree;
  const Node& top = nodes.front();
  check(top.roleId == ATSPI_ROLE_ALERT, "the notice is an alert named by its title (role \"" + top.role + "\")");
  check(find(nodes, ATSPI_ROLE_LABEL, "Quobex is still running") != nullptr, "the title is a label");
  for (const char* paragraph : {"Quobex will continue running in the background from the system tray.",
                                "Your HTTP server, scheduled tasks and iOS connections will remain active.",
                                "Use the tray icon to reopen Quobex or quit it completely."}) {
    bool read = false;
    for (const Node& n : nodes) read = read || (n.roleId == ATSPI_ROLE_LABEL && n.name.find(paragraph) != std::string::npos);
    check(read, std::string("a label reads \"") + paragraph + "\"");
  }
  const Node* minimise = find(nodes, ATSPI_ROLE_PUSH_BUTTON, kMinimise);
  const Node* quit = find(nodes, ATSPI_ROLE_PUSH_BUTTON, kQuit);
  const Node* box = find(nodes, ATSPI_ROLE_CHECK_BOX, kBox);
  check(minimise != nullptr && minimise->focusable, "\"Minimise to tray\" is a focusable push button");
  check(quit != nullptr && quit->focusable, "\"Quit App Fully\" is a focusable push button");
  check(box != nullptr && box->focusable && !box->checked, "\"Don't show this again\" is a focusable, unticked check box");
  const Node* close = find(nodes, ATSPI_ROLE_PUSH_BUTTON, "Close");
  check(close != nullptr && !close->focusable, "the close mark is a push button \"Close\", outside the Tab order");
  check(focusedName(notice).empty(), "no control is chosen when the notice opens");
  screenshot("notice_open.png");

  // Enter with nothing chosen does nothing: the Tab behind it still finds the notice open.
  key(XK_Return);
  key(XK_Tab);
  check(waitFor([&] { return !focusedName(notice).empty() || hostEnded(); }, "Tab chooses a control"),
        "Tab chooses a control");
  check(!hostEnded() && topLevel("Quobex is still running") != nullptr, "Enter without a chosen control keeps the notice open");
  check(focusedName(notice) == kBox, "the first Tab goes to \"Don't show this again\", got \"" + focusedName(notice) + "\"");

  const std::vector<std::string> order = {kBox, kMinimise, kQuit};
  auto next = [&](const std::string& from, int step) {
    for (std::size_t i = 0; i < order.size(); ++i)
      if (order[i] == from) return order[(i + order.size() + step) % order.size()];
    return std::string();
  };
  auto move = [&](std::vector<KeySym> mods, int step, const char* what) {
    // On a busy machine the tree may still show the focus between two controls of the last move.
    waitFor([&] { return !focusedName(notice).empty(); }, "a control has the focus");
    const std::string from = focusedName(notice), want = next(from, step);
    key(XK_Tab, std::move(mods));
    // The old control loses the focus a moment before the new one has it.
    waitFor([&] {
      const std::string now = focusedName(notice);
      return !now.empty() && now != from;
    }, what);
    const std::string got = focusedName(notice);
    check(got == want, std::string(what) + " from \"" + from + "\" goes to \"" + want + "\", got \"" + got + "\"");
  };
  move({}, 1, "Tab");
  move({XK_Shift_L}, -1, "Shift+Tab");
  move({XK_Shift_L}, -1, "Shift+Tab");  // round to the last

  key(XK_d, {XK_Alt_L});
  check(waitFor([&] {
          const Node* b = nullptr;
          auto n = noticeTree(notice);
          b = find(n, ATSPI_ROLE_CHECK_BOX, kBox);
          return b != nullptr && b->checked;
        }, "Alt+D ticks the box"),
        "the mnemonic Alt+D ticks \"Don't show this again\"");
  for (int i = 0; i < 3 && focusedName(notice) != kQuit; ++i) move({}, 1, "Tab");
  check(focusedName(notice) == kQuit, "Tab reaches \"Quit App Fully\"");
  {
    std::vector<Node> now = noticeTree(notice);
    const Node* q = find(now, ATSPI_ROLE_PUSH_BUTTON, kQuit);
    // Drawn at the toolkit's next frame.
    check(q != nullptr && waitFor([&] { return ringDrawnAround(q->obj); }, "the focus ring is drawn"),
          "a focus ring is drawn around \"Quit App Fully\"");
    const Node* m = find(now, ATSPI_ROLE_PUSH_BUTTON, kMinimise);
    check(m != nullptr && !ringDrawnAround(m->obj), "no ring around the unfocused \"Minimise to tray\"");
  }
  screenshot("notice_quit_focused.png");

  key(XK_space);
  check(waitFor(hostEnded, "the program ends"), "Space on \"Quit App Fully\" ends the program");
  if (hostEnded()) {
    check(g_hostProcess.exitedWith(0),
          "the program exited with code 0 (status " + std::to_string(g_hostProcess.status) + ")");
  }
  std::ifstream pref(dataDir + "/tray-close-notice.json");
  std::string stored((std::istreambuf_iterator<char>(pref)), std::istreambuf_iterator<char>());
  check(stored == "{\n  \"dontShowAgain\": true\n}", "the ticked box is stored: '" + stored + "'");
  g_object_unref(notice);
  g_object_unref(main);
}

// Where the window has the X input focus: on it or inside it.
bool xFocusIn(Window w) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(g_x, &focus, &revert);
  for (Window at = focus; at != 0 && at != PointerRoot;) {
    if (at == w) return true;
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(g_x, at, &root, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    if (parent == root) return false;
    at = parent;
  }
  return false;
}

// The command line of a desktop entry's action, as a launcher reads it.
std::vector<std::string> actionCommand(const std::string& entry, const std::string& action) {
  std::vector<std::string> argv;
  GKeyFile* file = g_key_file_new();
  GError* err = nullptr;
  const std::string group = "Desktop Action " + action;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &err)) {
    gsize count = 0;
    gchar** actions = g_key_file_get_string_list(file, "Desktop Entry", "Actions", &count, nullptr);
    bool listed = false;
    for (gsize i = 0; i < count; ++i) listed = listed || action == actions[i];
    g_strfreev(actions);
    check(listed, "the entry lists the action \"" + action + "\"");
    const std::string name = str(g_key_file_get_string(file, group.c_str(), "Name", nullptr));
    check(name == "Open Quobex Host window",
          "the action is named \"Open Quobex Host window\": \"" + name + "\"");
    const std::string exec = str(g_key_file_get_string(file, group.c_str(), "Exec", nullptr));
    std::printf("the action runs: %s\n", exec.c_str());
    gchar** words = nullptr;
    if (!exec.empty() && g_shell_parse_argv(exec.c_str(), nullptr, &words, nullptr)) {
      for (gchar** w = words; *w != nullptr; ++w) argv.emplace_back(*w);
      g_strfreev(words);
    }
  } else {
    std::printf("cannot read %s: %s\n", entry.c_str(), err->message);
    g_error_free(err);
  }
  g_key_file_free(file);
  check(!argv.empty(), "the entry " + entry + " gives the action's command line");
  return argv;
}

const std::string kChoiceTitle = "Quobex Already Running";

// What the window's web document holds now: a push button, and the start-up splash.
void readPage(AtspiAccessible* a, bool inDocument, int depth, bool& button, bool& splash) {
  const AtspiRole role = atspi_accessible_get_role(a, nullptr);
  button = button || (inDocument && role == ATSPI_ROLE_PUSH_BUTTON);
  splash = splash || (inDocument && str(atspi_accessible_get_name(a, nullptr)) == "Quobex is starting");
  inDocument = inDocument || role == ATSPI_ROLE_DOCUMENT_WEB;
  const int count = depth < 40 ? atspi_accessible_get_child_count(a, nullptr) : 0;
  for (int i = 0; i < count; ++i) {
    if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr)) {
      readPage(c, inDocument, depth + 1, button, splash);
      g_object_unref(c);
    }
  }
}

// Whether the page shows its controls: a push button in the document and the splash gone.
bool pageRendered(AtspiAccessible* window) {
  bool button = false, splash = false;
  readPage(window, false, 0, button, splash);
  return button && !splash;
}

// The window hidden in the tray, brought back by the desktop entry's window action: the action's
// launch ends at once with code 0 and no choice shown, and the window is shown with the keyboard.
void showWindowAction(const std::string& entry, const std::string& dataDir,
                      quobex::testing::sni::Watcher& watcher) {
  AtspiAccessible* main = nullptr;
  Window mainX = 0;
  if (!waitFor([&] { return (main = topLevel("Quobex Host")) != nullptr; },
               "the main window is on the accessibility bus", 180) ||
      !waitFor([&] { return (mainX = xWindowNamed("Quobex Host")) != 0; },
               "the main window is on the X server")) {
    check(false, "the main window appears");
    return;
  }
  check(!watcher.waitForItems(1).empty(), "the program's tray icon is registered");
  check(waitFor([&] { return pageRendered(main); }, "the page has rendered its controls", 180),
        "the page is rendered in the window");
  closeRequest(mainX);
  check(waitFor([&] { return xWindowNamed("Quobex Host") == 0 || hostEnded(); }, "the window is hidden"),
        "a close hides the window (the preference is stored, so no notice)");
  check(!hostEnded() && xWindowNamed("Quobex is still running") == 0, "the program runs on in the tray");
  check(!xFocusIn(mainX), "the hidden window does not have the focus");

  const std::vector<std::string> command = actionCommand(entry, "open-window");
  if (command.empty()) return;
  Child action;
  action.pid = startHost(command, dataDir.c_str(), "action.log");
  bool choiceShown = false;
  waitFor([&] { return action.ended() || (choiceShown = xWindowNamed(kChoiceTitle) != 0); },
          "the action's launch ends");
  check(!choiceShown, "the action shows no second-launch choice");
  if (choiceShown) screenshot("action_choice.png");
  const bool ended = action.ended() && action.exitedWith(0);
  check(ended, "the action's launch exited with code 0 (status " + std::to_string(action.status) + ")");
  action.end();
  if (!ended) return;

  check(waitFor([&] { return xWindowNamed("Quobex Host") == mainX; }, "the window is shown"),
        "the action shows the window again");
  check(waitFor([&] { return xFocusIn(mainX); }, "the window has the X input focus"),
        "the shown window has the keyboard focus");
  check(waitFor([&] { return read(main).active; }, "the toolkit's window is active"),
        "the toolkit reports its window active");
  check(xWindowNamed(kChoiceTitle) == 0, "no choice is on screen");
  check(!hostEnded(), "the running instance goes on");
  screenshot("window_shown_by_action.png");
  g_object_unref(main);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 4) {
    std::printf(
        "usage: close_notice_keyboard QUOBEX_HOST DATA_DIR OUTPUT_DIR [--show-window-action ENTRY]\n");
    return 2;
  }
  const std::string entry = argc > 5 && std::string(argv[4]) == "--show-window-action" ? argv[5] : "";
  g_out = argv[3];
  g_x = XOpenDisplay(nullptr);
  const char* busAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (g_x == nullptr || busAddress == nullptr) {
    std::printf("FAIL: no X display or session bus\n");
    return 1;
  }
  int evBase, errBase, major, minor;
  check(XTestQueryExtension(g_x, &evBase, &errBase, &major, &minor) != False, "the X server has XTest");
  // A panel with a tray, so that the notice is the one with a tray.
  quobex::testing::sni::Watcher watcher(busAddress);
  check(watcher.start(true), "a StatusNotifierWatcher with a tray host is on the session bus");
  enableAccessibility();
  check(atspi_init() <= 1, "the AT-SPI client is up");

  if (!entry.empty()) {
    // Closing hides the window at once, as after "Don't show this again".
    std::ofstream(std::string(argv[2]) + "/tray-close-notice.json") << "{\n  \"dontShowAgain\": true\n}";
  }
  g_host = g_hostProcess.pid = startHost(argv[1], argv[2], "host.log");
  if (entry.empty()) {
    scenario(argv[1], argv[2]);
  } else {
    showWindowAction(entry, argv[2], watcher);
  }
  if (!hostEnded()) std::printf("ending the program\n");
  g_hostProcess.end();
  std::printf("%d failure(s)\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
