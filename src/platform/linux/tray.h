// The tray on Linux: a StatusNotifierItem of our own on the session bus, with its menu as a
// com.canonical.dbusmenu object. Activate (a left click) and SecondaryActivate open the window,
// the host shows the menu on a right click (ContextMenu, where a host asks for it, pops the same
// menu up in GTK), and the tooltip carries the host's name and its server's state. The item lives
// on a thread of its own with its own main context; a click only queues the action for the tray's
// own thread (app::Tray), so no handler runs on the bus's thread or the GTK thread.
//
// The item is shown only while a StatusNotifierWatcher runs and a tray host has registered with
// it; until then, and after the watcher goes away, present() is false.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/tray/tray.h"

namespace quobex::platform {

class StatusNotifierTray final : public app::TrayHost {
 public:
  StatusNotifierTray();
  ~StatusNotifierTray() override;  // joins the item's thread
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  // Connects to the session bus and starts the item's thread, which offers the item and waits
  // for a watcher. Fails when there is no session bus (the tray is then absent).
  Result<> show(const app::TrayMenu& menu, std::function<void(app::TrayAction)> onAction) override;
  // Leaves the bus (the watcher forgets the item); returns at once.
  void remove() override;
  bool present() const override;
  void setStatusText(const std::string& text) override;

  // The item's unique bus name once it is on the bus ("" before).
  std::string busName() const;
  // Waits until present() is `want` or the limit passes; gives present() == want.
  bool waitPresent(bool want, std::chrono::milliseconds limit) const;

  struct Item;

 private:
  std::shared_ptr<Item> item_;
};

}  // namespace quobex::platform
