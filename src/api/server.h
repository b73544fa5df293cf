// The local HTTP API a phone on the same network uses: check-in and approval, status, the saved
// commands and sensors, the scheduled tasks, diagnostics and the self-test. Every protected request
// reloads "config.json" first and then passes the key, device and approval checks, once: the header
// check admits it from its head and leaves what it found on the request, and the route's handler
// works with that; only a request that did not pass the header check is admitted by the handler.
//
// The Server owns its schedule store and runner and the queue that writes run records behind the
// reply; it only refers to the process's trusted-device store, the executor and the application's
// callbacks. The settings come from a cache keyed by the file's identity, so a reload of an unchanged
// file costs a stat and the settings are shared, never copied per request. It is always held by a
// shared_ptr, and the handler and header check it gives keep it alive while requests are in progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mode.h"
#include "base/thread_owner.h"
#include "base/time.h"
#include "config/cached_loader.h"
#include "config/config.h"
#include "config/run_recorder.h"
#include "devices/store.h"
#include "diagnostics/logger.h"
#include "diagnostics/network.h"
#include "diagnostics/windows_diagnostics.h"
#include "http/mux.h"
#include "http/server.h"
#include "models/device.h"
#include "notify/notify.h"
#include "runner/executor.h"
#include "runner/saved_run.h"
#include "schedules/runner.h"
#include "schedules/store.h"

namespace quobex::api {

// The API version the phone reads in "/status", "/diagnostics" and "/self-test".
inline constexpr std::string_view kAPIVersion = "0.1.8";

inline constexpr std::string_view kIndexText =
    "Quobex Host is running. API endpoints: /status, /commands, /run/{id}, /sensor/{id}, /schedules, "
    "/schedule/{id}, /schedule/{id}/run";

inline constexpr std::string_view kAllowHeaders =
    "Content-Type, X-API-Key, X-Device-ID, X-Device-Name, X-Device-Model, X-Device-System, "
    "X-Device-System-Version, X-App-Version, X-Device-Approval-Request, X-Quobex-Capabilities";
inline constexpr std::string_view kAllowMethods = "GET, HEAD, OPTIONS, POST, PUT, DELETE";

// Shows the approval prompt for a phone; it should return soon (it runs on a thread of its own).
using ApprovalCallback = std::function<void(const models::TrustedDevice&)>;
// The relay host ID while the relay is enabled, else "".
using HostIDProvider = std::function<std::string()>;

// Where "/diagnostics" and "/self-test" read the network from.
struct NetworkDiagnostics {
  std::function<std::vector<std::string>()> localIPv4s;
  std::function<std::vector<diagnostics::NetworkInterface>()> networkInterfaces;
  // The cached Windows view for a port; never waits for a collection.
  std::function<diagnostics::WindowsDiagnostics(int port)> windowsDiagnostics;
};
// The interfaces of the source and the process's collector. Without a source no interfaces are
// listed: the system's source is the platform's, which the program hands in.
NetworkDiagnostics defaultNetworkDiagnostics(diagnostics::InterfaceSource interfaces = {});

// What tests and the application may replace; every empty member takes the process's own.
struct ServerOptions {
  // Runs the command routes' items and the schedule runner's tasks; the process's executor when
  // null.
  std::shared_ptr<runner::Executor> executor;
  // The self-test's notice and the runner's task notices; the process's notifier when null.
  std::shared_ptr<notify::Notifier> notifier;
  std::optional<NetworkDiagnostics> network;
  diagnostics::Logger* logger = nullptr;
  // The operating system's host name.
  std::function<std::string()> systemHostName;
  // The schedule runner's tick, clock, set of running tasks, completion callback and (when not set
  // above) notifier.
  schedules::RunnerOptions runner;
  // The cache of "config.json" to share with the rest of the process; one of its own when null.
  std::shared_ptr<config::CachedLoader> settings;
};

class Server : public std::enable_shared_from_this<Server> {
  struct Token {};

 public:
  Server(Token, config::Config settings, std::filesystem::path configPath,
         std::filesystem::path schedulesPath, std::shared_ptr<devices::Store> trustedDevices,
         ApprovalCallback approvalCallback, backend::Mode mode, std::string remoteHostID,
         HostIDProvider cloudHostIDProvider, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  friend std::shared_ptr<Server> NewWithTrustedDevicesForBackendRuntime(
      config::Config settings, std::filesystem::path configPath, std::filesystem::path schedulesPath,
      std::shared_ptr<devices::Store> trustedDevices, ApprovalCallback approvalCallback, backend::Mode mode,
      std::string remoteHostID, HostIDProvider cloudHostIDProvider, ServerOptions options);

  // Stops the schedule runner's tick; scheduled runs in progress go on (with a set of running tasks
  // shared through the runner's options, past this server too, until the set's owner joins them),
  // and a run that ends later records its run before its reply. Closing the HTTP server is the
  // caller's task.
  void Stop();
  // Approval callbacks still running (each device has at most one).
  std::size_t approvalCallbacksRunning() const;
  // The route table inside the cross-origin layer. The handler keeps this server alive.
  http::Handler Handler();
  // For http::ServerOptions::headerCheck: answers from its head, with the reply and log entry the
  // handler would give, a request whose key or device is refused (and a check-in with a bad key),
  // and every request with a body that its route does not read (no route, a method the route
  // refuses or serves without one), so the only bodies read are those of admitted requests that
  // use them. An admitted request carries its admission on to the handler. Keeps this server alive.
  http::HeaderCheck headerCheck();

  schedules::Store& scheduleStore() { return *store_; }
  // What runs the command routes' items and the runner's tasks.
  const std::shared_ptr<runner::Executor>& executor() const { return executor_; }
  schedules::Runner& scheduleRunner() { return *runner_; }

  // "config.json" made the current settings (the runner's too); the previous settings stay when it
  // cannot be read.
  Result<std::shared_ptr<const config::Config>> reloadConfig();

 private:
  using AuthedHandler = void (Server::*)(const http::Request&, http::Reply&, const config::Config&);
  // What the head of a request to a path is checked for.
  enum class Guard { kNone, kCheckIn, kAuth };
  // A route's guard and the methods whose body it reads (the body of any other is never read).
  struct Route {
    Guard guard = Guard::kNone;
    std::vector<std::string_view> bodyMethods;
  };
  // A request let through a guard: the settings it was admitted under, which it uses to its end,
  // and (behind the authentication wrapper) the phone it came from. The header check leaves it in
  // http::Request::admission.
  struct Admission {
    Guard guard = Guard::kNone;
    std::shared_ptr<const config::Config> settings;
    std::string deviceID;  // cleaned; kAuth only
  };

  void serve(const http::Request& req, http::Reply& reply) const;
  void route(const std::string& pattern, Route info, http::Handler handler);
  const Route& routeFor(std::string_view path) const;
  bool checkHead(http::Request& head, http::Reply& reply);
  http::Handler withAuth(AuthedHandler handler);
  void authorize(const http::Request& req, http::Reply& reply, AuthedHandler handler);
  // The admission the header check left on the request for this guard, else one made now; none
  // when reply holds the refusal.
  std::optional<Admission> admission(const http::Request& req, http::Reply& reply, Guard guard);
  // Admitted when the key and device are; none when reply holds the refusal.
  std::optional<Admission> admit(const http::Request& req, http::Reply& reply);
  // Admitted when the check-in's key is good; none when reply holds the refusal.
  std::optional<Admission> admitCheckIn(const http::Request& req, http::Reply& reply);
  void logAuthFailure(const http::Request& req, std::string_view reason, const std::string* deviceID,
                      const std::string& ip);

  void handleIndex(const http::Request& req, http::Reply& reply);
  void handleDeviceCheckIn(const http::Request& req, http::Reply& reply);
  void showApprovalDialog(const models::TrustedDevice& device);
  void handleStatus(const http::Request& req, http::Reply& reply, const config::Config& cfg);

  void handleCommands(const http::Request& req, http::Reply& reply, const config::Config& cfg);
  void handleRun(const http::Request& req, http::Reply& reply, const config::Config& cfg);
  void handleSensor(const http::Request& req, http::Reply& reply, const config::Config& cfg);
  void executeByKind(const http::Request& req, http::Reply& reply, const config::Config& cfg,
                     std::string_view reference, std::string_view kind);
  void countRequest();

  void handleSchedules(const http::Request& req, http::Reply& reply, const config::Config& cfg);
  void handleSchedule(const http::Request& req, http::Reply& reply, const config::Config& cfg);
  void handleScheduleRun(const http::Request& req, http::Reply& reply, const config::Config& cfg,
                         const std::string& id);

  void handleDiagnostics(const http::Request& req, http::Reply& reply, const config::Config& cfg);
  void handleSelfTest(const http::Request& req, http::Reply& reply, const config::Config& cfg);

  std::string cloudHostIDForConfig(const config::Config& cfg) const;
  std::string hostNameFor(const config::Config& cfg) const;
  int64_t uptimeSeconds() const;

  // The server lock: the settings, the counters and the hand-over to the runner.
  mutable std::mutex mu_;
  std::shared_ptr<const config::Config> config_;
  int64_t totalRequests_ = 0;
  std::optional<Time> lastRequestTime_;

  const std::shared_ptr<runner::Executor> executor_;

  const std::filesystem::path configPath_;
  const std::filesystem::path schedulesPath_;
  const std::chrono::steady_clock::time_point started_;
  const std::string remoteHostID_;
  const HostIDProvider cloudHostIDProvider_;
  const backend::Mode mode_;
  std::shared_ptr<schedules::Store> store_;
  std::unique_ptr<schedules::Runner> runner_;
  std::shared_ptr<devices::Store> devices_;
  const ApprovalCallback approvalCallback_;
  std::shared_ptr<config::CachedLoader> settings_;
  std::unique_ptr<config::RunRecorder> records_;
  // "/run/" and "/sensor/" runs, recorded through records_.
  std::optional<runner::SavedRunPath> runs_;

  // "/commands" as encoded for one settings version; the version is kept so its address stays its own.
  struct EncodedList {
    std::shared_ptr<const config::Config> version;
    std::shared_ptr<const std::string> body;
  };
  std::mutex listMu_;
  EncodedList commandList_;

  // The devices whose approval callback is running, shared with the callbacks' threads.
  struct Approvals {
    std::mutex mu;
    std::set<std::string> running;
  };
  std::shared_ptr<Approvals> approvals_ = std::make_shared<Approvals>();
  // The approval callbacks' threads, joined when the server goes.
  ThreadOwner approvalThreads_{"api-approval"};

  std::shared_ptr<notify::Notifier> notifier_;
  NetworkDiagnostics network_;
  diagnostics::Logger& log_;
  std::function<std::string()> systemHostName_;

  http::Mux mux_;
  std::map<std::string, Route, std::less<>> exactRoutes_;
  std::map<std::string, Route, std::less<>> subtreeRoutes_;
};

// Loads the schedules (a read error is ignored), recalculates their next runs, builds and starts
// the runner and gives the running server. An empty remote host ID takes a fixed fallback.
std::shared_ptr<Server> NewWithTrustedDevicesForBackendRuntime(
    config::Config settings, std::filesystem::path configPath, std::filesystem::path schedulesPath,
    std::shared_ptr<devices::Store> trustedDevices, ApprovalCallback approvalCallback, backend::Mode mode,
    std::string remoteHostID, HostIDProvider cloudHostIDProvider, ServerOptions options = {});

// The remote host ID a host without an installation ID reports, the same everywhere.
std::string fallbackRemoteHostID();

}  // namespace quobex::api
