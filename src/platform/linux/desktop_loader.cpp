/*
 * Loads the desktop module on demand and stands in for its prompts and tray until then.
 * DesktopLoader::load opens the module once and stores the outcome with the objects the module
 * creates. LatePrompts and LateTray can be handed out before that, because they ask the loader
 * again on each call. Only the second-launch question triggers a load from here; the other calls
 * fall back, fail or do nothing while no module is loaded.
 */
#include "platform/linux/desktop_loader.h"

#include <dlfcn.h>

#include <string>
#include <system_error>

#include "app/prompts/second_launch_choice.h"
#include "base/stdio.h"

#ifndef QUOBEX_DESKTOP_MODULE_DIR
#error "QUOBEX_DESKTOP_MODULE_DIR: the module's installed folder relative to the program's"
#endif

namespace quobex::platform {

namespace fs = std::filesystem;

// The copy beside the program is chosen only when the installed one is missing and that copy
// exists. With neither present the installed path is returned, so the load error names that place.
// The error_code overloads keep exists from throwing; a failed check counts as absent.
fs::path desktopModulePath(const fs::path& exe) {
  const fs::path installed = exe.parent_path() / QUOBEX_DESKTOP_MODULE_DIR / kDesktopModuleFile;
  const fs::path beside = exe.parent_path() / kDesktopModuleFile;
  std::error_code ec;
  if (!fs::exists(installed, ec) && fs::exists(beside, ec)) return beside;
  return installed.lexically_normal();
}

Result<Desktop*> DesktopLoader::load() {
  std::lock_guard lock(mu_);
  // A failure is remembered just like a success, so later calls return the same error without
  // trying again or printing it twice.
  if (loaded_) return *loaded_;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path file = desktopModulePath(exe);
  auto failLoad = [&](const std::string& why) {
    loaded_ = fail("Quobex could not load its desktop module " + file.string() + ": " + why);
    stderrLine(loaded_->error().message);
    return *loaded_;
  };
  // Checked before dlopen because exe is empty in this case, and the module path built from it
  // would be relative to the working directory.
  if (ec) return failLoad("cannot find the program itself: " + ec.message());
  // Never unloaded: GTK cannot be.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW makes unresolved functions fail here with a message, not later at their first call.
  if (module == nullptr) return failLoad(dlerror());
  auto entry = reinterpret_cast<DesktopEntry>(dlsym(module, kDesktopEntrySymbol));
  if (entry == nullptr) return failLoad(dlerror());
  Desktop& desktop = entry();
  prompts_ = desktop.newPromptBackend();
  tray_ = desktop.newTrayHost();
  // Set last, under the same lock as the two objects above, so whoever sees a successful load also
  // finds them assigned.
  loaded_ = &desktop;
  return *loaded_;
}

// False both before the first load attempt and after a successful one.
bool DesktopLoader::failed() {
  std::lock_guard lock(mu_);
  return loaded_ && !*loaded_;
}

std::shared_ptr<app::prompts::PromptBackend> DesktopLoader::loadedPrompts() {
  std::lock_guard lock(mu_);
  return prompts_;
}

std::shared_ptr<app::TrayHost> DesktopLoader::loadedTrayHost() {
  std::lock_guard lock(mu_);
  return tray_;
}

namespace {

// Holds a reference to the loader, which must therefore outlive it.
class LatePrompts final : public app::prompts::PromptBackend {
 public:
  explicit LatePrompts(DesktopLoader& loader) : loader_(loader) {}
  int chooseSecondInstanceLaunch() override {
    // Without the module the question cannot be asked, so the answer is to quit this launch.
    if (!loader_.load()) return app::prompts::kQuitThisLaunch;
    return loader_.loadedPrompts()->chooseSecondInstanceLaunch();
  }
  app::prompts::TrayNoticeAnswer showTrayCloseNotice(app::Shell* shell, bool trayShown) override {
    // The local shared pointer keeps the backend alive during the call, which runs without the
    // loader's lock.
    auto p = loader_.loadedPrompts();
    return p ? p->showTrayCloseNotice(shell, trayShown) : app::prompts::showTrayCloseNoticeFallback(shell, trayShown);
  }
  bool trayCloseNoticeActive() override {
    auto p = loader_.loadedPrompts();
    return p && p->trayCloseNoticeActive();
  }
  void endOpenPrompts() override {
    if (auto p = loader_.loadedPrompts()) p->endOpenPrompts();
  }

 private:
  DesktopLoader& loader_;
};

// Never starts a load itself: show returns an error until something else has loaded the module,
// and text set before then is dropped, not kept for later.
class LateTray final : public app::TrayHost {
 public:
  explicit LateTray(DesktopLoader& loader) : loader_(loader) {}
  Result<> show(const app::TrayMenu& menu, std::function<void(app::TrayAction)> onAction) override {
    auto t = loader_.loadedTrayHost();
    if (!t) return fail("the tray icon could not be shown: the desktop module is not loaded");
    return t->show(menu, std::move(onAction));
  }
  void remove() override {
    if (auto t = loader_.loadedTrayHost()) t->remove();
  }
  bool present() const override {
    auto t = loader_.loadedTrayHost();
    return t && t->present();
  }
  void setStatusText(const std::string& text) override {
    if (auto t = loader_.loadedTrayHost()) t->setStatusText(text);
  }

 private:
  DesktopLoader& loader_;
};

}  // namespace

std::shared_ptr<app::prompts::PromptBackend> DesktopLoader::prompts() { return std::make_shared<LatePrompts>(*this); }

std::shared_ptr<app::TrayHost> DesktopLoader::trayHost() { return std::make_shared<LateTray>(*this); }

}  // namespace quobex::platform
