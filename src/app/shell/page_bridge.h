// The page's side of the bridge: the script that gives the page window.quobex, and the scripts
// the host runs in the page to settle a call or deliver an event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quobex::app::shell {

// The script message handler's name: the page posts window.webkit.messageHandlers.quobex.
inline constexpr char kMessageHandlerName[] = "quobex";

// Injected at document start: window.quobex.call(name, ...args) → Promise and
// window.quobex.on(name, callback) → unsubscribe function.
std::string_view BridgeScript();

// Resolves call `id` with the JSON result text ("" settles with no value).
std::string ResolveScript(std::uint64_t id, std::string_view resultJSON);
// Rejects call `id` with an Error whose message is `message`.
std::string RejectScript(std::uint64_t id, std::string_view message);
// Delivers the named event with its JSON payload ("" for none).
std::string EventScript(std::string_view name, std::string_view payloadJSON);

}  // namespace quobex::app::shell
