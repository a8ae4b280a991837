#include "agent/startup.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>

#include "agent/dispatcher.hpp"
#include "agent/follower.hpp"
#include "agent/options.hpp"
#include "agent/settings.hpp"
#include "agent/timings.hpp"
#include "agent/version.hpp"
#include "api/server.hpp"
#include "avro/schemas.hpp"
#include "cfg/config_file.hpp"
#include "conn/conn.hpp"
#include "files/logs.hpp"
#include "files/uploader.hpp"
#include "gps/service.hpp"
#include "info/info_file.hpp"
#include "log/log.hpp"
#include "net/tls.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/io_loop.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/sd_notify.hpp"
#include "platform/url.hpp"
#include "shell/service.hpp"
#include "stats/notifier.hpp"
#include "svc/config_service.hpp"
#include "svc/handlers.hpp"
#include "sys/net.hpp"
#include "sys/system.hpp"
#include "vpn/tunnel_service.hpp"

namespace agent::core {
namespace {

constexpr int kMinWsTimeout = 10;

// What a phase made, or the exit status that ends start-up there.
template <class T>
using Made = std::expected<T, int>;

// Replaces the first "/manager" of the management URL with another endpoint's path.
std::string SiblingUrl(const std::string& url, std::string_view path) {
  std::string out = url;
  if (auto pos = out.find("/manager"); pos != std::string::npos) out.replace(pos, 8, path);
  return out;
}

// The configuration service's options; test runs shrink the deadlines of the device tools.
svc::ConfigOptions ConfigOptionsFor(const VersionInfo& version, const TestTimings& timings) {
  svc::ConfigOptions options{.agent_version = version.Version};
  if (timings.tool_timeout) options.tool_timeout = options.reload_timeout = *timings.tool_timeout;
  return options;
}

svc::HandlerOptions HandlerOptionsFor(const TestTimings& timings) {
  svc::HandlerOptions options;
  if (timings.tool_timeout) {
    options.tool_timeout = options.command_timeout = options.firmware.download_timeout = *timings.tool_timeout;
  }
  return options;
}

conn::Timing ConnTimingFor(const TestTimings& timings) {
  conn::Timing timing;
  if (timings.retry) timing.retry = *timings.retry;
  return timing;
}

stats::NotifierTiming StatsTimingFor(const TestTimings& timings) {
  stats::NotifierTiming timing;
  if (timings.stats_first) timing.first_report = *timings.stats_first;
  if (timings.stats_min_frequency) timing.min_frequency = *timings.stats_min_frequency;
  return timing;
}

// The shell service's settings: the certificate file's bytes as the stream endpoint's roots.
shell::ServiceOptions ShellOptionsFor(const Options& opts, std::string url, const TestTimings& timings) {
  shell::ServiceOptions options{.url = std::move(url), .insecure = opts.insecure};
  if (auto pem = platform::ReadFile(opts.cert, net::kMaxCertFile)) {
    options.cert_pem = std::move(*pem);
  } else {
    LOG_ERRORF("Failed to read the certificate file for /streams: {}", pem.error());
  }
  if (timings.shell_input) options.input_timeout = *timings.shell_input;
  if (timings.shell_keepalive) options.keepalive = *timings.shell_keepalive;
  return options;
}

gps::Timing GpsTimingFor(const TestTimings& timings) {
  gps::Timing timing;
  if (timings.gps_retry) timing.retry = *timings.gps_retry;
  if (timings.gps_check) timing.check = *timings.gps_check;
  return timing;
}

files::UploaderTiming FilesTimingFor(const TestTimings& timings) {
  files::UploaderTiming timing;
  if (timings.files_get_file) timing.get_file_wait = *timings.files_get_file;
  if (timings.files_session) timing.session_limit = *timings.files_session;
  if (timings.files_write) timing.write_deadline = *timings.files_write;
  return timing;
}

// The signals that stop the agent gracefully. They are blocked in every thread (the mask is
// inherited from the start-up thread) and taken from a signalfd on the I/O loop instead.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Calls `stop` on the loop when a stop signal arrives.
class StopSignalWatch {
 public:
  StopSignalWatch(platform::IoLoop& loop, std::function<void()> stop) {
    const sigset_t set = StopSignals();
    fd_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd_) {
      LOG_ERRORF("Failed to watch the stop signals: {}", SysError("signalfd", errno));
      return;
    }
    watch_.emplace(loop, fd_.get(), [this, stop = std::move(stop)] {
      signalfd_siginfo info{};
      while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        LOG_NOTICEF("Received signal {}, stopping", strsignal(static_cast<int>(info.ssi_signo)));
        stop();
      }
    });
  }

 private:
  platform::UniqueFd fd_;
  std::optional<platform::ReadableWatch> watch_;
};

// A stop asked for by a signal. During start-up it ends the children at once, so that a hanging
// device tool lets start-up go on to its next step, where start-up ends; from the connection on
// it also shuts the connection down. Once the switch loop runs, it only shuts the connection down
// and the graceful stop ends the children in its order.
class StopRequest {
 public:
  // On the I/O loop.
  void Request() {
    std::lock_guard lock(m_);
    requested_ = true;
    if (!running_) platform::StopChildren();
    if (shutdown_) shutdown_();
  }

  bool Requested() const {
    std::lock_guard lock(m_);
    return requested_;
  }

  // While the handle lives, a stop also shuts the connection down; a stop that came first does
  // so at once. Once the handle is gone, `shutdown` is not called any more.
  class Hook {
   public:
    explicit Hook(StopRequest& stop) : stop_(stop) {}
    ~Hook() {
      std::lock_guard lock(stop_.m_);
      stop_.shutdown_ = nullptr;
    }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    StopRequest& stop_;
  };
  [[nodiscard]] Hook OnShutdown(std::function<void()> shutdown) {
    std::lock_guard lock(m_);
    shutdown_ = std::move(shutdown);
    if (requested_) shutdown_();
    return Hook(*this);
  }

  // Start-up is over: the children are left to the graceful stop.
  void Running() {
    std::lock_guard lock(m_);
    running_ = true;
  }

 private:
  mutable std::mutex m_;  // held while the shutdown runs, so that it never outlives its Hook
  bool requested_ = false;
  bool running_ = false;
  std::function<void()> shutdown_;
};

// Ends the agent when a stop came during start-up, before there is a connection to shut down.
int StoppedDuringStartup() {
  LOG_NOTICE("Stopped during start-up");
  platform::EndChildren();
  return 0;
}

// ---- The phases, in start-up order ----

// 1-4. Options, log output and the version query; ends start-up after a bad option, a help
// request or the version query.
Made<Options> OptionsAndLogOutput(int argc, char** argv, const VersionInfo& version) {
  auto parsed = ParseOptions(std::vector<std::string>(argv, argv + argc), ProcessGetenv);
  if (!parsed) {
    std::fputs(parsed.error().message.c_str(), stderr);
    return std::unexpected(parsed.error().status);
  }
  log::InitLogger({.module_name = "Telvarix ", .to_stdout = parsed->logstdout, .split_lines = false});
  if (parsed->version) {
    std::fputs((String(version) + "\n").c_str(), stdout);
    return std::unexpected(0);
  }
  return std::move(*parsed);
}

// The one I/O loop (links, the local API, timers and every watched descriptor), the reaper of
// children, and the stop signals, which are taken from here on, start-up included.
struct Runtime {
  bool Start() {
    if (auto started = loop.Start(); !started) {
      LOG_ERRORF("Failed to start the I/O loop: {}", started.error());
      return false;
    }
    if (auto reaper = platform::StartChildReaper(loop); !reaper) {
      LOG_ERRORF("Failed to watch the ends of children: {}", reaper.error());
    }
    signals.emplace(loop, [this] { stop.Request(); });
    return true;
  }

  platform::IoLoop loop;
  StopRequest stop;
  std::optional<StopSignalWatch> signals;
};

// 6-9. The settings file, the required parameters, the serial number (eth0's MAC address when
// none is given) and what the agent runs with; ends start-up when one of them is missing.
Made<std::shared_ptr<IniFile>> SettingsAndIdentity(Options& opts, const std::string& program,
                                                   const VersionInfo& version, Runtime& runtime) {
  auto settings = OpenSettingsFile(opts.ini, runtime.loop);
  if (!settings) {
    std::fputs(fmt::format("Failed to read ini file, err: {}", settings.error().text()).c_str(), stdout);
    return std::unexpected(0);
  }

  if (opts.db.empty() || opts.url.empty() || opts.cert.empty()) {
    std::fputs("Missing required parameters [--cert, --db, --url]\n", stdout);
    std::fflush(stdout);
    std::fputs(Usage(program).c_str(), stderr);
    return std::unexpected(0);
  }

  if (opts.sn.empty()) {
    if (auto eth0 = sys::GetNetworkInterfaceByName("eth0")) {
      opts.sn = eth0->MacAddress;
    } else {
      LOG_WARNINGF("Unable to get interface eth0: {}", eth0.error().text());
    }
    if (runtime.stop.Requested()) return std::unexpected(StoppedDuringStartup());
    if (opts.sn.empty()) {
      std::fputs("A serial number is required\n", stdout);
      std::fflush(stdout);
      std::fputs(Usage(program).c_str(), stderr);
      return std::unexpected(0);
    }
  }

  LOG_NOTICEF("SERIAL_NUMBER = {}", opts.sn);
  LOG_NOTICEF("AGENT_DB = {}", opts.db);
  LOG_NOTICEF("AGENT_SERVER_URL = {}", opts.url);
  LOG_NOTICEF("LATITUDE = {:f}", opts.latitude);
  LOG_NOTICEF("LONGITUDE = {:f}", opts.longitude);
  LOG_NOTICEF("Version = {}", String(version));
  return std::move(*settings);
}

// What the link and the services stand on.
struct TlsAndStore {
  net::TlsConfig tls;
  std::unique_ptr<cfg::ConfigFile> store;
};

// 10-12. The management URL's check, the TLS settings and the configuration store; ends
// start-up when the TLS settings or the store cannot be had.
Made<TlsAndStore> OpenTlsAndStore(const Options& opts, Runtime& runtime) {
  if (auto url = platform::ParseUrl(opts.url); !url) LOG_ERRORF("Invalid URL {}: {}", opts.url, url.error().text());

  auto tls = net::LoadTlsConfig(opts.cert, opts.insecure);
  if (!tls) {
    LOG_ERRORF("Invalid TLS configuration: {}", tls.error().text());
    return std::unexpected(0);
  }

  auto store = cfg::NewConfigFile(opts.db, runtime.loop);
  if (runtime.stop.Requested()) {
    if (store) (*store)->StopWatch();
    return std::unexpected(StoppedDuringStartup());
  }
  if (!store) {
    LOG_ERRORF("Failed to open config file {}: {}", opts.db, store.error().text());
    return std::unexpected(0);
  }
  return TlsAndStore{.tls = std::move(*tls), .store = std::move(*store)};
}

// 13. The local status API (the agent goes on without it); then the service manager hears that
// the agent is ready.
void StartLocalApi(api::ApiServer& server, const std::string& addr) {
  (void)server.Start(addr);
  if (auto ready = platform::NotifyServiceManager("READY=1"); !ready) {
    LOG_WARNINGF("Failed to tell the service manager: {}", ready.error());
  }
}

// 14. The WebSocket time-out in seconds, at least kMinWsTimeout.
int32_t WsTimeout(int32_t requested) {
  if (requested >= kMinWsTimeout) return requested;
  LOG_ERRORF("Requested WebSocket timeout too small, clamping to {} seconds...", kMinWsTimeout);
  return kMinWsTimeout;
}

// 17. The configuration service; it starts the store's change watch (device-side changes reach
// the service and the cloud-connect switch).
std::unique_ptr<svc::ConfigService> StartConfig(cfg::ConfigFile& store, sys::System& system,
                                                util::Chan<msg::Record> send, svc::ConfigOptions options) {
  auto config = svc::NewConfig(store, system, std::move(send), std::move(options));
  if (auto started = config->Start(); !started) LOG_ERRORF("Failed to start the configuration service: {}", started.error());
  config->RegisterPasswordSecret();
  return config;
}

// 18. The GPS receiver (on the I/O loop), when asked for.
std::unique_ptr<gps::Service> StartGps(bool wanted, svc::Config& config, platform::IoLoop& loop,
                                       const TestTimings& timings) {
  if (!wanted) return nullptr;
  auto receiver = gps::NewService(config, loop, GpsTimingFor(timings));
  receiver->Start();
  return receiver;
}

// 14-21. The management connection and the services behind it, made in this order. The
// dispatcher is made here already (it starts at step 26): the link follower registers through
// it and tells the statistics notifier of every link; it follows the connection from step 28.
struct Services {
  Services(const Options& opts, const VersionInfo& version, const TestTimings& timings, Runtime& runtime,
           info::InfoPort& info, const TlsAndStore& basis, const IniFile& settings)
      : ws_timeout(WsTimeout(opts.ws_timeout)),
        connection(conn::NewWsDialer(runtime.loop, opts.url, basis.tls), std::chrono::seconds(ws_timeout), info,
                   ConnTimingFor(timings)),
        shutdown_hook(runtime.stop.OnShutdown([this] { connection.Shutdown(); })),
        system(sys::NewSystem(opts.sn, opts.tenant, opts.latitude, opts.longitude, ws_timeout)),
        config(StartConfig(*basis.store, *system, connection.Send, ConfigOptionsFor(version, timings))),
        handlers(*config, *system, info, connection.Send, HandlerOptionsFor(timings)),
        gps_receiver(StartGps(opts.gps, *config, runtime.loop, timings)),
        tunnels(vpn::Tunnels::Start(runtime.loop,
                                    {.no_tunnel = opts.no_tunnel,
                                     .interface = opts.tunnel_interface_port,
                                     .admin_password = VpnAdminPassword(settings),
                                     .test_pause = timings.vpn_pause},
                                    connection.Send, info)),
        dispatcher(*system, connection.Send, connection.Receive),
        statistics(*system, stats::HooksOf(connection), *config, info, tunnels->Allowed(),
                   system->InterfaceState(runtime.loop), runtime.loop, StatsTimingFor(timings)),
        follower(dispatcher, statistics) {
    follower.OnDisconnect([this] { tunnels->CloseAll(); });
  }

  const int32_t ws_timeout;
  conn::Conn connection;                      // 15
  const StopRequest::Hook shutdown_hook;      // a stop from here on ends start-up through the graceful stop
  std::unique_ptr<sys::System> system;        // 16
  std::unique_ptr<svc::ConfigService> config; // 17
  svc::Handlers handlers;                     // the request handlers that act on the device
  std::unique_ptr<gps::Service> gps_receiver; // 18
  std::unique_ptr<vpn::Tunnels> tunnels;      // 19-20: the VPN bridge and the tunnel request handler
  MessageDispatcher dispatcher;
  stats::StatsNotifier statistics;            // 21; its task starts at step 28
  LinkFollower follower;                      // follows the connection from step 28
};

// 22-25. The streams: endpoints beside the management URL, for file retrieval ("/files") and
// remote shell sessions ("/streams"), and the services that use them.
struct Streams {
  Streams(const Options& opts, const TestTimings& timings, Runtime& runtime, const TlsAndStore& basis,
          Services& services)
      : files_url(SiblingUrl(opts.url, "/files")),
        terminal_url(SiblingUrl(opts.url, "/streams")),
        shell(runtime.loop, ShellOptionsFor(opts, terminal_url, timings),
              [&services] { return services.system->GetSerialNumber(); }, services.connection.Send) {
    LOG_DEBUGF("flagFiles: {}", files_url);
    LOG_DEBUGF("flagTerm: {}", terminal_url);
    // 23. The stream schemas.
    if (auto loaded = avro::InitializeSchemas(); !loaded) {
      LOG_ERRORF("Failed to initialize Avro schema: {}", loaded.error());
    }
    // 24. The log files and the file uploader.
    log_files.InitLogFiles(*basis.store);
    uploader = files::NewFileUploader(files_url, basis.tls, *services.system, services.connection.Send, runtime.loop,
                                      log_files, FilesTimingFor(timings));
    // 25. The remote shell service; after every break its sessions end, after the tunnels close.
    services.follower.OnDisconnect([this] { shell.KillAllSessions(); });
  }

  const std::string files_url;
  const std::string terminal_url;
  files::LogFiles log_files;
  std::unique_ptr<files::FileUploader> uploader;
  shell::Service shell;
};

// 26. Every request type to its handler; then the dispatcher starts. False when it cannot.
bool RouteRequests(Services& services, Streams& streams) {
  MessageDispatcher& dispatcher = services.dispatcher;
  svc::ConfigService& config = *services.config;
  svc::Handlers& handlers = services.handlers;
  stats::StatsNotifier& statistics = services.statistics;
  vpn::Tunnels& tunnels = *services.tunnels;
  files::FileUploader& uploader = *streams.uploader;
  shell::Service& shell = streams.shell;
  dispatcher.Route(msg::MessageType::GetConfiguration, [&config](msg::Message m) { config.Get(m); });
  dispatcher.Route(msg::MessageType::SetConfiguration, [&config](msg::Message m) { config.Set(m); });
  dispatcher.Route(msg::MessageType::GetLogs, [&handlers](msg::Message m) { handlers.HandleGetLogs(m); });
  dispatcher.Route(msg::MessageType::SetActivation, [&handlers](msg::Message m) { handlers.HandleKeyMessage(m); });
  dispatcher.Route(msg::MessageType::UpdateFirmware,
                   [&handlers](msg::Message m) { handlers.HandleFirmwareUpgradeRequest(m); });
  dispatcher.Route(msg::MessageType::ExecuteRemoteCommand,
                   [&handlers](msg::Message m) { handlers.HandleExecuteCommand(m); });
  dispatcher.Route(msg::MessageType::SetTime, [&handlers](msg::Message m) { handlers.HandleSetTime(m); });
  dispatcher.Route(msg::MessageType::GetStats, [&statistics](msg::Message m) { statistics.Send(m); });
  dispatcher.Route(msg::MessageType::GetInitStats, [&statistics](msg::Message m) { statistics.SendInit(m); });
  dispatcher.Route(msg::MessageType::OpenFileStreamSession, [&uploader](msg::Message m) { uploader.OpenSession(m); });
  dispatcher.Route(msg::MessageType::CloseFileStreamSession, [&uploader](msg::Message m) { uploader.CloseSession(m); });
  for (auto type : {msg::MessageType::OpenTunnel, msg::MessageType::CloseTunnel}) {
    dispatcher.Route(type, [&tunnels, type](msg::Message m) { tunnels.HandleTunnelOperation(std::move(m), type); });
  }
  dispatcher.Route(msg::MessageType::OpenRshSession, [&shell](msg::Message m) { shell.OpenSession(std::move(m)); });
  dispatcher.Route(msg::MessageType::StartRshTransfer, [&shell](msg::Message m) { shell.StartSession(std::move(m)); });
  dispatcher.Route(msg::MessageType::CloseRshSession, [&shell](msg::Message m) { shell.CloseSession(std::move(m)); });
  dispatcher.Route(msg::MessageType::SetTerminalSize, [&shell](msg::Message m) { shell.SetTerminalSize(std::move(m)); });
  if (auto started = dispatcher.Start(); !started) {
    LOG_ERRORF("Failed to start the message handlers: {}", started.error());
    return false;
  }
  return true;
}

// 27. The cloud-connect switch: the store's "agent/cloudmanaged" turns the link on and off, and
// the deactivation path re-runs its check.
void InstallCloudSwitch(CloudConnectSwitch& cloud_switch, svc::Handlers& handlers) {
  cloud_switch.Install();
  handlers.SetCloudConnectHook([&cloud_switch] { return cloud_switch.verify(); });
}

// 28-29. The statistics notifier's task (it reports the statistics of the current link) and the
// link follower (it registers after every connection and runs the disconnect actions after every
// break), then the switch loop on this thread until a stop signal; then the graceful stop, in its
// order.
int Run(Runtime& runtime, Services& services, Streams& streams, api::ApiServer& local_api, cfg::ConfigFile& store) {
  auto stats_task = platform::Thread::Start("stats", [&] { services.statistics.StartNotifications(); });
  if (!stats_task) {
    LOG_ERRORF("Failed to start the statistics notifier: {}", stats_task.error());
    return 1;
  }
  services.follower.Follow(services.connection.AfterConnect, services.connection.AfterDisconnect);

  runtime.stop.Running();
  services.connection.Start();

  // The link is closed and "disconnected" published; now the rest.
  services.tunnels->Stop();  // releases a close-all that the follower waits on
  streams.shell.Stop();     // and a kill-all
  services.follower.Stop();
  services.statistics.Stop();
  stats_task->Join();
  platform::EndChildren();
  if (services.gps_receiver) services.gps_receiver->Stop();
  services.config->Stop();  // releases a handler waiting on the activation queue
  services.dispatcher.Stop();
  streams.uploader->Stop();
  store.StopWatch();
  local_api.Stop();
  runtime.loop.Stop();
  LOG_NOTICE("Agent stopped");
  return 0;
}

}  // namespace

int RunAgent(int argc, char** argv) {
  platform::IgnoreSigpipe();
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before any thread starts: every one inherits it
  const std::string program = argc > 0 ? argv[0] : "agent";
  const VersionInfo version = BuildVersion();

  auto opts = OptionsAndLogOutput(argc, argv, version);                          // 1-4
  if (!opts) return opts.error();
  const TestTimings timings = ReadTestTimings(ProcessGetenv);  // test runs shrink the durations

  Runtime runtime;
  if (!runtime.Start()) return 1;

  info::InfoFile info(paths::Resolve(paths::kAgentInfo));                        // 5
  info.ApiInit();

  auto settings = SettingsAndIdentity(*opts, program, version, runtime);         // 6-9
  if (!settings) return settings.error();
  auto basis = OpenTlsAndStore(*opts, runtime);                                  // 10-12
  if (!basis) return basis.error();

  api::ApiServer local_api(runtime.loop, info);                                  // 13
  StartLocalApi(local_api, opts->api);

  Services services(*opts, version, timings, runtime, info, *basis, **settings); // 14-21
  Streams streams(*opts, timings, runtime, *basis, services);                    // 22-25

  if (!RouteRequests(services, streams)) return 1;                               // 26
  CloudConnectSwitch cloud_switch(*basis->store, *services.system, services.connection);  // 27
  InstallCloudSwitch(cloud_switch, services.handlers);

  return Run(runtime, services, streams, local_api, *basis->store);              // 28-29
}

}  // namespace agent::core
