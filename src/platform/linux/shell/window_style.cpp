/*
 * Builds the main window and the style sheet that colours it. newMainWindow() creates the window,
 * adds a drawn header bar when hasTitleBarColours() finds colours for one, loads the text from
 * windowCss() for the whole screen and leaves the final sizes to fitMainWindow(). The style
 * classes set on the window and the bar are what the sheet's selectors match, so the two must
 * change together.
 */
#include "platform/linux/shell/window_style.h"

#include <charconv>
#include <string>
#include <system_error>

#include "base/stdio.h"
#include "platform/linux/shell/window_fit.h"

namespace quobex::platform {

namespace {

// Alpha goes through std::to_chars because it writes a dot whatever the locale, while a decimal
// comma would break the CSS. Red 24, green 24, blue 27 and alpha 0.5 give "rgba(24,24,27,0.5)"; if
// the conversion fails the colour is opaque.
std::string cssColour(const app::RGBA& c) {
  char alpha[32];
  auto [end, ec] = std::to_chars(alpha, alpha + sizeof alpha, c.a);
  std::string a = ec == std::errc() ? std::string(alpha, end) : "1";
  return "rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," + a +
         ")";
}

bool sameColour(const app::RGBA& a, const app::RGBA& b) {
  return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

}  // namespace

// The colour channels run from 0 to 255 and GDK wants 0 to 1, so 51 becomes 0.2; alpha is a
// fraction already.
GdkRGBA gdkColour(const app::RGBA& c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a}; }

// Only the active pair is compared, so inactive or border colours alone do not bring up a drawn
// bar.
bool hasTitleBarColours(const app::WindowOptions& o) {
  return !sameColour(o.titleBarActive, o.titleTextActive);
}

std::string windowCss(const app::WindowOptions& o, bool titleBar) {
  std::string css = "window.quobex-main { background-color: " + cssColour(o.background) + "; }\n";
  if (!titleBar) return css;
  const std::string barA = cssColour(o.titleBarActive), barI = cssColour(o.titleBarInactive);
  const std::string textA = cssColour(o.titleTextActive), textI = cssColour(o.titleTextInactive);
  const std::string borderA = cssColour(o.borderActive), borderI = cssColour(o.borderInactive);
  // A theme may paint the bar with an image, which would cover the background colour, hence
  // background-image: none.
  css += "window.quobex-main headerbar.quobex-titlebar { background-image: none; background-color: " + barA +
         "; border-color: " + borderA + "; color: " + textA + "; box-shadow: none; }\n";
  // :backdrop is GTK's state for a window without the focus, so it takes the inactive colours.
  css += "window.quobex-main headerbar.quobex-titlebar:backdrop { background-color: " + barI +
         "; border-color: " + borderI + "; color: " + textI + "; }\n";
  // Themes may colour the title label directly, which would win over the colour inherited from the
  // bar.
  css += "window.quobex-main headerbar.quobex-titlebar .title { color: " + textA + "; }\n";
  css += "window.quobex-main headerbar.quobex-titlebar:backdrop .title { color: " + textI + "; }\n";
  css +=
      "window.quobex-main headerbar.quobex-titlebar button { color: " + textA +
      "; background-image: none; background-color: transparent; border-color: transparent; box-shadow: none; "
      "text-shadow: none; -gtk-icon-shadow: none; }\n";
  css +=
      "window.quobex-main headerbar.quobex-titlebar button:hover { background-color: rgba(255,255,255,0.1); "
      "}\n";
  css += "window.quobex-main headerbar.quobex-titlebar:backdrop button { color: " + textI + "; }\n";
  // The first shadow, with no offset or blur and a spread of 1px, is the visible border line; the
  // second is the soft drop shadow.
  css += "window.quobex-main decoration { box-shadow: 0 0 0 1px " + borderA +
         ", 0 3px 9px 1px rgba(0,0,0,0.35); }\n";
  css += "window.quobex-main decoration:backdrop { box-shadow: 0 0 0 1px " + borderI +
         ", 0 2px 6px 1px rgba(0,0,0,0.2); }\n";
  return css;
}

GtkWidget* newMainWindow(const app::WindowOptions& o, GtkWidget* content) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  // Like the default size, the minimum is the page's area below the title bar (geometry hints
  // would also count the drawn title bar and shadow).
  if (o.width > 0 && o.height > 0) gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  // -1 leaves that direction to the widget's own request: a minimum of 800 by 0 becomes 800 by -1.
  if (o.minWidth > 0 || o.minHeight > 0) {
    gtk_widget_set_size_request(content, o.minWidth > 0 ? o.minWidth : -1,
                                o.minHeight > 0 ? o.minHeight : -1);
  }
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "quobex-main");
  const bool titleBar = hasTitleBarColours(o);
  if (titleBar) {
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), o.title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), "quobex-titlebar");
    // The bar has to be set before fitMainWindow() realizes the window, and that function also
    // counts its height.
    gtk_window_set_titlebar(GTK_WINDOW(window), bar);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string cssText = windowCss(o, titleBar);
  GError* cssError = nullptr;
  // A sheet that does not parse is only reported; the window still opens, in the theme's own look.
  if (!gtk_css_provider_load_from_data(css, cssText.c_str(), -1, &cssError)) {
    stderrLine(std::string("window style not applied: ") + (cssError ? cssError->message : "?"));
    if (cssError) g_error_free(cssError);
  } else {
    // The provider applies to every window on the screen, which is why all selectors start at
    // window.quobex-main.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // The screen holds its own reference once the provider is added.
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(window), content);
  // Both sizes give way to the screen the window opens on, decorations included.
  fitMainWindow(GTK_WINDOW(window), content, {o.width, o.height}, {o.minWidth, o.minHeight});
  return window;
}

}  // namespace quobex::platform
