#include "app/app.h"

#include "appinfo/appinfo.h"
#include "base/files.h"
#include "diagnostics/windows_diagnostics.h"
#include "schedules/store.h"

namespace quobex::app {

int64_t UnixNanos(const Time& t) { return t.Unix() * 1'000'000'000 + t.Nanos(); }

int64_t WholeSecondsSince(int64_t startNanos) {
  if (startNanos <= 0) return 0;
  int64_t d = UnixNanos(Time::Now()) - startNanos;
  return d > 0 ? d / 1'000'000'000 : 0;
}

WindowOptions MainWindowOptions() {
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
      paths_(options_.paths ? *options_.paths : resolveDataPaths()),
      backendMode_(mode),
      logger_(options_.logger ? options_.logger : &diagnostics::DefaultLogger()) {
  // A load error stays inside the store, which then refuses every change with it.
  trustedDevices_ = devices::NewStore(paths_.File("trusted-devices.json"));
  commandExecutor_ = options_.executor ? options_.executor : runner::SharedDefaultExecutor();
  if (!options_.api.logger) options_.api.logger = logger_;
  if (!options_.api.network) options_.api.network = api::DefaultNetworkDiagnostics(options_.interfaces);
}

App::~App() = default;

// ---- Settings ----------------------------------------------------------------------------------

std::shared_ptr<const config::Config> App::currentConfig() const {
  std::lock_guard lock(cfgMu_);
  return cfg_;
}

Result<> App::loadConfig() {
  auto loaded = config::Load(paths_.configPath);
  if (loaded) {
    std::lock_guard lock(cfgMu_);
    cfg_ = std::make_shared<const config::Config>(std::move(*loaded));
    return {};
  }
  if (!loaded.error().Is(ErrorKind::NotFound)) return std::unexpected(loaded.error());
  {
    std::lock_guard lock(cfgMu_);
    cfg_ = std::make_shared<const config::Config>(config::Default());
  }
  return saveConfig();
}

Result<> App::saveConfig() {
  auto cfg = currentConfig();
  if (!cfg) return Fail("config is not loaded");
  if (auto r = files::MakeDirs(paths_.Dir(), 0755); !r) return r;
  config::Config copy = *cfg;
  return config::Save(paths_.configPath, copy);
}

Result<config::Config> App::updateConfig(const config::ChangeFn& change) {
  auto saved = config::Update(paths_.configPath, change);
  if (!saved) return saved;
  std::lock_guard lock(cfgMu_);
  cfg_ = std::make_shared<const config::Config>(*saved);
  return saved;
}

// ---- Start-up and shutdown ---------------------------------------------------------------------

void App::startup(Shell& shell) {
  ctx_ = &shell;
  logger_->SetEmitter([weak = weak_from_this()](const diagnostics::LogEntry& entry) {
    if (auto self = weak.lock()) self->emit("diagnostics-log-entry", json::Encode(entry));
  });
  startedAtNanos_ = UnixNanos(Time::Now());
  serverStartedAtNanos_ = startedAtNanos_.load();
  // An unreadable file is not reported here: the host services then fail with "server
  // configuration is not loaded", and every later operation loads again.
  (void)loadConfig();
  if (auto cfg = currentConfig()) {
    // Starts the first background sample; the answer is not needed yet.
    (void)diagnostics::WindowsNetworkDiagnostics(cfg->port);
  }
  std::lock_guard lock(mu_);
  (void)startHostServices();
}

void App::shutdown() {
  std::lock_guard lock(mu_);
  shuttingDown_ = true;
  stopHostServices(options_.shutdownLimit, "stopped");
  logger_->SetEmitter({});
  ctx_ = nullptr;
}

bool App::beforeClose() {
  // Closing the window quits: nothing else keeps the host running yet.
  return false;
}

void App::emit(std::string_view name, std::string payloadJSON) {
  if (Shell* s = ctx_.load()) s->EmitEvent(name, std::move(payloadJSON));
}

// ---- Host services -----------------------------------------------------------------------------

Result<> App::startHostServices() {
  auto cfg = currentConfig();
  if (!cfg) {
    serverStatus_.set("failed", "server configuration is not loaded", nullptr);
    return Fail("server configuration is not loaded");
  }

  // The handler is filled in before serving starts, once the API server exists.
  auto handler = std::make_shared<http::Handler>();
  Result<std::unique_ptr<http::Server>> listened =
      cfg->port < 0 || cfg->port > 65535
          ? Fail("listen tcp4: address " + std::to_string(cfg->port) + ": invalid port")
          : http::Server::Listen(
                options_.listenAddress, static_cast<uint16_t>(cfg->port),
                [handler](const http::Request& req, http::Reply& reply) { (*handler)(req, reply); },
                options_.http);
  if (!listened) {
    std::string text =
        "Local server could not start on port " + std::to_string(cfg->port) + ": " + listened.error().message;
    serverStatus_.set("failed", text, nullptr);
    logger_->Log("error", "http", "Host services failed to start", {{"error", text}});
    return Fail(text);
  }

  if (cfg->advertiseForIOS && options_.startAdvertiser) {
    // A failure leaves the host unadvertised; nothing is reported.
    if (auto adv = options_.startAdvertiser(cfg->name, cfg->bonjourType, cfg->bonjourDomain, cfg->port))
      advertiser_ = std::move(*adv);
  }

  std::weak_ptr<App> weak = weak_from_this();
  apiServer_ = api::NewWithTrustedDevicesForBackendRuntime(
      *cfg, paths_.configPath, paths_.schedulesPath, trustedDevices_,
      [weak](const models::TrustedDevice& device) {
        if (auto self = weak.lock()) self->requestDeviceApproval(device);
      },
      backendMode_, PairingID(),
      [weak]() -> std::string {
        auto self = weak.lock();
        return self ? self->currentCloudHostID() : std::string();
      },
      options_.api);
  apiServer_->SetCommandExecutor(commandExecutor_);

  *handler = apiServer_->Handler();
  server_ = std::move(*listened);
  serverStartedAtNanos_ = UnixNanos(Time::Now());
  serverStatus_.set("started", "", server_.get());
  http::Server* current = server_.get();
  server_->Serve([weak, current](const Error& err) {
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

void App::stopHostServices(std::chrono::milliseconds limit, std::string state) {
  serverStatus_.set(std::move(state), "", nullptr);
  if (advertiser_) {
    advertiser_->Shutdown();
    advertiser_.reset();
  }
  if (apiServer_) {
    apiServer_->Stop();
    apiServer_.reset();
  }
  if (server_) {
    (void)server_->Shutdown(limit);
    server_.reset();
  }
}

Result<DashboardData> App::RestartHostServices() {
  std::lock_guard lock(mu_);
  if (auto r = loadConfig(); !r) return std::unexpected(r.error());
  stopHostServices(std::chrono::seconds(5), "restarting");
  if (auto r = startHostServices(); !r) return std::unexpected(r.error());
  return dashboardData();
}

LocalServerStatus App::GetServerStatus() const { return serverStatus_.snapshot(); }

Result<DashboardData> App::GetDashboard() {
  if (auto r = loadConfig(); !r) return std::unexpected(r.error());
  return dashboardData();
}

DashboardData App::dashboardData() {
  DashboardData d;
  d.appVersion = appinfo::kVersion;
  d.buildNumber = appinfo::kBuildNumber;
  d.hostPlatform = appinfo::Platform();
  d.hostArchitecture = appinfo::Architecture();
  d.backendMode = backendMode_;
  if (auto cfg = currentConfig()) {
    d.config = *cfg;
    d.commands = cfg->commands;
  }
  // A file that cannot be read or decoded gives what could be read.
  auto store = schedules::NewStore(paths_.schedulesPath);
  (void)store->Load();
  d.schedules = store->List();
  d.serverStatus = serverStatus_.snapshot();
  d.trustedDevices = trustedDevices_->List();
  d.developer = developerState();
  return d;
}

// ---- Callbacks of the local API ----------------------------------------------------------------

std::string App::currentCloudHostID() const { return {}; }

std::string App::PairingID() const { return {}; }

// ---- Bridge ------------------------------------------------------------------------------------

void App::BindOperations(Dispatcher& d) {
  auto self = shared_from_this();
  d.Bind("GetDashboard", std::function<Result<DashboardData>()>([self] { return self->GetDashboard(); }));
  d.Bind("GetServerStatus", std::function<Result<LocalServerStatus>()>(
                                [self]() -> Result<LocalServerStatus> { return self->GetServerStatus(); }));
  d.Bind("RestartHostServices",
         std::function<Result<DashboardData>()>([self] { return self->RestartHostServices(); }));
  bindCommandOperations(d);
  bindDeveloperOperations(d);
  bindScheduleAndDeviceOperations(d);
  bindUpdateOperations(d);
}

}  // namespace quobex::app
