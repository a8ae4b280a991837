// The VPN tunnel subsystem as start-up wires it: the VPN bridge set-up, the tunnel state file and
// the tunnel request handler with its task.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "info/info.hpp"
#include "msg/message.hpp"
#include "util/chan.hpp"
#include "vpn/bridge.hpp"
#include "vpn/tunnels.hpp"

namespace agent::vpn {

struct TunnelSettings {
  bool no_tunnel = false;       // --no-tunnel: no set-up, tunnelling not allowed
  std::string interface;        // --tunnel-interface-port
  std::string admin_password;   // the VPN bridge's administration password (settings file)
  std::optional<std::chrono::milliseconds> test_pause;  // test runs: every pause of the bridge
};

class Tunnels {
 public:
  // Sets up the VPN bridge (unless tunnels are disabled) and starts the tunnel request handler,
  // which runs whether or not the set-up succeeded.
  // Administration sessions run on the I/O loop; the tunnel state is published through `info`.
  static std::unique_ptr<Tunnels> Start(platform::IoLoop& loop, const TunnelSettings& settings,
                                        util::Chan<msg::Record> send, info::InfoPort& info);
  ~Tunnels();

  // Whether the VPN bridge was set up (the statistics' "allowTunnel").
  bool Allowed() const { return allowed_; }
  void HandleTunnelOperation(msg::Message request, msg::MessageType mtype) {
    handler_.HandleTunnelOperation(std::move(request), mtype);
  }
  // After every loss of the management link: waits until the tunnel task takes the signal.
  void CloseAll() { handler_.CloseAll(); }
  // Ends the tunnel task after its current operation (the agent stopping).
  void Stop() { handler_.Stop(); }

 private:
  Tunnels(BridgeOptions options, util::Chan<msg::Record> send, info::InfoPort& info);

  const util::Chan<util::Empty> stop_;
  Service service_;
  StateFile state_;
  TunnelHandler handler_;
  bool allowed_ = false;
};

}  // namespace agent::vpn
