// The App's hold on its desktop shell: unset until the window exists, and while unset no event
// reaches the page and window operations are skipped.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "app/shell.h"

namespace quobex::app {

class ShellLink {
 public:
  void attach(Shell* shell) { shell_.store(shell); }
  // The shell, or null before it is attached and after shutdown.
  Shell* get() const { return shell_.load(); }
  // Pushes an event to the page; dropped while no shell is attached.
  void emit(std::string_view name, std::string payloadJSON = {}) const {
    if (Shell* s = get()) s->emitEvent(name, std::move(payloadJSON));
  }

 private:
  std::atomic<Shell*> shell_{nullptr};
};

}  // namespace quobex::app
