// The close notice of the real program, used with the keyboard alone and read as a screen reader
// reads it. Run on a private X server and session bus (run_close_notice_keyboard.sh), it starts
// quobex-host with a tray host on the bus, closes the main window as a window manager does for
// Alt+F4, and then, through AT-SPI and XTest only: the notice takes the keyboard with no control
// chosen; its accessible tree holds the title, the texts and the three controls with their roles
// and states; Enter does nothing; Tab and Shift+Tab go round the controls in order; the mnemonic
// Alt+D ticks the box; Tab to "Quit App Fully" and Space end the program (exit code 0) with the
// ticked box stored. Before that, a second launch's choice is read the same way and answered with
// Escape. Screenshots of the whole screen are kept.
//   close_notice_keyboard QUOBEX_HOST DATA_DIR OUTPUT_DIR
#include <atspi/atspi.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <fstream>
#include <string>
#include <vector>

#include "close_request.h"
#include "desktop_session.h"
#include "sni_bus.h"

namespace {

using namespace quobex::testing::desktop;

// The name of the focused node, "" when none is.
std::string focusedName(AtspiAccessible* notice) {
  for (const Node& n : subtree(notice))
    if (n.focused) return n.name;
  return "";
}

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

void closeRequest(Window w) { quobex::testing::sendCloseRequest(g_x, w); }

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
  std::vector<Node> nodes = subtree(choice, &tree);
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
  std::vector<Node> nodes = subtree(notice, &tree);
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
          auto n = subtree(notice);
          b = find(n, ATSPI_ROLE_CHECK_BOX, kBox);
          return b != nullptr && b->checked;
        }, "Alt+D ticks the box"),
        "the mnemonic Alt+D ticks \"Don't show this again\"");
  for (int i = 0; i < 3 && focusedName(notice) != kQuit; ++i) move({}, 1, "Tab");
  check(focusedName(notice) == kQuit, "Tab reaches \"Quit App Fully\"");
  {
    std::vector<Node> now = subtree(notice);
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

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 4) {
    std::printf("usage: close_notice_keyboard QUOBEX_HOST DATA_DIR OUTPUT_DIR\n");
    return 2;
  }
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

  g_host = g_hostProcess.pid = startHost(argv[1], argv[2], "host.log");
  scenario(argv[1], argv[2]);
  if (!hostEnded()) std::printf("ending the program\n");
  g_hostProcess.end();
  std::printf("%d failure(s)\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
