#include "agent/startup.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "agent/dispatcher.hpp"
#include "agent/options.hpp"
#include "agent/settings.hpp"
#include "agent/timings.hpp"
#include "agent/version.hpp"
#include "api/info_file.hpp"
#include "api/server.hpp"
#include "cfg/config_file.hpp"
#include "conn/conn.hpp"
#include "gps/service.hpp"
#include "log/log.hpp"
#include "net/tls.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/io_loop.hpp"
#include "platform/process.hpp"
#include "platform/sd_notify.hpp"
#include "platform/url.hpp"
#include "shell/service.hpp"
#include "stats/notifier.hpp"
#include "sys/net.hpp"
#include "svc/config_service.hpp"
#include "sys/system.hpp"
#include "vpn/tunnel_service.hpp"

namespace agent::core {
namespace {

constexpr int kMinWsTimeout = 10;

// Replaces the first "/manager" of the management URL with another endpoint's path.
std::string SiblingUrl(const std::string& url, std::string_view path) {
  std::string out = url;
  if (auto pos = out.find("/manager"); pos != std::string::npos) out.replace(pos, 8, path);
  return out;
}

// The configuration service's options; test runs shrink the deadlines of the device tools.
svc::ConfigOptions ConfigOptionsFor(const VersionInfo& version, const TestTimings& timings) {
  svc::ConfigOptions options{.agent_version = version.Version};
  if (timings.tool_timeout) {
    options.tool_timeout = options.reload_timeout = options.command_timeout = options.download_timeout =
        *timings.tool_timeout;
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

// The connection's state goes to the agent info file.
class InfoFilePublisher final : public conn::StatePublisher {
 public:
  void UpdateConnectionInfo(const std::map<std::string, std::string>& info) override {
    api::UpdateConnectionInfo(info);
  }
  void UpdateActivationInfo(const std::map<std::string, std::string>& info) override {
    api::UpdateActivationInfo(info);
  }
};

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

}  // namespace

int RunAgent(int argc, char** argv) {
  platform::IgnoreSigpipe();
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const std::string program = argc > 0 ? argv[0] : "agent";

  // 1. Options.
  auto parsed = ParseOptions(std::vector<std::string>(argv, argv + argc), ProcessGetenv);
  if (!parsed) {
    std::fputs(parsed.error().message.c_str(), stderr);
    return parsed.error().status;
  }
  Options opts = *parsed;

  // 2-3. Log output.
  log::InitLogger({.module_name = "Telvarix ", .to_stdout = opts.logstdout, .split_lines = false});

  // 4. Version.
  const VersionInfo version = BuildVersion();
  if (opts.version) {
    std::fputs((String(version) + "\n").c_str(), stdout);
    return 0;
  }

  // Test runs shrink the device's durations; read here once.
  const TestTimings timings = ReadTestTimings(ProcessGetenv);

  // The one I/O loop: links, the local API, timers and every watched descriptor.
  platform::IoLoop loop;
  if (auto started = loop.Start(); !started) {
    LOG_ERRORF("Failed to start the I/O loop: {}", started.error());
    return 1;
  }

  if (auto reaper = platform::StartChildReaper(loop); !reaper) {
    LOG_ERRORF("Failed to watch the ends of children: {}", reaper.error());
  }
  // A stop signal is taken from here on, start-up included.
  StopRequest stop;
  StopSignalWatch signals(loop, [&stop] { stop.Request(); });

  // 5. Agent info file.
  api::ApiInit();

  // 6. Settings file.
  auto settings = OpenSettingsFile(opts.ini, loop);
  if (!settings) {
    std::fputs(fmt::format("Failed to read ini file, err: {}", settings.error().text()).c_str(), stdout);
    return 0;
  }

  // 7. Required parameters.
  if (opts.db.empty() || opts.url.empty() || opts.cert.empty()) {
    std::fputs("Missing required parameters [--cert, --db, --url]\n", stdout);
    std::fflush(stdout);
    std::fputs(Usage(program).c_str(), stderr);
    return 0;
  }

  // 8. Serial number.
  if (opts.sn.empty()) {
    if (auto eth0 = sys::GetNetworkInterfaceByName("eth0")) {
      opts.sn = eth0->MacAddress;
    } else {
      LOG_WARNINGF("Unable to get interface eth0: {}", eth0.error().text());
    }
    if (stop.Requested()) return StoppedDuringStartup();
    if (opts.sn.empty()) {
      std::fputs("A serial number is required\n", stdout);
      std::fflush(stdout);
      std::fputs(Usage(program).c_str(), stderr);
      return 0;
    }
  }

  // 9. What the agent runs with.
  LOG_NOTICEF("SERIAL_NUMBER = {}", opts.sn);
  LOG_NOTICEF("AGENT_DB = {}", opts.db);
  LOG_NOTICEF("AGENT_SERVER_URL = {}", opts.url);
  LOG_NOTICEF("LATITUDE = {:f}", opts.latitude);
  LOG_NOTICEF("LONGITUDE = {:f}", opts.longitude);
  LOG_NOTICEF("Version = {}", String(version));

  // 10. URL check.
  if (auto url = platform::ParseUrl(opts.url); !url) LOG_ERRORF("Invalid URL {}: {}", opts.url, url.error().text());

  // 11. TLS settings.
  auto tls = net::LoadTlsConfig(opts.cert, opts.insecure);
  if (!tls) {
    LOG_ERRORF("Invalid TLS configuration: {}", tls.error().text());
    return 0;
  }

  // 12. Configuration store.
  auto store = cfg::NewConfigFile(opts.db, loop);
  if (stop.Requested()) {
    if (store) (*store)->StopWatch();
    return StoppedDuringStartup();
  }
  if (!store) {
    LOG_ERRORF("Failed to open config file {}: {}", opts.db, store.error().text());
    return 0;
  }

  // 13. Local status API (the agent goes on without it).
  (void)api::StartApiService(loop, opts.api);
  if (auto ready = platform::NotifyServiceManager("READY=1"); !ready) {
    LOG_WARNINGF("Failed to tell the service manager: {}", ready.error());
  }

  // 14. WebSocket time-out.
  if (opts.ws_timeout < kMinWsTimeout) {
    LOG_ERRORF("Requested WebSocket timeout too small, clamping to {} seconds...", kMinWsTimeout);
    opts.ws_timeout = kMinWsTimeout;
  }

  // 15. Management connection.
  InfoFilePublisher publisher;
  conn::Conn connection(conn::NewWsDialer(loop, opts.url, *tls), std::chrono::seconds(opts.ws_timeout), publisher,
                        ConnTimingFor(timings));
  // A stop from here on ends start-up through the graceful stop below.
  const auto shutdown_hook = stop.OnShutdown([&connection] { connection.Shutdown(); });

  // 16. System service.
  auto system = sys::NewSystem(opts.sn, opts.tenant, opts.latitude, opts.longitude, opts.ws_timeout);

  // 17. The configuration service; it starts the store's change watch (device-side changes reach
  // the service and the cloud-connect switch).
  auto config = svc::NewConfig(**store, *system, connection.Send, ConfigOptionsFor(version, timings));
  if (auto started = config->Start(); !started) LOG_ERRORF("Failed to start the configuration service: {}", started.error());
  config->RegisterPasswordSecret();

  // 18. GPS receiver (on the I/O loop).
  std::unique_ptr<gps::Service> gps_receiver;
  if (opts.gps) {
    gps_receiver = gps::NewService(*config, loop, GpsTimingFor(timings));
    gps_receiver->Start();
  }

  // 19-20. VPN bridge set-up and the tunnel request handler.
  auto tunnels = vpn::Tunnels::Start(loop, {.no_tunnel = opts.no_tunnel,
                                      .interface = opts.tunnel_interface_port,
                                      .admin_password = VpnAdminPassword(**settings),
                                      .test_pause = timings.vpn_pause},
                                     connection.Send);

  // The dispatcher (started at step 26) and the follower's duties, which the statistics
  // notifier's task carries out: one task follows the connection's events.
  MessageDispatcher dispatcher(*system, connection.Send, connection.Receive);
  Follower follower(dispatcher);
  follower.OnDisconnect([&tunnels] { tunnels->CloseAll(); });

  // 21. Statistics notifier; its task starts at step 28.
  stats::ConnHooks hooks = stats::HooksOf(connection);
  hooks.on_connect = [&follower](const conn::LinkEvent& link) { follower.Connected(link); };
  hooks.on_disconnect = [&follower] { follower.Disconnected(); };
  stats::StatsNotifier statistics(*system, std::move(hooks), *config, tunnels->Allowed(), system->InterfaceState(loop),
                                  loop, StatsTimingFor(timings));

  // 22. Stream endpoints.
  LOG_DEBUGF("flagFiles: {}", SiblingUrl(opts.url, "/files"));
  LOG_DEBUGF("flagTerm: {}", SiblingUrl(opts.url, "/streams"));

  // 25. Remote shell service; after every break its sessions end, after the tunnels close.
  shell::Service shell(loop, ShellOptionsFor(opts, SiblingUrl(opts.url, "/streams"), timings),
                       [&system] { return system->GetSerialNumber(); }, connection.Send);
  follower.OnDisconnect([&shell] { shell.KillAllSessions(); });

  // 26. Dispatcher.
  dispatcher.Route(msg::MessageType::GetConfiguration, [&config](msg::Message m) { config->Get(m); });
  dispatcher.Route(msg::MessageType::SetConfiguration, [&config](msg::Message m) { config->Set(m); });
  dispatcher.Route(msg::MessageType::GetLogs, [&config](msg::Message m) { config->HandleGetLogs(m); });
  dispatcher.Route(msg::MessageType::SetActivation, [&config](msg::Message m) { config->HandleKeyMessage(m); });
  dispatcher.Route(msg::MessageType::UpdateFirmware,
                   [&config](msg::Message m) { config->HandleFirmwareUpgradeRequest(m); });
  dispatcher.Route(msg::MessageType::ExecuteRemoteCommand,
                   [&config](msg::Message m) { config->HandleExecuteCommand(m); });
  dispatcher.Route(msg::MessageType::SetTime, [&config](msg::Message m) { config->HandleSetTime(m); });
  dispatcher.Route(msg::MessageType::GetStats, [&statistics](msg::Message m) { statistics.Send(m); });
  dispatcher.Route(msg::MessageType::GetInitStats, [&statistics](msg::Message m) { statistics.SendInit(m); });
  for (auto type : {msg::MessageType::OpenTunnel, msg::MessageType::CloseTunnel}) {
    dispatcher.Route(type, [&tunnels, type](msg::Message m) { tunnels->HandleTunnelOperation(std::move(m), type); });
  }
  dispatcher.Route(msg::MessageType::OpenRshSession, [&shell](msg::Message m) { shell.OpenSession(std::move(m)); });
  dispatcher.Route(msg::MessageType::StartRshTransfer, [&shell](msg::Message m) { shell.StartSession(std::move(m)); });
  dispatcher.Route(msg::MessageType::CloseRshSession, [&shell](msg::Message m) { shell.CloseSession(std::move(m)); });
  dispatcher.Route(msg::MessageType::SetTerminalSize, [&shell](msg::Message m) { shell.SetTerminalSize(std::move(m)); });
  if (auto started = dispatcher.Start(); !started) {
    LOG_ERRORF("Failed to start the message handlers: {}", started.error());
    return 1;
  }

  // 27. Cloud-connect switch.
  CloudConnectSwitch cloud_switch(**store, *system, connection);
  cloud_switch.Install();
  config->SetCloudConnectHook([&cloud_switch] { return cloud_switch.verify(); });

  // 28. The follower: registers after every connection, runs the disconnect actions after every
  // break, and reports the statistics of the current connection.
  auto follower_task = platform::Thread::Start("follower", [&] { statistics.StartNotifications(); });
  if (!follower_task) {
    LOG_ERRORF("Failed to start the connection follower: {}", follower_task.error());
    return 1;
  }

  // 29. The switch loop, until a stop signal.
  stop.Running();
  connection.Start();

  // Graceful stop: the link is closed and "disconnected" published; now the rest.
  tunnels->Stop();  // releases a close-all that the follower waits on
  shell.Stop();     // and a kill-all
  statistics.Stop();
  follower_task->Join();
  platform::EndChildren();
  if (gps_receiver) gps_receiver->Stop();
  config->Stop();  // releases a handler waiting on the activation queue
  dispatcher.Stop();
  (*store)->StopWatch();
  api::StopApiService();
  loop.Stop();
  LOG_NOTICE("Agent stopped");
  return 0;
}

}  // namespace agent::core
