// Opens GTK once per process, for whichever comes first: the second-launch choice (before the
// shell) or the shell itself. The process stays in the C locale with a UTF-8 character set.
#pragma once

#include <thread>

namespace quobex::platform {

// True when the display could be opened (now or earlier). Call it on the main thread.
bool ensureGtk();
// The thread that opened GTK, which runs its loop; a default id before ensureGtk succeeded.
std::thread::id gtkThread();

}  // namespace quobex::platform
