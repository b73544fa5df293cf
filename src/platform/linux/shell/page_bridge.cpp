/*
 * Carries calls and events between the embedded page and the host. The injected script gives each
 * call an id, holds its promise and posts the id, name and JSON argument text; the native side
 * turns the post into a PageCall, and the answer returns as a script that settles the promise with
 * that id. Events travel only from host to page and find their listeners by name. The message
 * handler must be registered before the page loads, since the script looks it up once.
 */
#include "platform/linux/shell/page_bridge.h"

#include <utility>

#include "base/json.h"

namespace quobex::platform {

namespace {

// Results and payloads travel as JS string literals and are parsed by the page, so a malformed
// answer fails to parse instead of running as script.
constexpr std::string_view kBridge = R"js((() => {
  'use strict';
  if (window.quobex) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quobex;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const parse = (text) => (text === '' ? undefined : JSON.parse(text));

  function call(name, ...args) {
    return new Promise((resolve, reject) => {
      if (!channel) {
        reject(new Error('the host bridge is not available'));
        return;
      }
      let encoded;
      try {
        encoded = JSON.stringify(args);
      } catch (e) {
        reject(e instanceof Error ? e : new Error(String(e)));
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage({ id, name: String(name), args: encoded });
      } catch (e) {
        pending.delete(id);
        reject(e instanceof Error ? e : new Error(String(e)));
      }
    });
  }

  function on(name, callback) {
    if (typeof callback !== 'function') throw new TypeError('quobex.on needs a function');
    const key = String(name);
    let set = listeners.get(key);
    if (!set) {
      set = new Set();
      listeners.set(key, set);
    }
    const entry = { callback };
    set.add(entry);
    return () => set.delete(entry);
  }

  function settle(id, ok, text) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (!ok) {
      p.reject(new Error(text));
      return;
    }
    let value;
    try {
      value = parse(text);
    } catch (e) {
      p.reject(e);
      return;
    }
    p.resolve(value);
  }

  function emit(name, text) {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    let value;
    try {
      value = parse(text);
    } catch (e) {
      console.error('quobex: event ' + name + ' has a malformed payload', e);
      return;
    }
    for (const entry of [...set]) {
      try {
        entry.callback(value);
      } catch (e) {
        console.error('quobex: listener of ' + name + ' failed', e);
      }
    }
  }

  // Once the document's own scripts and the host's have run (the page has subscribed), the host
  // may deliver the events it held while the page loaded.
  if (channel) window.addEventListener('load', () => channel.postMessage({ loaded: true }), { once: true });

  const fixed = (value) => ({ value, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, 'quobex', fixed(Object.freeze({ call, on })));
  Object.defineProperty(window, '__quobexHost', fixed(Object.freeze({ settle, emit })));
})();
)js";

std::string jsString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  json::appendQuoted(out, s);
  return out;
}

// The `&&` guard makes the script do nothing in a document without the bridge. The id goes in as a
// bare number because the page's Map is keyed by numbers; a quoted "7" would not find call 7.
std::string settle(std::uint64_t id, bool ok, std::string_view text) {
  return "window.__quobexHost&&window.__quobexHost.settle(" + std::to_string(id) +
         (ok ? ",true," : ",false,") + jsString(text) + ");";
}

}  // namespace

std::string_view bridgeScript() { return kBridge; }

bool isLoadedMessage(JSCValue* message) {
  if (message == nullptr || !jsc_value_is_object(message)) return false;
  JSCValue* loaded = jsc_value_object_get_property(message, "loaded");
  // Only a real boolean counts: a page call has no `loaded` property, which reads as undefined and
  // gives false.
  const bool yes = jsc_value_is_boolean(loaded) && jsc_value_to_boolean(loaded);
  g_object_unref(loaded);
  return yes;
}

std::optional<PageCall> readPageCall(JSCValue* message) {
  if (message == nullptr || !jsc_value_is_object(message)) return std::nullopt;
  JSCValue* idValue = jsc_value_object_get_property(message, "id");
  JSCValue* nameValue = jsc_value_object_get_property(message, "name");
  JSCValue* argsValue = jsc_value_object_get_property(message, "args");
  double idNumber = jsc_value_is_number(idValue) ? jsc_value_to_double(idValue) : 0;
  std::string name, args;
  // 9007199254740991 is 2^53 - 1, the top of JavaScript's exact integers. The range tests come
  // first so that the cast sees only values that fit, and they refuse NaN too. The round trip
  // refuses fractions: 1.5 casts to 1, which differs from 1.5.
  bool ok = idNumber >= 1 && idNumber <= 9007199254740991.0 &&
            idNumber == static_cast<double>(static_cast<std::uint64_t>(idNumber));
  if (ok && jsc_value_is_string(nameValue) && jsc_value_is_string(argsValue)) {
    char* n = jsc_value_to_string(nameValue);
    char* a = jsc_value_to_string(argsValue);
    name = n ? n : "";
    args = a ? a : "[]";
    g_free(n);
    g_free(a);
  } else {
    ok = false;
  }
  // Each property read returned a reference of its own, so all three are released before the
  // malformed case returns.
  g_object_unref(idValue);
  g_object_unref(nameValue);
  g_object_unref(argsValue);
  if (!ok) return std::nullopt;
  return PageCall{static_cast<std::uint64_t>(idNumber), std::move(name), std::move(args)};
}

Result<WebKitUserContentManager*> newBridgeContentManager(const std::string& userScript,
                                                          PageMessageHandler onMessage, gpointer data) {
  struct Target {
    PageMessageHandler onMessage;
    gpointer data;
  };
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive unheard. The Target lives
  // as long as the connection: GLib runs the deleter when the closure is destroyed. `data` is only
  // borrowed and must stay valid while messages can come.
  g_signal_connect_data(
      content, (std::string("script-message-received::") + kMessageHandlerName).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer target) {
        auto* t = static_cast<Target*>(target);
        // The value belongs to the result, so onMessage must take its own reference to keep it
        // after returning.
        t->onMessage(webkit_javascript_result_get_js_value(result), t->data);
      }),
      new Target{onMessage, data}, +[](gpointer target, GClosure*) { delete static_cast<Target*>(target); },
      GConnectFlags(0));
  // On failure, dropping the only reference destroys the manager and, with its connection, the
  // Target.
  if (!webkit_user_content_manager_register_script_message_handler(content, kMessageHandlerName)) {
    g_object_unref(content);
    return fail("cannot register the page's message handler");
  }
  const std::string bridge(bridgeScript());
  // Document start puts window.quobex in place before the page's own scripts run. The two null
  // lists set no limit by address, so each document loaded in the top frame gets the bridge.
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!userScript.empty()) {
    script = webkit_user_script_new(userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  return content;
}

// The page parses this text, so malformed JSON rejects the promise instead. A second answer for
// the same id finds nothing pending and is ignored.
std::string resolveScript(std::uint64_t id, std::string_view resultJSON) {
  return settle(id, true, resultJSON);
}

std::string rejectScript(std::uint64_t id, std::string_view message) { return settle(id, false, message); }

// The name is quoted like the payload, so it cannot break the script and is matched exactly
// against the listeners' keys.
std::string eventScript(std::string_view name, std::string_view payloadJSON) {
  return "window.__quobexHost&&window.__quobexHost.emit(" + jsString(name) + "," + jsString(payloadJSON) +
         ");";
}

}  // namespace quobex::platform
