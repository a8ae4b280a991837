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
#include "platform/thread.hpp"

namespace agent::core {

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // The receive loop: takes every request and hands it to a worker.
  virtual Result<void> Start() = 0;
  // Sends the registration record on the link of the event; gives up once that link is gone.
  virtual void Register(const conn::LinkEvent& link) = 0;
};

using RequestHandler = std::function<void(msg::Message request)>;

// The request dispatcher (msgHandler). Requests are handled by a fixed pool of workers that
// take them straight from the receive channel, so requests run side by side while the channel's
// 256 slots hold back a flood.
class MessageDispatcher final : public MessageHandler {
 public:
  static constexpr size_t kWorkers = 3;

  MessageDispatcher(sys::System& system, util::Chan<msg::Record> send, util::Chan<msg::Message> receive,
                    size_t workers = kWorkers);
  ~MessageDispatcher() override;

  // Wiring at start-up: the handler of a request type. Types without a handler are unknown.
  void Route(msg::MessageType type, RequestHandler handler);

  // Starts the workers and returns; fails only when not a single worker could start.
  Result<void> Start() override;
  void Register(const conn::LinkEvent& link) override;
  // Ends the workers once their current requests are done, and waits for them.
  void Stop();

 private:
  void work();
  void handleMessage(msg::Message request);

  sys::System& system_;
  const util::Chan<msg::Record> send_;
  const util::Chan<msg::Message> receive_;
  const size_t worker_count_;
  std::map<msg::MessageType, RequestHandler> handlers_;
  const util::Chan<util::Empty> stop_{0};
  std::vector<platform::Thread> workers_;
};

// The connect/disconnect follower's duties: register after every connection; after every break
// run the disconnect actions (close every tunnel, kill every shell session) in order. The task
// that follows the connection's events (the statistics notifier's) calls them; the events come
// from the one switch loop of the connection, so they arrive in the order they happened.
class Follower {
 public:
  explicit Follower(MessageHandler& handler) : handler_(handler) {}
  // Wiring at start-up, before the events flow.
  void OnDisconnect(std::function<void()> action);
  void Connected(const conn::LinkEvent& link);
  void Disconnected();

 private:
  MessageHandler& handler_;
  std::vector<std::function<void()>> on_disconnect_;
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

  // handleCloudConnectChange: installs the store's event callback, then runs the check once
  // (forwarding only "connect").
  void Install();

  // The check: "connect", "disconnect" or "" (nothing to do), or an error.
  Result<std::string> check();
  // VerifyCloudConnect, the check-and-forward operation: called by the store's events, and
  // handed to the parts that must re-run the check (the deactivation path).
  Result<void> verify();

 private:
  cfg::ConfigFile& store_;
  sys::System& system_;
  conn::Conn& conn_;
  const SwitchTiming timing_;
  std::mutex serial_;  // two checks never interleave: each reads and then sets the store's flag
};

}  // namespace agent::core
