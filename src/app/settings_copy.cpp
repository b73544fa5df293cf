/*
 * Keeps an immutable in-memory record of the settings in step with the file on disk. A load or an
 * update builds a new record and swaps the shared pointer under mu_, so a reader holding the
 * earlier pointer is undisturbed. Writing first asks whether writes are suspended, and a change
 * recorded through runs_ takes the same update path.
 */
#include "app/settings_copy.h"

#include "base/files.h"

namespace quobex::app {

SettingsCopy::SettingsCopy(DataPaths paths)
    : paths_(std::move(paths)),
      runs_(paths_.configPath, {.update = [this](const config::ChangeFn& change) -> Result<> {
              if (auto r = update(change); !r) return fail(r.error());
              return {};
            }}) {}

std::shared_ptr<const config::Config> SettingsCopy::current() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

Result<> SettingsCopy::loadConfig() {
  auto loaded = config::Load(paths_.configPath);
  if (loaded) {
    std::lock_guard lock(mu_);
    cfg_ = std::make_shared<const config::Config>(std::move(*loaded));
    return {};
  }
  if (!loaded.error().is(ErrorKind::NotFound)) return std::unexpected(loaded.error());
  {
    std::lock_guard lock(mu_);
    cfg_ = std::make_shared<const config::Config>(config::Default());
  }
  // An erase has just removed the file; it must not come back.
  if (writesSuspended()) return {};
  return saveConfig();
}

Result<> SettingsCopy::saveConfig() {
  auto cfg = current();
  if (!cfg) return fail("config is not loaded");
  if (writesSuspended()) return fail(std::string(kWritesSuspendedError));
  if (auto r = files::makeDirs(paths_.dir(), files::kPrivateDirMode); !r) return r;
  config::Config copy = *cfg;
  return config::Save(paths_.configPath, copy);
}

Result<config::Config> SettingsCopy::update(const config::ChangeFn& change) {
  if (writesSuspended()) return fail(std::string(kWritesSuspendedError));
  auto saved = config::Update(paths_.configPath, change);
  if (!saved) return saved;
  // The lock is taken only once the file is saved, so current() does not wait for the disk, and a
  // failed save leaves the earlier copy published.
  std::lock_guard lock(mu_);
  cfg_ = std::make_shared<const config::Config>(*saved);
  return saved;
}

}  // namespace quobex::app
