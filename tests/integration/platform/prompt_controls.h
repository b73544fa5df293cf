// The smoke programs' way into a prompt's widgets: each control is found by its widget name
// ("minimise", "quit-fully", "dont-show-again", "replace", "quit-this", "close-mark") and pressed
// as a click presses it; a key is sent with its hardware code, so the toolkit's key bindings
// (Enter on the focused control) see it as a keyboard's.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace quobex::testing::prompt_controls {

inline GtkWidget* findNamed(GtkWidget* w, const std::string& name) {
  if (name == gtk_widget_get_name(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next)
    found = findNamed(GTK_WIDGET(l->data), name);
  g_list_free(children);
  return found;
}

// A click on the named control of the prompt's window; false when it has none of that name.
inline bool press(GtkWidget* window, const std::string& name) {
  GtkWidget* c = findNamed(window, name);
  if (c == nullptr || !GTK_IS_BUTTON(c)) return false;
  gtk_button_clicked(GTK_BUTTON(c));
  return true;
}

// A key press with the code a keyboard sends for it.
inline void typeKey(GtkWidget* window, guint keyval) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.keyval = keyval;
  if (count > 0) {
    ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    ev->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

}  // namespace quobex::testing::prompt_controls
