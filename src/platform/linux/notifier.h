// The desktop's notifier: libnotify, over the session bus's notification service.
#pragma once

#include "notify/notify.h"

namespace quobex::platform {

class LibnotifyNotifier : public notify::Notifier {
 public:
  // Initialises libnotify with the application name, once per process.
  LibnotifyNotifier();
  Result<> show(const notify::Notice& notice) override;
};

}  // namespace quobex::platform
