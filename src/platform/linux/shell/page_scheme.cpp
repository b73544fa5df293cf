/*
 * Serves the embedded page to WebKit under its own URI scheme and keeps the web view on that page.
 * A request is parsed, looked up among the embedded files and answered from memory with fixed
 * headers, or failed as not found. Navigations go through the same URI parser: page addresses load
 * in the view, while outside addresses the user followed go to the desktop's default handler. The
 * context menu is cut down to editing, spelling and link copying.
 */
#include "platform/linux/shell/page_scheme.h"

#include <string>
#include <vector>

#include "base/stdio.h"
#include "platform/linux/shell/assets.h"

namespace quobex::platform {

namespace {

struct UriParts {
  std::string scheme, host, path;
  int port = -1;
  bool hasUserInfo = false;
  bool ok = false;
};

// Null, malformed or relative text gives parts with `ok` false, so callers test that first. Scheme
// and host are lowercased for plain comparison; the path keeps its case. The strings are copied
// because the GUri owns them.
UriParts parseUri(const char* text) {
  UriParts parts;
  if (text == nullptr) return parts;
  GUri* uri = g_uri_parse(text, G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return parts;
  auto lower = [](const char* s) {
    std::string out = s ? s : "";
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
  };
  parts.scheme = lower(g_uri_get_scheme(uri));
  parts.host = lower(g_uri_get_host(uri));
  parts.path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  parts.port = g_uri_get_port(uri);
  parts.hasUserInfo = g_uri_get_userinfo(uri) != nullptr;
  parts.ok = true;
  g_uri_unref(uri);
  return parts;
}

// Serves the embedded page for quobex://app/...
void onPageRequest(WebKitURISchemeRequest* request, gpointer) {
  UriParts u = parseUri(webkit_uri_scheme_request_get_uri(request));
  // The path excludes the query, so "/?x=1" gives "/", which is stripped to nothing and becomes
  // index.html; "//a.js" becomes "a.js".
  std::string path = u.path;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const EmbeddedFile* file = u.ok && u.host == kPageHost ? findEmbeddedFile(path) : nullptr;
  if (file == nullptr) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // With no destroy function the stream neither copies nor frees the bytes, so the file's data
  // must outlive it.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(file->data, static_cast<gssize>(file->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
  const std::string mime(file->mime);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // The headers replace the response's own, so they carry the type as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The comparison is exact: the policy goes out only when the embedded type is text/html with no
  // parameters.
  if (mime == "text/html")
    soup_message_headers_append(headers, "Content-Security-Policy", kPageContentSecurityPolicy);
  // This call takes ownership of the headers, so only the response and the stream are released
  // below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

bool isPageAddress(const char* text) {
  UriParts u = parseUri(text);
  return u.ok && u.scheme == kPageScheme && u.host == kPageHost && u.port == -1 && !u.hasUserInfo;
}

// A list of allowed schemes: file:, javascript: and the page's own scheme all give false.
bool isExternalAddress(const char* text) {
  UriParts u = parseUri(text);
  if (!u.ok) return false;
  if (u.scheme == "mailto") return true;
  return (u.scheme == "http" || u.scheme == "https") && !u.host.empty();
}

Result<> launchDefault(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "no handler";
    if (err) g_error_free(err);
    return fail("could not open " + uri + ": " + text);
  }
  return {};
}

void registerPageScheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, onPageRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default. A request for a new
// window is refused even for a page address, because only a plain navigation may be used.
gboolean decidePagePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is downloaded: what the view cannot show is refused.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  // The cast holds only for the two navigation types, which is why other types returned earlier.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isPageAddress(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Only what the user followed goes out; a script or a frame cannot open a browser by itself.
  const bool byUser =
      webkit_navigation_action_is_user_gesture(action) ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // The view has already refused the navigation, so a failed launch is only logged and the page
  // stays as it was.
  if (byUser && isExternalAddress(uri)) {
    if (auto opened = launchDefault(uri); !opened) stderrLine(opened.error().message);
  }
  return TRUE;
}

gboolean trimContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // No reload, inspector, or opening elsewhere.
  auto keep = [](WebKitContextMenuAction a) {
    switch (a) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        return true;
      default:
        return false;
    }
  };
  // Items are collected first and removed later, since removing them during the walk would change
  // the list being walked.
  std::vector<WebKitContextMenuItem*> drop;
  bool lastWasSeparator = true;  // drops leading and doubled separators
  // A dropped item leaves lastWasSeparator as it was, so separators around it collapse: Copy,
  // separator, Reload, separator, Paste loses Reload and the second separator.
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (lastWasSeparator) drop.push_back(item);
      lastWasSeparator = true;
    } else if (!keep(webkit_context_menu_item_get_stock_action(item))) {
      drop.push_back(item);
    } else {
      lastWasSeparator = false;
    }
  }
  for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
  // At most one separator can be left at the end, as doubled ones are gone. The n > 0 test keeps
  // the unsigned n - 1 from wrapping.
  guint n = webkit_context_menu_get_n_items(menu);
  if (n > 0) {
    WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, n - 1);
    if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu at all
}
}  // namespace quobex::platform
