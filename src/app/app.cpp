#include "app/app.h"

#include <algorithm>

#include "account/events.h"
#include "app/library/desktop_entries.h"
#include "appinfo/appinfo.h"
#include "base/files.h"
#include "base/stdio.h"
#include "backend/mode.h"
#include "base/text.h"
#include "diagnostics/windows_diagnostics.h"
#include "notify/notify.h"
#include "schedules/store.h"

namespace quobex::app {

namespace {

// The erase's steps through the relay and the account profile, which outlive them.
class AppEraseSteps : public LocalDataEraseSteps {
 public:
  AppEraseSteps(RelayLink& relay, account::ProfileManager& profile) : relay_(relay), profile_(profile) {}
  void cancelRecoveryMonitor() override { relay_.cancelNetworkRecoveryMonitor(); }
  void takeRelayOffline(std::chrono::milliseconds left) override { relay_.takeOffline(left); }
  Result<> deleteRelaySecrets() override { return relay_.manager().DeleteSecrets(); }
  void clearProfile() override { (void)profile_.Clear(); }

 private:
  RelayLink& relay_;
  account::ProfileManager& profile_;
};

schedules::RunnerOptions oneOffRunnerOptions(const api::ServerOptions& api, std::function<bool()> suspended,
                                             std::shared_ptr<schedules::RunningTasks> running) {
  schedules::RunnerOptions o = api.runner;
  if (!o.notifier) o.notifier = api.notifier;
  o.writesSuspended = std::move(suspended);
  o.running = std::move(running);
  return o;
}

}  // namespace

WindowOptions mainWindowOptions() {
  WindowOptions o;
  o.title = std::string(kWindowTitle);
  o.width = 1280;
  o.height = 820;
  o.minWidth = 900;
  o.minHeight = 620;
  o.background = {245, 245, 247, 1};
  o.titleBarActive = {32, 34, 37, 1};
  o.titleBarInactive = {45, 48, 54, 1};
  o.titleTextActive = {245, 245, 247, 1};
  o.titleTextInactive = {170, 176, 185, 1};
  o.borderActive = {74, 80, 89, 1};
  o.borderInactive = {60, 64, 70, 1};
  return o;
}

std::shared_ptr<App> App::NewApp(AppOptions options) {
  return newAppForBackend(backend::kCloudflare, std::move(options));
}

std::shared_ptr<App> App::newAppForBackend(backend::Mode mode, AppOptions options) {
  return std::make_shared<App>(Token{}, mode, std::move(options));
}

App::App(Token, backend::Mode mode, AppOptions options)
    : options_(std::move(options)),
      settings_(options_.paths ? *options_.paths : resolveDataPaths()),
      uptimes_(options_.clock),
      // A load error stays inside the store, which then refuses every change with it.
      trustedDevices_(devices::NewStore(settings_.paths().file(data_files::kTrustedDevices))),
      backendMode_(mode),
      commandExecutor_(options_.executor ? options_.executor : runner::sharedDefaultExecutor()),
      logger_(options_.logger ? options_.logger : &diagnostics::defaultLogger()),
      commandOps_(settings_, commandExecutor_, *logger_, [this] { return GetDashboard(); }),
      scheduleOps_(settings_, commandExecutor_, *logger_,
                   oneOffRunnerOptions(options_.api, dataWritesSuspended(), scheduleRuns_),
                   [this] { return GetDashboard(); }),
      developerOps_(settings_, *logger_, shell_, uptimes_, backendMode_, options_.interfaces,
                    [this] { return GetDashboard(); }),
      updateOps_(shell_),
      transferOps_(settings_, shell_, [this] { return GetDashboard(); }),
      clipboardOps_(shell_),
      library_(
          {.cachePath = settings_.paths().file(data_files::kLibraryCache),
           .source = options_.installedApps ? options_.installedApps : std::make_shared<DesktopEntrySource>(),
           .scanLimit = options_.installedAppScanLimit,
           .writesSuspended = dataWritesSuspended()}) {
  prompts_ = options_.prompts ? options_.prompts : prompts::defaultPromptBackend();
  if (!options_.api.logger) options_.api.logger = logger_;
  options_.api.runner.writesSuspended = dataWritesSuspended();
  options_.api.runner.running = scheduleRuns_;
  settings_.suspendWritesWhile(dataWritesSuspended());
  if (!options_.api.network) options_.api.network = api::defaultNetworkDiagnostics(options_.interfaces);
  serverStatus_.onChange([this] { updateTrayStatus(); });
  developerOps_.setAdvertisementState([this] { return advertisement_.snapshot(); });
  buildAccount(mode);
}

void App::buildAccount(backend::Mode mode) {
  const DataPaths& paths = settings_.paths();
  account_ = account::NewManagerForBackend(paths.file(data_files::kAccountToken, mode),
                                           paths.file(data_files::kAccountPreferences, mode), mode);
  // The start-up session load runs on a task of its own and may end after an erase has begun.
  account_->preferences().suspendWritesWhile(dataWritesSuspended());
  accountProfile_ =
      account::NewProfileManagerForBackend(account_.get(), paths.file(data_files::kProfile, mode), mode);
  installations_ = installations::NewForBackend(paths.file(data_files::kInstallation), appinfo::kVersion,
                                                appinfo::kBuildNumber, mode);
  accountOps_ = std::make_unique<AccountOps>(AccountOps::Options{
      .services = {.account = account_.get(),
                   .profile = accountProfile_.get(),
                   .events = nullptr,
                   .installations = installations_.get()},
      .backendMode = std::string(mode),
      .shuttingDown = &shuttingDown_,
      .erasingLocalData = erasing_.get(),
      .emit = [this](std::string_view name, std::string payload) { emit(name, std::move(payload)); },
      .logger = logger_});
  accountEvents_ = std::make_unique<account::EventRuntime>(
      account::managerTokenProvider(*account_),
      std::shared_ptr<account::AccountEventConnector>(
          account::NewEventClient(backend::AccountAPIBaseURL(mode))),
      [this] { return InstallID(); },
      [this](const std::string& type, const std::optional<Time>& version) {
        accountOps_->handleAccountEvent(type, version);
      });
  accountEvents_->SetTerminalHandler(
      [this](const account::AccountError&) { accountOps_->handleTerminalEvent(); });
  accountOps_->setEvents(accountEvents_.get());
  buildRelay(mode);
}

void App::buildRelay(backend::Mode mode) {
  // The account side and the relay side call each other through AccountForRelay and
  // RelayForAccount; the devices' decisions reach the relay through RelayForDevices.
  relay_ = std::make_unique<RelayLink>(
      RelayLink::Deps{
          .mode = mode,
          .settings = &settings_,
          .account = account_.get(),
          .installations = installations_.get(),
          .trustedDevices = trustedDevices_,
          .uptimes = &uptimes_,
          .executor = commandExecutor_,
          .scheduleRuns = scheduleRuns_,
          .notifier = options_.api.notifier,
          .logger = logger_,
          .interfaces = options_.interfaces,
          .emit = [this](std::string_view name, std::string payload) { emit(name, std::move(payload)); },
          .options = options_.relay},
      *accountOps_);
  RelayLink* relay = relay_.get();
  accountOps_->connectRelay(*relay);
  deviceOps_ = std::make_unique<DeviceOps>(
      trustedDevices_, [this](const models::TrustedDevice& d) { requestDeviceApproval(d); },
      [this] { return GetDashboard(); }, *relay);
  relayOps_ = std::make_unique<RelayOps>(*relay, [this] { return GetDashboard(); });
  // The relay's snapshot follows the window's changes of commands and tasks.
  auto upload = [relay] { relay->uploadCloudSnapshotInBackground(); };
  commandOps_.setListsChanged(upload);
  scheduleOps_.setListsChanged(upload);
  transferOps_.setListsChanged(upload);
  scheduleOps_.setRunCompleted(
      [relay](const schedules::RunCompletion& run) { relay->publishScheduleRunNotificationIfNeeded(run); });
  developerOps_.setRelaySync([relay] { relay->syncCloudSettingsFromConfig(); });

  // The erase's steps through the account, the profile and the relay, unless a test gave its own.
  eraseAccount_ = options_.erase.account ? options_.erase.account : accountEraseSteps(account_.get());
  eraseSteps_ =
      options_.erase.steps ? options_.erase.steps : std::make_shared<AppEraseSteps>(*relay, *accountProfile_);
}

App::~App() {
  releaseSingleInstance();  // ends the handler of forwarded launches
  threads_.close();
  // Without a shutdown, scheduled runs may still be going: they end here, and their callbacks find
  // no App.
  scheduleRuns_->close();
  // Nothing may start the account stream again, and its loop (which calls the glue) ends before
  // the glue goes.
  shuttingDown_ = true;
  // The relay's threads call the account glue and the settings copy.
  relay_->close();
  accountOps_->close();
  accountEvents_.reset();
  accountOps_->setEvents(nullptr);
}

void App::startup(Shell& shell) {
  attachShell(shell);
  start();
}

void App::attachShell(Shell& shell) {
  if (shuttingDown_) return;
  shell_.attach(&shell);
  startSingleInstanceMessageHandling();
  startTray();
}

void App::start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || shuttingDown_) return;
    started_ = true;
  }
  logger_->SetEmitter([weak = weak_from_this()](const diagnostics::LogEntry& entry) {
    if (auto self = weak.lock()) self->emit("diagnostics-log-entry", json::encode(entry));
  });
  uptimes_.markStartup();

  // A crash mid-write leaves the atomic writer's temporary files behind (one may be a whole copy of
  // the settings with the API keys); nothing of ours writes yet, so they are all leftovers.
  (void)files::removeStaleTemporaries(settings_.paths().dir());

  // The host services then fail with "server configuration is not loaded", and every later
  // operation loads again; the status alone would leave a window-less start silent, so say it.
  if (auto loaded = settings_.loadConfig(); !loaded && !settings_.current()) {
    stderrLine("settings file " + settings_.paths().configPath.string() +
               " could not be read, the local API is not started: " + loaded.error().message);
  }
  // The store serves what it read and refuses every change; approved phones would be refused
  // without a word anywhere, so name the file.
  if (auto err = trustedDevices_->loadError()) {
    const std::string file = settings_.paths().file(data_files::kTrustedDevices).string();
    stderrLine("trusted-device file " + file + " could not be read, phones cannot check in: " + err->message);
    logger_->Log("error", "security", "Trusted-device file could not be read",
                 {{"file", file}, {"error", err->message}});
  }
  // The last known applications at once; the scan brings them up to date in the background.
  library_.loadCommandLibraryCache();
  (void)library_.RefreshCommandLibrary();
  // The account is still loading, so the relay stays stopped.
  relay_->syncCloudSettingsFromConfig();
  (void)relay_->evaluateCloud();
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_) return;
    // A restart from the page may have started them already.
    if (!server_) (void)startHostServices();
  }
  relay_->startNetworkRecoveryMonitor();
  accountOps_->startSessionLoader();
}

void App::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (shutdownRan_) return;  // once; the program may call it again after a shell that never ran
    shutdownRan_ = true;
    shuttingDown_ = true;
    relay_->cancelNetworkRecoveryMonitor();
    stopHostServices(options_.shutdownLimit, "stopped");
  }
  // Close 1000 to the relay, then its requests in progress are cancelled.
  relay_->stopForShutdown(std::chrono::seconds(5));
  // The account stream stops for good; the background account work ends with it.
  accountOps_->close();
  // Forwarded launches no longer reach a window; the lock itself is kept until the program lets it go.
  if (instanceLock_) instanceLock_->messages().close();
  stopTray();
  // With the window and the tray gone, runs in progress (scheduled ones, run now from the page or
  // a phone) finish under their own time limit, record their outcome and report, before the
  // relay's tasks, which send their events, are closed.
  scheduleRuns_->close();
  scheduleRuns_->waitIdle();
  // Approval prompts in progress and retired servers end here (each retired server within the
  // shutdown limit from its retirement, so within this stop's own limit too).
  threads_.close();
  library_.close();
  relay_->close();
  logger_->SetEmitter({});
  shell_.attach(nullptr);
}

bool App::quitAllowed() {
  std::lock_guard lock(mu_);
  return allowQuit_;
}

bool App::beforeClose() {
  if (quitAllowed()) return false;
  // A second close while the notice is up raises it instead of opening another.
  if (prompts_ && prompts_->trayCloseNoticeActive()) return true;
  // Without a tray to come back from, a hidden window would be lost: it is minimised instead.
  const bool tray = trayPresent();
  if (!trayCloseNoticeDontShowAgain()) {
    const prompts::TrayNoticeAnswer answer = prompts_
                                                 ? prompts_->showTrayCloseNotice(shell_.get(), tray)
                                                 : prompts::showTrayCloseNoticeFallback(shell_.get(), tray);
    // Whatever else was answered; a failed save only shows the notice again next time.
    if (answer.dontShowAgain) (void)saveTrayCloseNoticeDontShowAgain(true);
    // A quit that arrived while the notice was up ended it; the window closes for that quit.
    if (quitAllowed()) return false;
    if (answer.fullyQuit) {
      std::lock_guard lock(mu_);
      allowQuit_ = true;
      return false;
    }
    if (answer.dismissed) return true;
  }
  // Hiding or minimising stops nothing: the local API, the runner and the tray keep running. The
  // tray may have gone while the notice was up.
  if (Shell* s = shell_.get()) {
    if (trayPresent()) {
      s->hideWindow();
    } else {
      s->minimiseWindow();
    }
  }
  return true;
}

std::filesystem::path App::trayCloseNoticePath() const {
  return app::trayCloseNoticePath(settings_.paths().configPath);
}

bool App::trayCloseNoticeDontShowAgain() const {
  return readTrayCloseNoticeDontShowAgain(trayCloseNoticePath());
}

Result<> App::saveTrayCloseNoticeDontShowAgain(bool dontShowAgain) {
  return app::saveTrayCloseNoticeDontShowAgain(trayCloseNoticePath(), dontShowAgain);
}

void App::startTray() {
  if (!options_.trayHost || shuttingDown_) return;
  std::lock_guard lock(trayMu_);
  if (tray_) return;
  std::weak_ptr<App> weak = weak_from_this();
  auto started = Tray::start(options_.trayHost, [weak](TrayAction action) {
    if (auto self = weak.lock()) self->handleTrayAction(action);
  });
  if (!started) {
    stderrLine(started.error().message);
    return;
  }
  tray_ = std::move(*started);
  tray_->setStatusText(trayStatusText(configuredHostName(), serverStatus_.snapshot()));
}

bool App::trayPresent() {
  std::lock_guard lock(trayMu_);
  return tray_ && tray_->present();
}

std::string App::configuredHostName() const {
  auto cfg = settings_.current();
  return cfg ? cfg->name : std::string();
}

void App::updateTrayStatus() {
  const std::string text = trayStatusText(configuredHostName(), serverStatus_.snapshot());
  std::lock_guard lock(trayMu_);
  if (tray_) tray_->setStatusText(text);
}

void App::stopTray() {
  std::unique_ptr<Tray> tray;
  {
    std::lock_guard lock(trayMu_);
    tray = std::move(tray_);
  }
  // Its quit operation, unless "Quit" ran it already; then its thread is joined.
  if (tray) tray->end();
}

void App::handleTrayAction(TrayAction action) {
  switch (action) {
    case TrayAction::kOpen:
      // The tray's thread goes on at once.
      (void)threads_.start([this] { showMainWindow(); });
      return;
    case TrayAction::kRestart:
      restartServerFromTray();
      return;
    case TrayAction::kQuit:
      quitFromTray();
      return;
  }
}

void App::showMainWindow() {
  Shell* s = shell_.get();
  if (!s) return;
  s->ShowWindow();
  s->unminimiseWindow();
  // On top for a moment, so that the window comes up above whatever covers it.
  s->setAlwaysOnTop(true);
  s->setAlwaysOnTop(false);
  emit("host-window-shown");
  (void)library_.RefreshCommandLibrary();
}

// The tray restart's steps through the App, which outlives the tasks that run them.
class App::TrayRestartHost : public trayServerRestartRunner::Host {
 public:
  explicit TrayRestartHost(App& app) : app_(app) {}
  Result<> restart() override {
    if (auto r = app_.RestartHostServices(); !r) return std::unexpected(r.error());
    return {};
  }
  LocalServerStatus status() override { return app_.GetServerStatus(); }
  void event(const trayServerRestartEvent& e) override {
    app_.emit(kTrayRestartEvent, json::encode(e));
    // Logged whether or not a page is there to be told.
    if (e.phase == "failed")
      app_.logger_->Log("error", "http", "Tray server restart failed", {{"error", e.error}});
  }
  void notice(bool success, const std::string& error) override {
    std::shared_ptr<notify::Notifier> n =
        app_.options_.api.notifier ? app_.options_.api.notifier : notify::defaultNotifier();
    notify::TrayServerRestart(*n, success, error);
  }

 private:
  App& app_;
};

void App::restartServerFromTray() {
  (void)trayRestart_.start(std::make_shared<TrayRestartHost>(*this),
                           [this](std::function<void()> work) { return threads_.start(std::move(work)); });
}

void App::quitFromTray() {
  {
    std::lock_guard lock(mu_);
    allowQuit_ = true;
    shuttingDown_ = true;
  }
  relay_->sendCloudOfflineNow();
  {
    std::lock_guard lock(trayMu_);
    if (tray_) tray_->end();
  }
  allowQuitAndQuit();
}

void App::allowQuitAndQuit() {
  {
    std::lock_guard lock(mu_);
    allowQuit_ = true;
  }
  // A notice on screen would keep the window; the quit ends it.
  if (prompts_) prompts_->endOpenPrompts();
  if (Shell* s = shell_.get()) s->quit();
}

std::filesystem::path App::singleInstanceLockPath() const {
  const std::filesystem::path& config = settings_.paths().configPath;
  if (text::trimSpace(config.string()).empty()) {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    return (ec ? std::filesystem::path("/tmp") : tmp) / data_files::kInstanceLock.name;
  }
  const std::filesystem::path dir = config.parent_path();
  return (dir.empty() ? std::filesystem::path(".") : dir) / data_files::kInstanceLock.name;
}

bool App::ensureSingleInstance(const std::vector<std::string>& args) {
  auto lock = ensureSingleInstanceAt(singleInstanceLockPath(), args, options_.singleInstance);
  if (!lock) return false;
  instanceLock_ = std::move(lock);
  return true;
}

void App::startSingleInstanceMessageHandling() {
  singleInstanceLock* lock = instanceLock_.get();
  if (!lock) return;
  {
    std::lock_guard guard(mu_);
    if (handlingLaunches_) return;
    handlingLaunches_ = true;
  }
  (void)threads_.start([this, lock] {
    while (auto launch = lock->messages().pop()) handleSecondInstanceLaunch(*launch);
  });
}

void App::handleSecondInstanceLaunch(const secondInstanceData& launch) {
  // The before-close hook then lets the window close, and the usual shutdown follows.
  if (launch.action == kQuitForReplacement) {
    allowQuitAndQuit();
    return;
  }
  showMainWindow();
}

void App::releaseSingleInstance() {
  if (!instanceLock_) return;
  instanceLock_->release();
}

void App::windowFocused() { (void)library_.RefreshCommandLibrary(); }

void App::emit(std::string_view name, std::string payloadJSON) { shell_.emit(name, std::move(payloadJSON)); }

void App::requestDeviceApproval(const models::TrustedDevice& device) {
  Shell* s = shell_.get();
  if (!s) return;
  s->ShowWindow();
  s->unminimiseWindow();
  emit("trusted-device-approval-requested", json::encode(device));
}

Result<> App::startHostServices() {
  auto cfg = settings_.current();
  if (!cfg) {
    serverStatus_.set("failed", "server configuration is not loaded", nullptr);
    return fail("server configuration is not loaded");
  }

  auto failToStart = [&](const Error& listenError) {
    std::string text =
        "Local server could not start on port " + std::to_string(cfg->port) + ": " + listenError.message;
    serverStatus_.set("failed", text, nullptr);
    logger_->Log("error", "http", "Host services failed to start", {{"error", text}});
    return fail(text);
  };
  if (cfg->port < 0 || cfg->port > 65535) {
    return failToStart(Error{"listen tcp4: address " + std::to_string(cfg->port) + ": invalid port"});
  }

  // The API server first, so the HTTP server is built with its handler and header check.
  std::weak_ptr<App> weak = weak_from_this();
  api::ServerOptions apiOptions = options_.api;
  apiOptions.executor = commandExecutor_;
  apiOptions.runner.completed = [weak](const schedules::RunCompletion& run) {
    if (auto self = weak.lock()) self->relay_->publishScheduleRunNotificationIfNeeded(run);
  };
  std::shared_ptr<api::Server> api = api::NewWithTrustedDevicesForBackendRuntime(
      *cfg, settings_.paths().configPath, settings_.paths().schedulesPath, trustedDevices_,
      [weak](const models::TrustedDevice& device) {
        // The prompt runs on a thread the App owns and joins before its shell goes away.
        if (auto self = weak.lock()) {
          App* app = self.get();
          (void)app->threads_.start([app, device] { app->requestDeviceApproval(device); });
        }
      },
      backendMode_, PairingID(),
      [weak]() -> std::string {
        auto self = weak.lock();
        return self ? self->currentCloudHostID() : std::string();
      },
      std::move(apiOptions));

  http::ServerOptions httpOptions = options_.http;
  httpOptions.headerCheck = api->headerCheck();
  if (options_.http.headerCheck) {
    httpOptions.headerCheck = [own = options_.http.headerCheck, check = std::move(httpOptions.headerCheck)](
                                  http::Request& head, http::Reply& reply) {
      return own(head, reply) || check(head, reply);
    };
  }
  Result<std::unique_ptr<http::Server>> listened = http::Server::Listen(
      options_.listenAddress, static_cast<uint16_t>(cfg->port), api->Handler(), std::move(httpOptions));
  // The network check looks for our listener: sampled before it existed (or for the last start)
  // it would say nothing listens for the cache's whole minute, so it samples afresh from here.
  diagnostics::startFreshNetworkSample(cfg->port);
  if (!listened) {
    api->Stop();  // its runner must not tick for a host that does not serve
    return failToStart(listened.error());
  }

  startAdvertisement(*cfg);

  apiServer_ = std::move(api);
  server_ = std::move(*listened);
  uptimes_.markServerStart();
  serverStatus_.set("started", "", server_.get());
  http::Server* current = server_.get();
  server_->serve([weak, current](const Error& err) {
    if (auto self = weak.lock()) {
      std::string text = "Local server stopped unexpectedly: " + err.message;
      if (self->serverStatus_.failIfCurrent(current, text)) {
        self->logger_->Log("error", "http", "Host services failed", {{"error", text}});
      }
    }
  });
  logger_->Log("info", "http", "Host services started",
               {{"port", std::to_string(cfg->port)}, {"name", cfg->name}});
  return {};
}

// A failure leaves the host unadvertised. The Diagnostics tab says why; the log and standard error
// name the cause once, not again for each restart that fails the same way.
void App::startAdvertisement(const config::Config& cfg) {
  if (!cfg.advertiseForIOS) {
    // Read only while the setting, saved on since, waits for the next restart.
    advertisement_.notRunning("the setting takes effect when the Quobex server restarts");
    return;
  }
  if (!options_.startAdvertiser) {
    advertisement_.notRunning("this build has no DNS-SD responder");
    return;
  }
  auto adv = options_.startAdvertiser(cfg.name, cfg.bonjourType, cfg.bonjourDomain, cfg.port);
  if (adv) {
    advertiser_ = std::move(*adv);
    advertisement_.running(advertiser_.get());
    return;
  }
  const std::string cause = adv.error().message;
  if (advertisement_.startFailed(cause)) {
    stderrLine("Bonjour advertising not started: " + cause);
    logger_->Log("warning", "http", "Bonjour advertisement not registered", {{"error", cause}});
  }
}

void App::stopAdvertisement() {
  // The tracker lets go of it first: the Diagnostics tab may be reading its state.
  advertisement_.notRunning(std::string(kNotAdvertisedServerDown));
  if (advertiser_) {
    advertiser_->Shutdown();
    advertiser_.reset();
  }
}

std::optional<uint16_t> App::listeningPort() {
  std::lock_guard lock(mu_);
  if (!server_) return std::nullopt;
  return server_->port();
}

void App::stopHostServices(std::chrono::milliseconds limit, std::string state) {
  serverStatus_.set(std::move(state), "", nullptr);
  stopAdvertisement();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [deadline] {
    return std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
  };
  // Its scheduled runs in progress go on in scheduleRuns_; only its tick ends.
  std::shared_ptr<api::Server> api = std::move(apiServer_);
  if (api) api->Stop();
  if (server_) {
    (void)server_->Shutdown(limit);
    server_.reset();
  }
  for (auto& old : retiring_) {
    (void)old->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(left()));
  }
  retiring_.clear();
}

void App::retireHostServices() {
  serverStatus_.set("restarting", "", nullptr);
  stopAdvertisement();
  // Its requests in progress keep it alive through the handler. Its scheduled runs in progress are
  // not theirs to bound: they go on in scheduleRuns_ under their own time limit, record their
  // outcome and report, while the new runner, which shares the set, leaves their tasks alone.
  std::shared_ptr<api::Server> api = std::move(apiServer_);
  if (api) api->Stop();
  if (!server_) return;
  server_->stopAccepting();  // the port is free for the new server
  std::shared_ptr<http::Server> old(std::move(server_));
  const auto limit = options_.shutdownLimit;
  // Without a thread for it, it waits for the final stop, still not accepting.
  if (!threads_.start([old, limit] { (void)old->Shutdown(limit); })) retiring_.push_back(std::move(old));
}

Result<DashboardData> App::RestartHostServices() {
  std::lock_guard lock(mu_);
  if (shuttingDown_) return fail("Quobex is quitting");
  // The services stay stopped while an erase removes their files.
  if (erasing_->load()) return fail(std::string(kWritesSuspendedError));
  if (auto r = settings_.loadConfig(); !r) return std::unexpected(r.error());
  relay_->syncCloudSettingsFromConfig();
  retireHostServices();
  if (auto r = startHostServices(); !r) return std::unexpected(r.error());
  return dashboardData();
}

LocalServerStatus App::GetServerStatus() const { return serverStatus_.snapshot(); }

Result<DashboardData> App::GetDashboard() {
  if (auto r = settings_.loadConfig(); !r) return std::unexpected(r.error());
  relay_->syncCloudSettingsFromConfig();
  return dashboardData();
}

DashboardData App::dashboardData() {
  DashboardData d;
  d.appVersion = appinfo::kVersion;
  d.buildNumber = appinfo::kBuildNumber;
  d.hostPlatform = appinfo::platform();
  d.hostArchitecture = appinfo::architecture();
  d.backendMode = backendMode_;
  if (auto cfg = settings_.current()) {
    d.config = *cfg;
    d.commands = cfg->commands;
  }
  // A file that cannot be read or decoded gives what could be read.
  auto store = schedules::NewStore(settings_.paths().schedulesPath);
  (void)store->Load();
  d.schedules = store->List();
  d.serverStatus = serverStatus_.snapshot();
  d.trustedDevices = trustedDevices_->List();
  d.developer = developerOps_.developerState();
  d.account.text = json::encode(accountOps_->accountState());
  d.accountProfile.text = json::encode(accountOps_->profileState());
  d.cloud.text = json::encode(relay_->manager().Snapshot());
  d.cloudDevices.text = json::encode(relay_->cloudApprovals());
  return d;
}

std::string App::currentCloudHostID() const { return relay_->currentCloudHostID(); }

std::string App::PairingID() const { return relay_->host().PairingID(); }

void App::bindOperations(Dispatcher& d) {
  std::shared_ptr<void> self = shared_from_this();
  bindOp(d, "GetDashboard", this, self, &App::GetDashboard);
  d.bind("GetServerStatus", std::function<Result<LocalServerStatus>()>(
                                [this, self]() -> Result<LocalServerStatus> { return GetServerStatus(); }));
  bindOp(d, "RestartHostServices", this, self, &App::RestartHostServices);
  bindOp(d, "RequiresLocalDataErasePassword", this, self, &App::RequiresLocalDataErasePassword);
  bindOp(d, "VerifyLocalDataErasePassword", this, self, &App::VerifyLocalDataErasePassword);
  bindOp(d, "EraseAllLocalDataAndQuit", this, self, &App::EraseAllLocalDataAndQuit);
  commandOps_.bind(d, self);
  scheduleOps_.bind(d, self);
  deviceOps_->bind(d, self);
  developerOps_.bind(d, self);
  updateOps_.bind(d, self);
  transferOps_.bind(d, self);
  clipboardOps_.bind(d, self);
  // The library's two operations, bound here, so that the library needs nothing of the page.
  bindOp(d, "GetCommandLibrary", &library_, self, &CommandLibrary::GetCommandLibrary);
  bindOp(d, "RefreshCommandLibrary", &library_, self, &CommandLibrary::RefreshCommandLibrary);
  accountOps_->bind(d, self);
  relayOps_->bind(d, self);
}

std::string App::InstallID() {
  auto id = installations_->InstallID();
  return id ? *id : std::string();
}

}  // namespace quobex::app
