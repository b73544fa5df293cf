#include "platform/linux/shell/window_fit.h"

#include <algorithm>

namespace quobex::platform {

namespace {

// What a mapped window is fitted with: the widget holding its minimum and that minimum (none for
// dialogs, whose own minimum GTK keeps).
struct FitTarget {
  GtkWidget* content = nullptr;
  Extent minimum;
};

constexpr char kFitTargetKey[] = "quobex-window-fit";

// Where GTK centres a new window: the monitor under the pointer, else the primary or the first.
GdkMonitor* openingMonitor(GdkDisplay* display) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer != nullptr) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) return m;
  }
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  return m != nullptr ? m : gdk_display_get_monitor(display, 0);
}

GdkRectangle workArea(GdkMonitor* monitor) {
  GdkRectangle area{0, 0, 0, 0};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// Before the first map, on a realized window asked for `asked`: what GTK draws around the
// content (its frame margins and shadow, from the realized size) and the title bar's height. A
// window manager's own frame is not known yet; the map corrects for it.
Extent drawnDecorations(GtkWindow* window, Extent asked) {
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  Extent d{gdk_window_get_width(gdkWindow) - asked.width, gdk_window_get_height(gdkWindow) - asked.height};
  if (GtkWidget* bar = gtk_window_get_titlebar(window)) {
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(bar, &minimum, &natural);
    d.height += natural;
  }
  return {std::max(d.width, 0), std::max(d.height, 0)};
}

// A mapped window: its frame (decorations included) measured, shrunk to the work area of its
// monitor and moved inside it.
void keepInside(GtkWindow* window, const FitTarget& target) {
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdkWindow == nullptr) return;
  GdkDisplay* display = gdk_window_get_display(gdkWindow);
  const GdkRectangle area = workArea(gdk_display_get_monitor_at_window(display, gdkWindow));
  if (area.width <= 0 || area.height <= 0) return;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdkWindow, &frame);
  Extent content;
  gtk_window_get_size(window, &content.width, &content.height);
  const Extent decorations{frame.width - content.width, frame.height - content.height};
  const ContentFit fit = fitContent(content, target.minimum, decorations, {area.width, area.height});
  if (target.content != nullptr)
    gtk_widget_set_size_request(target.content, fit.minimum.width, fit.minimum.height);
  if (fit.size != content) gtk_window_resize(window, fit.size.width, fit.size.height);
  const GdkRectangle inside = moveInside(
      {frame.x, frame.y, fit.size.width + decorations.width, fit.size.height + decorations.height}, area);
  if (inside.x == frame.x && inside.y == frame.y) return;
  // gtk_window_move places what gtk_window_get_position reports, which is not the frame's corner
  // when GTK draws a shadow.
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_move(window, x + inside.x - frame.x, y + inside.y - frame.y);
}

gboolean onMainWindowMapped(GtkWidget* widget, GdkEvent*, gpointer) {
  if (const auto* target =
          static_cast<const FitTarget*>(g_object_get_data(G_OBJECT(widget), kFitTargetKey))) {
    keepInside(GTK_WINDOW(widget), *target);
  }
  return FALSE;
}

gboolean onAnyMapEvent(GSignalInvocationHint*, guint count, const GValue* params, gpointer parent) {
  if (count == 0) return TRUE;
  GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (GTK_IS_WINDOW(object) && gtk_window_get_transient_for(GTK_WINDOW(object)) == parent) {
    keepInside(GTK_WINDOW(object), {});
  }
  return TRUE;  // stays until removed
}

int fitOne(int wanted, int room) { return std::max(1, std::min(wanted, room)); }

}  // namespace

ContentFit fitContent(Extent wanted, Extent minimum, Extent decorations, Extent workArea) {
  const Extent room{workArea.width - decorations.width, workArea.height - decorations.height};
  ContentFit fit;
  fit.minimum = {fitOne(minimum.width, room.width), fitOne(minimum.height, room.height)};
  fit.size = {std::max(fitOne(wanted.width, room.width), fit.minimum.width),
              std::max(fitOne(wanted.height, room.height), fit.minimum.height)};
  return fit;
}

GdkRectangle moveInside(GdkRectangle frame, GdkRectangle area) {
  frame.x = std::max(area.x, std::min(frame.x, area.x + area.width - frame.width));
  frame.y = std::max(area.y, std::min(frame.y, area.y + area.height - frame.height));
  return frame;
}

void fitMainWindow(GtkWindow* window, GtkWidget* content, Extent wanted, Extent minimum) {
  gtk_widget_realize(GTK_WIDGET(window));
  const GdkRectangle area = workArea(openingMonitor(gtk_widget_get_display(GTK_WIDGET(window))));
  if (area.width > 0 && area.height > 0 && wanted.width > 0 && wanted.height > 0) {
    const Extent decorations = drawnDecorations(window, wanted);
    const ContentFit fit = fitContent(wanted, minimum, decorations, {area.width, area.height});
    gtk_window_set_default_size(window, fit.size.width, fit.size.height);
    gtk_widget_set_size_request(content, fit.minimum.width, fit.minimum.height);
  }
  // GTK centres the whole frame in the work area of the monitor under the pointer.
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  g_object_set_data_full(G_OBJECT(window), kFitTargetKey, new FitTarget{content, minimum},
                         [](gpointer data) { delete static_cast<FitTarget*>(data); });
  g_signal_connect(window, "map-event", G_CALLBACK(&onMainWindowMapped), nullptr);
}

gulong keepDialogsOnScreen(GtkWindow* parent) {
  return g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, &onAnyMapEvent, parent,
                                    nullptr);
}

void stopKeepingDialogsOnScreen(gulong id) {
  if (id != 0) g_signal_remove_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), id);
}

}  // namespace quobex::platform
