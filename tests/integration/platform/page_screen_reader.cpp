// The page of the real program read as a screen reader reads it. Run on a private X server and
// session bus (run_page_screen_reader.sh), it starts quobex-host over a data folder holding one
// command that takes parameters, and then, through AT-SPI and XTest only: a pick of the command
// and the "Remove selected item" tool open a confirmation whose accessible name is its title and
// whose description is its question with the item named; the command editor's Test, answered in
// the parameter prompt, changes the text of a status object, and that change is heard as events
// from inside it; no label object of the editor is left without a name; a run from the toolbar
// shows its result. Screenshots of the whole screen are kept (the parameter prompt and the result
// dialog among them).
//   page_screen_reader QUOBEX_HOST DATA_DIR OUTPUT_DIR
#include <X11/keysym.h>

#include <cstdlib>
#include <sstream>
#include <fstream>
#include <string>
#include <vector>

#include "atspi_session.h"

namespace {

using namespace quobex::testing::atspi;

Child g_hostProcess;

// The accessible tree under a, fresh, and its text form.
std::vector<Node> treeOf(AtspiAccessible* a, std::string* text = nullptr) {
  atspi_accessible_clear_cache(a);
  std::vector<Node> nodes;
  std::ostringstream tree;
  collect(a, 0, nodes, tree);
  if (text != nullptr) *text = tree.str();
  return nodes;
}

// The first node of the role (and name, when given) under a, or null.
AtspiAccessible* first(AtspiAccessible* a, AtspiRole role, const std::string& name = "", bool onlyShowing = true) {
  for (const Node& n : treeOf(a))
    if (n.roleId == role && (name.empty() || n.name == name) && (!onlyShowing || n.showing)) return n.obj;
  return nullptr;
}

std::string description(AtspiAccessible* a) { return str(atspi_accessible_get_description(a, nullptr)); }

// Keys typed into the focused field, one by one.
void type(const std::string& text) {
  for (char c : text) key(XStringToKeysym(std::string(1, c).c_str()));
}

// Whether this sheet is on the screen yet: its colour inside two opposite corners and not just
// outside them (where the sheet it replaced may still be drawn). The screen is drawn a while after
// the accessible tree has changed.
bool drawn(AtspiAccessible* sheet) {
  const Box b = extents(sheet);
  constexpr char kSheet[] = "34,36,40";
  return b.valid && pixelAt(b.x + 12, b.y + 12) == kSheet && pixelAt(b.x + b.width - 12, b.y + b.height - 12) == kSheet &&
         pixelAt(b.x + 12, b.y - 6) != kSheet && pixelAt(b.x + 12, b.y + b.height + 6) != kSheet;
}

// A screenshot of a sheet once it is drawn.
void shotOf(AtspiAccessible* sheet, const std::string& name) {
  check(waitFor([&] { return drawn(sheet); }, "the sheet is drawn", 30), name + ": the sheet is drawn");
  screenshot(name);
}

void keepTree(AtspiAccessible* a, const std::string& name) {
  std::string text;
  treeOf(a, &text);
  std::ofstream(g_out + "/" + name) << text;
}

// What a screen reader hears: every text and children change, with the object it came from.
// The prompt sets the editor aside and puts it back, which makes its objects anew; so what was
// heard is matched against the status object found after the result is in.
struct Heard {
  AtspiAccessible* source;
  std::string what;
};
std::vector<Heard> g_heard;

void onEvent(AtspiEvent* event, void*) {
  if (event->source != nullptr) {
    std::string what = event->type != nullptr ? event->type : "";
    if (G_VALUE_HOLDS_STRING(&event->any_data) && g_value_get_string(&event->any_data) != nullptr)
      what += std::string(" \"") + g_value_get_string(&event->any_data) + "\"";
    if (G_VALUE_HOLDS_OBJECT(&event->any_data) && ATSPI_IS_ACCESSIBLE(g_value_get_object(&event->any_data)))
      what += " \"" + textOf(static_cast<AtspiAccessible*>(g_value_get_object(&event->any_data))) + "\"";
    g_heard.push_back({static_cast<AtspiAccessible*>(g_object_ref(event->source)), what});
  }
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

bool inside(AtspiAccessible* a, AtspiAccessible* outer) {
  g_object_ref(a);
  for (int depth = 0; a != nullptr && depth < 12; ++depth) {
    if (a == outer) {
      g_object_unref(a);
      return true;
    }
    AtspiAccessible* parent = atspi_accessible_get_parent(a, nullptr);
    g_object_unref(a);
    a = parent;
  }
  if (a != nullptr) g_object_unref(a);
  return false;
}

void scenario() {
  AtspiAccessible* main = nullptr;
  if (!waitFor([&] { return (main = topLevel("Quobex Host")) != nullptr; }, "the main window is on the accessibility bus", 180)) {
    check(false, "the main window appears");
    return;
  }
  Window mainX = 0;
  check(waitFor([&] { return (mainX = xWindowNamed("Quobex Host")) != 0; }, "the main window is on the X server"),
        "the main window is on the X server");
  // No window manager gives the window the keyboard: the test does, as a click would.
  XSetInputFocus(g_x, mainX, RevertToParent, CurrentTime);
  XFlush(g_x);

  AtspiAccessible* row = nullptr;
  if (!waitFor([&] { return (row = first(main, ATSPI_ROLE_TABLE_ROW, "Say Hello")) != nullptr; }, "the command's row")) {
    check(false, "the items table lists \"Say Hello\"");
    keepTree(main, "main_tree.txt");
    return;
  }
  check(waitFor([&] { return first(main, ATSPI_ROLE_STATUS_BAR, "Quobex is starting", false) == nullptr; }, "the splash leaves"),
        "the splash leaves");
  screenshot("main_window.png");
  clickOn(row);
  AtspiAccessible* remove = nullptr;
  check(waitFor([&] {
          remove = first(main, ATSPI_ROLE_PUSH_BUTTON, "Remove selected item");
          if (remove == nullptr) return false;
          AtspiStateSet* s = atspi_accessible_get_state_set(remove);
          const bool on = atspi_state_set_contains(s, ATSPI_STATE_ENABLED);
          g_object_unref(s);
          return on;
        }, "the pick enables \"Remove selected item\""),
        "a click on the row picks it");

  // The confirmation: named by its title, described by its question and the item.
  clickOn(remove);
  AtspiAccessible* dialog = nullptr;
  check(waitFor([&] { return (dialog = first(main, ATSPI_ROLE_DIALOG)) != nullptr; }, "the confirmation opens"),
        "\"Remove selected item\" opens a dialog");
  if (dialog != nullptr) {
    keepTree(dialog, "confirm_tree.txt");
    const std::string name = read(dialog).name, said = description(dialog);
    check(name == "Quobex", "the confirmation is named by its title: \"" + name + "\"");
    check(said == "Remove selected item? Say Hello (Command)", "its description is its question with the item: \"" + said + "\"");
    shotOf(dialog, "confirm_remove.png");
    key(XK_Escape);
    check(waitFor([&] { return first(main, ATSPI_ROLE_DIALOG) == nullptr; }, "Escape cancels"), "Escape cancels the removal");
  }

  // The editor: its Test result is a status object whose text changes where a screen reader hears it.
  clickOn(first(main, ATSPI_ROLE_PUSH_BUTTON, "Edit selected item"));
  AtspiAccessible* editor = nullptr;
  check(waitFor([&] { return (editor = first(main, ATSPI_ROLE_DIALOG, "Edit Command or Sensor")) != nullptr; }, "the editor opens"),
        "the editor is a dialog named \"Edit Command or Sensor\"");
  if (editor == nullptr) return;
  std::string tree;
  std::vector<Node> nodes = treeOf(editor, &tree);
  std::ofstream(g_out + "/editor_tree.txt") << tree;
  std::string unnamed;
  for (const Node& n : nodes)
    if (n.roleId == ATSPI_ROLE_LABEL && n.name.empty()) unnamed += " \"" + textOf(n.obj) + "\"";
  check(unnamed.empty(), "no label object of the editor is without a name:" + unnamed);
  for (const char* field : {"Name", "Command", "Voice Trigger"})
    check(first(editor, ATSPI_ROLE_ENTRY, field) != nullptr, std::string("the field \"") + field + "\" is named by its label");
  check(first(editor, ATSPI_ROLE_CHECK_BOX, "Allow Parameters") != nullptr || first(editor, ATSPI_ROLE_TOGGLE_BUTTON, "Allow Parameters") != nullptr,
        "the switch \"Allow Parameters\" is named by its label");
  AtspiAccessible* status = first(editor, ATSPI_ROLE_STATUS_BAR, "", false);
  check(status != nullptr, "the editor holds a status object from its opening");
  if (status == nullptr) return;
  const std::string before = textOf(status);
  AtspiEventListener* listener = atspi_event_listener_new(onEvent, nullptr, nullptr);
  for (const char* type : {"object:text-changed", "object:children-changed"})
    atspi_event_listener_register(listener, type, nullptr);

  clickOn(first(editor, ATSPI_ROLE_PUSH_BUTTON, "Test"));
  AtspiAccessible* prompt = nullptr;
  check(waitFor([&] { return (prompt = first(main, ATSPI_ROLE_DIALOG, "Command Parameters")) != nullptr; }, "the parameter prompt"),
        "Test asks for the parameters in a dialog named \"Command Parameters\"");
  if (prompt != nullptr) {
    const std::string said = description(prompt);
    check(said.find("Enter parameters for Say Hello.") == 0, "the prompt is described by its question: \"" + said + "\"");
    check(first(prompt, ATSPI_ROLE_ENTRY, "Parameters") != nullptr, "its field is named \"Parameters\"");
    shotOf(prompt, "parameter_prompt.png");
    type("kb");
    key(XK_Return);
  }
  std::string after;
  const bool resulted = waitFor([&] {
          editor = first(main, ATSPI_ROLE_DIALOG, "Edit Command or Sensor");
          status = editor != nullptr ? first(editor, ATSPI_ROLE_STATUS_BAR, "", false) : nullptr;
          after = status != nullptr ? textOf(status) : "";
          return after.find("hello kb") != std::string::npos;
        }, "the Test result");
  check(resulted, "the status object's text becomes the result: \"" + after + "\" (before: \"" + before + "\")");
  check(after.find("Success") != std::string::npos, "the result reads \"Success\"");
  std::string heard;
  const auto fromStatus = [&] {
    heard.clear();
    for (const Heard& h : g_heard)
      if (status != nullptr && inside(h.source, status)) heard += "\n  " + h.what;
    return !heard.empty();
  };
  const bool wasHeard = waitFor(fromStatus, "the result is heard", 10);
  check(wasHeard, "the result is heard from inside the status object:" + heard);
  atspi_event_listener_deregister(listener, "object:text-changed", nullptr);
  atspi_event_listener_deregister(listener, "object:children-changed", nullptr);
  g_object_unref(listener);
  shotOf(editor, "editor_test_result.png");
  key(XK_Escape);
  check(waitFor([&] { return first(main, ATSPI_ROLE_DIALOG) == nullptr; }, "Escape closes the editor"), "Escape closes the editor");

  // A run from the toolbar: the prompt, then the result dialog named by its title.
  clickOn(first(main, ATSPI_ROLE_PUSH_BUTTON, "Run selected command"));
  check(waitFor([&] { return first(main, ATSPI_ROLE_DIALOG, "Command Parameters") != nullptr; }, "the run's prompt"), "a run asks for its parameters");
  type("kb");
  key(XK_Return);
  AtspiAccessible* result = nullptr;
  check(waitFor([&] { return (result = first(main, ATSPI_ROLE_DIALOG, "Success")) != nullptr; }, "the result dialog"),
        "the run's result is a dialog named \"Success\"");
  if (result != nullptr) {
    check(textOf(result).find("hello kb") != std::string::npos, "the result dialog holds the output");
    shotOf(result, "run_result.png");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 4) {
    std::printf("usage: page_screen_reader QUOBEX_HOST DATA_DIR OUTPUT_DIR\n");
    return 2;
  }
  g_out = argv[3];
  g_x = XOpenDisplay(nullptr);
  if (g_x == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    std::printf("FAIL: no X display or session bus\n");
    return 1;
  }
  int evBase, errBase, major, minor;
  check(XTestQueryExtension(g_x, &evBase, &errBase, &major, &minor) != False, "the X server has XTest");
  enableAccessibility();
  check(atspi_init() <= 1, "the AT-SPI client is up");
  g_host = g_hostProcess.pid = startHost(argv[1], argv[2], "host.log");
  scenario();
  g_hostProcess.end();
  std::printf("%d failure(s)\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
