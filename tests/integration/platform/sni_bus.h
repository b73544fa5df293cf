// A private session bus for the tray's tests: a dbus-daemon of the test's own (its address put
// into DBUS_SESSION_BUS_ADDRESS), a StatusNotifierWatcher that records the items registering with
// it and says whether a tray host is there, and a client to call the item as a tray host would.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quobex::testing::sni {

// dbus-daemon --session, ended with the object. address() is "" when it could not start.
class PrivateBus {
 public:
  // --nofork keeps the daemon in the spawned process, so pid_ names it, and --print-address=1 puts
  // its address on the stdout that the pipe catches. When the spawn fails, pid_ stays 0 and
  // address_ stays empty, which is how callers see it.
  PrivateBus() {
    gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"),
                     const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address=1"), nullptr};
    gint out = -1;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid_,
                                  nullptr, &out, nullptr, nullptr)) {
      return;
    }
    // Read byte by byte up to the newline: the daemon keeps running after it prints its address,
    // so a read to the end of the stream would block. A daemon that exits without printing gives
    // an empty line.
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    address_ = line;
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    // The check matters: kill() with pid 0 would signal the test's own process group.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

// Opens a connection of its own instead of GLib's shared session bus one, so each caller has its
// own unique name and can close it without touching the others. The caller owns the reference; a
// failure gives null and its reason is dropped. The message bus flag makes GLib say Hello to the
// daemon, without which the bus would route nothing for it.
inline GDBusConnection* Connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

constexpr char kWatcherXml[] = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>)xml";

// The watcher, on a thread and main context of its own; it holds the name from start() to stop().
class Watcher {
 public:
  explicit Watcher(std::string address) : address_(std::move(address)) {}
  ~Watcher() { stop(); }

  // Gives whether the name org.kde.StatusNotifierWatcher is ours.
  bool start(bool hostRegistered) {
    // Written without the lock, as the watcher's thread does not exist yet.
    host_ = hostRegistered;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> ready;
    auto owned = ready.get_future();
    thread_ = std::thread([this, &ready] {
      // GDBus delivers an object's method calls in the context that was the thread default when
      // the object was registered, so this push has to come before open(). It also makes this
      // thread the context's owner, so callbacks invoked from other threads are queued for this
      // loop and not run in the caller.
      g_main_context_push_thread_default(context_);
      ready.set_value(open());
      // The loop runs even when open() failed, so stop() ends the thread the same way in both
      // cases.
      g_main_loop_run(loop_);
      if (conn_ != nullptr) {
        // Closing the connection makes the daemon release the name, which is what clients notice
        // as the watcher leaving.
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
        conn_ = nullptr;
      }
      g_main_context_pop_thread_default(context_);
    });
    // Blocks until open() is done, so on true the object answers and the name is held.
    return owned.get();
  }

  // Leaves the bus: the name goes, as when a panel quits.
  void stop() {
    // Not joinable means never started or already stopped, so the destructor may follow an
    // explicit stop().
    if (!thread_.joinable()) return;
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The loop and context are in use by the thread until it ends, so they are released only after
    // the join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    node_ = nullptr;
  }

  // A tray host registers (or leaves): the watcher says so with its signal.
  void setHost(bool on) {
    {
      // host_ changes before the signal is queued, so a client that reads the property on hearing
      // the signal finds the new value.
      std::lock_guard lock(mu_);
      host_ = on;
    }
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Watcher*>(data);
          bool on = false;
          {
            std::lock_guard lock(self->mu_);
            on = self->host_;
          }
          g_dbus_connection_emit_signal(
              self->conn_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
              on ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Waits until `count` items have registered; gives the services they named.
  std::vector<std::string> waitForItems(std::size_t count,
                                        std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // A timeout is not reported: the list then has fewer than `count` entries, so callers check
    // its size.
    cv_.wait_for(lock, limit, [&] { return items_.size() >= count; });
    return items_;
  }

 private:
  bool open() {
    conn_ = Connect(address_);
    if (conn_ == nullptr) return false;
    node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // The callbacks capture nothing, so one table serves every Watcher; the `this` given at
    // registration comes back as data.
    static const GDBusInterfaceVTable table = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* args,
           GDBusMethodInvocation* call, gpointer data) {
          auto* self = static_cast<Watcher*>(data);
          if (g_str_equal(method, "RegisterStatusNotifierItem")) {
            const char* service = nullptr;
            // "&s" only borrows the string from args; push_back makes the copy that outlives the
            // call.
            g_variant_get(args, "(&s)", &service);
            std::lock_guard lock(self->mu_);
            self->items_.push_back(service);
            self->senders_.push_back(sender);
            self->cv_.notify_all();
          }
          // A host's registration is answered too, but changes nothing: host_ follows start() and
          // setHost() alone.
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**,
           gpointer data) -> GVariant* {
          auto* self = static_cast<Watcher*>(data);
          std::lock_guard lock(self->mu_);
          if (g_str_equal(prop, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(self->host_);
          if (g_str_equal(prop, "ProtocolVersion")) return g_variant_new_int32(0);
          // RegisteredStatusNotifierItems is the one declared property left. The explicit "as"
          // type lets an empty list be built as well.
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
          for (const auto& i : self->items_) g_variant_builder_add(&b, "s", i.c_str());
          return g_variant_builder_end(&b);
        },
        nullptr,
        {}};
    // The object is registered before the name is requested, since a client that sees the name
    // appear may call it at once.
    if (g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node_->interfaces[0], &table, this,
                                          nullptr, nullptr) == 0) {
      return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // the primary owner
  }

  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Used on the watcher's thread only: by open(), the queued callbacks and the closing after the
  // loop.
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::thread thread_;
  // Guards host_, items_ and senders_, which the test's thread and the watcher's thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  bool host_ = false;
  std::vector<std::string> items_, senders_;
};

// Calls a method of the item as a tray host does; gives the reply (null on an error, with its text).
inline GVariant* call(GDBusConnection* conn, const std::string& service, const char* path, const char* iface,
                      const char* method, GVariant* args, std::string* error = nullptr) {
  // The call blocks for at most 5000 ms. A floating args is consumed, the reply may have any
  // signature, and the caller must unref it.
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn, service.c_str(), path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (reply == nullptr && error != nullptr) *error = err ? err->message : "?";
  if (err) g_error_free(err);
  return reply;
}

// A property of the item, read through org.freedesktop.DBus.Properties.
inline GVariant* property(GDBusConnection* conn, const std::string& service, const char* path,
                          const char* iface, const char* name) {
  GVariant* reply =
      call(conn, service, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // "(v)" unwraps the variant and gives value a reference of its own, so it stays valid after the
  // reply is released; the caller unrefs it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

}  // namespace quobex::testing::sni
