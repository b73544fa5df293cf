#include "platform/linux/prompts/gtk_prompts.h"

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/prompts/second_launch_choice.h"
#include "app/prompts/tray_notice.h"
#include "platform/linux/gtk_init.h"

namespace quobex::platform {

namespace {

using app::prompts::Control;
using app::prompts::Input;
using app::prompts::InputKind;
using app::prompts::Reaction;

std::atomic<bool> gQuitting{false};

// The prompts' look, scoped to their windows: a dark frame with a header and a footer band, a
// round-cornered outline, a blue primary and a grey secondary button, a badge and a check box of
// their own colours. Every state looks the same but the keyboard focus, which gets a light blue
// ring. Properties a desktop theme may set (images, shadows, transitions) are cleared so the theme
// shows through nowhere.
constexpr char kPromptCss[] = R"css(
.quobex-prompt * {
  font-family: "Segoe UI", "Noto Sans", "DejaVu Sans", sans-serif;
  font-size: 16px;
  font-weight: normal;
  text-shadow: none;
  -gtk-icon-shadow: none;
  box-shadow: none;
  background-image: none;
  outline-style: none;
  transition: none;
}
.quobex-prompt {
  background-color: #202225;
  background-image: linear-gradient(to bottom, #222428 58px, transparent 58px);
}
.quobex-prompt.notice {
  background-image: linear-gradient(to bottom, #222428 58px, transparent 58px),
                    linear-gradient(to top, #24262a 72px, transparent 72px);
}
.quobex-prompt.choice {
  background-image: linear-gradient(to bottom, #222428 58px, transparent 58px),
                    linear-gradient(to top, #24262a 68px, transparent 68px);
}
.quobex-prompt .frame {
  border: 1px solid #4a5059;
  border-radius: 5px;
}
.quobex-prompt .header {
  background-color: #222428;
  border-radius: 4px 4px 0 0;
}
.quobex-prompt .footer {
  background-color: #24262a;
  border-radius: 0 0 4px 4px;
}
.quobex-prompt .title {
  color: #f0f3f7;
  font-size: 18px;
  font-weight: bold;
}
.quobex-prompt .body {
  color: #e4e7eb;
}
.quobex-prompt .badge {
  background-color: #303844;
  border: 1px solid #3f444c;
  border-radius: 4px;
  color: #6fa8ff;
  font-weight: bold;
}
.quobex-prompt .badge.info {
  font-size: 24px;
}
.quobex-prompt .badge.warning {
  font-size: 22px;
}
.quobex-prompt button.close-mark,
.quobex-prompt button.close-mark:hover,
.quobex-prompt button.close-mark:active {
  background-color: transparent;
  border: none;
  padding: 0;
  min-width: 0;
  min-height: 0;
  color: #d2d6dc;
}
.quobex-prompt button.close-mark label {
  color: #d2d6dc;
  font-size: 18px;
  font-weight: bold;
}
.quobex-prompt button.prompt-button {
  border: 1px solid;
  border-radius: 4px;
  padding: 0 12px;
  min-height: 0;
  min-width: 0;
}
.quobex-prompt button.prompt-button label {
  color: #ffffff;
  font-weight: bold;
}
.quobex-prompt button.primary {
  background-color: #346dbd;
  border-color: #4f86d9;
}
.quobex-prompt button.secondary {
  background-color: #2b2d30;
  border-color: #4a4a4d;
}
.quobex-prompt checkbutton {
  padding: 0;
  margin: 0;
}
.quobex-prompt checkbutton label {
  color: #eeeeef;
  margin: 0;
  padding: 0 2px;
}
.quobex-prompt checkbutton check {
  min-width: 16px;
  min-height: 16px;
  margin: 0 10px 0 0;
  padding: 0;
  border: 1px solid #4c535c;
  border-radius: 2px;
  background-color: #1d1d1f;
  color: #ffffff;
  -gtk-icon-source: none;
}
.quobex-prompt checkbutton check:checked {
  border-color: #6fa8ff;
  background-color: #4c8dff;
  -gtk-icon-source: -gtk-recolor(url("resource:///org/gtk/libgtk/theme/Adwaita/assets/check-symbolic.symbolic.png"));
}
.quobex-prompt button.prompt-button:focus,
.quobex-prompt checkbutton:focus {
  outline-color: #9cc3ff;
  outline-style: solid;
  outline-width: 2px;
  outline-offset: 2px;
  -gtk-outline-radius: 6px;
}
)css";

void installStyle() {
  static bool installed = false;
  if (installed) return;
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kPromptCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  installed = true;
}

// What the window's signal handlers need: how to hand an input to the prompt's state (through its
// slot), and where the state keeps the window.
struct PromptWindow {
  std::function<Reaction(const Input&)> dispatch;
  std::atomic<void*>* windowField = nullptr;
  GtkWidget* window = nullptr;
};

gboolean react(GtkWidget* window, Reaction r) {
  switch (r) {
    case Reaction::kDestroy:
      gtk_widget_destroy(window);
      return TRUE;
    case Reaction::kHandled:
      return TRUE;
    case Reaction::kDefault:
      return FALSE;
  }
  return FALSE;
}

constexpr char kControlKey[] = "quobex-prompt-control";

void onControl(GtkWidget* control, gpointer data) {
  auto* w = static_cast<PromptWindow*>(data);
  const auto c = static_cast<Control>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(control), kControlKey)) - 1);
  react(w->window, w->dispatch(Input::press(c)));
}

// Escape always answers as the prompt says. Enter does so only while no control has the focus
// (none has until the keyboard moves it there: a click does not); with one, the toolkit presses it.
gboolean onKeyPress(GtkWidget* window, GdkEventKey* event, gpointer data) {
  auto* w = static_cast<PromptWindow*>(data);
  const GdkModifierType mods = static_cast<GdkModifierType>(
      event->state & gtk_accelerator_get_default_mod_mask());
  if (event->keyval == GDK_KEY_Escape && mods == 0) return react(window, w->dispatch(Input{InputKind::kKeyEscape}));
  const bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                     event->keyval == GDK_KEY_ISO_Enter;
  if (enter && mods == 0 && gtk_window_get_focus(GTK_WINDOW(window)) == nullptr)
    return react(window, w->dispatch(Input{InputKind::kKeyEnter}));
  return FALSE;
}

// Focus comes from the keyboard alone, so wherever it goes its ring shows.
void onSetFocus(GtkWindow* window, GtkWidget* focus, gpointer) {
  if (focus != nullptr) gtk_window_set_focus_visible(window, TRUE);
}

gboolean onDelete(GtkWidget* window, GdkEvent*, gpointer data) {
  return react(window, static_cast<PromptWindow*>(data)->dispatch(Input{InputKind::kClose}));
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<PromptWindow*>(data);
  w->windowField->store(nullptr);
  (void)w->dispatch(Input{InputKind::kDestroy});
}

void bringToFront(GtkWidget* window) {
  if (window == nullptr) return;
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_widget_show(window);
  gtk_window_present(GTK_WINDOW(window));
}

// --- the widgets ---------------------------------------------------------------------------------

void addClass(GtkWidget* w, const char* name) { gtk_style_context_add_class(gtk_widget_get_style_context(w), name); }

void setMargins(GtkWidget* w, int start, int top, int end, int bottom) {
  gtk_widget_set_margin_start(w, start);
  gtk_widget_set_margin_top(w, top);
  gtk_widget_set_margin_end(w, end);
  gtk_widget_set_margin_bottom(w, bottom);
}

void nameForScreenReader(GtkWidget* w, const char* name, AtkRole role) {
  AtkObject* a = gtk_widget_get_accessible(w);
  atk_object_set_name(a, name);
  atk_object_set_role(a, role);
}

void wireControl(GtkWidget* control, Control c, const char* signal, PromptWindow& w) {
  g_object_set_data(G_OBJECT(control), kControlKey, GINT_TO_POINTER(static_cast<int>(c) + 1));
  // A click presses it without choosing it: Enter keeps the prompt's meaning until Tab is used.
  gtk_widget_set_focus_on_click(control, FALSE);
  g_signal_connect(control, signal, G_CALLBACK(onControl), &w);
}

// Where the widgets go, in window pixels (edges as in a rectangle's left, top, right, bottom),
// and the window's size.
struct Layout {
  int width, height, footer;
  int titleRight;
  int closeLeft, closeTop, closeRight, closeBottom;
  int badgeLeft, badgeTop;
  int bodyLeft, bodyTop, bodyRight;
  int buttonsTop, buttonsBottom, buttonsRight, buttonGap;
  int primaryWidth, secondaryWidth;
};

constexpr int kHeaderBand = 58;
constexpr int kTitleLeft = 92, kTitleTop = 24, kTitleBottom = 52;
constexpr int kBorder = 1;  // the outline, inside the window's edge

constexpr Layout kNoticeLayout{app::prompts::kNoticeWidth, app::prompts::kNoticeHeight,
                               app::prompts::kNoticeFooterHeight, 560, 588, 14, 624, 50, 44, 96, 92, 84, 588,
                               292, 326, 600, 18, 160, 130};
constexpr Layout kChoiceLayout{app::prompts::kChoiceWidth, app::prompts::kChoiceHeight,
                               app::prompts::kChoiceFooterHeight, 580, 608, 14, 644, 50, 44, 92, 92, 84, 610,
                               288, 324, 618, 18, 214, 108};
// The notice's check box with its label: (42, 246, 300, 278).
constexpr int kBoxLeft = 42, kBoxTop = 246, kBoxBottom = 278;

GtkWidget* label(std::string_view text, const char* cssClass) {
  GtkWidget* l = gtk_label_new(std::string(text).c_str());
  addClass(l, cssClass);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  return l;
}

GtkWidget* promptButton(std::string_view mnemonicLabel, bool primary, const char* name, int width, int height) {
  GtkWidget* b = gtk_button_new_with_mnemonic(std::string(mnemonicLabel).c_str());
  gtk_widget_set_name(b, name);
  addClass(b, "prompt-button");
  addClass(b, primary ? "primary" : "secondary");
  gtk_widget_set_size_request(b, width, height);
  return b;
}

struct Frame {
  GtkWidget* header;  // the title and the close mark
  GtkWidget* middle;  // between the bands
  GtkWidget* buttons;  // the footer's row
};

// The window's frame: header band with the title and the close mark, the middle with the badge
// and the body, and the footer band with its row of buttons (filled by the caller, left to right;
// the row keeps to the right, so a label wider than its button grows it to the left).
Frame buildFrame(GtkWidget* window, const Layout& l, std::string_view title, std::string_view badgeText,
                 const char* badgeClass, const char* badgeName, std::string_view body, PromptWindow& w) {
  GtkWidget* frame = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  addClass(frame, "frame");
  gtk_container_add(GTK_CONTAINER(window), frame);

  GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  addClass(header, "header");
  gtk_widget_set_size_request(header, -1, kHeaderBand - kBorder);
  gtk_box_pack_start(GTK_BOX(frame), header, FALSE, FALSE, 0);
  GtkWidget* titleLabel = label(title, "title");
  gtk_widget_set_valign(titleLabel, GTK_ALIGN_START);
  gtk_widget_set_size_request(titleLabel, -1, kTitleBottom - kTitleTop);
  setMargins(titleLabel, kTitleLeft - kBorder, kTitleTop - kBorder, 0, 0);
  gtk_box_pack_start(GTK_BOX(header), titleLabel, TRUE, TRUE, 0);
  GtkWidget* close = gtk_button_new_with_label("\u00d7");
  gtk_widget_set_name(close, "close-mark");
  addClass(close, "close-mark");
  gtk_button_set_relief(GTK_BUTTON(close), GTK_RELIEF_NONE);
  gtk_widget_set_can_focus(close, FALSE);  // Escape does the same from the keyboard
  gtk_widget_set_valign(close, GTK_ALIGN_START);
  gtk_widget_set_size_request(close, l.closeRight - l.closeLeft, l.closeBottom - l.closeTop);
  setMargins(close, l.closeLeft - l.titleRight, l.closeTop - kBorder, l.width - l.closeRight - kBorder, 0);
  nameForScreenReader(close, "Close", ATK_ROLE_PUSH_BUTTON);
  wireControl(close, Control::kCloseMark, "clicked", w);
  gtk_box_pack_end(GTK_BOX(header), close, FALSE, FALSE, 0);

  GtkWidget* middle = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(frame), middle, TRUE, TRUE, 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_pack_start(GTK_BOX(middle), row, FALSE, FALSE, 0);
  constexpr int kBadge = 40;
  GtkWidget* badge = gtk_label_new(std::string(badgeText).c_str());
  addClass(badge, "badge");
  addClass(badge, badgeClass);
  gtk_widget_set_size_request(badge, kBadge, kBadge);
  gtk_widget_set_valign(badge, GTK_ALIGN_START);
  setMargins(badge, l.badgeLeft - kBorder, l.badgeTop - kHeaderBand, 0, 0);
  nameForScreenReader(badge, badgeName, ATK_ROLE_ICON);
  gtk_box_pack_start(GTK_BOX(row), badge, FALSE, FALSE, 0);
  GtkWidget* bodyLabel = label(body, "body");
  gtk_label_set_line_wrap(GTK_LABEL(bodyLabel), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(bodyLabel), PANGO_WRAP_WORD);
  gtk_label_set_yalign(GTK_LABEL(bodyLabel), 0);
  // Wraps at the width the window gives it, not at the width of its longest paragraph.
  gtk_label_set_max_width_chars(GTK_LABEL(bodyLabel), 1);
  gtk_widget_set_valign(bodyLabel, GTK_ALIGN_START);
  setMargins(bodyLabel, l.bodyLeft - l.badgeLeft - kBadge, l.bodyTop - kHeaderBand, l.width - l.bodyRight - kBorder,
             0);
  gtk_box_pack_start(GTK_BOX(row), bodyLabel, TRUE, TRUE, 0);

  GtkWidget* footer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  addClass(footer, "footer");
  gtk_widget_set_size_request(footer, -1, l.footer - kBorder);
  gtk_box_pack_end(GTK_BOX(frame), footer, FALSE, FALSE, 0);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, l.buttonGap);
  gtk_widget_set_halign(buttons, GTK_ALIGN_END);
  gtk_widget_set_valign(buttons, GTK_ALIGN_START);
  setMargins(buttons, 0, l.buttonsTop - (l.height - l.footer), l.width - l.buttonsRight - kBorder, 0);
  gtk_box_pack_end(GTK_BOX(footer), buttons, TRUE, TRUE, 0);
  return {header, middle, buttons};
}

// The notice: the body for `trayShown`, the check box over the footer, "Minimise to tray" (or
// "Minimise") and "Quit App Fully". Mnemonics: Alt+D, Alt+M, Alt+Q.
void buildNotice(GtkWidget* window, PromptWindow& w, const app::prompts::TrayNoticeState& s) {
  namespace pm = app::prompts;
  const Layout& l = kNoticeLayout;
  addClass(window, "notice");
  Frame f = buildFrame(window, l, pm::kNoticeTitle, "i", "info", "Information", pm::noticeBody("\n\n", s.trayShown), w);
  GtkWidget* box = gtk_check_button_new_with_mnemonic(("_" + std::string(pm::kCheckboxLabel)).c_str());
  gtk_widget_set_name(box, "dont-show-again");
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_END);
  gtk_widget_set_size_request(box, -1, kBoxBottom - kBoxTop);
  setMargins(box, kBoxLeft - kBorder, 0, 0, (l.height - l.footer) - kBoxBottom);
  wireControl(box, Control::kCheckbox, "toggled", w);
  gtk_box_pack_end(GTK_BOX(f.middle), box, FALSE, FALSE, 0);
  const int height = l.buttonsBottom - l.buttonsTop;
  GtkWidget* minimise =
      promptButton("_" + std::string(pm::noticeMinimiseLabel(s.trayShown)), true, "minimise", l.primaryWidth, height);
  wireControl(minimise, Control::kPrimary, "clicked", w);
  GtkWidget* quit = promptButton("_" + std::string(pm::kNoticeQuitLabel), false, "quit-fully", l.secondaryWidth, height);
  wireControl(quit, Control::kSecondary, "clicked", w);
  gtk_box_pack_start(GTK_BOX(f.buttons), minimise, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(f.buttons), quit, FALSE, FALSE, 0);
}

// The choice: "Quit Other & Use This" (Alt+O) and "Quit This" (Alt+Q).
void buildChoice(GtkWidget* window, PromptWindow& w, const app::prompts::SecondLaunchChoiceState&) {
  namespace pm = app::prompts;
  const Layout& l = kChoiceLayout;
  addClass(window, "choice");
  std::string body(pm::kChoiceBody);
  for (std::size_t at; (at = body.find("\r\n")) != std::string::npos;) body.replace(at, 2, "\n");
  Frame f = buildFrame(window, l, pm::kChoiceTitle, "!", "warning", "Warning", body, w);
  const int height = l.buttonsBottom - l.buttonsTop;
  GtkWidget* replace = promptButton("Quit _Other & Use This", true, "replace", l.primaryWidth, height);
  wireControl(replace, Control::kPrimary, "clicked", w);
  GtkWidget* quit = promptButton("_" + std::string(pm::kChoiceQuitLabel), false, "quit-this", l.secondaryWidth, height);
  wireControl(quit, Control::kSecondary, "clicked", w);
  gtk_box_pack_start(GTK_BOX(f.buttons), replace, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(f.buttons), quit, FALSE, FALSE, 0);
}

// Runs fn on the GTK thread and waits for it; inline when already there.
template <class R>
R onGtkThread(std::function<R()> fn) {
  if (std::this_thread::get_id() == gtkThread()) return fn();
  auto done = std::make_shared<std::promise<R>>();
  std::future<R> answer = done->get_future();
  auto* task = new std::function<void()>([done, fn = std::move(fn)] { done->set_value(fn()); });
  // Queued, never run inline: this thread must not make GTK calls even when the loop's context
  // is unowned for a moment.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return answer.get();
}

// The middle of the primary monitor's work area (a panel's space left out), so that the prompt is
// on screen even on a small one.
GdkRectangle promptArea(GdkDisplay* display, int width, int height) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, width, height};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// Opening a prompt: the state goes into its slot, the window is built, centred and raised with no
// control chosen, and the nested loop runs until the state is done or the application quits.
// Gives false (slot cleared) when no window could be made. On the GTK thread.
template <class State, class Handler, class Builder>
bool runPrompt(std::shared_ptr<State> state, app::prompts::PromptSlot<State>& slot, std::string_view title,
               const Layout& layout, bool windowFails, Handler handle, Builder build) {
  slot.put(state);
  struct Clear {
    app::prompts::PromptSlot<State>& slot;
    State* state;
    ~Clear() { slot.clearIf(state); }
  } clear{slot, state.get()};

  GdkDisplay* display = gdk_display_get_default();
  if (windowFails || display == nullptr) return false;
  installStyle();

  PromptWindow w;
  w.dispatch = [&slot, handle](const Input& in) { return slot.dispatch(in, handle); };
  w.windowField = &state->window;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w.window = window;
  addClass(window, "quobex-prompt");
  gtk_window_set_title(GTK_WINDOW(window), std::string(title).c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_widget_set_size_request(window, layout.width, layout.height);
  // A screen reader announces it as an alert, its name the title, as it does a message dialog.
  atk_object_set_role(gtk_widget_get_accessible(window), ATK_ROLE_ALERT);
  build(window, w, *state);
  const GdkRectangle area = promptArea(display, layout.width, layout.height);
  gtk_window_move(GTK_WINDOW(window), area.x + area.width / 2 - layout.width / 2,
                  area.y + area.height / 2 - layout.height / 2);
  g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), &w);
  g_signal_connect(window, "set-focus", G_CALLBACK(onSetFocus), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), &w);
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), &w);
  gtk_widget_realize(window);
  if (gtk_widget_get_window(window) == nullptr) {
    gtk_widget_destroy(window);
    return false;
  }
  state->window = window;
  gtk_widget_show_all(window);
  // Showing focuses the first control; the prompt starts with none chosen.
  gtk_window_set_focus(GTK_WINDOW(window), nullptr);
  bringToFront(window);

  while (!state->done && !gQuitting.load()) g_main_context_iteration(nullptr, TRUE);
  // Ended by a quit (or destroyed by someone else): the answer is what the state holds now.
  if (void* still = state->window.load()) gtk_widget_destroy(GTK_WIDGET(still));
  return true;
}

int showChoiceFallback() {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s",
                             std::string(app::prompts::kChoiceFallbackText).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(app::prompts::kChoiceFallbackCaption).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  using app::prompts::FallbackAnswer;
  return app::prompts::choiceFromFallback(response == GTK_RESPONSE_YES  ? FallbackAnswer::kYes
                                          : response == GTK_RESPONSE_NO ? FallbackAnswer::kNo
                                                                        : FallbackAnswer::kClosed);
}

}  // namespace

void endGtkPrompts() {
  gQuitting.store(true);
  g_main_context_wakeup(nullptr);
}

int GtkPromptBackend::chooseSecondInstanceLaunch() {
  if (gQuitting.load() || !ensureGtk()) return app::prompts::kQuitThisLaunch;
  const bool windowFails = options_.windowFails;
  return onGtkThread<int>([windowFails] {
    auto state = std::make_shared<app::prompts::SecondLaunchChoiceState>();
    if (!runPrompt(state, app::prompts::secondLaunchChoiceSlot(), app::prompts::kChoiceWindowTitle, kChoiceLayout,
                   windowFails, app::prompts::handleSecondLaunchChoiceInput, buildChoice)) {
      return showChoiceFallback();
    }
    return state->choice;
  });
}

app::prompts::TrayNoticeAnswer GtkPromptBackend::showTrayCloseNotice(app::Shell* shell, bool trayShown) {
  if (gtkThread() == std::thread::id()) return app::prompts::showTrayCloseNoticeFallback(shell, trayShown);
  const bool windowFails = options_.windowFails;
  return onGtkThread<app::prompts::TrayNoticeAnswer>([windowFails, shell, trayShown] {
    auto state = std::make_shared<app::prompts::TrayNoticeState>();
    state->trayShown = trayShown;
    if (gQuitting.load()) return state->answer();
    if (!runPrompt(state, app::prompts::trayNoticeSlot(), app::prompts::kNoticeWindowTitle, kNoticeLayout,
                   windowFails, app::prompts::handleTrayNoticeInput, buildNotice)) {
      return app::prompts::showTrayCloseNoticeFallback(shell, trayShown);
    }
    return state->answer();
  });
}

bool GtkPromptBackend::trayCloseNoticeActive() {
  auto s = app::prompts::trayNoticeSlot().get();
  if (!s || s->window.load() == nullptr || s->done.load()) return false;
  // Raised on the GTK thread, if it is still up by then.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer) -> gboolean {
        auto open = app::prompts::trayNoticeSlot().get();
        if (open && !open->done.load()) bringToFront(static_cast<GtkWidget*>(open->window.load()));
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  return true;
}

void GtkPromptBackend::endOpenPrompts() { endGtkPrompts(); }

}  // namespace quobex::platform
