// The tray on Linux: an AppIndicator (StatusNotifierItem; an XEmbed icon where the desktop has no
// watcher) with the tray's menu. Its widgets live on the GTK thread; a click only queues the action
// for the tray's own thread (app::Tray), so no handler runs on the GTK thread.
#pragma once

#include <memory>

#include "app/tray.h"

namespace quobex::platform {

class AppIndicatorTray final : public app::TrayHost {
 public:
  AppIndicatorTray();
  ~AppIndicatorTray() override;

  // Queues the icon's creation on the GTK thread (it appears once the shell's loop runs) and
  // returns; fails only when the icon cannot be written.
  Result<> show(const app::TrayMenu& menu, std::function<void(app::TrayAction)> onAction) override;
  // Queues the icon's removal on the GTK thread.
  void remove() override;

  struct Widgets;

 private:
  std::shared_ptr<Widgets> widgets_;
};

}  // namespace quobex::platform
