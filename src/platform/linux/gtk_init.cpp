#include "platform/linux/gtk_init.h"

#include <gtk/gtk.h>

#include <atomic>
#include <clocale>
#include <mutex>

namespace quobex::platform {

namespace {

std::mutex gMu;
bool gTried = false;
bool gOpened = false;
std::thread::id gThread;

}  // namespace

bool ensureGtk() {
  std::lock_guard lock(gMu);
  if (gOpened) return true;
  if (!gTried) {
    // The program's own texts (dates, system error messages) stay in the C locale whatever the
    // desktop's language; GTK would otherwise take the whole locale from the environment. This
    // must come before the first gtk_init.
    gtk_disable_setlocale();
    // Text input and file names still need a UTF-8 character set.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    if (g_get_prgname() == nullptr) g_set_prgname("quobex-host");
    gTried = true;
  }
  gOpened = gtk_init_check(nullptr, nullptr);
  if (gOpened) gThread = std::this_thread::get_id();
  return gOpened;
}

std::thread::id gtkThread() {
  std::lock_guard lock(gMu);
  return gThread;
}

}  // namespace quobex::platform
