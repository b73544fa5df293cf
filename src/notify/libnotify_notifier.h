// The desktop's notifier: libnotify, over the session bus's notification service.
#pragma once

#include "notify/notify.h"

namespace quobex::notify {

class LibnotifyNotifier : public Notifier {
 public:
  // Initialises libnotify with the application name, once per process.
  LibnotifyNotifier();
  Result<> Show(const Notice& notice) override;
};

}  // namespace quobex::notify
