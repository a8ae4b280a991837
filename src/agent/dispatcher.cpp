/*
 * Runs requests from the receive channel on a pool of threads that grows and shrinks by itself,
 * and turns the management link on or off after a configuration key. In the pool, work() takes a
 * request, has spawnLocked() start a replacement when no other worker waits, and calls the routed
 * handler with pool_m_ released; the counters and the worker list change only under that mutex. In
 * the switch, Install() and verify() hold serial_ from the decision in checkLocked() until the
 * command is sent.
 */
#include "agent/dispatcher.hpp"

#include <algorithm>
#include <thread>

#include "log/log.hpp"

namespace agent::core {

MessageDispatcher::MessageDispatcher(sys::System& system, util::Chan<msg::Record> send,
                                     util::Chan<msg::Message> receive, PoolLimits limits)
    : system_(system), send_(std::move(send)), receive_(std::move(receive)), limits_(limits) {
  Route(msg::MessageType::Reboot, [this](msg::Message) { (void)system_.Reboot(); });
  Route(msg::MessageType::ResetCellStats, [this](msg::Message) { (void)system_.ResetCellStats(); });
}

MessageDispatcher::~MessageDispatcher() { Stop(); }

// The last handler routed for a type wins. Workers read handlers_ without a lock, so routing must
// be finished before Start().
void MessageDispatcher::Route(msg::MessageType type, RequestHandler handler) { handlers_[type] = std::move(handler); }

Result<void> MessageDispatcher::Start() {
  LOG_INFO("Starting message handlers...");
  std::lock_guard lock(pool_m_);
  if (running_ > 0) return {};
  return spawnLocked();
}

void MessageDispatcher::Stop() {
  // Closed before the lock is taken: a worker that gets pool_m_ after the swap sees this and adds
  // no thread that nobody would join.
  stop_.close();
  std::list<Worker> all;
  {
    std::lock_guard lock(pool_m_);
    all.swap(workers_);  // the nodes stay where they are: running workers still mark them
  }
  // Joined without pool_m_, because a worker needs that mutex to count itself out and would
  // otherwise never end.
  for (auto& worker : all) worker.thread.Join();
}

Result<void> MessageDispatcher::spawnLocked() {
  // Workers that ended are joined first, so that their numbers and stacks are free again.
  for (auto it = workers_.begin(); it != workers_.end();) {
    // A worker sets done as its last act under pool_m_, so one seen as done here has released the
    // mutex and can be joined while it is held.
    if (it->done) {
      it->thread.Join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  size_t number = 0;
  // Finds the lowest free number: with workers 0, 1 and 3 in the list, the new one becomes 2.
  while (std::any_of(workers_.begin(), workers_.end(), [number](const Worker& w) { return w.number == number; })) {
    ++number;
  }
  // The entry comes before the thread, which is given its address; a list keeps that address valid
  // while other entries come and go.
  Worker& worker = workers_.emplace_back();
  worker.number = number;
  // The new worker waits for pool_m_, held here, before it looks at the pool.
  auto thread = platform::Thread::Start(fmt::format("worker{}", number), [this, w = &worker] { work(w); });
  if (!thread) {
    workers_.pop_back();
    if (!std::exchange(spawn_fault_logged_, true)) {
      LOG_ERRORF("Failed to start a request worker: {}", thread.error());
    }
    return Fail(thread.error());
  }
  spawn_fault_logged_ = false;
  worker.thread = std::move(*thread);
  // Counted here and not by the thread itself, so a worker that takes a request before the new one
  // has run does not start yet another.
  ++running_;
  ++idle_;
  return {};
}

void MessageDispatcher::work(Worker* self) {
  std::unique_lock lock(pool_m_);
  for (;;) {
    // Only a spare worker (another one waits too) ends after a while without work; the last
    // one waiting sleeps until a request comes.
    const bool spare = idle_ > 1;
    lock.unlock();
    auto request = util::Recv(receive_);
    auto stop = util::Recv(stop_);
    const int fired = spare ? util::SelectUntil(util::Clock::now() + limits_.idle, request, stop)
                            : util::Select(request, stop);
    lock.lock();
    if (fired == 0 && request.value) {
      // From one waiting worker (running 1, idle 1), a request brings idle to 0 and a spawn makes
      // it running 2, idle 1. When the request is done idle is 2, and one of the two may time out
      // as a spare.
      --idle_;
      // Somebody must keep taking requests while this one works.
      if (idle_ == 0 && !stop_.closed()) {
        if (running_ < limits_.max_workers) {
          (void)spawnLocked();  // logged there; the requests wait meanwhile
        } else if (!std::exchange(busy_logged_, true)) {
          LOG_WARNINGF("All {} request workers are busy: further requests wait", limits_.max_workers);
        }
      }
      // The handler runs unlocked, or no other worker could take or finish a request until it
      // returned.
      lock.unlock();
      handleMessage(std::move(*request.value));
      lock.lock();
      ++idle_;
      busy_logged_ = false;
      continue;
    }
    // Checked again under the lock: if two waiting workers time out together, the first leaves and
    // lowers idle_ from 2 to 1, so the second stays.
    if (fired == util::kTimedOut && idle_ <= 1) continue;  // the others took work meanwhile
    break;
  }
  --idle_;
  --running_;
  self->done = true;
}

void MessageDispatcher::handleMessage(msg::Message request) {
  LOG_NOTICEF("Handling request {} {}", msg::String(request.Type), request.RequestId);
  auto it = handlers_.find(request.Type);
  if (it == handlers_.end()) {
    LOG_ERRORF("Received unknown message type: {}", msg::String(request.Type));
    return;
  }
  // Runs on the worker's own thread, and several workers may be inside the same handler at once.
  it->second(std::move(request));
}

void MessageDispatcher::Register(const conn::LinkEvent& link) {
  const auto serial = system_.GetSerialNumber();
  LOG_INFOF("Registering device {}", serial);
  auto sent = util::Send(send_, msg::Record(msg::NewConnect(serial, system_.GetSystemInfoAsMap())));
  auto gone = util::Recv(link.gone);
  if (util::Select(sent, gone) != 0) LOG_WARNINGF("Registration of device {} dropped: the link is gone", serial);
}

CloudConnectSwitch::CloudConnectSwitch(cfg::ConfigFile& store, sys::System& system, conn::Conn& conn, SwitchTiming timing)
    : store_(store), system_(system), conn_(conn), timing_(timing) {}

void CloudConnectSwitch::Install() {
  store_.AddEventHandler([this](cfg::FileEventType event) {
    if (event != cfg::FileEventType::FileModified && event != cfg::FileEventType::FileCreated) return;
    (void)verify();
  });
  // Taken after the callback is installed, so a change during this first check is not missed: its
  // verify() waits here and then reads the file again.
  std::lock_guard serial(serial_);
  auto result = checkLocked();
  LOG_NOTICE("verifyConnectCondition string is: ", result ? *result : std::string());
  if (!result) {
    LOG_ERROR("Error while verifying connect condition, err: ", result.error());
  } else if (*result == conn::CreateCloudConnection) {
    conn_.CloudConnect.send(*result);
    LOG_DEBUG("Send info to conn package: ", *result);
  }
}

// More than a query: it can flip the store's flag and send the notification. The caller has to act
// on the returned command, since the next check finds the flag already changed.
Result<std::string> CloudConnectSwitch::check() {
  std::lock_guard serial(serial_);
  return checkLocked();
}

Result<std::string> CloudConnectSwitch::checkLocked() {
  auto config = store_.Read();
  if (!config) {
    LOG_ERROR("Failed to read config file");
    return Fail(config.error());
  }
  // Stays empty when the section or key is absent. The comparison is exact, so a value such as
  // "True" also changes nothing.
  std::string value;
  if (auto section = config->find("agent"); section != config->end()) {
    if (auto key = section->second.find("cloudmanaged"); key != section->second.end()) value = key->second;
  }
  LOG_NOTICE("Cloud managed status :", value);
  if (value == "true") {
    LOG_NOTICE("Cloud Connect is Enabled");
    if (store_.IsCloudConnectEnabled()) {
      LOG_NOTICE("Cloud Connect already enabled, do nothing");
      // An unchanged setting is reported as an error, so a file event that did not touch this key
      // forwards no second command.
      return Fail("Cloud Connect already enabled");
    }
    store_.SetCloudConnectStatus(true);
    return std::string(conn::CreateCloudConnection);
  }
  if (value == "false") {
    LOG_WARNING("Cloud Connect is Disabled");
    LOG_NOTICE("WSSCONN:Cloud Connect is Disabled");
    if (!store_.IsCloudConnectEnabled()) {
      LOG_WARNING("Cloud Connect already disabled, not doing anything");
      LOG_NOTICE("WSSCONN:Cloud Connect already disabled, not doing anything");
      return Fail("Cloud Connect already disabled");
    }
    // From here on the connection makes no new link, not even from a dial already in flight;
    // with no link up now the notification has nowhere to go.
    const bool linked = conn_.AnnounceSwitchOff();
    auto note = msg::NewNotify(system_.GetSerialNumber(), msg::MessageType::DeactivateAgent, std::nullopt);
    // This must come before the disconnect command, as the link has to be up to carry it. By
    // default serial_ stays held for up to 10 seconds of sending plus 1 of pause, and other checks
    // wait that long.
    if (linked && conn_.Send.send_until(std::move(note), util::Clock::now() + timing_.deactivate_send)) {
      std::this_thread::sleep_for(timing_.deactivate_pause);
    } else {
      LOG_WARNING("DeactivateAgent notification not sent: the link is down");
    }
    conn_.ConnectionState("disconnected", "NOT_ACTIVATED");
    store_.SetCloudConnectStatus(false);
    return std::string(conn::DisconnectCloudConnection);
  }
  return std::string();
}

Result<void> CloudConnectSwitch::verify() {
  // The command is handed over before the next check runs, so the connection sees the commands
  // in the order the checks decided them.
  std::lock_guard serial(serial_);
  auto result = checkLocked();
  if (!result) {
    LOG_ERROR("Error: ", result.error());
    return Fail(result.error());
  }
  if (*result == conn::CreateCloudConnection || *result == conn::DisconnectCloudConnection) {
    LOG_DEBUG("Sending info to conn as: ", *result);
    LOG_NOTICE("WSSCONN:Sending info to conn as: ", *result);
    conn_.CloudConnect.send(*result);
  }
  return {};
}

}  // namespace agent::core
