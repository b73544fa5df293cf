// Where the page comes from and what it may reach: the custom scheme that serves the embedded
// page, the content policy sent with it, and the navigation policy of the web view.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "base/error.h"

namespace quobex::platform {

// The address the page is served from; navigation is held to this origin.
inline constexpr char kPageScheme[] = "quobex";
inline constexpr char kPageHost[] = "app";
inline constexpr char kStartURI[] = "quobex://app/index.html";

// Sent with the page's document: it may only load from itself; everything else it needs comes
// through the bridge.
inline constexpr char kPageContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// An address of the page itself: the scheme and host above, no port, no user.
bool isPageAddress(const char* uri);
// What may leave the page for the system's handlers: web pages (with a host) and mail.
bool isExternalAddress(const char* uri);
// Hands an address to the desktop's default handler.
Result<> launchDefault(const std::string& uri);

// Serves the embedded page on the context's scheme, marked secure and CORS-enabled.
void registerPageScheme(WebKitWebContext* context);

// The view's "decide-policy" handler: the page may navigate only within itself, nothing is
// downloaded, and only an address the user followed goes to the system's handler.
gboolean decidePagePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data);

// The view's "context-menu" handler of release builds: only the editing entries stay.
gboolean trimContextMenu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                         WebKitHitTestResult* hit, gpointer data);

}  // namespace quobex::platform
