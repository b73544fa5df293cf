/*
 * Shows a tray icon over D-Bus as a StatusNotifierItem with a menu, served from a thread of its
 * own. show() connects to the session bus, fills in the Item and starts that thread, where start()
 * exports the item and menu objects and offers them to the watcher. Clicks arrive as D-Bus calls
 * and reach the caller's callback through act(); the popup menu, built on GTK's thread, ends there
 * too. Other threads read the shared state under `mu` or queue work with runOnContext(). remove()
 * clears the callback first and then queues stop(), which ends the loop.
 */
#include "platform/linux/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/stdio.h"
#include "base/thread_owner.h"
#include "platform/linux/gtk_init.h"
#include "platform/linux/tray_icon.h"

namespace quobex::platform {

namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";
// Pixel sizes the icon is drawn at, so that a host can pick a close one instead of scaling.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64};

// GDBus checks incoming calls against this text before a handler runs, so the argument types here
// must agree with the format strings in menuCall(), and the interface names with the constants
// above that start() looks them up by. Of the signals listed, the code below emits only
// NewToolTip.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// The icon at a few sizes as StatusNotifierItem pixmaps: ARGB32, not premultiplied, in network
// byte order.
GVariant* iconPixmaps() {
  GVariantBuilder icons;
  g_variant_builder_init(&icons, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kIconSizes) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    drawTrayIcon(cr, size);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::vector<guint8> bytes;
    bytes.reserve(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
      // Rows are found by cairo's stride, which may be wider than size * 4. Reading whole 32-bit
      // values keeps the shifts below right on either byte order.
      const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < size; ++x) {
        const uint32_t px = row[x];
        const uint32_t a = px >> 24;
        // Cairo stores colours multiplied by alpha; this divides it out again, rounding to
        // nearest. With alpha 128 and a stored 64 it gives (64 * 255 + 64) / 128 = 128. A fully
        // transparent pixel has no colour to recover and would divide by zero, so it gives 0.
        auto channel = [a](uint32_t c) -> guint8 {
          return a == 0 ? 0 : static_cast<guint8>((c * 255 + a / 2) / a);
        };
        // Pushing the bytes one by one in the order A, R, G, B gives network byte order on every
        // machine.
        bytes.push_back(static_cast<guint8>(a));
        bytes.push_back(channel((px >> 16) & 0xff));
        bytes.push_back(channel((px >> 8) & 0xff));
        bytes.push_back(channel(px & 0xff));
      }
    }
    cairo_surface_destroy(surface);
    // The data is copied into the variant, so `bytes` may go at the end of the round; the builder
    // takes over the floating result.
    GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
    g_variant_builder_add(&icons, "(ii@ay)", size, size, pixels);
  }
  // Sunk into a full reference because the Item keeps it for its whole life; the destructor drops
  // it.
  return g_variant_ref_sink(g_variant_builder_end(&icons));
}

// An empty array has no child to take its type from, so the type is given. The result is floating
// and is taken over by whoever consumes it.
GVariant* noPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Tells whether a caller asked for this property. No list, or an empty one, asks for all of them,
// as the menu protocol has it.
bool wanted(GVariant* names, const char* name) {
  if (names == nullptr || g_variant_n_children(names) == 0) return true;
  GVariantIter it;
  const char* n = nullptr;
  g_variant_iter_init(&it, names);
  while (g_variant_iter_next(&it, "&s", &n)) {
    if (g_strcmp0(n, name) == 0) return true;
  }
  return false;
}

// Always queued on the context, never run inline, even while no thread owns it yet.
void runOnContext(GMainContext* context, std::function<void()> fn) {
  // The function is moved to the heap and belongs to the source, whose destroy notify deletes it.
  // That also releases what it captured, such as the shared Item that the queued calls hold to
  // stay valid.
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Runs once; without this the idle source would call the function again and again.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context);
  // Attaching gave the context its own reference, so ours is dropped here.
  g_source_unref(source);
}

}  // namespace

// What the bus's thread works on. `mu` guards the fields shared with other threads; the rest is
// touched only on the item's thread (its context is the thread-default one there).
struct StatusNotifierTray::Item {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  ThreadOwner thread{"tray"};
  bool started = false;  // the owner's thread only: show() started the item's thread
  // Set by the tray's constructor. Callbacks that run on GTK's thread take this instead of `this`,
  // as they may run after the Item is gone.
  std::weak_ptr<Item> weakSelf;

  GDBusConnection* conn = nullptr;  // private to the item: closing it leaves the bus at once
  // The parsed introspection text; start() takes the interface descriptions from it, and it is
  // released only after the thread is closed.
  GDBusNodeInfo* node = nullptr;
  GVariant* icons = nullptr;
  // Ids of the registrations and subscriptions on the bus. 0 means none, which is what stop() and
  // emitToolTip() test.
  guint itemReg = 0, menuReg = 0, ownId = 0, watchId = 0, hostAdded = 0, hostRemoved = 0;
  // True once the request for the well-known name has been answered, whether the name was won or
  // not.
  bool nameOwned = false;
  std::string watcher;  // the watcher's unique name while one runs
  // The current watcher has accepted the item. Reset whenever a watcher appears or vanishes, since
  // a new one knows nothing of earlier registrations.
  bool registered = false;
  app::TrayMenu menu;  // fixed before the thread starts

  // Held while an action is handed over, so that none is after remove() returned.
  std::mutex actMu;
  // Guarded by `actMu`, not `mu`; empty before show() and after remove(), and act() then does
  // nothing.
  std::function<void(app::TrayAction)> onAction;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool shown = false;  // a host shows the item
  // The text is written by setStatusText() and the name at the end of start(); both are read from
  // other threads, so under `mu`.
  std::string statusText, name;

  // The one place that changes `shown`. Every change wakes the callers blocked in waitPresent(),
  // which check the value again themselves.
  void setShown(bool on) {
    std::lock_guard lock(mu);
    shown = on;
    cv.notify_all();
  }

  // Gives a copy, so the lock is not held while the reply is built.
  std::string tooltipText() {
    std::lock_guard lock(mu);
    return statusText;
  }

  // --- the item ------------------------------------------------------------------------------
  GVariant* itemProperty(const char* prop) {
    const std::string& title = menu.tooltip;
    if (g_str_equal(prop, "Category")) return g_variant_new_string("ApplicationStatus");
    if (g_str_equal(prop, "Id")) return g_variant_new_string("quobex-host");
    if (g_str_equal(prop, "Title")) return g_variant_new_string(title.c_str());
    if (g_str_equal(prop, "Status")) return g_variant_new_string("Active");
    if (g_str_equal(prop, "WindowId")) return g_variant_new_int32(0);
    // The extra reference is for GDBus to consume; without it the first read would free the cached
    // pixmaps.
    if (g_str_equal(prop, "IconPixmap")) return g_variant_ref(icons);
    if (g_str_equal(prop, "OverlayIconPixmap") || g_str_equal(prop, "AttentionIconPixmap"))
      return noPixmaps();
    if (g_str_equal(prop, "ToolTip")) {
      const std::string text = tooltipText();
      // The tooltip holds an icon name, pixmaps, a title and a text. The first two are left empty,
      // the title is the menu's fixed tooltip and the text is the latest status.
      return g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), title.c_str(), text.c_str());
    }
    if (g_str_equal(prop, "ItemIsMenu")) return g_variant_new_boolean(FALSE);
    if (g_str_equal(prop, "Menu")) return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon, overlay and attention names: none
  }

  // The lock is held during the callback, so remove() waits for a running action to finish. The
  // mutex is not recursive: the callback must not call remove() itself on the same thread, or it
  // would block for ever.
  void act(app::TrayAction a) {
    std::lock_guard lock(actMu);
    if (onAction) onAction(a);
  }

  // A host without menus of its own asks the item to show one; GTK pops it up on its thread.
  void popUpMenu() {
    // A default thread id stands for no thread, so without a GTK thread there is nobody to show
    // the popup and the request is dropped.
    if (gtkThread() == std::thread::id()) return;
    // Queued on the default main context, which GTK's thread runs, because widgets may not be
    // touched from the item's thread.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          // The Item may have been released while this waited in the queue; if not, the lock keeps
          // it alive until the popup is built.
          std::shared_ptr<Item> self = static_cast<std::weak_ptr<Item>*>(data)->lock();
          if (!self) return G_SOURCE_REMOVE;
          GtkWidget* popup = gtk_menu_new();
          for (const app::TrayMenuItem& m : self->menu.items) {
            GtkWidget* w =
                m.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(m.title.c_str());
            if (!m.separator()) {
              gtk_widget_set_tooltip_text(w, m.tooltip.c_str());
              // Each entry owns a small function object that GTK deletes with the signal
              // connection. It holds the Item weakly, so an open popup neither keeps the Item
              // alive nor uses it after it is gone.
              auto* fn = new std::function<void()>([weak = self->weakSelf, a = *m.action] {
                if (auto item = weak.lock()) item->act(a);
              });
              g_signal_connect_data(
                  w, "activate",
                  G_CALLBACK(+[](GtkMenuItem*, gpointer f) { (*static_cast<std::function<void()>*>(f))(); }),
                  fn, +[](gpointer f, GClosure*) { delete static_cast<std::function<void()>*>(f); },
                  GConnectFlags{});
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(popup), w);
          }
          gtk_widget_show_all(popup);
          // Destroyed once it has closed and its item's activate has run.
          g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                             g_idle_add(
                                 [](gpointer w) -> gboolean {
                                   gtk_widget_destroy(GTK_WIDGET(w));
                                   return G_SOURCE_REMOVE;
                                 },
                                 shell);
                           }),
                           nullptr);
          gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Item>(weakSelf),
        [](gpointer data) { delete static_cast<std::weak_ptr<Item>*>(data); });
  }

  // Both kinds of activation open the application and ContextMenu asks for the popup. Scroll does
  // nothing, but it still gets the empty reply below, as a caller would otherwise wait until its
  // timeout.
  void itemCall(const char* method, GDBusMethodInvocation* call) {
    if (g_str_equal(method, "Activate") || g_str_equal(method, "SecondaryActivate")) {
      act(app::TrayAction::kOpen);
    } else if (g_str_equal(method, "ContextMenu")) {
      popUpMenu();
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  // --- the menu: id 0 is the root, item i of the model is id i + 1 -----------------------------
  const app::TrayMenuItem* menuItem(gint32 id) const {
    if (id < 1 || static_cast<std::size_t>(id) > menu.items.size()) return nullptr;
    return &menu.items[static_cast<std::size_t>(id) - 1];
  }

  // Builds the property dictionary of one menu entry, limited to `names`. A null `names` gives
  // everything, and an unknown id gives an empty dictionary. The result is floating, so a caller
  // that does not pass it on must sink and release it.
  GVariant* menuProperties(gint32 id, GVariant* names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* key, GVariant* value) {
      if (wanted(names, key)) {
        g_variant_builder_add(&b, "{sv}", key, value);
      } else {
        // The value arrives floating and the builder will not take it, so it is sunk and released
        // here to avoid a leak.
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    if (id == 0) {
      add("children-display", g_variant_new_string("submenu"));
    } else if (const app::TrayMenuItem* m = menuItem(id)) {
      if (m->separator()) {
        add("type", g_variant_new_string("separator"));
      } else {
        add("label", g_variant_new_string(m->title.c_str()));
        add("enabled", g_variant_new_boolean(TRUE));
        add("visible", g_variant_new_boolean(TRUE));
      }
    }
    return g_variant_builder_end(&b);
  }

  // Builds the (id, properties, children) node of the layout, calling itself for the children.
  // Only the root has children, so this goes one level down at most. Depth 0 leaves them out; a
  // negative depth, such as the protocol's -1 for no limit, includes them.
  GVariant* layout(gint32 id, gint32 depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (std::size_t i = 0; i < menu.items.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i + 1), depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}@av)", id, menuProperties(id, names), g_variant_builder_end(&children));
  }

  // Answers the menu interface. Each branch replies exactly once and returns, since a reply uses
  // up the invocation; what matches no branch gets the error at the end. Strings read with &s are
  // borrowed from `args`, while values read with @ are references that must be released.
  void menuCall(const char* method, GVariant* args, GDBusMethodInvocation* call) {
    if (g_str_equal(method, "GetLayout")) {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      g_variant_get(args, "(ii@as)", &parent, &depth, &names);
      if (parent != 0 && menuItem(parent) == nullptr) {
        g_variant_unref(names);
        g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no menu item %d", parent);
        return;
      }
      // The revision stays 1 because the menu does not change while the item is shown, so no
      // LayoutUpdated signal is needed either.
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(u@(ia{sv}av))", 1u, layout(parent, depth, names)));
      g_variant_unref(names);
      return;
    }
    if (g_str_equal(method, "GetGroupProperties")) {
      GVariant *ids = nullptr, *names = nullptr;
      g_variant_get(args, "(@ai@as)", &ids, &names);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      GVariantIter it;
      gint32 id = 0;
      g_variant_iter_init(&it, ids);
      while (g_variant_iter_next(&it, "i", &id)) {
        // Unknown ids are left out of the answer instead of failing the whole request; 0 is the
        // root.
        if (id == 0 || menuItem(id) != nullptr)
          g_variant_builder_add(&b, "(i@a{sv})", id, menuProperties(id, names));
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
      g_variant_unref(ids);
      g_variant_unref(names);
      return;
    }
    if (g_str_equal(method, "GetProperty")) {
      gint32 id = 0;
      const char* name = nullptr;
      g_variant_get(args, "(i&s)", &id, &name);
      // An unknown id yields an empty dictionary here, so it ends in the same "no property" error
      // as an unknown name.
      GVariant* props = menuProperties(id, nullptr);
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      // The looked-up value holds its own reference, so the dictionary can go before the value is
      // sent.
      g_variant_unref(g_variant_ref_sink(props));
      if (value == nullptr) {
        g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s",
                                              name);
        return;
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
      g_variant_unref(value);
      return;
    }
    if (g_str_equal(method, "Event")) {
      gint32 id = 0;
      const char* event = nullptr;
      // The event's data and timestamp are skipped by passing null for them.
      g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
      // Id 0 is accepted, since hosts may also send events for the root, but menuEvent() finds no
      // item for it and does nothing.
      if (id != 0 && menuItem(id) == nullptr) {
        g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no menu item %d", id);
        return;
      }
      menuEvent(id, event);
      g_dbus_method_invocation_return_value(call, nullptr);
      return;
    }
    if (g_str_equal(method, "EventGroup")) {
      GVariantIter* events = nullptr;
      g_variant_get(args, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const char* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        // One bad id does not stop the rest: it is collected for the reply and the remaining
        // events are still handled. For three items, clicks on 2 and 9 run item 2 and report 9.
        if (id != 0 && menuItem(id) == nullptr) {
          g_variant_builder_add(&errors, "i", id);
        } else {
          menuEvent(id, event);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(call, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      return;
    }
    // The menu is fixed, so a host does not need to fetch it again before opening it.
    if (g_str_equal(method, "AboutToShow")) {
      g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
      return;
    }
    if (g_str_equal(method, "AboutToShowGroup")) {
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                              g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
      return;
    }
    g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }

  // Other event kinds, such as a submenu opening or the pointer resting on an entry, are ignored,
  // as are separators, which carry no action.
  void menuEvent(gint32 id, const char* event) {
    const app::TrayMenuItem* m = menuItem(id);
    if (m != nullptr && m->action && g_str_equal(event, "clicked")) act(*m->action);
  }

  static GVariant* menuProperty(const char* prop) {
    if (g_str_equal(prop, "Version")) return g_variant_new_uint32(3);
    if (g_str_equal(prop, "TextDirection")) return g_variant_new_string("ltr");
    if (g_str_equal(prop, "Status")) return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  // --- the watcher -----------------------------------------------------------------------------
  // Offers the item once its name is owned and a watcher runs; the host's presence decides
  // whether it is shown.
  void registerWithWatcher() {
    // Called whenever one of these conditions may have changed, so the order in which the name and
    // the watcher arrive does not matter: the later of the two gets through.
    if (!nameOwned || watcher.empty() || registered) return;
    // The item registers under its unique name, which is valid whether or not the well-known one
    // was won.
    const std::string busName = g_dbus_connection_get_unique_name(conn);
    g_dbus_connection_call(
        conn, watcher.c_str(), kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
        g_variant_new("(s)", busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* self = static_cast<Item*>(data);
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          // The failure is only logged. `registered` stays false, and the next attempt comes when
          // a watcher appears again.
          if (reply == nullptr) {
            stderrLine(std::string("the tray icon could not be registered: ") + (err ? err->message : "?"));
            if (err) g_error_free(err);
            return;
          }
          g_variant_unref(reply);
          self->registered = true;
          // A watcher may accept items while no host is there to draw them, so acceptance alone
          // does not count as shown.
          self->readHostRegistered();
        },
        this);
  }

  // Asks the watcher whether a host is present and updates `shown` from the answer. It runs after
  // registration and on each host signal, reading the property afresh because one host leaving
  // need not be the last.
  void readHostRegistered() {
    if (watcher.empty()) return;
    g_dbus_connection_call(
        conn, watcher.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* self = static_cast<Item*>(data);
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
          bool host = false;
          // A failed call leaves `host` false, so the item then counts as not shown.
          if (reply != nullptr) {
            GVariant* v = nullptr;
            g_variant_get(reply, "(v)", &v);
            host = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
            g_variant_unref(v);
            g_variant_unref(reply);
          }
          // Checked again when the answer comes, as the watcher may have vanished in the meantime.
          self->setShown(self->registered && !self->watcher.empty() && host);
        },
        this);
  }

  // --- life on the item's thread -----------------------------------------------------------------
  void start() {
    // GDBus keeps using these tables while the objects are registered, so they are static and hold
    // no state; the Item comes in as the user data.
    static const GDBusInterfaceVTable itemTable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
           GDBusMethodInvocation* call, gpointer data) { static_cast<Item*>(data)->itemCall(method, call); },
        [](GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**,
           gpointer data) { return static_cast<Item*>(data)->itemProperty(prop); },
        nullptr,
        {}};
    static const GDBusInterfaceVTable menuTable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* args,
           GDBusMethodInvocation* call,
           gpointer data) { static_cast<Item*>(data)->menuCall(method, args, call); },
        [](GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**, gpointer) {
          return menuProperty(prop);
        },
        nullptr,
        {}};
    GError* err = nullptr;
    itemReg = g_dbus_connection_register_object(conn, kItemPath,
                                                g_dbus_node_info_lookup_interface(node, kItemInterface),
                                                &itemTable, this, nullptr, &err);
    // Tried only after the first registration succeeded, so `err` is set at most once.
    if (itemReg != 0) {
      menuReg = g_dbus_connection_register_object(conn, kMenuPath,
                                                  g_dbus_node_info_lookup_interface(node, kMenuInterface),
                                                  &menuTable, this, nullptr, &err);
    }
    if (itemReg == 0 || menuReg == 0) {
      stderrLine(std::string("the tray icon could not be offered: ") + (err ? err->message : "?"));
      if (err) g_error_free(err);
      return;
    }
    // Some watchers look the item up by a well-known name of this form.
    const std::string wellKnown = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // The answer comes later through one of the two callbacks, and either of them lets the
    // registration go ahead.
    ownId = g_bus_own_name_on_connection(
        conn, wellKnown.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer data) {
          auto* self = static_cast<Item*>(data);
          self->nameOwned = true;
          self->registerWithWatcher();
        },
        // Its unique name still serves.
        [](GDBusConnection*, const char*, gpointer data) {
          auto* self = static_cast<Item*>(data);
          self->nameOwned = true;
          self->registerWithWatcher();
        },
        this, nullptr);
    auto hostChanged = [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                          gpointer data) { static_cast<Item*>(data)->readHostRegistered(); };
    // Subscribed to any sender, so the subscriptions stay valid when one watcher process replaces
    // another.
    hostAdded = g_dbus_connection_signal_subscribe(conn, nullptr, kWatcherInterface,
                                                   "StatusNotifierHostRegistered", kWatcherPath, nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, hostChanged, this, nullptr);
    hostRemoved = g_dbus_connection_signal_subscribe(conn, nullptr, kWatcherInterface,
                                                     "StatusNotifierHostUnregistered", kWatcherPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, hostChanged, this, nullptr);
    // Calls the first callback for a watcher already running as well as for one that starts later,
    // so the item is offered again when the desktop's panel restarts.
    watchId = g_bus_watch_name_on_connection(
        conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char* owner, gpointer data) {
          auto* self = static_cast<Item*>(data);
          self->watcher = owner;
          self->registered = false;
          self->registerWithWatcher();
        },
        [](GDBusConnection*, const char*, gpointer data) {
          auto* self = static_cast<Item*>(data);
          self->watcher.clear();
          self->registered = false;
          // Without a watcher no host can find the item, so waiters learn at once that it is gone.
          self->setShown(false);
        },
        this, nullptr);
    std::lock_guard lock(mu);
    // The unique name is published last, so busName() is empty until everything above has been set
    // up.
    name = g_dbus_connection_get_unique_name(conn);
  }

  // The signal carries no text: a host reads the ToolTip property again and gets the status stored
  // before. Without an exported item there is nothing to announce.
  void emitToolTip() {
    if (conn == nullptr || itemReg == 0) return;
    g_dbus_connection_emit_signal(conn, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
  }

  // Runs on the item's thread. The subscriptions and objects that point to this Item go first,
  // while the connection is still open; then the connection is closed and the loop ends.
  void stop() {
    if (watchId != 0) g_bus_unwatch_name(watchId);
    if (ownId != 0) g_bus_unown_name(ownId);
    if (hostAdded != 0) g_dbus_connection_signal_unsubscribe(conn, hostAdded);
    if (hostRemoved != 0) g_dbus_connection_signal_unsubscribe(conn, hostRemoved);
    if (itemReg != 0) g_dbus_connection_unregister_object(conn, itemReg);
    if (menuReg != 0) g_dbus_connection_unregister_object(conn, menuReg);
    // Zeroing the ids makes a second stop() skip the calls above and turns a late emitToolTip()
    // into a no-op.
    watchId = ownId = hostAdded = hostRemoved = itemReg = menuReg = 0;
    watcher.clear();
    if (conn != nullptr) g_dbus_connection_close_sync(conn, nullptr, nullptr);
    setShown(false);
    // Lets g_main_loop_run() return in the thread that show() started.
    g_main_loop_quit(loop);
  }
};

StatusNotifierTray::StatusNotifierTray() : item_(std::make_shared<Item>()) { item_->weakSelf = item_; }

StatusNotifierTray::~StatusNotifierTray() {
  Item& it = *item_;
  // Only a thread that really started is stopped and closed. This comes before the releases below
  // because stop() still uses the connection and the loop on that thread.
  if (it.started) {
    remove();
    it.thread.close();
  }
  if (it.conn != nullptr) g_object_unref(it.conn);
  if (it.node != nullptr) g_dbus_node_info_unref(it.node);
  if (it.icons != nullptr) g_variant_unref(it.icons);
  g_main_loop_unref(it.loop);
  g_main_context_unref(it.context);
}

// The thread starts last, so it sees the connection, icons, menu and callback complete without
// locks. Success means the thread runs, not that an icon is visible: whether a host shows it is
// learned later through present() or waitPresent().
Result<> StatusNotifierTray::show(const app::TrayMenu& menu, std::function<void(app::TrayAction)> onAction) {
  Item& it = *item_;
  if (it.started) return fail("the tray icon is shown already");
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address != nullptr) {
    it.conn = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
  }
  if (it.conn == nullptr) {
    std::string why = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return fail("no session bus for the tray icon: " + why);
  }
  // With this flag on, losing the session bus would end the whole process.
  g_dbus_connection_set_exit_on_close(it.conn, FALSE);
  it.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  it.icons = iconPixmaps();
  it.menu = menu;
  {
    std::lock_guard lock(it.actMu);
    it.onAction = std::move(onAction);
  }
  // The captured shared pointer keeps the Item alive until the thread's function has returned.
  const bool started = it.thread.start([self = item_] {
    g_main_context_push_thread_default(self->context);
    self->start();
    g_main_loop_run(self->loop);
    g_main_context_pop_thread_default(self->context);
  });
  if (!started) return fail("cannot start the tray icon's thread: the system refused a new thread");
  it.started = true;
  return {};
}

void StatusNotifierTray::remove() {
  Item& it = *item_;
  {
    // Clearing the callback waits for an action in progress, and later clicks find none. The icon
    // itself goes a little later, when the queued stop() runs.
    std::lock_guard lock(it.actMu);
    it.onAction = nullptr;
  }
  runOnContext(it.context, [self = item_] { self->stop(); });
}

bool StatusNotifierTray::present() const {
  std::lock_guard lock(item_->mu);
  return item_->shown;
}

void StatusNotifierTray::setStatusText(const std::string& text) {
  Item& it = *item_;
  {
    std::lock_guard lock(it.mu);
    // An unchanged text sends no signal, so callers may set the same status repeatedly at no cost
    // on the bus.
    if (it.statusText == text) return;
    it.statusText = text;
  }
  // Queued after the lock is released. If show() has not been called yet, the work waits in the
  // context until the loop runs.
  runOnContext(it.context, [self = item_] { self->emitToolTip(); });
}

std::string StatusNotifierTray::busName() const {
  std::lock_guard lock(item_->mu);
  return item_->name;
}

// Blocks until `shown` equals `want` or the limit passes, and returns whether it was reached; a
// state that already matches returns at once. Not for the item's own thread, which has to stay
// free to make the change.
bool StatusNotifierTray::waitPresent(bool want, std::chrono::milliseconds limit) const {
  std::unique_lock lock(item_->mu);
  return item_->cv.wait_for(lock, limit, [&] { return item_->shown == want; });
}

}  // namespace quobex::platform
