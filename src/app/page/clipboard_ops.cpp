/*
 * Hands the page's text to the shell, and turns a shell that does not exist yet or a write that
 * fails into an error for the caller.
 */
#include "app/page/clipboard_ops.h"

namespace quobex::app {

Result<> ClipboardOps::setClipboardText(const std::string& text) {
  Shell* s = shell_.get();
  if (!s) return fail("Quobex is still starting");
  if (auto written = s->setClipboardText(text); !written) {
    return fail("could not write the clipboard: " + written.error().message);
  }
  return {};
}

void ClipboardOps::bind(Dispatcher& d, const std::shared_ptr<void>& keepAlive) {
  bindOp(d, "SetClipboardText", this, keepAlive, &ClipboardOps::setClipboardText);
}

}  // namespace quobex::app
