/*
 * Serves the local HTTP API, from the check of a request's head to the reply. checkHead runs
 * before the body is read and either answers at once or attaches an admission holding the settings
 * and device id; serve then adds the cross-origin headers and lets the multiplexer pick the
 * handler, which reuses that admission. Settings are reloaded on each new admission and swapped
 * under mu_, while requests in progress keep the snapshot they hold. The constructor builds the
 * store, runner and routes in that order, and the runner is started only afterwards. Approval
 * prompts run on threads of their own, at most one per device at a time.
 */
#include "api/server.h"

#include <algorithm>
#include <any>
#include <exception>
#include <utility>

#include "api/reply.h"
#include "api/request_info.h"
#include "appinfo/appinfo.h"
#include "base/text.h"

namespace quobex::api {

namespace {

using diagnostics::Metadata;

// 500 for a "config.json" that could not be loaded, before any other check.
void writeConfigLoadFailure(http::Reply& reply, const Error& err) {
  writeJSON(reply, 500,
            Map{{"error", jsonOf("Config could not be loaded")},
                {"message", jsonOf(err.message)},
                {"success", jsonOf(false)}});
}

// Every reply of the API, refusals from the request head included, carries these.
void setCrossOriginHeaders(http::Reply& reply) {
  reply.headers.set("Access-Control-Allow-Origin", "*");
  reply.headers.set("Access-Control-Allow-Headers", kAllowHeaders);
  reply.headers.set("Access-Control-Allow-Methods", kAllowMethods);
}

}  // namespace

// Depends on the platform alone, so two hosts on the same platform without an id of their own
// share this value.
std::string fallbackRemoteHostID() { return "quobex-host-" + std::string(appinfo::platform()); }

// Each function keeps its own copy of the interface source, because they are called long after
// this returns.
NetworkDiagnostics defaultNetworkDiagnostics(diagnostics::InterfaceSource interfaces) {
  return NetworkDiagnostics{
      .localIPv4s = [interfaces] { return diagnostics::LocalIPv4s(interfaces); },
      .networkInterfaces = [interfaces] { return diagnostics::NetworkInterfaces(interfaces); },
      .windowsDiagnostics = [](int port) { return diagnostics::WindowsNetworkDiagnostics(port); },
  };
}

std::shared_ptr<Server> NewWithTrustedDevicesForBackendRuntime(
    config::Config settings, std::filesystem::path configPath, std::filesystem::path schedulesPath,
    std::shared_ptr<devices::Store> trustedDevices, ApprovalCallback approvalCallback, backend::Mode mode,
    std::string remoteHostID, HostIDProvider cloudHostIDProvider, ServerOptions options) {
  auto server = std::make_shared<Server>(Server::Token{}, std::move(settings), std::move(configPath),
                                         std::move(schedulesPath), std::move(trustedDevices),
                                         std::move(approvalCallback), mode, std::move(remoteHostID),
                                         std::move(cloudHostIDProvider), std::move(options));
  // Started here and not in the constructor, so that no scheduled run begins before the whole
  // server is built.
  server->runner_->Start();
  return server;
}

// The parameters are moved into members first, so the body must use configPath_ and
// schedulesPath_, not the parameters of similar name. options is emptied piece by piece: its
// runner part has to stay whole until the clock and the hold on writes have been taken from it.
Server::Server(Token, config::Config settings, std::filesystem::path configPath,
               std::filesystem::path schedulesPath, std::shared_ptr<devices::Store> trustedDevices,
               ApprovalCallback approvalCallback, backend::Mode mode, std::string remoteHostID,
               HostIDProvider cloudHostIDProvider, ServerOptions options)
    : config_(std::make_shared<const config::Config>(std::move(settings))),
      executor_(options.executor ? std::move(options.executor) : runner::sharedDefaultExecutor()),
      configPath_(std::move(configPath)),
      schedulesPath_(std::move(schedulesPath)),
      started_(std::chrono::steady_clock::now()),
      remoteHostID_([&] {
        // An id of nothing but spaces counts as missing and gives the fallback.
        std::string id = text::trimmed(remoteHostID);
        return id.empty() ? fallbackRemoteHostID() : id;
      }()),
      cloudHostIDProvider_(std::move(cloudHostIDProvider)),
      mode_(mode),
      devices_(std::move(trustedDevices)),
      approvalCallback_(std::move(approvalCallback)),
      notifier_(options.notifier),
      network_(options.network ? std::move(*options.network) : defaultNetworkDiagnostics()),
      log_(options.logger ? *options.logger : diagnostics::defaultLogger()),
      systemHostName_(options.systemHostName ? std::move(options.systemHostName)
                                             : std::function<std::string()>(systemHostName)) {
  settings_ =
      options.settings ? std::move(options.settings) : std::make_shared<config::CachedLoader>(configPath_);
  // While the runner's writes are held, command runs are not recorded either.
  records_ = std::make_unique<config::RunRecorder>(
      configPath_, config::RunRecorderOptions{
                       .update = [cache = settings_.get(), suspended = options.runner.writesSuspended](
                                     const config::ChangeFn& change) -> Result<> {
                         // Refused before the settings file is touched. The function holds a bare
                         // pointer to the loader, so settings_ must not be replaced while records_
                         // can still call it.
                         if (suspended && suspended()) return fail("run records are held");
                         if (auto r = cache->update(change); !r) return fail(r.error());
                         return {};
                       }});
  // Built after records_, which it is handed by reference.
  runs_.emplace(*records_, runner::SavedRunLog{.logger = log_,
                                               .started = "Local API item started",
                                               .completed = "Local API item completed"});
  store_ = schedules::NewStore(schedulesPath_, options.runner.clock);
  (void)store_->Load();  // an unreadable file leaves what was read; changes are refused until it reads
  // The dates are brought up to the current time before the runner exists. A failure to save them
  // is logged and does not stop the server from starting.
  if (auto r = store_->RecalculateNextRunDates(Time::now()); !r) {
    log_.Log(diagnostics::kLevelWarning, diagnostics::kCategorySchedule,
             "Could not save recalculated schedule dates", {{"error", r.error().message}});
  }
  // From here on options.runner is moved from; whatever else is needed from it must be read above.
  schedules::RunnerOptions runnerOptions = std::move(options.runner);
  // The runner's own notifier takes precedence; without one it shares the server's, which
  // "/self-test" also tries first.
  if (!runnerOptions.notifier) runnerOptions.notifier = notifier_;
  // The commands and the timeout are those of startup; reloadConfig hands the runner newer ones
  // when the settings change.
  runner_ = schedules::NewRunner(store_, config_->commands,
                                 config::runTimeoutSeconds(config_->commandTimeoutSeconds), executor_,
                                 std::move(runnerOptions));

  // No body methods are listed, so a request to these routes that declares a body is answered by
  // checkHead from its head alone.
  const Route auth{Guard::kAuth};
  // "/" ends in a slash and so matches every path that no longer pattern claims: an unknown path
  // gets the index text with 200, without a key.
  route("/", {}, [this](const http::Request& req, http::Reply& reply) { handleIndex(req, reply); });
  // Has its own guard because a device must be able to check in before it is approved, which kAuth
  // would refuse.
  route("/api/device/check-in", {Guard::kCheckIn},
        [this](const http::Request& req, http::Reply& reply) { handleDeviceCheckIn(req, reply); });
  route("/status", auth, withAuth(&Server::handleStatus));
  route("/commands", auth, withAuth(&Server::handleCommands));
  route("/run/", auth, withAuth(&Server::handleRun));
  route("/sensor/", auth, withAuth(&Server::handleSensor));
  route("/diagnostics", auth, withAuth(&Server::handleDiagnostics));
  route("/self-test", auth, withAuth(&Server::handleSelfTest));
  // A task is created from its body, and replaced by one.
  route("/schedules", {Guard::kAuth, {"POST"}}, withAuth(&Server::handleSchedules));
  // Registered beside the exact "/schedules"; without it "/schedules/" would fall to "/" and show
  // the index text.
  route("/schedules/", {Guard::kAuth, {"POST"}}, withAuth(&Server::handleSchedules));
  route("/schedule/", {Guard::kAuth, {"PUT", "POST"}}, withAuth(&Server::handleSchedule));
}

// The runner is stopped while the store and executor it was built with are still members of a
// living object. The approval threads are closed after it.
Server::~Server() {
  if (runner_) runner_->Stop();
  approvalThreads_.close();
}

// Ends the runner's work only; the routes stay registered and the approval threads are left to the
// destructor.
void Server::Stop() { runner_->Stop(); }

int64_t Server::uptimeSeconds() const {
  // Measured on the steady clock, so a changed system time does not move it, and cut to whole
  // seconds: 59.9 seconds give 59.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)
      .count();
}

// ---- The cross-origin layer and the route table --------------------------------------------

http::Handler Server::Handler() {
  // The handler shares ownership, so the server lives as long as the handler does.
  // shared_from_this needs a shared_ptr that already owns the object, so this cannot be called
  // from the constructor.
  return
      [self = shared_from_this()](const http::Request& req, http::Reply& reply) { self->serve(req, reply); };
}

http::HeaderCheck Server::headerCheck() {
  return [self = shared_from_this()](http::Request& head, http::Reply& reply) {
    return self->checkHead(head, reply);
  };
}

// Records a route twice: the guard table is read by checkHead and the multiplexer dispatches the
// request. Adding a pattern to just one of them would let the head check and the dispatch
// disagree.
void Server::route(const std::string& pattern, Route info, http::Handler handler) {
  (pattern.ends_with('/') ? subtreeRoutes_ : exactRoutes_)[pattern] = std::move(info);
  mux_.handle(pattern, std::move(handler));
}

// The route the multiplexer would give the path; one without a guard for what it redirects.
const Server::Route& Server::routeFor(std::string_view path) const {
  // Static, because a reference to it is returned.
  static const Route kUnguarded;
  // The multiplexer redirects such a path to its clean form, and the request that follows is
  // checked under that one.
  if (http::cleanPath(path) != path) return kUnguarded;
  if (auto it = exactRoutes_.find(path); it != exactRoutes_.end()) return it->second;
  // "/run" while only "/run/" is registered is another redirect, so it needs no guard of its own.
  if (subtreeRoutes_.contains(std::string(path) + "/")) return kUnguarded;
  const Route* best = &kUnguarded;
  std::size_t bestLen = 0;
  for (const auto& [pattern, info] : subtreeRoutes_) {
    // The longest prefix wins whatever the map's order: "/schedule/abc" matches "/" with length 1
    // and "/schedule/" with length 10, and takes the second.
    if (path.starts_with(pattern) && pattern.size() >= bestLen) {
      best = &info;
      bestLen = pattern.size();
    }
  }
  return *best;
}

// Returning true means the reply is complete and the body stays unread; false lets the request go
// on to serve. Refusing here spares the host from reading the body of a request without a valid
// key or an approved device.
bool Server::checkHead(http::Request& head, http::Reply& reply) {
  const Route& info = routeFor(head.path);
  // A body its route would not read is never read: the request is served from its head, and the
  // connection then closes.
  if (http::declaresBody(head) &&
      (head.method == "OPTIONS" ||
       std::ranges::find(info.bodyMethods, head.method) == info.bodyMethods.end())) {
    serve(head, reply);
    return true;
  }
  // A preflight request carries no key, so it passes without admission and serve answers it.
  if (head.method == "OPTIONS") return false;
  const Guard guard = info.guard;
  if (guard == Guard::kNone) return false;
  // A wrong method is left to handleDeviceCheckIn, which answers 405 before it looks at the key.
  if (guard == Guard::kCheckIn && head.method != "GET" && head.method != "HEAD") return false;
  // Collects the refusal apart from the real reply, because the cross-origin headers have to go in
  // first; after a successful admission it is dropped.
  http::Reply refusal;
  std::optional<Admission> admitted = guard == Guard::kAuth ? admit(head, refusal) : admitCheckIn(head, refusal);
  if (admitted) {
    // The handler works with this admission; it does not admit the request again.
    head.admission = std::move(*admitted);
    return false;
  }
  // The reply serve would give: the cross-origin headers first, then the refusal's own.
  setCrossOriginHeaders(reply);
  for (const auto& [name, value] : refusal.headers.All()) reply.headers.add(name, value);
  reply.status = refusal.status;
  reply.body = std::move(refusal.body);
  return true;
}

// The headers are set before dispatch, so the handlers' error replies carry them too. OPTIONS ends
// here with an empty 204 for any path, known or not.
void Server::serve(const http::Request& req, http::Reply& reply) const {
  setCrossOriginHeaders(reply);
  if (req.method == "OPTIONS") {
    reply.status = 204;
    reply.body.clear();
    return;
  }
  mux_.serve(req, reply);
}

void Server::handleIndex(const http::Request&, http::Reply& reply) {
  reply.status = 200;
  reply.headers.set("Content-Type", "text/plain; charset=utf-8");
  reply.body = kIndexText;
}

// ---- Settings and the authentication wrapper -----------------------------------------------

Result<std::shared_ptr<const config::Config>> Server::reloadConfig() {
  // The lock covers the load, the swap and the update of the runner together; otherwise a slower
  // request could put older settings back over newer ones.
  std::lock_guard lock(mu_);
  auto cfg = settings_->load();
  if (!cfg) return std::unexpected(cfg.error());
  // Compares the pointers, not the contents: as long as the loader returns the same object, the
  // runner is left alone. Requests still holding the previous object keep it alive through their
  // own shared_ptr.
  if (*cfg != config_) {
    config_ = *cfg;
    runner_->setCommandsAndTimeout((*cfg)->commands,
                                   config::runTimeoutSeconds((*cfg)->commandTimeoutSeconds));
  }
  return cfg;
}

http::Handler Server::withAuth(AuthedHandler handler) {
  // Captures a plain pointer because the handler is stored in this server's own multiplexer; a
  // shared_ptr here would form a cycle, and the server would not be destroyed.
  return [this, handler](const http::Request& req, http::Reply& reply) { authorize(req, reply, handler); };
}

// deviceID is null when the request failed before an id was read or had none, and the entry then
// has no "deviceId". The key that was sent is not logged.
void Server::logAuthFailure(const http::Request& req, std::string_view reason, const std::string* deviceID,
                            const std::string& ip) {
  Metadata meta{{"reason", std::string(reason)}, {"path", req.path}, {"ip", ip}};
  if (deviceID) meta["deviceId"] = *deviceID;
  log_.Log(diagnostics::kLevelWarning, diagnostics::kCategorySecurity, "Local API authorization failed",
           meta);
}

void Server::authorize(const http::Request& req, http::Reply& reply, AuthedHandler handler) {
  // On refusal the reply is already written. On success the admission stays alive to the end of
  // this function, so the settings passed to the handler cannot vanish or change during a reload.
  std::optional<Admission> admitted = admission(req, reply, Guard::kAuth);
  if (!admitted) return;
  const std::string ip = requestIPAddress(req.remoteAddr);
  // Saved before the handler runs: if the device's activity cannot be recorded, the request ends
  // with 500 and its action does not take place.
  if (auto r = devices_->UpdateApprovedActivity(admitted->deviceID, ip, Time::now()); !r) {
    writeJSON(reply, 500,
              Map{{"error", jsonOf("Trusted device activity could not be saved")},
                  {"message", jsonOf(r.error().message)},
                  {"success", jsonOf(false)}});
    return;
  }
  (this->*handler)(req, reply, *admitted->settings);
}

std::optional<Server::Admission> Server::admission(const http::Request& req, http::Reply& reply, Guard guard) {
  // The cast gives null when no admission was attached, and the request is then admitted here, so
  // a handler does not depend on checkHead having run. The guards must match as well: a check-in
  // admission proves a key but no approved device, and must not open an authenticated route.
  if (const auto* left = std::any_cast<Admission>(&req.admission); left && left->guard == guard) return *left;
  return guard == Guard::kAuth ? admit(req, reply) : admitCheckIn(req, reply);
}

// The order is settings, key, device id, known device, approved device, and the first failure
// writes the reply. With the key tested before the device, a caller without a valid key gets the
// same 401 whatever id it names.
std::optional<Server::Admission> Server::admit(const http::Request& req, http::Reply& reply) {
  auto loaded = reloadConfig();
  if (!loaded) {
    writeConfigLoadFailure(reply, loaded.error());
    return std::nullopt;
  }
  // A reference into loaded, moved into the admission at the end; cfg must not be used after that.
  std::shared_ptr<const config::Config>& cfg = *loaded;
  const std::string ip = requestIPAddress(req.remoteAddr);
  if (!apiKeyIndex(*cfg, req.headers.Get("X-API-Key"))) {
    logAuthFailure(req, "invalid_api_key", nullptr, ip);
    writeJSON(reply, 401,
              Map{{"message", jsonOf("Invalid or missing API key.")},
                  {"status", jsonOf("invalid_api_key")},
                  {"success", jsonOf(false)}});
    return std::nullopt;
  }
  const std::string deviceID = cleanHeader(req, "X-Device-ID");
  if (deviceID.empty()) {
    logAuthFailure(req, "missing_device_id", nullptr, ip);
    writeJSON(reply, 400,
              Map{{"message", jsonOf("A device identifier is required.")},
                  {"status", jsonOf("missing_device_id")},
                  {"success", jsonOf(false)}});
    return std::nullopt;
  }
  auto device = devices_->Get(deviceID);
  if (!device) {
    logAuthFailure(req, "unknown_device", &deviceID, ip);
    writeJSON(
        reply, 403,
        Map{{"message", jsonOf("This device must check in and be approved before it can access the host.")},
            {"status", jsonOf("unknown_device")},
            {"success", jsonOf(false)}});
    return std::nullopt;
  }
  // Only the approved status passes. The log gets the status as the phone sees it, so a stored
  // "pending" appears as "pending_approval".
  if (device->status != models::kDeviceApproved) {
    DeviceStatusView view = deviceStatusMessage(device->status);
    logAuthFailure(req, view.status, &deviceID, ip);
    writeJSON(
        reply, 403,
        Map{{"message", jsonOf(view.message)}, {"status", jsonOf(view.status)}, {"success", jsonOf(false)}});
    return std::nullopt;
  }
  return Admission{.guard = Guard::kAuth, .settings = std::move(cfg), .deviceID = deviceID};
}

// ---- Check-in and the approval prompt ------------------------------------------------------

std::string Server::cloudHostIDForConfig(const config::Config& cfg) const {
  // When a provider is set its answer is final, even if empty; the settings are consulted only
  // without one.
  if (cloudHostIDProvider_) return text::trimmed(cloudHostIDProvider_());
  config::CloudSettings cloud = cfg.CloudSettingsFor(mode_);
  return cloud.enabled ? text::trimmed(cloud.hostId) : std::string();
}

std::string Server::hostNameFor(const config::Config& cfg) const {
  // The system's name is only asked for when the settings have none.
  if (!text::trimSpace(cfg.name).empty()) return statusHostName(cfg, {});
  return statusHostName(cfg, systemHostName_());
}

// Registers or refreshes a device and tells it where it stands. A device that is not approved
// still gets 200 with "success" true, because the check-in itself worked; the phone has to read
// "status".
void Server::handleDeviceCheckIn(const http::Request& req, http::Reply& reply) {
  if (req.method != "GET" && req.method != "HEAD") {
    writeJSON(reply, 405, Map{{"error", jsonOf("Method Not Allowed")}, {"success", jsonOf(false)}});
    return;
  }
  std::optional<Admission> admitted = admission(req, reply, Guard::kCheckIn);
  if (!admitted) return;
  const config::Config& cfg = *admitted->settings;
  const std::string ip = requestIPAddress(req.remoteAddr);
  const std::string key(req.headers.Get("X-API-Key"));
  models::DeviceMetadata meta{
      .deviceID = cleanHeader(req, "X-Device-ID"),
      .name = cleanHeader(req, "X-Device-Name"),
      .model = cleanHeader(req, "X-Device-Model"),
      .systemName = cleanHeader(req, "X-Device-System"),
      .systemVersion = cleanHeader(req, "X-Device-System-Version"),
      .appVersion = cleanHeader(req, "X-App-Version"),
  };
  if (meta.deviceID.empty()) {
    log_.Log(diagnostics::kLevelWarning, diagnostics::kCategoryHTTP, "Device check-in rejected",
             {{"reason", "missing_device_id"}, {"ip", ip}});
    writeJSON(reply, 400,
              Map{{"message", jsonOf("A device identifier is required.")},
                  {"status", jsonOf("missing_device_id")},
                  {"success", jsonOf(false)}});
    return;
  }
  // Only the word "true", in any letter case, asks for approval; a missing header does not.
  const bool approvalRequested = text::equalFold(cleanHeader(req, "X-Device-Approval-Request"), "true");
  // The key's name is looked up in the same settings that admitted the request, so its number fits
  // the list the key was found in.
  auto checked = devices_->CheckIn(meta, ip, apiKeyName(cfg, key), approvalRequested, Time::now());
  if (!checked) {
    writeJSON(reply, 500,
              Map{{"error", jsonOf("Trusted device could not be saved")},
                  {"message", jsonOf(checked.error().message)},
                  {"success", jsonOf(false)}});
    return;
  }
  // Reached only after the store has accepted the check-in. The prompt runs on another thread, so
  // the phone gets its current status without waiting for the user and learns of a decision by
  // checking in again.
  if (checked->approvalPromptNeeded) showApprovalDialog(checked->device);
  log_.Log(diagnostics::kLevelInfo, diagnostics::kCategoryHTTP, "Device check-in completed",
           {{"deviceId", meta.deviceID}, {"status", checked->device.status}, {"ip", ip}});

  DeviceStatusView view = deviceStatusMessage(checked->device.status);
  Map body{
      {"remoteHostID", jsonOf(remoteHostID_)}, {"status", jsonOf(view.status)}, {"success", jsonOf(true)}};
  // Empty values are left out of this reply, whereas "/status" sends "cloudHostId" even when it is
  // empty.
  if (std::string cloud = cloudHostIDForConfig(cfg); !cloud.empty()) body["cloudHostId"] = jsonOf(cloud);
  if (std::string host = hostNameFor(cfg); !host.empty()) body["hostName"] = jsonOf(host);
  if (!view.message.empty()) body["message"] = jsonOf(view.message);
  writeJSON(reply, 200, body);
}

// Asks for a valid key only, since a device that checks in may not be known yet. The admission
// carries no device id; the handler reads and checks that itself.
std::optional<Server::Admission> Server::admitCheckIn(const http::Request& req, http::Reply& reply) {
  auto cfg = reloadConfig();
  if (!cfg) {
    writeConfigLoadFailure(reply, cfg.error());
    return std::nullopt;
  }
  if (!apiKeyIndex(**cfg, req.headers.Get("X-API-Key"))) {
    log_.Log(diagnostics::kLevelWarning, diagnostics::kCategoryHTTP, "Device check-in rejected",
             {{"reason", "invalid_api_key"}, {"ip", requestIPAddress(req.remoteAddr)}});
    writeJSON(reply, 401,
              Map{{"message", jsonOf("Invalid or missing API key.")},
                  {"status", jsonOf("invalid_api_key")},
                  {"success", jsonOf(false)}});
    return std::nullopt;
  }
  return Admission{.guard = Guard::kCheckIn, .settings = std::move(*cfg)};
}

// Counts the devices whose mark is set, from just before the thread starts until the callback has
// ended.
std::size_t Server::approvalCallbacksRunning() const {
  std::lock_guard lock(approvals_->mu);
  return approvals_->running.size();
}

void Server::showApprovalDialog(const models::TrustedDevice& device) {
  if (!approvalCallback_) return;
  {
    std::lock_guard lock(approvals_->mu);
    // The mark is set before the thread starts, and insert reports whether it was new, so two
    // check-ins at the same time cannot both open a prompt for one device.
    if (!approvals_->running.insert(device.deviceID).second) return;
  }
  // The thread works on copies of the callback, the device and the shared marks and does not
  // capture the server.
  const bool started = approvalThreads_.start([approvals = approvals_, callback = approvalCallback_, device] {
    try {
      callback(device);
    } catch (const std::exception&) {
      // The callback's failures stay here; the mark goes all the same.
    }
    // Locked only after the callback has ended, so a prompt left open does not block check-ins
    // from other devices.
    std::lock_guard lock(approvals->mu);
    approvals->running.erase(device.deviceID);
  });
  if (!started) {
    // Out of threads: no prompt this time; the next check-in asks again.
    std::lock_guard lock(approvals_->mu);
    // Without this the mark would stay set and the device would get no further prompt.
    approvals_->running.erase(device.deviceID);
  }
}

// ---- "/status" -----------------------------------------------------------------------------

void Server::countRequest() {
  // The count and the time change under one lock, so handleStatus reads a pair that belongs
  // together.
  std::lock_guard lock(mu_);
  ++totalRequests_;
  lastRequestTime_ = Time::now();
}

void Server::handleStatus(const http::Request&, http::Reply& reply, const config::Config& cfg) {
  int64_t total = 0;
  // Stays 0 in the reply until a first request has been counted.
  int64_t last = 0;
  {
    // Held for the two reads only. The host name and the cloud id may come from functions supplied
    // from outside, which should not run under mu_.
    std::lock_guard lock(mu_);
    total = totalRequests_;
    if (lastRequestTime_) last = lastRequestTime_->unixSeconds();
  }
  // Read once, so "uptime" and "uptimeSeconds" are equal in a reply even when a second passes
  // while it is built.
  const int64_t uptime = uptimeSeconds();
  writeJSON(reply, 200,
            Map{
                {"apiKeysConfigured", jsonOf(static_cast<int64_t>(cfg.apiKeys.size()))},
                {"cloudHostId", jsonOf(cloudHostIDForConfig(cfg))},
                {"hostName", jsonOf(hostNameFor(cfg))},
                {"lastRequestTime", jsonOf(last)},
                {"name", jsonOf(cfg.name)},
                {"port", jsonOf(cfg.port)},
                {"remoteHostID", jsonOf(remoteHostID_)},
                {"requestsProcessing", jsonOf(0)},
                {"serverTime", jsonOf(Time::now().unixSeconds())},
                {"status", jsonOf("running")},
                {"success", jsonOf(true)},
                {"totalRequests", jsonOf(total)},
                {"uptime", jsonOf(uptime)},
                {"uptimeSeconds", jsonOf(uptime)},
                {"version", jsonOf(kAPIVersion)},
            });
}

}  // namespace quobex::api
