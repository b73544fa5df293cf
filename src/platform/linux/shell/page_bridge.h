// The page bridge: the script that gives the page window.quobex, the web view's content manager
// that injects it and receives the page's calls, and the scripts the host runs in the page to
// settle a call or deliver an event.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quobex::platform {

// The script message handler's name: the page posts window.webkit.messageHandlers.quobex.
inline constexpr char kMessageHandlerName[] = "quobex";

// Injected at document start: window.quobex.call(name, ...args) → Promise and
// window.quobex.on(name, callback) → unsubscribe function.
std::string_view bridgeScript();

// One call the page posted: {id, name, args}, args being the JSON text of the argument list.
struct PageCall {
  std::uint64_t id = 0;
  std::string name;
  std::string args;
};
// Whether a posted message is the bridge's word that the page has loaded and subscribed.
bool isLoadedMessage(JSCValue* message);
// The call a posted message holds; nothing for a malformed one (which is dropped).
std::optional<PageCall> readPageCall(JSCValue* message);

using PageMessageHandler = void (*)(JSCValue* message, gpointer data);
// A content manager for the top frame: the bridge at document start, `userScript` (when not
// empty) at document end, and every posted message given to onMessage with data.
Result<WebKitUserContentManager*> newBridgeContentManager(const std::string& userScript,
                                                          PageMessageHandler onMessage, gpointer data);

// Resolves call `id` with the JSON result text ("" settles with no value).
std::string resolveScript(std::uint64_t id, std::string_view resultJSON);
// Rejects call `id` with an Error whose message is `message`.
std::string rejectScript(std::uint64_t id, std::string_view message);
// Delivers the named event with its JSON payload ("" for none).
std::string eventScript(std::string_view name, std::string_view payloadJSON);

}  // namespace quobex::platform
