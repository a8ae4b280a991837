#include "vpn/tunnel_service.hpp"

#include <optional>

#include "log/log.hpp"
#include "platform/paths.hpp"

namespace agent::vpn {
namespace {

// Test runs shorten the bridge's pauses (login, readiness, local bridge).
void ApplyTestPauses(BridgeOptions& options, std::optional<std::chrono::milliseconds> pause) {
  if (!pause) return;
  options.session.login_pause = *pause;
  options.session.dial_retry = *pause;
  options.bridge_look_pause = *pause;
  options.ready_pause = *pause;
}

}  // namespace

Tunnels::Tunnels(BridgeOptions options, util::Chan<msg::Record> send, info::InfoPort& info)
    : stop_(options.stop),
      service_(std::move(options)),
      state_(paths::Resolve(paths::kLinkState)),
      handler_(
          std::move(send), state_, [this] { return New(service_, state_); },
          [&info](const info::InfoMap& tunnel) { info.UpdateTunnelInfo(tunnel); }, stop_) {}

Tunnels::~Tunnels() { Stop(); }

std::unique_ptr<Tunnels> Tunnels::Start(platform::IoLoop& loop, const TunnelSettings& settings,
                                        util::Chan<msg::Record> send, info::InfoPort& info) {
  // The password is masked wherever it might show; nothing logs it on purpose.
  log::SetSecret("vpn admin password", settings.admin_password);
  BridgeOptions options;
  options.loop = &loop;
  options.admin_password = settings.admin_password;
  ApplyTestPauses(options, settings.test_pause);
  std::unique_ptr<Tunnels> tunnels(new Tunnels(std::move(options), std::move(send), info));
  // 19. The VPN bridge.
  if (settings.no_tunnel) {
    LOG_INFO("Skipping tunnel setup");
  } else {
    LOG_INFO("Setting up SoftEther bridge...");
    if (auto r = tunnels->service_.SetUpBridge(settings.interface); !r) {
      LOG_ERRORF("Failed to set up SoftEther bridge: {}", r.error());
    } else {
      LOG_INFO("SoftEther bridge configured successfully.");
      tunnels->allowed_ = true;
    }
  }
  // 20. The tunnel request handler, also when tunnelling is not allowed.
  tunnels->handler_.InitTunnelHandler();
  return tunnels;
}

}  // namespace agent::vpn
