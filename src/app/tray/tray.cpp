/*
 * Runs the tray's actions one at a time on a thread of its own. That thread first shows the icon,
 * then takes actions from a queue that the host's callback and direct calls fill through post().
 * One mutex guards the queue and both end flags; it is not held while the host or the handler is
 * called, because either may call back into the tray.
 */
#include "app/tray/tray.h"

#include <pthread.h>

#include <system_error>

#include "base/stdio.h"

namespace quobex::app {

const TrayMenu& trayMenu() {
  static const TrayMenu menu{"Quobex Host",
                             {
                                 {"Open Quobex", "Show the Quobex Host window", TrayAction::kOpen},
                                 {"Restart Quobex Server", "Restart the Quobex server", TrayAction::kRestart},
                                 {"", "", std::nullopt},
                                 {"Quit", "Quit Quobex Host", TrayAction::kQuit},
                             }};
  return menu;
}

std::string trayStatusText(std::string_view hostName, const LocalServerStatus& status) {
  std::string text(hostName.empty() ? "Quobex Host" : hostName);
  text += ": server ";
  text += status.state.empty() ? "stopped" : status.state;
  if (!status.error.empty()) text += " (" + status.error + ")";
  return text;
}

Tray::Tray(std::shared_ptr<TrayHost> host, Handler handler)
    : host_(std::move(host)), handler_(std::move(handler)) {}

Result<std::unique_ptr<Tray>> Tray::start(std::shared_ptr<TrayHost> host, Handler handler) {
  std::unique_ptr<Tray> tray(new Tray(std::move(host), std::move(handler)));
  try {
    // The raw pointer stays good when the unique_ptr is moved, as the Tray itself does not move.
    tray->thread_ = std::thread([t = tray.get()] { t->run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the tray's thread: ") + e.what());
  }
  return tray;
}

Tray::~Tray() {
  end();
  // thread_ is not joinable when its start failed. The tray must be destroyed on another thread,
  // since a thread cannot join itself.
  if (thread_.joinable()) thread_.join();
}

void Tray::activateItem(std::size_t index) {
  const auto& items = trayMenu().items;
  // Index 3 posts kQuit; index 2 is the separator and index 4 is past the end, so both do nothing.
  if (index < items.size() && items[index].action) post(*items[index].action);
}

void Tray::post(TrayAction action) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  queue_.push_back(action);
  cv_.notify_all();
}

void Tray::end() {
  bool remove = false;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    queue_.clear();
    cv_.notify_all();
    // Of several callers only the first finds removed_ false, so the icon is removed once.
    remove = !removed_;
    removed_ = true;
  }
  if (remove && host_) host_->remove();
}

bool Tray::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool Tray::present() const {
  // The host's own lock is never taken under ours: it hands actions over into post().
  if (ended() || !host_) return false;
  return host_->present();
}

void Tray::setStatusText(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
  }
  if (host_) host_->setStatusText(text);
}

void Tray::run() {
  ::pthread_setname_np(::pthread_self(), "quobex-tray");
  if (host_) {
    auto onAction = [this](TrayAction a) { post(a); };
    if (auto shown = host_->show(trayMenu(), onAction); !shown) {
      // The host keeps running without its icon; the window still closes to nowhere, so say it.
      stderrLine("the tray icon could not be shown: " + shown.error().message);
    }
  }
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return ended_ || !queue_.empty(); });
    if (ended_) return;
    TrayAction a = queue_.front();
    queue_.pop_front();
    // Unlocked so that the handler may call post() or end(), which take the same mutex.
    lock.unlock();
    if (handler_) handler_(a);
    lock.lock();
  }
}

}  // namespace quobex::app
