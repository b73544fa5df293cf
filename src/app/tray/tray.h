// The tray: its menu model, the host that shows it (a StatusNotifierItem on Linux,
// src/platform/linux/tray.*) and the tray's own thread, on which its handlers run one at a time, so
// a slow one (the quit's offline notice) never holds the toolkit's or the bus's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/server_status.h"
#include "base/error.h"

namespace quobex::app {

enum class TrayAction { kOpen, kRestart, kQuit };

struct TrayMenuItem {
  std::string title;
  std::string tooltip;
  std::optional<TrayAction> action;  // none for a separator
  bool separator() const { return !action.has_value(); }
};

struct TrayMenu {
  std::string tooltip;  // the icon's
  std::vector<TrayMenuItem> items;
};

// "Open Quobex", "Restart Quobex Server", a separator, "Quit"; the icon's tooltip "Quobex Host".
const TrayMenu& trayMenu();

// The line under the tooltip's title: the host's name and how its server is, e.g.
// "Office PC: server started" or "Office PC: server failed (port in use)".
std::string trayStatusText(std::string_view hostName, const LocalServerStatus& status);

// Shows the icon and its menu. A click on an item gives its action to `onAction`, a click on the
// icon gives kOpen; `onAction` returns at once, so the host may call it on its toolkit's thread.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual Result<> show(const TrayMenu& menu, std::function<void(TrayAction)> onAction) = 0;
  // Takes the icon away; after it no action arrives. Called once.
  virtual void remove() = 0;
  // Whether a tray shows the icon now. Where the desktop has none, a closed window must stay
  // reachable some other way (minimised instead of hidden). From any thread.
  virtual bool present() const { return true; }
  // The tooltip's line under its title (trayStatusText); from any thread, at any time.
  virtual void setStatusText(const std::string& text) { (void)text; }
};

// The tray's thread: actions queued by the host (or a test, driving the menu model directly) run
// there in order. end() is the tray's quit operation.
class Tray {
 public:
  using Handler = std::function<void(TrayAction)>;

  // The thread starts at once; the host is shown from it.
  static Result<std::unique_ptr<Tray>> start(std::shared_ptr<TrayHost> host, Handler handler);
  ~Tray();  // end(), then joins the thread
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Queues the action of the menu item at index (separators do nothing), or the icon's click.
  void activateItem(std::size_t index);
  void clickIcon() { post(TrayAction::kOpen); }
  void post(TrayAction action);

  // Removes the icon and ends the thread's loop once the action in progress returns; actions still
  // queued are dropped. Runs at most once, from any thread, the tray's own included.
  void end();
  bool ended() const;
  // Until end(): whether the host shows the icon now.
  bool present() const;
  void setStatusText(const std::string& text);

 private:
  Tray(std::shared_ptr<TrayHost> host, Handler handler);
  void run();

  std::shared_ptr<TrayHost> host_;
  Handler handler_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TrayAction> queue_;
  bool ended_ = false;
  bool removed_ = false;
  std::thread thread_;
};

}  // namespace quobex::app
