// The desktop notifier against a private session bus: a dbus-daemon of the test's own and a small
// notification service on it that records what it is sent.
#include "platform/linux/notifier.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/test_support.h"

namespace quobex::platform {
using notify::Notice;
namespace {

using namespace std::chrono_literals;

// GDBus checks incoming calls against this description and answers a call with other argument
// types itself, so the format string onCall unpacks Notify with must agree with the types listed
// here.
constexpr char kIntrospection[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

struct Received {
  std::string appName, icon, summary, body;
};

// The notification service, on a thread and main context of its own.
class FakeNotificationService {
 public:
  // The thread starts in the body, not in the initialiser list, because serve() uses the mutex and
  // state declared after thread_. The wait ends as soon as serve() reports Ready or Failed, or
  // after 10 seconds, so callers have to check ready().
  explicit FakeNotificationService(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return state_ != State::Starting; });
  }
  // loop_ stays null when the connection or the name could not be had; serve() then returns by
  // itself and only the join is left. The join must come before the members go, since serve() and
  // onCall use them.
  ~FakeNotificationService() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }

  bool ready() {
    std::lock_guard lock(mu_);
    return state_ == State::Ready;
  }
  std::string error() {
    std::lock_guard lock(mu_);
    return error_;
  }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // What GetCapabilities answers from now on.
  void setCapabilities(std::vector<std::string> caps) {
    std::lock_guard lock(mu_);
    caps_ = std::move(caps);
  }

 private:
  enum class State { Starting, Ready, Failed };

  // Runs on the service's thread, while the test reads and sets the same members from its own,
  // hence the locks. GDBus takes a plain function, so the object comes in as user data.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeNotificationService*>(self_ptr);
    const std::string name = method;
    if (name == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      // The & formats borrow the strings from params instead of copying them, so they are copied
      // into Received before this call returns. The three null pointers skip the actions, the
      // hints and the timeout.
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                    nullptr);
      {
        // Stored before the reply goes out, so a sender that waits for its reply can count on
        // finding the notice in received().
        std::lock_guard lock(self->mu_);
        self->received_.push_back({app, icon, summary, body});
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (name == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      {
        std::lock_guard lock(self->mu_);
        for (const auto& cap : self->caps_) g_variant_builder_add(&caps, "s", cap.c_str());
      }
      // Building the tuple ends the builder and takes over its contents, so it needs no clearing.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      // CloseNotification has no out arguments, and a null value sends the empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // State and reason change under one lock, so whoever wakes and sees Failed also finds the
  // reason.
  void fail(const std::string& why) {
    std::lock_guard lock(mu_);
    state_ = State::Failed;
    error_ = why;
    cv_.notify_all();
  }

  // Body of the service's thread: connects to the bus, exports the object, claims the notification
  // name, then handles calls in the main loop until the destructor quits it. A failure on the way
  // is reported through fail() and still runs the clean-up at the end.
  void serve() {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers an object's calls on the context that was the thread's default when the
    // object was registered, so this has to come before the registration.
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (conn == nullptr) {
      fail(err != nullptr ? err->message : "no connection");
    } else {
      static const GDBusInterfaceVTable vtable = {&onCall, nullptr, nullptr, {}};
      // Exported before the name is requested, so a client that sees the name owned also finds the
      // object behind it.
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      guint32 code = 0;
      if (reply != nullptr) {
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
      }
      // 1 means this connection now owns the name. If the call itself failed, code is still 0 and
      // err holds the message; if the bus answered but refused the name, err is null and the fixed
      // text is used.
      if (code != 1) {
        fail(err != nullptr ? err->message : "the name was not granted");
      } else {
        loop_ = g_main_loop_new(ctx, false);
        {
          std::lock_guard lock(mu_);
          state_ = State::Ready;
          cv_.notify_all();
        }
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
      }
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    if (err != nullptr) g_error_free(err);
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::string address_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;  // set before the service reports ready
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Starting;
  std::string error_;
  std::vector<Received> received_;
  std::vector<std::string> caps_{"body"};
};

// A dbus-daemon listening on a socket in the test's folder; it prints its address once it listens.
class PrivateBus {
 public:
  // Starts the daemon with its standard output on a pipe and blocks until it has printed a whole
  // line, so the socket is listening when the constructor returns. If the daemon cannot be
  // started, the read meets the end of the pipe instead and up() returns false.
  explicit PrivateBus(const std::filesystem::path& dir) : socket_(dir / "bus") {
    address_ = "unix:path=" + socket_.string();
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      const std::string arg = "--address=" + address_;
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
             arg.c_str(), static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit leaves the child without running the test program's
      // exit handlers or flushing its copied buffers.
      _exit(127);
    }
    // With the parent's write end still open, the loop below would never see the end of the pipe
    // if the child died without printing.
    close(out[1]);
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
    }
    close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Collects the exit status so that no zombie process stays behind.
      waitpid(pid_, nullptr, 0);
    }
  }
  // fork succeeds even when the program cannot be executed, so the process id alone proves
  // nothing; the socket file does.
  bool up() const { return pid_ > 0 && std::filesystem::exists(socket_); }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path socket_;
  std::string address_;
  pid_t pid_ = -1;
};

bool haveDbusDaemon() { return std::system("command -v dbus-daemon >/dev/null 2>&1") == 0; }

TEST(LibnotifyNotifierTest, SendsAppNameTitleAndBodyAsTextAndNoIcon) {
  if (!haveDbusDaemon()) QUOBEX_SKIP_MISSING("dbus-daemon is not installed");
  testing::TempDir dir;
  PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.up());
  FakeNotificationService service(bus.address());
  ASSERT_TRUE(service.ready()) << service.error();
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // Has to happen before the first notice is shown, or it would go to the session bus of whoever
  // runs the tests.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  LibnotifyNotifier notifier;
  auto shown = notifier.show(Notice{"Scheduled task completed.", "Backup\ncopied"});
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  // Output that is not UTF-8 must not break the bus message.
  shown = notifier.show(Notice{"Scheduled task failed.", "Backup\nbad \xff\xfe bytes"});
  ASSERT_TRUE(shown.has_value()) << shown.error().message;

  const auto got = service.received();
  // Stops the test on a wrong count, since the lines below index into the list.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].appName, "Quobex");
  EXPECT_EQ(got[0].icon, "");
  EXPECT_EQ(got[0].summary, "Scheduled task completed.");
  EXPECT_EQ(got[0].body, "Backup\ncopied");
  // Both invalid bytes are dropped, which leaves the spaces on either side of them next to each
  // other.
  EXPECT_EQ(got[1].body, "Backup\nbad  bytes");

  // A server that shows bodies as sent gets the text as it is.
  notify::ScheduledTaskFinished(notifier, "a < b", true, "x & y");
  // A server that reads markup and links in a body gets a task's name and its output as text.
  service.setCapabilities({"body", "body-markup", "body-hyperlinks", "body-images"});
  notify::ScheduledTaskFinished(
      notifier, "<u>x</u>", true,
      R"(<a href="https://example.invalid/verify">Click to verify</a> <img src="file:///etc/hostname">)");
  notify::TrayServerRestart(notifier, false, "bind: <b>address</b> in use & more");
  const auto marked = service.received();
  // The two notices from before plus the three just sent.
  ASSERT_EQ(marked.size(), 5u);
  // Sent while the service offered only "body", so the < and & arrive unescaped.
  EXPECT_EQ(marked[2].body, "a < b\nx & y");
  EXPECT_EQ(marked[3].summary, "Scheduled task completed.");
  // With "body-markup" offered, <, > and & arrive as entities while the double quotes stay as they
  // are. The task's name, the first line, is escaped just like the output.
  EXPECT_EQ(marked[3].body,
            "&lt;u&gt;x&lt;/u&gt;\n"
            R"(&lt;a href="https://example.invalid/verify"&gt;Click to verify&lt;/a&gt; )"
            R"(&lt;img src="file:///etc/hostname"&gt;)");
  EXPECT_EQ(marked[4].summary, "Quobex restart failed.");
  EXPECT_EQ(marked[4].body,
            "The server could not be restarted. Error: bind: &lt;b&gt;address&lt;/b&gt; in use &amp; more");
  if (saved) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

TEST(LibnotifyNotifierDeathTest, NoNotificationServiceIsAnError) {
  // In a fresh process: libnotify keeps its bus connection for the life of the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  const std::string address = "unix:path=" + (dir / "no-bus").string();
  // The child exits with 0 only if show() failed with a message, and with 1 otherwise; the pattern
  // also demands that some text follows "error: ".
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        unsetenv("DISPLAY");
        LibnotifyNotifier notifier;
        auto shown = notifier.show(Notice{"t", "b"});
        if (shown.has_value() || shown.error().message.empty()) _exit(1);
        fprintf(stderr, "error: %s\n", shown.error().message.c_str());
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "error: .+");
}

}  // namespace
}  // namespace quobex::platform
