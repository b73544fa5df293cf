#include "platform/linux/notifier.h"

#include <libnotify/notify.h>

#include <mutex>
#include <string>
#include <string_view>

#include "base/text.h"

namespace quobex::platform {
namespace {

std::once_flag g_init_once;
bool g_initialised = false;  // written once under g_init_once
// libnotify keeps its bus proxy in unguarded globals, so shows are serialised.
std::mutex g_show_mu;

void initOnce() {
  std::call_once(g_init_once, [] { g_initialised = notify_init(std::string(notify::kAppName).c_str()); });
}

// Whether the server reads markup in a body. One that does not shows the body as it is sent, so
// only one that does is sent entities; a server that cannot say is taken to read markup.
bool serverReadsBodyMarkup() {
  GList* caps = notify_get_server_caps();
  if (caps == nullptr) return true;
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (c->data != nullptr && std::string_view(static_cast<const char*>(c->data)) == "body-markup")
      markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

LibnotifyNotifier::LibnotifyNotifier() { initOnce(); }

Result<> LibnotifyNotifier::show(const notify::Notice& notice) {
  initOnce();
  if (!g_initialised) return fail("libnotify could not be initialised");
  // The bus carries only valid UTF-8; command output may hold any bytes.
  const std::string title = text::dropInvalidUTF8(notice.title);
  std::string body = text::dropInvalidUTF8(notice.body);

  std::lock_guard lock(g_show_mu);
  // Task names and command output are anyone's text: shown as text, never as the server's markup.
  if (serverReadsBodyMarkup()) body = notify::bodyMarkupEscaped(body);
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  if (n == nullptr) return fail("could not create the notification");
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(G_OBJECT(n));
  if (shown) return {};
  std::string message =
      error != nullptr && error->message != nullptr ? error->message : "the notification was not shown";
  if (error != nullptr) g_error_free(error);
  return fail(std::move(message));
}

}  // namespace quobex::platform
