// The request dispatcher, the connect/disconnect follower and the cloud-connect switch: the
// small pieces between the management connection and the parts that do the work.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cfg/config_file.hpp"
#include "conn/conn.hpp"
#include "msg/message.hpp"
#include "sys/system.hpp"
#include "util/chan.hpp"
#include "util/task_group.hpp"

namespace agent::core {

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // The receive loop: takes every request and handles it on a task of its own.
  virtual void Start() = 0;
  // Sends the registration record.
  virtual void Register() = 0;
};

using RequestHandler = std::function<void(msg::Message request)>;

class msgHandler final : public MessageHandler {
 public:
  msgHandler(sys::System& system, util::Chan<msg::Record> send, util::Chan<msg::Message> receive);
  ~msgHandler() override;

  // Wiring at start-up: the handler of a request type. Types without a handler are unknown.
  void Route(msg::MessageType type, RequestHandler handler);

  void Start() override;
  void Register() override;
  // Tests: ends the receive loop, which then waits for the running handlers.
  void Stop();

 private:
  void handleMessage(msg::Message request);

  sys::System& system_;
  const util::Chan<msg::Record> send_;
  const util::Chan<msg::Message> receive_;
  std::map<msg::MessageType, RequestHandler> handlers_;
  const util::Chan<util::Empty> stop_{0};
  util::TaskGroup tasks_;
};

// The connect/disconnect follower: registers after every connection; after every break runs
// the disconnect actions (close every tunnel, kill every shell session) in order.
class Follower {
 public:
  Follower(MessageHandler& handler, util::Chan<util::Empty> after_connect,
           util::Chan<util::Empty> after_disconnect);
  void OnDisconnect(std::function<void()> action);
  // Runs until Stop.
  void Run();
  void Stop();

 private:
  MessageHandler& handler_;
  const util::Chan<util::Empty> after_connect_;
  const util::Chan<util::Empty> after_disconnect_;
  std::vector<std::function<void()>> on_disconnect_;
  const util::Chan<util::Empty> stop_{0};
};

struct SwitchTiming {
  // Pause after the "DeactivateAgent" notification so that it can be written.
  std::chrono::steady_clock::duration deactivate_pause = std::chrono::seconds(1);
  // Longest wait for a write pump to take the notification; with the link down it is dropped.
  std::chrono::steady_clock::duration deactivate_send = std::chrono::seconds(10);
};

// The cloud-connect switch: turns the management link on and off after the configuration key
// "cloudmanaged" of section "agent".
class CloudConnectSwitch {
 public:
  CloudConnectSwitch(cfg::ConfigFile& store, sys::System& system, conn::Conn& conn, SwitchTiming timing = {});

  // handleCloudConnectChange: installs the hook and the store's event callback, then runs the
  // check once (forwarding only "connect").
  void Install();

  // The check: "connect", "disconnect" or "" (nothing to do), or an error.
  Result<std::string> check();
  // The forward operation installed as VerifyCloudConnect.
  Result<void> verify();

 private:
  cfg::ConfigFile& store_;
  sys::System& system_;
  conn::Conn& conn_;
  const SwitchTiming timing_;
  std::mutex serial_;  // two checks never interleave: each reads and then sets the store's flag
};

}  // namespace agent::core
