#include "conn/conn.hpp"

#include <ctime>
#include <unordered_map>

#include "api/info_file.hpp"
#include "conn/ws_link.hpp"
#include "log/log.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace agent::conn {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kLogLimitSeconds = 3600;

std::mutex& LogLimitMutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, int64_t>& cacheLogLimit() {
  static std::unordered_map<std::string, int64_t> cache;
  return cache;
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// limitPeriodicLog: writes the line only when timeToLog allows it. Formatted kinds take the
// values; the key is always the unformatted text.
template <class... Args>
void limitPeriodicLog(LogKind kind, const char* file, int line, fmt::format_string<Args...> text, Args&&... args) {
  const fmt::string_view unformatted = text;
  const std::string_view key(unformatted.data(), unformatted.size());
  if (!timeToLog(key, NowSeconds())) return;
  const auto level = (kind == LogKind::PlainError || kind == LogKind::FormattedError) ? log::Level::Error
                                                                                      : log::Level::Notice;
  log::Write(level, file, line, fmt::format(text, std::forward<Args>(args)...));
}
#define LIMITED_LOG(kind, ...) limitPeriodicLog(kind, __FILE__, __LINE__, __VA_ARGS__)

Result<int> SystemYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!localtime_r(&now, &tm)) return Fail("localtime failed");
  return tm.tm_year + 1900;
}

// The marker files record only when traffic last arrived: touching them never stops a pump.
void MarkReceivedTraffic() {
  if (auto r = platform::TouchFile(paths::Resolve(paths::kTrafficRx)); !r) {
    LOG_ERRORF("Failed to create file for received traffic: {}", r.error());
  }
}

void MarkPingPong() {
  if (auto r = platform::TouchFile(paths::Resolve(paths::kPingPongRx)); !r) {
    LOG_ERRORF("Failed to create file for ping pong traffic: {}", r.error());
  }
}

}  // namespace

bool timeToLog(std::string_view key, int64_t now_seconds) {
  std::lock_guard lock(LogLimitMutex());
  auto [it, fresh] = cacheLogLimit().try_emplace(std::string(key), now_seconds);
  if (fresh) return true;
  if (now_seconds - it->second >= kLogLimitSeconds) {
    it->second = now_seconds;
    return true;
  }
  return false;
}

void ResetLogLimitForTesting() {
  std::lock_guard lock(LogLimitMutex());
  cacheLogLimit().clear();
}

std::string DateCommandTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Z %Y", &tm);
  return buf;
}

bool ntpUpdateRequired(int year) { return 2016 - year >= 10; }

Conn::Conn(std::string addr, platform::TlsConfig tls, std::chrono::seconds timeout, Timing timing)
    : addr_(std::move(addr)), tls_(std::move(tls)), timeout_(timeout), timing_(std::move(timing)) {}

Conn::~Conn() { Shutdown(); }

void Conn::Shutdown() {
  stop_.close();
  {
    std::lock_guard lock(m_);
    if (link_) link_->Close();
    if (disconnect_) disconnect_->close();
  }
  tasks_.Join();
}

std::chrono::steady_clock::time_point Conn::nextDeadline() const { return Clock::now() + timeout_; }

DisconnectReason Conn::DcReason() const {
  std::lock_guard lock(dc_m_);
  return dc_reason_;
}

void Conn::setDcReason(const std::string& reason) {
  std::lock_guard lock(dc_m_);
  dc_reason_ = {DateCommandTime(std::time(nullptr)), reason};
}

void Conn::ConnectionState(std::string_view state, std::optional<std::string_view> activation) {
  std::lock_guard lock(state_m_);
  if (activation) {
    LOG_DEBUG("Got the state as: ", fmt::format("[{} {}]", state, *activation));
  } else {
    LOG_DEBUG("Got the state as: ", fmt::format("[{}]", state));
  }
  auto& current = connection_map_["state"];
  if (current != state) {
    current = std::string(state);
    api::UpdateConnectionInfo(connection_map_);
  }
  if (activation) {
    activation_map_["status"] = std::string(*activation);
    activation_map_["key"] = "";
    api::UpdateActivationInfo(activation_map_);
  }
}

void Conn::Start() {
  for (;;) {
    auto command = util::Recv(CloudConnect);
    auto stop = util::Recv(stop_);
    if (util::Select(command, stop) != 0 || !command.value) return;
    handleSwitch(*command.value);
  }
}

void Conn::handleSwitch(const std::string& command) {
  LOG_DEBUG("Connect info is :", command);
  LOG_NOTICE("WEBCONN:Connect info is :", command);
  if (command == CreateCloudConnection) {
    cloudConnectEnabled_ = true;
    LOG_INFO("Initiating the webSocket connection");
    LOG_NOTICE("WEBCONN:Initiating the webSocket connection");
    createConnection(true);
  } else if (command == DisconnectCloudConnection) {
    cloudConnectEnabled_ = false;
    std::lock_guard lock(m_);
    if (disconnect_) {
      disconnect_->close();
      disconnect_.reset();
      LOG_INFO("Disconnected Write Pump");
      LOG_NOTICE("WSSCONN:Disconnected Write Pump");
    }
  }
}

void Conn::createConnection(bool on_switch_loop) {
  std::lock_guard connecting(connecting_);
  {
    // A connection made meanwhile by another task (a switch-on racing a reconnect) stands.
    std::lock_guard lock(m_);
    if (link_ && disconnect_ && !disconnect_->closed()) return;
  }
  updateDate();
  LOG_INFO("Creating Connection");
  LOG_NOTICE("WEBCONN:Creating Connection");
  for (;;) {
    if (!cloudConnectEnabled_ || stop_.closed()) return;
    Disconnect disconnect;
    {
      std::lock_guard lock(m_);
      disconnect_ = disconnect;
    }
    auto link = connect();
    if (link) {
      std::lock_guard lock(m_);
      if (!disconnect_ || !(*disconnect_ == disconnect)) {
        // Switched off while dialling: the new link is not wanted.
        (*link)->Close();
        return;
      }
      link_ = *link;
      tasks_.Spawn([this, l = *link, disconnect] { writePump(l, disconnect); });
      tasks_.Spawn([this, l = *link, disconnect] { readPump(l, disconnect); });
      break;
    }
    LIMITED_LOG(LogKind::PlainError, "FAILED to Create Connection ");
    ConnectionState("failed");
    setDcReason(link.error().text());
    // Wait for the retry; a switch command that arrives meanwhile is obeyed at once.
    const auto until = Clock::now() + timing_.retry;
    for (;;) {
      auto stop = util::Recv(stop_);
      auto off = util::Recv(disconnect);
      auto command = util::Recv(CloudConnect);
      const int fired = on_switch_loop ? util::SelectUntil(until, stop, off, command)
                                       : util::SelectUntil(until, stop, off);
      if (fired == 0) return;
      if (fired == 1) {
        if (!cloudConnectEnabled_) return;  // switched off
        break;                              // switched off and on again: try now
      }
      if (fired == 2) {
        if (command.value && *command.value == DisconnectCloudConnection) handleSwitch(*command.value);
        continue;  // "connect" while connecting changes nothing
      }
      break;  // time for the next attempt
    }
  }
  LOG_NOTICE("Successfully Connected to remote management");
  ConnectionState("connected");
  AfterConnect.Notify({});
}

Result<std::shared_ptr<WsLink>> Conn::connect() {
  DialOptions options;
  options.handshake_timeout = timing_.handshake;
  options.read_limit = 4096;
  options.on_connect = [](const std::string& host_port) {
    LIMITED_LOG(LogKind::FormattedNotice, "Intiating connection to {}", host_port);
  };
  // The callbacks run on the link's I/O thread while the link exists; they find it through
  // the pointer that Dial hands back below.
  auto self = std::make_shared<WsLink*>(nullptr);
  options.on_ping = [this, self](std::string_view payload) { onPing(*self, payload); };
  options.on_pong = [this, self](std::string_view) { onPong(*self); };
  std::string response;
  auto link = WsLink::Dial(addr_, tls_, std::move(options), &response);
  if (!link) {
    LIMITED_LOG(LogKind::FormattedError, "FAILED to connect to server: {}", link.error().text());
    return Fail(link.error());
  }
  *self = link->get();
  LOG_NOTICE("WSSCONN:Connection Response recevied Successfully");
  LOG_DEBUG("Connection response: ", response);
  return link;
}

void Conn::onPing(WsLink* link, std::string_view payload) {
  MarkPingPong();
  if (link) link->SetReadDeadline(nextDeadline());
  LOG_DEBUGF("Received Ping message: {}- Sending Pong", payload);
  LOG_NOTICE("WSSCONN:Received Ping message: ", payload, "- Sending Pong");
  // The link answers with a pong of the same payload as part of the read in progress.
  LOG_DEBUG("Pong Sent");
  LOG_NOTICE("WSSCONN:Pong Sent");
}

void Conn::onPong(WsLink* link) {
  MarkPingPong();
  if (link) link->SetReadDeadline(nextDeadline());
  LOG_DEBUG("Handling Pong response from gateway");
  LOG_NOTICE("WSSCONN:Handling Pong response from gateway");
}

Result<msg::Message> Conn::readJSON(WsLink& link) {
  auto frame = link.Read();
  if (!frame) {
    LOG_WARNINGF("Error in ReadMessage(): {}", frame.error().text());
    return Fail(frame.error());
  }
  auto message = msg::ParseMessage(frame->data);
  if (!message) {
    LOG_WARNINGF("JSON message parse error: {}", message.error().text());
    return Fail(message.error());
  }
  LOG_NOTICE("WSSCONN:message in readJson is ", msg::ToJson(*message));
  return message;
}

void Conn::readPump(std::shared_ptr<WsLink> link, Disconnect disconnect) {
  link->SetReadDeadline(nextDeadline());
  Error failure;
  for (;;) {
    auto message = readJSON(*link);
    if (!message) {
      failure = message.error();
      break;
    }
    link->SetReadDeadline(nextDeadline());
    auto queued = util::Send(Receive, std::move(*message));
    auto stop = util::Recv(stop_);
    if (util::Select(queued, stop) != 0) {
      failure = Error("agent stopping");
      break;
    }
    MarkReceivedTraffic();
  }
  LOG_WARNINGF("Error during read: {}", failure.text());
  LOG_NOTICE("WSSCONN:Error during read: ", failure.text());
  setDcReason(failure.text());

  bool broke_by_itself;
  {
    std::lock_guard lock(m_);
    broke_by_itself = disconnect_ && *disconnect_ == disconnect;
    if (link_ == link) link_.reset();
  }
  if (broke_by_itself && !stop_.closed()) {
    AfterDisconnect.Notify({});
    disconnect.close();
    LOG_DEBUG("Disconnected Write Pump");
    LOG_NOTICE("WSSCONN:Disconnected Write Pump");
  }
  link->Close();
  if (cloudConnectEnabled_ && !stop_.closed()) {
    tasks_.Spawn([this] { createConnection(false); });
  }
}

void Conn::writePump(std::shared_ptr<WsLink> link, Disconnect disconnect) {
  for (;;) {
    auto record = util::Recv(Send);
    auto off = util::Recv(disconnect);
    const int fired = util::Select(record, off);
    if (fired == 1) {
      LOG_NOTICE("Disconnecting the WebSocket connection");
      ConnectionState("disconnected");
      break;
    }
    if (!record.value) {  // nothing in the agent closes the send channel
      (void)link->WriteClose(1000, nextDeadline());
      break;
    }
    const std::string json = msg::ToJson(*record.value);
    LOG_DEBUGF("Writing message {}", json);
    LOG_NOTICE("WSSCONN:Writing message ", json);
    if (auto written = link->Write(json + "\n"); !written) {
      LOG_ERROR(written.error().text());
      setDcReason(written.error().text());
      break;
    }
  }
  link->Close();
}

void Conn::updateDate() {
  auto year = timing_.year ? timing_.year() : SystemYear();
  if (!year) {
    LOG_ERROR("Failed to get date, err: ", year.error().text());
    return;
  }
  LOG_DEBUGF("Got the year as: {}", *year);
  if (!ntpUpdateRequired(*year)) return;
  LOG_NOTICE("Server date/time not in sync, ntpdate command required");
  platform::Command cmd;
  cmd.argv = {paths::Resolve(paths::kShell), "-c", "ntpdate -s " + timing_.ntp_server};
  auto done = platform::Run(cmd);
  if (!done.status) LOG_ERRORF("Failed to update date and time error: {}\n", done.status.error().text());
}

}  // namespace agent::conn
