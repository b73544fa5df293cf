// The page's clipboard write: text from the page to the desktop's clipboard through the shell
// (the GTK clipboard, written on the GTK thread).
#pragma once

#include <memory>
#include <string>

#include "app/page/ops_common.h"
#include "app/shell_link.h"

namespace quobex::app {

class ClipboardOps {
 public:
  explicit ClipboardOps(const ShellLink& shell) : shell_(shell) {}

  void bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive);

  // Writes the text exactly as given; fails before the window exists and when the shell does.
  Result<> setClipboardText(const std::string& text);

 private:
  const ShellLink& shell_;
};

}  // namespace quobex::app
