// Tunnel requests and the tunnel state file. "OpenTunnel" and "CloseTunnel" requests and the
// close-all signal of a lost management link reach the tunnel bridge on one dedicated task, so
// bridge operations never overlap; each request is answered over the management link.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "info/info.hpp"
#include "msg/message.hpp"
#include "platform/lazy_task.hpp"
#include "util/chan.hpp"
#include "vpn/bridge.hpp"

namespace agent::vpn {

// The tunnel state file (stateManager): one JSON object, replaced atomically.
class StateFile final : public StateManager {
 public:
  explicit StateFile(std::string path);
  Result<State> LoadState() override;
  Result<void> SaveState(const State& state) override;

 private:
  const std::string path_;
};

// The file's text for a state, with its line feed.
std::string EncodeState(const State& state);
Result<State> DecodeState(std::string_view text);
// RFC 3339 in the local time zone, up to nine fraction digits without trailing zeros.
std::string FormatTime(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

// What an "OpenTunnel" request asks for.
struct OpenRequest {
  std::string name;
  bool pdn = false;
  std::vector<std::string> cmds;
};
// The request data, or "invalid data: <reason>".
Result<OpenRequest> ParseOpenRequest(const msg::Message& request);
// "[a,b]" gives "a" and "b": brackets at both ends are dropped, the rest split at every comma.
std::vector<std::string> SplitCommands(std::string_view text);

// The tunnel request handler. Its task serves requests one after the other; so that an idle
// agent keeps no thread for it, the task runs only while requests or close-all signals are on
// their way, and the next one starts it again.
class TunnelHandler {
 public:
  using BridgeFactory = std::function<Result<std::unique_ptr<Bridge>>()>;
  using TunnelInfo = std::function<void(const info::InfoMap&)>;

  // `stop` is closed by Stop; the bridge's own waits should watch it too.
  TunnelHandler(util::Chan<msg::Record> send, StateManager& state, BridgeFactory make_bridge, TunnelInfo tunnel_info,
                util::Chan<util::Empty> stop);
  ~TunnelHandler();

  // Discards the stored state, builds the bridge and starts the tunnel task.
  void InitTunnelHandler();
  // Queues a request; waits only while 10 are queued.
  void HandleTunnelOperation(msg::Message request, msg::MessageType mtype);
  // Hands the close-all signal to the task, waiting until it takes it.
  void CloseAll();
  // Ends the task once its current operation is done; later calls return at once.
  void Stop();

 private:
  struct TunnelRequest {
    msg::Message request;
    msg::MessageType mtype;
  };
  // A pass of the task: serves what is on its way.
  void serve();
  // A request or signal is on its way: the task runs until it has taken it.
  bool promise();
  void unpromise();
  void openTunnel(const msg::Message& request);
  void closeTunnel(const msg::Message& request);
  void respond(const msg::Message& request, msg::MessageType type, bool success);

  const util::Chan<msg::Record> send_;
  StateManager& state_;
  BridgeFactory make_bridge_;
  TunnelInfo tunnel_info_;
  const util::Chan<TunnelRequest> operations_{10};
  const util::Chan<util::Empty> close_all_{0};
  const util::Chan<util::Empty> stop_;
  std::unique_ptr<Bridge> bridge_;
  std::mutex m_;
  size_t pending_ = 0;  // sent or being sent, not yet taken by the task
  bool stopped_ = false;
  platform::LazyTask task_{"tunnel", [this] { serve(); }};
};

}  // namespace agent::vpn
