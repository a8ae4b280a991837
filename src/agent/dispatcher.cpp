#include "agent/dispatcher.hpp"

#include <thread>

#include "log/log.hpp"

namespace agent::core {

MessageDispatcher::MessageDispatcher(sys::System& system, util::Chan<msg::Record> send,
                                     util::Chan<msg::Message> receive, size_t workers)
    : system_(system), send_(std::move(send)), receive_(std::move(receive)), worker_count_(workers) {
  Route(msg::MessageType::Reboot, [this](msg::Message) { (void)system_.Reboot(); });
  Route(msg::MessageType::ResetCellStats, [this](msg::Message) { (void)system_.ResetCellStats(); });
}

MessageDispatcher::~MessageDispatcher() { Stop(); }

void MessageDispatcher::Route(msg::MessageType type, RequestHandler handler) { handlers_[type] = std::move(handler); }

Result<void> MessageDispatcher::Start() {
  LOG_INFO("Starting message handlers...");
  Error last;
  while (workers_.size() < worker_count_) {
    auto worker = platform::Thread::Start(fmt::format("worker{}", workers_.size()), [this] { work(); });
    if (!worker) {
      last = worker.error();
      LOG_ERRORF("Failed to start a request worker: {}", last);
      break;
    }
    workers_.push_back(std::move(*worker));
  }
  if (workers_.empty()) return Fail(last);
  return {};
}

void MessageDispatcher::Stop() {
  stop_.close();
  for (auto& worker : workers_) worker.Join();
  workers_.clear();
}

void MessageDispatcher::work() {
  for (;;) {
    auto request = util::Recv(receive_);
    auto stop = util::Recv(stop_);
    if (util::Select(request, stop) != 0 || !request.value) return;
    handleMessage(std::move(*request.value));
  }
}

void MessageDispatcher::handleMessage(msg::Message request) {
  LOG_NOTICEF("Handling request {} {}", msg::String(request.Type), request.RequestId);
  auto it = handlers_.find(request.Type);
  if (it == handlers_.end()) {
    LOG_ERRORF("Received unknown message type: {}", msg::String(request.Type));
    return;
  }
  it->second(std::move(request));
}

void MessageDispatcher::Register(const conn::LinkEvent& link) {
  const auto serial = system_.GetSerialNumber();
  LOG_INFOF("Registering device {}", serial);
  auto sent = util::Send(send_, msg::Record(msg::NewConnect(serial, system_.GetSystemInfoAsMap())));
  auto gone = util::Recv(link.gone);
  if (util::Select(sent, gone) != 0) LOG_WARNINGF("Registration of device {} dropped: the link is gone", serial);
}

void Follower::OnDisconnect(std::function<void()> action) { on_disconnect_.push_back(std::move(action)); }

void Follower::Connected(const conn::LinkEvent& link) { handler_.Register(link); }

void Follower::Disconnected() {
  for (auto& action : on_disconnect_) action();
}

CloudConnectSwitch::CloudConnectSwitch(cfg::ConfigFile& store, sys::System& system, conn::Conn& conn, SwitchTiming timing)
    : store_(store), system_(system), conn_(conn), timing_(timing) {}

void CloudConnectSwitch::Install() {
  store_.AddEventHandler([this](cfg::FileEventType event) {
    if (event != cfg::FileEventType::FileModified && event != cfg::FileEventType::FileCreated) return;
    (void)verify();
  });
  auto result = check();
  LOG_NOTICE("verifyConnectCondition string is: ", result ? *result : std::string());
  if (!result) {
    LOG_ERROR("Error while verifying connect condition, err: ", result.error());
  } else if (*result == conn::CreateCloudConnection) {
    conn_.CloudConnect.send(*result);
    LOG_DEBUG("Send info to conn package: ", *result);
  }
}

Result<std::string> CloudConnectSwitch::check() {
  std::lock_guard serial(serial_);
  auto config = store_.Read();
  if (!config) {
    LOG_ERROR("Failed to read config file");
    return Fail(config.error());
  }
  std::string value;
  if (auto section = config->find("agent"); section != config->end()) {
    if (auto key = section->second.find("cloudmanaged"); key != section->second.end()) value = key->second;
  }
  LOG_NOTICE("Cloud managed status :", value);
  if (value == "true") {
    LOG_NOTICE("Cloud Connect is Enabled");
    if (store_.IsCloudConnectEnabled()) {
      LOG_NOTICE("Cloud Connect already enabled, do nothing");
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
    auto note = msg::NewNotify(system_.GetSerialNumber(), msg::MessageType::DeactivateAgent, std::nullopt);
    // With the link down no write pump would ever take it: the switch-off must not wait for a
    // link that it is about to turn off.
    if (conn_.Send.send_until(std::move(note), util::Clock::now() + timing_.deactivate_send)) {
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
  auto result = check();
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
