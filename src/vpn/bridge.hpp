// The tunnel bridge: site-to-site tunnels are cascade connections on the VPN bridge's virtual
// hub "BRIDGE". At start-up the VPN bridge is prepared once (only the administration port stays
// open, the hub is bridged to the tunnel interface). Afterwards a registry keeps the cascade
// connections the agent opened, in two pools ("sra" and "pdn") of at most two each, and hands
// itself to a state manager after every change. The VPN bridge service runs only while a tunnel
// needs it. All operations of one registry run on one task.
#pragma once

#include <atomic>
#include <mutex>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/error.hpp"
#include "platform/io_loop.hpp"
#include "util/chan.hpp"
#include "vpn/admin.hpp"

namespace agent::vpn {

// One opened tunnel (CascadeConnection).
struct CascadeConnection {
  std::string Name;
  std::chrono::system_clock::time_point Created;
  bool IsPDN = false;
};

// The persisted registry.
struct State {
  std::vector<CascadeConnection> CascadeConnections;
};

class StateManager {
 public:
  virtual ~StateManager() = default;
  virtual Result<State> LoadState() = 0;
  virtual Result<void> SaveState(const State& state) = 0;
};

// The tunnel operations.
class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual Result<void> CloseAllTunnels() = 0;
  virtual Result<void> CloseTunnel(const std::string& name) = 0;
  virtual Result<bool> IsIdle() = 0;
  virtual Result<void> OpenTunnel(const std::string& name, bool pdn, const std::vector<std::string>& cmds) = 0;
  virtual Result<void> RunCommands(const std::vector<std::string>& cmds) = 0;
  virtual void Stop() = 0;
};

inline constexpr std::string_view kHub = "BRIDGE";
inline constexpr std::string_view kErrNotFound = "not found";

struct BridgeOptions {
  // The I/O loop that administration sessions and the port check run on; needed for both.
  platform::IoLoop* loop = nullptr;
  std::string admin_password;  // never logged
  SessionTiming session;
  std::chrono::milliseconds vpncmd_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds service_timeout = std::chrono::seconds(30);  // "start" and "stop"
  Clock::duration bridge_look_pause = std::chrono::seconds(5);            // local bridge online?
  int bridge_looks = 3;
  Clock::duration ready_pause = std::chrono::seconds(1);                  // port 443 open?
  int ready_tries = 10;
  Clock::duration exit_wait = std::chrono::seconds(5);                    // a stopped service's process
  // Closed to end every wait early (the agent stopping).
  util::Chan<util::Empty> stop{0};
};

// The service control program, the command-line tool and the process check.
class Service {
 public:
  explicit Service(BridgeOptions options);
  const BridgeOptions& options() const { return options_; }

  // Starts the VPN bridge service unless it runs, then waits until its port accepts.
  Result<void> Start();
  // Stops the service and waits (bounded) until its process is gone.
  Result<void> Stop();
  // Runs a command list through the command-line tool; gives its output.
  Result<std::string> RunCommands(const std::vector<std::string>& cmds);
  // A logged-in administration session, with the service started first.
  Result<std::unique_ptr<Api>> OpenSession();
  // The process of that name, when one is alive.
  std::optional<pid_t> FindProcess(const std::string& name);

  // SetUpBridge: once at start-up, with the tunnel network interface.
  Result<void> SetUpBridge(const std::string& adapter);
  bool Ready() const { return setup_.load(); }

 private:
  Result<void> waitReady();
  // Every running process of that name (ended but unreaped ones are not running), or the first.
  std::vector<pid_t> findProcesses(const std::string& name, bool first_only);
  static void awaitExit(pid_t pid, Clock::time_point until);

  BridgeOptions options_;
  std::atomic<bool> setup_{false};
  std::mutex process_check_;
};

// New: the registry, restored from the state manager (whatever the server has beyond it is
// deleted). Fails with "Tunnel bridge is not ready" before a successful SetUpBridge, without
// touching the VPN bridge.
Result<std::unique_ptr<Bridge>> New(Service& service, StateManager& state);

// The output checks of the service control program ("the ... service has been started." etc.).
Result<void> CheckOutput(const std::string& output, std::string_view pattern, std::string_view error);
inline constexpr std::string_view kVpnBridgeStart = "the softether vpn bridge service has been started.";
inline constexpr std::string_view kBridgeAlreadyStarted =
    "softether vpn bridge service has been already started. run the \"vpnbridge stop\" command to stop this "
    "service.";
inline constexpr std::string_view kVpnBridgeStop =
    "stopping the softether vpn bridge service ... softether vpn bridge service has been stopped.";

}  // namespace agent::vpn
