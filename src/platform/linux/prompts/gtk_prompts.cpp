#include "platform/linux/prompts/gtk_prompts.h"

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/prompts/second_launch_choice.h"
#include "app/prompts/tray_notice.h"
#include "platform/linux/gtk_init.h"
#include "platform/linux/prompts/cairo_painter.h"

namespace quobex::platform {

namespace {

using app::prompts::DrawOp;
using app::prompts::Input;
using app::prompts::InputKind;
using app::prompts::Reaction;

std::atomic<bool> gQuitting{false};

// What the window's signal handlers need: how to hand an input to the prompt's state (through its
// slot) and how to paint it, and where the state keeps the window.
struct PromptWindow {
  std::function<Reaction(const Input&)> dispatch;
  std::function<std::vector<DrawOp>()> paint;
  std::atomic<void*>* windowField = nullptr;
};

gboolean react(GtkWidget* widget, Reaction r) {
  switch (r) {
    case Reaction::kDestroy:
      gtk_widget_destroy(widget);
      return TRUE;
    case Reaction::kRepaint:
      gtk_widget_queue_draw(widget);
      return TRUE;
    case Reaction::kHandled:
      return TRUE;
    case Reaction::kDefault:
      return FALSE;
  }
  return FALSE;
}

gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  paintOps(cr, static_cast<PromptWindow*>(data)->paint());
  return TRUE;
}

gboolean onButtonRelease(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<PromptWindow*>(data);
  const Input in = event->button == GDK_BUTTON_PRIMARY
                       ? Input::click(static_cast<int32_t>(event->x), static_cast<int32_t>(event->y))
                       : Input{InputKind::kOther};
  return react(widget, w->dispatch(in));
}

gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* w = static_cast<PromptWindow*>(data);
  InputKind kind = InputKind::kKeyOther;
  if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) kind = InputKind::kKeyEnter;
  if (event->keyval == GDK_KEY_Escape) kind = InputKind::kKeyEscape;
  return react(widget, w->dispatch(Input{kind}));
}

gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  return react(widget, static_cast<PromptWindow*>(data)->dispatch(Input{InputKind::kClose}));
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

// Opening a prompt: the state goes into its slot, the window is made, centred and raised, and the
// nested loop runs until the state is done or the application quits. Gives false (slot cleared)
// when no window could be made. On the GTK thread.
// Fits the prompt's texts as they will be drawn on the realized window's surface.
template <class State, class Fitter>
void fitTexts(GtkWidget* window, State& state, Fitter fit) {
  cairo_surface_t* surface =
      gdk_window_create_similar_surface(gtk_widget_get_window(window), CAIRO_CONTENT_COLOR, 1, 1);
  cairo_t* cr = cairo_create(surface);
  fit(state, pangoMeasure(cr));
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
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

template <class State, class Handler, class Fitter, class Painter>
bool runPrompt(std::shared_ptr<State> state, app::prompts::PromptSlot<State>& slot, std::string_view title,
               int width, int height, bool windowFails, Handler handle, Fitter fit, Painter paint) {
  slot.put(state);
  struct Clear {
    app::prompts::PromptSlot<State>& slot;
    State* state;
    ~Clear() { slot.clearIf(state); }
  } clear{slot, state.get()};

  GdkDisplay* display = gdk_display_get_default();
  if (windowFails || display == nullptr) return false;

  PromptWindow w;
  w.dispatch = [&slot, handle](const Input& in) { return slot.dispatch(in, handle); };
  w.paint = [&slot, paint, width, height] {
    std::shared_ptr<State> s = slot.get();
    return s ? paint(*s, app::prompts::Rect{0, 0, width, height}) : std::vector<DrawOp>{};
  };
  w.windowField = &state->window;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(title).c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_widget_set_size_request(window, width, height);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK);
  const GdkRectangle area = promptArea(display, width, height);
  gtk_window_move(GTK_WINDOW(window), area.x + area.width / 2 - width / 2,
                  area.y + area.height / 2 - height / 2);
  g_signal_connect(window, "draw", G_CALLBACK(onDraw), &w);
  g_signal_connect(window, "button-release-event", G_CALLBACK(onButtonRelease), &w);
  g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), &w);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), &w);
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), &w);
  gtk_widget_realize(window);
  if (gtk_widget_get_window(window) == nullptr) {
    gtk_widget_destroy(window);
    return false;
  }
  fitTexts(window, *state, fit);
  state->window = window;
  bringToFront(window);
  gtk_widget_show_all(window);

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
    if (!runPrompt(state, app::prompts::secondLaunchChoiceSlot(), app::prompts::kChoiceWindowTitle,
                   app::prompts::kChoiceWidth, app::prompts::kChoiceHeight, windowFails,
                   app::prompts::handleSecondLaunchChoiceInput, app::prompts::fitSecondLaunchChoice,
                   app::prompts::paintSecondLaunchChoice)) {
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
    if (!runPrompt(state, app::prompts::trayNoticeSlot(), app::prompts::kNoticeWindowTitle,
                   app::prompts::kNoticeWidth, app::prompts::kNoticeHeight, windowFails,
                   app::prompts::handleTrayNoticeInput, app::prompts::fitTrayNotice,
                   app::prompts::paintTrayNotice)) {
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
