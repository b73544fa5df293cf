#include "platform/linux/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/tray_icon.h"

namespace quobex::platform {

namespace {

// Large enough for any panel; the host scales it down.
constexpr int kIconSize = 64;

// Always queued, never run inline: a thread that finds the loop's context unowned (before the
// shell's loop starts) must not make GTK calls itself.
void RunOnGtk(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// Touched only on the GTK thread, except `onAction`, which is set before the creation is queued.
struct AppIndicatorTray::Widgets {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(app::TrayAction)> onAction;
  bool removed = false;

  struct Item {
    Widgets* widgets;
    app::TrayAction action;
  };
  std::vector<std::unique_ptr<Item>> items;

  static void OnActivate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<Item*>(data);
    if (item->widgets->onAction) item->widgets->onAction(item->action);
  }

  void create(const app::TrayMenu& model, const std::string& iconDir) {
    if (removed || indicator != nullptr) return;
    indicator = app_indicator_new("quobex-host", kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(indicator, iconDir.c_str());
    app_indicator_set_icon_full(indicator, kTrayIconName, model.tooltip.c_str());
    // Hosts show the title where a tooltip would be.
    app_indicator_set_title(indicator, model.tooltip.c_str());
    menu = gtk_menu_new();
    g_object_ref_sink(menu);
    GtkWidget* openItem = nullptr;
    for (const app::TrayMenuItem& m : model.items) {
      GtkWidget* w = nullptr;
      if (m.separator()) {
        w = gtk_separator_menu_item_new();
      } else {
        w = gtk_menu_item_new_with_label(m.title.c_str());
        gtk_widget_set_tooltip_text(w, m.tooltip.c_str());
        items.push_back(std::make_unique<Item>(Item{this, *m.action}));
        g_signal_connect(w, "activate", G_CALLBACK(&Widgets::OnActivate), items.back().get());
        if (*m.action == app::TrayAction::kOpen && openItem == nullptr) openItem = w;
      }
      gtk_widget_show(w);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // An indicator's click opens its menu; the middle click ("secondary activate") opens the window.
    if (openItem != nullptr) app_indicator_set_secondary_activate_target(indicator, openItem);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  void destroy() {
    removed = true;
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
      indicator = nullptr;
    }
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      menu = nullptr;
    }
    items.clear();
  }
};

AppIndicatorTray::AppIndicatorTray() : widgets_(std::make_shared<Widgets>()) {}

AppIndicatorTray::~AppIndicatorTray() = default;

Result<> AppIndicatorTray::show(const app::TrayMenu& menu, std::function<void(app::TrayAction)> onAction) {
  auto icon = WriteTrayIcon(TrayIconDir(), kIconSize);
  if (!icon) return std::unexpected(icon.error());
  widgets_->onAction = std::move(onAction);
  RunOnGtk([w = widgets_, menu, dir = icon->parent_path().string()] { w->create(menu, dir); });
  return {};
}

void AppIndicatorTray::remove() {
  RunOnGtk([w = widgets_] { w->destroy(); });
}

}  // namespace quobex::platform
