// The App's local data erase: checks, marker, stop, deletions, then the clean-up process and the
// quit, or the list of what remains.
#include <algorithm>
#include <thread>

#include "account/token_store.h"
#include "app/app.h"
#include "backend/mode.h"

namespace quobex::app {

namespace {

// Measured from a successful password check. The comparison is "greater than", so exactly 300
// seconds still counts and anything longer does not.
constexpr std::chrono::seconds kAuthorisationWindow{300};
constexpr std::chrono::seconds kStopLimit{5};
constexpr char kUnidentifiedSession[] =
    "a saved account session exists but could not be identified; connect to the internet and refresh the "
    "account, or log out before erasing local data";

}  // namespace

std::function<bool()> App::dataWritesSuspended() const {
  // Captures the flag's pointer and not the App. Each call reads the current value, so a holder
  // also notices when a failed erase lowers the flag again.
  return [flag = erasing_] { return flag->load(); };
}

EraseLocations App::eraseLocations() const {
  return options_.erase.where ? *options_.erase.where : EraseLocations::current();
}

// A clock set in the options drives only the password window; the stop deadline below reads the
// steady clock directly.
std::chrono::steady_clock::time_point App::eraseNow() const {
  return options_.erase.clock ? options_.erase.clock() : std::chrono::steady_clock::now();
}

std::vector<localDataItem> App::localDataItems() const { return app::localDataItems(settings_.paths()); }

std::vector<std::filesystem::path> App::postExitCleanupPaths() const {
  return app::postExitCleanupPaths(settings_.paths().dir(), eraseLocations());
}

// Has three outcomes: false when there is no usable session, true when the session's account is
// known, and an error when a session exists without a known account, which also blocks the erase.
Result<bool> App::RequiresLocalDataErasePassword() {
  auto stored = eraseAccount_->hasStoredSession();
  // A credentials file that cannot be opened (damaged, or its key lost) holds no session that
  // anyone can use, the account's own calls included, so there is nothing to guard.
  if (!stored || !*stored) return false;
  if (eraseAccount_->identified()) return true;
  return fail(kUnidentifiedSession);
}

Result<> App::VerifyLocalDataErasePassword(const std::string& password) {
  // Checked before mu_ is taken, so a slow check does not hold up other users of the lock. Only
  // the time of success is kept.
  if (auto r = eraseAccount_->verifyCurrentPassword(password); !r) return r;
  std::lock_guard lock(mu_);
  localEraseAuthorizedAt_ = eraseNow();
  return {};
}

// Until the marker is written, a failure returns with nothing stopped or deleted. After that,
// failed deletions are collected and the remaining ones still run, so one locked file does not
// keep the rest on disk.
Result<> App::EraseAllLocalDataAndQuit() {
  auto needsPassword = RequiresLocalDataErasePassword();
  if (!needsPassword) return std::unexpected(needsPassword.error());
  LocalDataEraseSteps& steps = *eraseSteps_;
  const EraseLocations where = eraseLocations();
  {
    // Held from the check of the flag until the relay is offline, so of two requests at once only
    // one gets through; the other then finds the flag set.
    std::lock_guard lock(mu_);
    if (erasing_->load()) return fail("local data erasure is already in progress");
    if (*needsPassword &&
        (!localEraseAuthorizedAt_ || eraseNow() - *localEraseAuthorizedAt_ > kAuthorisationWindow)) {
      return fail("verify your account password again before erasing local data");
    }
    // Written before anything is stopped or removed, so an erase cut short at any later point has
    // left its marker.
    if (auto r = markLocalDataErasePending(where, settings_.paths().dir()); !r) {
      return fail("could not prepare resumable local data erasure: " + r.error().message);
    }
    // Raised before the fences below, so that a writer which starts after a fence already sees the
    // erase.
    erasing_->store(true);
    // A library scan that saw no erase yet may be writing its cache: it ends before the removal.
    library_.fenceCacheWrites();
    account_->preferences().fenceWrites();
    steps.cancelRecoveryMonitor();
    // The relay shares the services' one limit.
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    stopHostServices(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit), "stopped");
    // If the services take 3 of the 5 seconds, the relay gets 2. If they take 6, it gets zero and
    // not a negative limit.
    const auto left =
        std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    steps.takeRelayOffline(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  }

  std::vector<std::string> failures;
  {
    // Held through all the deletions, so an account refresh that takes the same mutex cannot run
    // among them.
    std::lock_guard refresh(accountRefreshMu_);
    if (auto r = eraseAccount_->deleteStoredSession(); !r) {
      failures.push_back("saved account session: " + r.error().message);
    }
    if (auto r = steps.deleteRelaySecrets(); !r)
      failures.push_back("Cloud host credentials: " + r.error().message);
    for (backend::Mode mode : backend::All()) {
      // The session and relay secrets in use were deleted by the two calls above; this loop covers
      // the token files of the other modes.
      if (mode == backendMode_) continue;
      for (const DataFile& f :
           {data_files::kAccountToken, data_files::kCloudHostToken, data_files::kCloudDataKey}) {
        if (auto r = account::platformTokenStore(settings_.paths().file(f, mode), nullptr).Delete(); !r) {
          failures.push_back("saved " + std::string(mode) + " credential: " + r.error().message);
        }
      }
    }
    steps.clearProfile();
    // The conditional makes a temporary remover, and binding it to the reference keeps it alive to
    // the end of this block.
    const ItemRemover& remove =
        options_.erase.remove ? options_.erase.remove : ItemRemover(removeLocalDataItem);
    for (const auto& item : localDataItems()) {
      if (auto r = remove(item.path); !r) failures.push_back(item.label + ": " + r.error().message);
    }
    for (auto& f : removeOutsideItems(where, remove)) failures.push_back(std::move(f));
    // The clean-up runs after the process exits, so it is scheduled only when nothing failed:
    // after a failure the App does not quit.
    if (failures.empty()) {
      auto paths = postExitCleanupPaths();
      auto r = options_.erase.scheduleCleanup ? options_.erase.scheduleCleanup(paths)
                                              : schedulePostExitCleanup(paths);
      if (!r) failures.push_back("application cache cleanup: " + r.error().message);
    }
  }

  if (!failures.empty()) {
    std::lock_guard lock(mu_);
    // Lets suspended writes resume, since the App keeps running. The authorisation is dropped too,
    // so a new attempt that needs a password needs a fresh check.
    erasing_->store(false);
    localEraseAuthorizedAt_.reset();
    std::string list;
    for (const auto& f : failures) list += (list.empty() ? "" : "\n") + f;
    return fail("some local data could not be erased:\n\n" + list +
                "\n\nQuobex will retry the cleanup automatically the next time it starts");
  }
  {
    std::lock_guard lock(mu_);
    // Set before the thread below starts, so it is in place when the shell is asked to quit.
    allowQuit_ = true;
    localEraseAuthorizedAt_.reset();
  }
  const auto delay = options_.erase.quitDelay;
  // After the page has its answer; the shutdown follows the shell's quit.
  (void)threads_.start([this, delay] {
    std::this_thread::sleep_for(delay);
    // The shell is looked up after the wait and not before, because it may be gone by then.
    if (Shell* s = shell_.get()) s->quit();
  });
  return {};
}

}  // namespace quobex::app
