// The tray's StatusNotifierItem on a private session bus, driven as a tray host drives it: it
// registers with the watcher, Activate opens the window, the menu's items (GetLayout, then Event
// "clicked") give their actions, the tooltip carries the status, and it is present only while a
// watcher with a host is there.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "platform/linux/tray.h"
#include "sni_bus.h"

namespace quobex::platform {
namespace {

using namespace std::chrono_literals;
using app::TrayAction;
namespace sni = testing::sni;

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemIface[] = "org.kde.StatusNotifierItem";
// Where the test calls the menu; the item's Menu property is checked against it.
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuIface[] = "com.canonical.dbusmenu";

// Collects the actions the tray reports, under a lock so that they may come from another thread.
// The sink keeps a pointer to this object, so tests declare it before the tray and it is destroyed
// after it.
struct Actions {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TrayAction> got;
  std::function<void(TrayAction)> sink() {
    return [this](TrayAction a) {
      std::lock_guard lock(mu);
      got.push_back(a);
      cv.notify_all();
    };
  }
  // Gives the whole list, not just the first n, so surplus actions already received show up in a
  // comparison. After 5 s it gives what there is, and the caller's comparison fails.
  std::vector<TrayAction> waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
    return got;
  }
};

// GoogleTest builds a new fixture for each test, so each one has its own daemon with no names or
// items left from another. client_ is released in TearDown, before bus_ ends the daemon.
class TraySni : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, with client_ null.
    if (bus_.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    client_ = sni::Connect(bus_.address());
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    if (client_ != nullptr) g_object_unref(client_);
  }
  GVariant* call(const std::string& service, const char* path, const char* iface, const char* method,
                 GVariant* args, std::string* error = nullptr) {
    return sni::call(client_, service, path, iface, method, args, error);
  }

  sni::PrivateBus bus_;
  GDBusConnection* client_ = nullptr;
};

TEST_F(TraySni, RegistersActivatesAndServesItsMenu) {
  // The order of declaration counts: locals go in reverse, so the tray is destroyed while its
  // watcher and the sink's Actions still exist.
  sni::Watcher watcher(bus_.address());
  ASSERT_TRUE(watcher.start(true));
  Actions actions;
  StatusNotifierTray tray;
  ASSERT_TRUE(tray.show(app::trayMenu(), actions.sink()).has_value());
  const auto items = watcher.waitForItems(1);
  ASSERT_EQ(items.size(), 1u);
  // The watcher having recorded the item does not mean the tray has learned of the host yet, so
  // this is waited for separately.
  ASSERT_TRUE(tray.waitPresent(true, 10s));
  const std::string item = items[0];
  // The item registers under its bus name, which is why the same string serves as the destination
  // of the calls below.
  EXPECT_EQ(item, tray.busName());

  // A left click, then the middle one.
  for (const char* m : {"Activate", "SecondaryActivate"}) {
    // The two integers are the screen position of the click.
    GVariant* r = call(item, kItemPath, kItemIface, m, g_variant_new("(ii)", 10, 10));
    ASSERT_NE(r, nullptr) << m;
    g_variant_unref(r);
  }
  EXPECT_EQ(actions.waitFor(2), (std::vector<TrayAction>{TrayAction::kOpen, TrayAction::kOpen}));

  // The menu the item names, as a host reads it.
  GVariant* menuPath = sni::property(client_, item, kItemPath, kItemIface, "Menu");
  ASSERT_NE(menuPath, nullptr);
  EXPECT_STREQ(g_variant_get_string(menuPath, nullptr), kMenuPath);
  g_variant_unref(menuPath);
  // "^as" takes a null-terminated array, so this one is an empty list, which asks for all
  // properties. The 0 and -1 ask for the root and its children at every depth.
  const char* allProperties[] = {nullptr};
  GVariant* layout =
      call(item, kMenuPath, kMenuIface, "GetLayout", g_variant_new("(ii^as)", 0, -1, allProperties));
  ASSERT_NE(layout, nullptr);
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  // The third member of a layout node holds its children, each boxed in a variant; hence the three
  // references to release in each round.
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> labels;
  std::vector<gint32> clickable;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    const char* label = nullptr;
    const char* type = nullptr;
    // Only a separator has to state its type, so an entry without one is read by its label. "&s"
    // borrows from props, and the labels are copied before props is released.
    if (g_variant_lookup(props, "type", "&s", &type) && g_str_equal(type, "separator")) {
      labels.push_back("-");
    } else if (g_variant_lookup(props, "label", "&s", &label)) {
      labels.push_back(label);
      clickable.push_back(id);
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Quobex", "Restart Quobex Server", "-", "Quit"}));
  // Four entries less the separator leave three to click.
  ASSERT_EQ(clickable.size(), 3u);
  EXPECT_EQ(std::set<gint32>(clickable.begin(), clickable.end()).size(), 3u) << "distinct ids";

  // Clicked in menu order, so the actions must arrive as open, restart, quit.
  for (gint32 id : clickable) {
    GVariant* r = call(item, kMenuPath, kMenuIface, "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_NE(r, nullptr) << id;
    g_variant_unref(r);
  }
  // A hover is no click, and an unknown item is refused.
  GVariant* hover = call(item, kMenuPath, kMenuIface, "Event",
                         g_variant_new("(isvu)", clickable[1], "hovered", g_variant_new_int32(0), 0u));
  ASSERT_NE(hover, nullptr);
  g_variant_unref(hover);
  std::string error;
  // 99 stands for an id the menu does not have.
  EXPECT_EQ(call(item, kMenuPath, kMenuIface, "Event",
                 g_variant_new("(isvu)", 99, "clicked", g_variant_new_int32(0), 0u), &error),
            nullptr);
  // GLib puts the D-Bus error name in front of the message, so the text is searched for and not
  // compared whole.
  EXPECT_NE(error.find("no menu item 99"), std::string::npos) << error;
  // Two opens from the clicks on the icon, then three from the menu. Had the hover on clickable[1]
  // counted, a second kRestart would follow kQuit.
  EXPECT_EQ(actions.waitFor(5),
            (std::vector<TrayAction>{TrayAction::kOpen, TrayAction::kOpen, TrayAction::kOpen,
                                     TrayAction::kRestart, TrayAction::kQuit}));

  // Once removed, nothing more arrives.
  tray.remove();
  EXPECT_TRUE(tray.waitPresent(false, 10s));
  // The call may fail or be answered after the removal; either will do, as only the number of
  // actions is checked.
  GVariant* late = call(item, kItemPath, kItemIface, "Activate", g_variant_new("(ii)", 0, 0));
  if (late != nullptr) g_variant_unref(late);
  EXPECT_EQ(actions.waitFor(5).size(), 5u);
}

TEST_F(TraySni, TheIconAndTheTooltip) {
  sni::Watcher watcher(bus_.address());
  ASSERT_TRUE(watcher.start(true));
  Actions actions;
  StatusNotifierTray tray;
  // Set before show(), so the tray has to keep the text until the item is on the bus.
  tray.setStatusText("Office PC: server started");
  ASSERT_TRUE(tray.show(app::trayMenu(), actions.sink()).has_value());
  const auto items = watcher.waitForItems(1);
  ASSERT_EQ(items.size(), 1u);
  const std::string item = items[0];

  // Pixmaps: ARGB in network byte order, so the first byte of a pixel is its alpha.
  GVariant* icons = sni::property(client_, item, kItemPath, kItemIface, "IconPixmap");
  ASSERT_NE(icons, nullptr);
  std::set<int> sizes;
  for (gsize i = 0; i < g_variant_n_children(icons); ++i) {
    gint32 w = 0, h = 0;
    GVariant* px = nullptr;
    g_variant_get_child(icons, i, "(ii@ay)", &w, &h, &px);
    gsize n = 0;
    // The bytes belong to px and are valid until its unref at the end of the round.
    const auto* bytes = static_cast<const guint8*>(g_variant_get_fixed_array(px, &n, 1));
    // Four bytes a pixel: 16 by 16 gives 1024.
    ASSERT_EQ(n, static_cast<gsize>(w) * h * 4);
    sizes.insert(w);
    EXPECT_EQ(bytes[0], 0) << "a corner outside the rounded tile is transparent, size " << w;
    // Half way down, a quarter in: the tile's blue (52, 109, 189), opaque.
    const std::size_t at = (static_cast<std::size_t>(h / 2) * w + w / 8) * 4;
    // For size 16 this is row 8, column 2: (8 * 16 + 2) * 4 = byte 520. That byte is the alpha,
    // and red, green and blue follow at 521, 522 and 523.
    EXPECT_EQ(bytes[at], 255) << w;
    EXPECT_LT(bytes[at + 1], bytes[at + 3]) << "red below blue, size " << w;
    g_variant_unref(px);
  }
  g_variant_unref(icons);
  // These four sizes must be there; others are allowed.
  EXPECT_TRUE(sizes.count(16) && sizes.count(22) && sizes.count(32) && sizes.count(64));

  // Asks the item over the bus each time, so a later call sees a changed text. The icon name and
  // pixmaps are skipped, and the borrowed strings are joined before the reply is released.
  auto tooltip = [&] {
    GVariant* t = sni::property(client_, item, kItemPath, kItemIface, "ToolTip");
    const char *title = nullptr, *text = nullptr;
    g_variant_get(t, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, &text);
    std::string out = std::string(title) + " / " + text;
    g_variant_unref(t);
    return out;
  };
  EXPECT_EQ(tooltip(), "Quobex Host / Office PC: server started");

  // A change is announced with NewToolTip, as hosts wait for.
  GMainContext* ctx = g_main_context_new();
  // GDBus delivers a signal in the context that was the thread default at the subscription, so
  // this push has to precede it.
  g_main_context_push_thread_default(ctx);
  GDBusConnection* listener = sni::Connect(bus_.address());
  ASSERT_NE(listener, nullptr);
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  bool announced = false;
  // The callback can capture nothing, so it gets its loop and flag through this struct, which must
  // live until the unsubscribe.
  struct Seen {
    GMainLoop* loop;
    bool* announced;
  } seen{loop, &announced};
  const guint sub = g_dbus_connection_signal_subscribe(
      listener, item.c_str(), kItemIface, "NewToolTip", kItemPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer data) {
        auto* s = static_cast<Seen*>(data);
        *s->announced = true;
        g_main_loop_quit(s->loop);
      },
      &seen, nullptr);
  // The match rule is in place once a round trip on the listener has come back.
  GVariant* ping = sni::call(listener, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetId", nullptr);
  ASSERT_NE(ping, nullptr);
  g_variant_unref(ping);
  // The loop is not running yet, but a signal that arrives now is queued in ctx and dispatched
  // once it does.
  tray.setStatusText("Office PC: server failed (port in use)");
  // Without the signal this ends the loop after 10 s with announced still false, so the test fails
  // instead of hanging. It is attached to ctx because the default context is not run here.
  GSource* limit = g_timeout_source_new_seconds(10);
  g_source_set_callback(
      limit,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(limit, ctx);
  g_main_loop_run(loop);
  // Needed when the signal came first and the timeout is still pending; after it has fired this
  // does nothing.
  g_source_destroy(limit);
  g_source_unref(limit);
  g_dbus_connection_signal_unsubscribe(listener, sub);
  g_object_unref(listener);
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  EXPECT_TRUE(announced);
  EXPECT_EQ(tooltip(), "Quobex Host / Office PC: server failed (port in use)");
}

// Present only while a watcher runs and a host has registered with it; a watcher that comes
// later gets the item, and one that goes takes the tray with it.
TEST_F(TraySni, PresentOnlyWithAWatcherAndAHost) {
  Actions actions;
  StatusNotifierTray tray;
  // A missing watcher is no error for show(): it succeeds, and the tray is just not present.
  ASSERT_TRUE(tray.show(app::trayMenu(), actions.sink()).has_value());
  EXPECT_FALSE(tray.present()) << "no watcher";

  {
    sni::Watcher watcher(bus_.address());
    ASSERT_TRUE(watcher.start(false));
    // Registration needs only a watcher, while presence needs a host too, so the item arrives here
    // although present() stays false.
    ASSERT_EQ(watcher.waitForItems(1).size(), 1u) << "a watcher that starts later gets the item";
    EXPECT_FALSE(tray.present()) << "a watcher without a host";
    watcher.setHost(true);
    EXPECT_TRUE(tray.waitPresent(true, 10s));
    watcher.setHost(false);
    EXPECT_TRUE(tray.waitPresent(false, 10s));
    watcher.setHost(true);
    EXPECT_TRUE(tray.waitPresent(true, 10s));
  }
  EXPECT_TRUE(tray.waitPresent(false, 10s)) << "the watcher went away";

  // A new Watcher starts with an empty list, so the one item it gets shows that the tray
  // registered anew.
  sni::Watcher again(bus_.address());
  ASSERT_TRUE(again.start(true));
  EXPECT_EQ(again.waitForItems(1).size(), 1u);
  EXPECT_TRUE(tray.waitPresent(true, 10s));
}

// Outside the fixture, so no daemon is started. The variable is removed before the assertions, so
// that a failing one cannot leave it set for later tests.
TEST(TrayWithoutABus, ShowFailsAndTheTrayIsAbsent) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quobex-test-bus", 1);
  StatusNotifierTray tray;
  auto shown = tray.show(app::trayMenu(), [](TrayAction) {});
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_FALSE(shown.has_value());
  EXPECT_NE(shown.error().message.find("no session bus"), std::string::npos) << shown.error().message;
  EXPECT_FALSE(tray.present());
}

}  // namespace
}  // namespace quobex::platform
