// The request dispatcher and the cloud-connect switch: small pieces between the management
// connection and the parts that do the work (the link follower is in follower.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cfg/config_file.hpp"
#include "conn/conn.hpp"
#include "msg/message.hpp"
#include "sys/system.hpp"
#include "platform/thread.hpp"
#include "util/chan.hpp"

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

// The request workers: how many may run at once, and how long a spare one waits for work
// before it ends.
struct PoolLimits {
  size_t max_workers = 32;
  util::Clock::duration idle = std::chrono::seconds(10);
};

// The request dispatcher (msgHandler). Requests run on a pool of workers ("worker<N>") that
// take them straight from the receive channel. The pool grows on demand: a worker that takes a
// request while no other waits starts one more, up to the cap, so that slow requests (a
// download, a remote command) never hold up quick ones. Spare workers end after a while idle;
// one always stays. Beyond the cap the channel's 256 slots hold a flood back.
class MessageDispatcher final : public MessageHandler {
 public:
  MessageDispatcher(sys::System& system, util::Chan<msg::Record> send, util::Chan<msg::Message> receive,
                    PoolLimits limits = {});
  ~MessageDispatcher() override;

  // Wiring at start-up: the handler of a request type. Types without a handler are unknown.
  void Route(msg::MessageType type, RequestHandler handler);

  // Starts the first worker and returns; fails only when it could not start.
  Result<void> Start() override;
  void Register(const conn::LinkEvent& link) override;
  // Ends the workers once their current requests are done, and waits for them.
  void Stop();

 private:
  struct Worker {
    size_t number = 0;
    bool done = false;  // the thread has ended (or is about to): join it
    platform::Thread thread;
  };

  Result<void> spawnLocked();
  void work(Worker* self);
  void handleMessage(msg::Message request);

  sys::System& system_;
  const util::Chan<msg::Record> send_;
  const util::Chan<msg::Message> receive_;
  const PoolLimits limits_;
  std::map<msg::MessageType, RequestHandler> handlers_;
  const util::Chan<util::Empty> stop_{0};

  std::mutex pool_m_;
  std::list<Worker> workers_;  // running ones and ended ones not joined yet
  size_t running_ = 0;         // workers not ended
  size_t idle_ = 0;            // workers waiting for a request
  bool spawn_fault_logged_ = false;
  bool busy_logged_ = false;  // until a worker is free again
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
  Result<std::string> checkLocked();

  cfg::ConfigFile& store_;
  sys::System& system_;
  conn::Conn& conn_;
  const SwitchTiming timing_;
  // Two checks never interleave (each reads and then sets the store's flag), and a check's
  // command is handed over before the next check runs.
  std::mutex serial_;
};

}  // namespace agent::core
