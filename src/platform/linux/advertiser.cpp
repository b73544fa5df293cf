#include "platform/linux/advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <dirent.h>
#include <fcntl.h>

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/stdio.h"
#include "base/text.h"

namespace quobex::platform {
namespace {

constexpr const char* kTxtApp = "app=Quobex";
constexpr const char* kTxtVersion = "version=0.1.0";

std::string avahiText(int code) { return avahi_strerror(code); }

// Why the responder holds no registration, in the words the Diagnostics tab shows.
std::string causeOf(int code) {
  switch (code) {
    case AVAHI_ERR_NO_DAEMON:
      return "the Avahi daemon is not running";
    case AVAHI_ERR_DISCONNECTED:
      return "the Avahi daemon stopped";
    default:
      return "Avahi: " + avahiText(code);
  }
}

std::string collisionCause(const std::string& instance) {
  return "the name " + text::quote(instance) + " is already taken on the network";
}

// The listing's own descriptor left out: a later one may get its number.
std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (const dirent* e = ::readdir(d)) {
    int fd = -1;
    const std::string_view name = e->d_name;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() && fd != ::dirfd(d))
      fds.insert(fd);
  }
  ::closedir(d);
  return fds;
}

// Avahi's event loop makes its wake-up pipe without close-on-exec, and nothing lets us ask for it:
// whatever appeared while the loop and the client were made gets the flag at once, so no child
// started later (a command, the web view's processes) holds them.
void markCloseOnExecSince(const std::set<int>& before) {
  for (int fd : openDescriptors()) {
    if (before.contains(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// One registration through avahi-daemon. The client and its entry group live on the threaded
// poll's own thread; their callbacks run there (or inside avahi_client_new, before the thread
// starts). They report the first outcome to the thread waiting in Start, and every later change
// (the daemon gone, the name taken, the daemon re-registering its host name) to State's readers;
// both go through mu_, which nothing holds while calling into Avahi.
class AvahiAdvertiser final : public bonjour::Advertiser {
 public:
  AvahiAdvertiser(std::string instance, std::string type, std::string domain, uint16_t port,
                  std::string displayName)
      : instance_(std::move(instance)),
        type_(std::move(type)),
        domain_(std::move(domain)),
        port_(port),
        displayTxt_("displayName=" + std::move(displayName)) {}

  ~AvahiAdvertiser() override { Shutdown(); }

  Result<void> Register(std::chrono::milliseconds wait) {
    std::lock_guard life(lifeMu_);
    const std::set<int> before = openDescriptors();
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return fail("Avahi: cannot create its event loop");

    int err = 0;
    // Without AVAHI_CLIENT_NO_FAIL a missing daemon fails here at once instead of waiting.
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0),
                                           &AvahiAdvertiser::onClient, this, &err);
    markCloseOnExecSince(before);
    if (client == nullptr) return fail(causeOf(err));
    client_ = client;

    if (avahi_threaded_poll_start(poll_) < 0) return fail("Avahi: cannot start its event loop");

    std::unique_lock lock(mu_);
    if (!done_.wait_for(lock, wait, [&] { return settled_; })) {
      settled_ = true;
      state_ = {.registered = false,
                .cause = "the Avahi daemon did not confirm the registration within " +
                         std::to_string(wait.count()) + " ms"};
    }
    const bonjour::AdvertisementState outcome = state_;
    lock.unlock();
    // And what its loop made once it ran.
    markCloseOnExecSince(before);
    if (!outcome.registered) return fail(outcome.cause);
    return {};
  }

  bonjour::AdvertisementState State() const override {
    std::lock_guard lock(mu_);
    if (!settled_) return {.registered = false, .cause = "the Avahi daemon has not confirmed the registration"};
    return state_;
  }

  void Shutdown() override {
    std::lock_guard life(lifeMu_);
    if (poll_ == nullptr) return;
    // Stops the loop thread first, so no callback runs while the client is freed; freeing the
    // client withdraws its entry group from the daemon.
    avahi_threaded_poll_stop(poll_);
    if (client_ != nullptr) avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
    client_ = nullptr;
    group_ = nullptr;
    poll_ = nullptr;
    std::lock_guard lock(mu_);
    settled_ = true;
    state_ = {.registered = false, .cause = "the advertisement has ended"};
  }

 private:
  // The registration holds (no cause) or is lost for the cause; the first such report ends the
  // start's wait.
  void report(std::string cause) {
    std::lock_guard lock(mu_);
    state_ = {.registered = cause.empty(), .cause = std::move(cause)};
    if (!settled_) {
      settled_ = true;
      done_.notify_all();
    }
  }
  // Not registered for now, for a cause the daemon mends itself; ends no wait.
  void reportInterim(std::string cause) {
    std::lock_guard lock(mu_);
    if (settled_) state_ = {.registered = false, .cause = std::move(cause)};
  }

  // Adds the service to the (possibly new) entry group and commits it.
  void addService(AvahiClient* client) {
    if (group_ == nullptr) {
      group_ = avahi_entry_group_new(client, &AvahiAdvertiser::onGroup, this);
      if (group_ == nullptr) {
        report(causeOf(avahi_client_errno(client)));
        return;
      }
    }
    if (!avahi_entry_group_is_empty(group_)) return;
    int rc = avahi_entry_group_add_service(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), instance_.c_str(), type_.c_str(),
        domain_.empty() ? nullptr : domain_.c_str(), nullptr, port_, kTxtApp, kTxtVersion,
        displayTxt_.c_str(), static_cast<const char*>(nullptr));
    if (rc < 0) {
      // Another client of this computer's daemon holds the name.
      report(rc == AVAHI_ERR_COLLISION ? collisionCause(instance_) : causeOf(rc));
      return;
    }
    rc = avahi_entry_group_commit(group_);
    if (rc < 0) report(causeOf(rc));
  }

  static void onClient(AvahiClient* client, AvahiClientState state, void* self) {
    auto* a = static_cast<AvahiAdvertiser*>(self);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        a->addService(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is (re)establishing its host name; our records go in again once it runs.
        if (a->group_ != nullptr) {
          avahi_entry_group_reset(a->group_);
          a->reportInterim("the Avahi daemon is registering this computer's host name again");
        }
        break;
      case AVAHI_CLIENT_FAILURE:
        a->report(causeOf(avahi_client_errno(client)));
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    auto* a = static_cast<AvahiAdvertiser*>(self);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        a->report({});
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        a->report(collisionCause(a->instance_));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        a->report(causeOf(avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  const std::string instance_;
  const std::string type_;
  const std::string domain_;
  const uint16_t port_;
  const std::string displayTxt_;

  std::mutex lifeMu_;  // Register against Shutdown
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;  // touched only on the loop thread

  mutable std::mutex mu_;
  std::condition_variable done_;
  bool settled_ = false;  // the start's outcome is in
  bonjour::AdvertisementState state_;
};

}  // namespace

Result<std::unique_ptr<bonjour::Advertiser>> startAvahiAdvertiser(std::string_view name,
                                                                  std::string_view serviceType,
                                                                  std::string_view domain, int port,
                                                                  const AvahiOptions& options) {
  if (port < 0 || port > 65535) return fail("the port " + std::to_string(port) + " is not a valid port");
  std::string instance = bonjour::safeServiceInstanceName(name);

  auto advertiser = std::make_unique<AvahiAdvertiser>(instance, std::string(serviceType), std::string(domain),
                                                      static_cast<uint16_t>(port), std::string(name));
  if (auto registered = advertiser->Register(options.wait); !registered) {
    advertiser->Shutdown();
    return fail(registered.error());
  }

  stdoutLine("Bonjour advertising ENABLED: name=" + text::quote(name) +
             " advertisedName=" + text::quote(instance) + " type=" + text::quote(serviceType) +
             " domain=" + text::quote(domain) + " port=" + std::to_string(port));
  return advertiser;
}

bonjour::StartFn avahiStartFn() {
  return [](std::string_view name, std::string_view serviceType, std::string_view domain, int port) {
    return startAvahiAdvertiser(name, serviceType, domain, port);
  };
}

}  // namespace quobex::platform
