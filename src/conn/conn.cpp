#include "conn/conn.hpp"

#include <ctime>

#include "log/log.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace agent::conn {
namespace {

// "going away": the agent is stopping.
constexpr uint16_t kCloseGoingAway = 1001;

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

class WsDialer final : public Dialer {
 public:
  WsDialer(platform::IoLoop& loop, std::string url, net::TlsConfig tls)
      : loop_(loop), url_(std::move(url)), tls_(std::move(tls)) {}

  std::shared_ptr<DialAttempt> Dial(DialOptions options, std::function<void(Result<Dialed>)> done) override {
    return net::WsLink::DialAsync(loop_, url_, tls_, std::move(options), std::move(done));
  }

 private:
  platform::IoLoop& loop_;
  const std::string url_;
  const net::TlsConfig tls_;
};

}  // namespace

std::unique_ptr<Dialer> NewWsDialer(platform::IoLoop& loop, std::string url, net::TlsConfig tls) {
  return std::make_unique<WsDialer>(loop, std::move(url), std::move(tls));
}

std::string DateCommandTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Z %Y", &tm);
  return buf;
}

bool ntpUpdateRequired(int year) { return 2016 - year >= 10; }

Conn::Conn(std::unique_ptr<Dialer> dialer, std::chrono::seconds timeout, info::InfoPort& info, Timing timing)
    : dialer_(std::move(dialer)), timeout_(timeout), info_(info), timing_(std::move(timing)) {}

Conn::~Conn() {
  Shutdown();
  closeForStop();
}

void Conn::Shutdown() {
  stop_.close();
  // A notification that waits for a subscriber must not hold the switch loop up.
  AfterConnect.Close();
  AfterDisconnect.Close();
}

Clock::time_point Conn::nextDeadline() const { return Clock::now() + timeout_; }

DisconnectReason Conn::DcReason() const {
  std::lock_guard lock(dc_m_);
  return dc_reason_;
}

void Conn::setDcReason(const std::string& reason, uint64_t link) {
  std::lock_guard lock(dc_m_);
  if (link != 0 && link == dc_link_) return;
  dc_link_ = link;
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
    info_.UpdateConnectionInfo(connection_map_);
  }
  if (activation) {
    activation_map_["status"] = std::string(*activation);
    activation_map_["key"] = "";
    info_.UpdateActivationInfo(activation_map_);
  }
}

bool Conn::AnnounceSwitchOff() {
  offs_announced_.fetch_add(1);
  const bool linked = linked_.load();
  LOG_DEBUGF("Cloud connect switch-off announced (link up: {}): no new link until it is obeyed", linked);
  return linked;
}

void Conn::Start() {
  for (;;) {
    auto command = util::Recv(CloudConnect);
    auto event = util::Recv(events_);
    auto stop = util::Recv(stop_);
    const int fired = retry_at_ ? util::SelectUntil(*retry_at_, command, event, stop) : util::Select(command, event, stop);
    switch (fired) {
      case 0:
        if (command.value) handleSwitch(*command.value);
        break;
      case 1:
        if (auto* done = std::get_if<DialDone>(&*event.value)) {
          handleDialDone(*done);
        } else {
          handleBroken(std::get<LinkBroken>(*event.value));
        }
        break;
      case 2:
        closeForStop();
        return;
      default:  // the retry is due
        retry_at_.reset();
        if (std::exchange(fresh_connect_, false)) {
          createConnection();
        } else {
          attempt();
        }
        break;
    }
  }
}

void Conn::handleSwitch(const std::string& command) {
  LOG_DEBUG("Connect info is :", command);
  LOG_NOTICE("WEBCONN:Connect info is :", command);
  if (command == CreateCloudConnection) {
    cloudConnectEnabled_ = true;
    LOG_INFO("Initiating the webSocket connection");
    LOG_NOTICE("WEBCONN:Initiating the webSocket connection");
    // "connect" while connecting or connected changes nothing.
    if (idle()) createConnection();
  } else if (command == DisconnectCloudConnection) {
    cloudConnectEnabled_ = false;
    if (switchOffAnnounced()) ++offs_obeyed_;
    const bool had_link = !idle();
    if (attempt_) {
      attempt_->Cancel();
      attempt_.reset();  // its outcome is now stale
    }
    retry_at_.reset();
    fresh_connect_ = false;
    if (live_ && !live_->switched_off) {
      // The write pump ends the link; the read pump then fails, and its break is not followed
      // by a notification or a reconnect.
      live_->switched_off = true;
      linked_.store(false);
      live_->gone.close();
      live_->disconnect.close();
    }
    if (had_link) {
      LOG_INFO("Disconnected Write Pump");
      LOG_NOTICE("WSSCONN:Disconnected Write Pump");
    }
  }
}

void Conn::createConnection() {
  updateDate();
  LOG_INFO("Creating Connection");
  LOG_NOTICE("WEBCONN:Creating Connection");
  attempt();
}

void Conn::attempt() {
  if (switchOffAnnounced()) {
    LOG_INFO("Cloud connect is being switched off: not dialling");
    return;  // the "disconnect" on its way settles what comes next
  }
  const uint64_t generation = ++generation_;
  DialOptions options;
  options.handshake_timeout = timing_.handshake;
  options.read_limit = msg::kMaxMessageSize;
  options.on_connect = [](const std::string& host_port) {
    LOG_LIMITED(FormattedNotice, "Intiating connection to {}", host_port);
  };
  // Control frames arrive while the read pump reads, which starts after the link is known here.
  auto link = std::make_shared<std::weak_ptr<Link>>();
  options.on_ping = [this, link](std::string_view payload) {
    MarkPingPong();
    if (auto l = link->lock()) l->SetReadDeadline(nextDeadline());
    LOG_DEBUGF("Received Ping message: {}- Sending Pong", payload);
    LOG_NOTICE("WSSCONN:Received Ping message: ", payload, "- Sending Pong");
    // The link answers with a pong of the same payload as part of the read in progress.
    LOG_DEBUG("Pong Sent");
    LOG_NOTICE("WSSCONN:Pong Sent");
  };
  options.on_pong = [this, link](std::string_view) {
    MarkPingPong();
    if (auto l = link->lock()) l->SetReadDeadline(nextDeadline());
    LOG_DEBUG("Handling Pong response from gateway");
    LOG_NOTICE("WSSCONN:Handling Pong response from gateway");
  };
  attempt_ = dialer_->Dial(std::move(options), [this, generation, link](Result<Dialed> result) {
    if (result) *link = result->link;
    if (!events_.try_send(DialDone{generation, std::move(result)})) {
      LOG_ERROR("Connection events overflow: a dial outcome was dropped");
    }
  });
}

void Conn::handleDialDone(DialDone& done) {
  if (done.generation != generation_ || !attempt_) {  // a cancelled dial: its link is not wanted
    if (done.result) done.result->link->Close();
    return;
  }
  attempt_.reset();
  if (done.result) {
    linked_.store(true);
    if (switchOffAnnounced()) {
      // Cloud management was switched off while this dial was in flight: the link is not kept.
      linked_.store(false);
      done.result->link->Close();
      LOG_INFO("Cloud connect is being switched off: the new link is closed at once");
      return;
    }
  }
  Result<void> started;
  if (done.result) {
    LOG_NOTICE("WSSCONN:Connection Response recevied Successfully");
    LOG_DEBUG("Connection response: ", done.result->response);
    Live& live = live_.emplace();
    live.generation = done.generation;
    live.link = std::move(done.result->link);
    live.made = Clock::now();
    auto writer = platform::Thread::Start("wswrite", [this, l = live.link, d = live.disconnect, g = live.generation] {
      writePump(l, d, g);
    });
    auto reader = writer ? platform::Thread::Start("wsread", [this, l = live.link, g = live.generation] { readPump(l, g); })
                         : Result<platform::Thread>(Fail(writer.error()));
    if (writer && reader) {
      live.writer = std::move(*writer);
      live.reader = std::move(*reader);
      LOG_NOTICE("Successfully Connected to remote management");
      ConnectionState("connected");
      AfterConnect.Notify(LinkEvent{live.generation, live.gone});
      return;
    }
    // No thread for a pump: give the link up and try again at the next retry.
    started = Fail(reader ? writer.error() : reader.error());
    live.gone.close();
    live.disconnect.close();
    live.link->Close();
    live_.reset();
    linked_.store(false);
    LOG_LIMITED(FormattedError, "FAILED to connect to server: {}", started.error());
  } else {
    started = Fail(done.result.error());
    LOG_LIMITED(FormattedError, "FAILED to connect to server: {}", started.error());
  }
  LOG_LIMITED(PlainError, "FAILED to Create Connection ");
  ConnectionState("failed");
  setDcReason(started.error().text());
  retry_at_ = Clock::now() + timing_.retry;
}

void Conn::handleBroken(const LinkBroken& broken) {
  if (!live_ || live_->generation != broken.generation) return;
  live_->gone.close();
  if (!live_->switched_off) {
    AfterDisconnect.Notify(LinkEvent{live_->generation, live_->gone});
    live_->disconnect.close();
    LOG_DEBUG("Disconnected Write Pump");
    LOG_NOTICE("WSSCONN:Disconnected Write Pump");
  }
  live_->reader.Join();
  live_->writer.Join();  // ends now: its link is closed and its disconnect channel too
  const auto made = live_->made;
  live_.reset();
  linked_.store(false);
  if (!cloudConnectEnabled_) return;
  // A link that broke soon after it was made is not redialled before a retry period has passed
  // since it was made: a service that drops every link must not get a storm of handshakes.
  const auto due = made + timing_.retry;
  if (Clock::now() < due) {
    retry_at_ = due;
    fresh_connect_ = true;
    return;
  }
  createConnection();
}

void Conn::closeForStop() {
  if (attempt_) {
    attempt_->Cancel();
    attempt_.reset();
  }
  retry_at_.reset();
  if (live_) {
    // The close frame first: the write pump closes the link as it ends.
    (void)live_->link->WriteClose(kCloseGoingAway, Clock::now() + timing_.close);
    live_->switched_off = true;
    live_->gone.close();
    live_->disconnect.close();
    live_->link->Close();
    live_->reader.Join();
    live_->writer.Join();
    live_.reset();
    linked_.store(false);
  }
  ConnectionState("disconnected");
  // Releases every task that waits to send a record or a switch command: nothing will take
  // either any more.
  Send.close();
  CloudConnect.close();
}

Result<msg::Message> Conn::readJSON(Link& link) {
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
  LOG_NOTICE("WSSCONN:message in readJson is ", msg::ForLog(*message));
  return message;
}

void Conn::readPump(std::shared_ptr<Link> link, uint64_t generation) {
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
    if (util::TrySelect(queued) != 0) {
      // Every request worker is busy and the queue is full. Waiting for room is the agent's own
      // stall, not the service's silence: the read deadline runs again once there is room.
      link->SetReadDeadline(Clock::time_point::max());
      auto stop = util::Recv(stop_);
      if (util::Select(queued, stop) != 0) {
        failure = Error("agent stopping");
        break;
      }
      link->SetReadDeadline(nextDeadline());
    }
    MarkReceivedTraffic();
  }
  LOG_WARNINGF("Error during read: {}", failure.text());
  LOG_NOTICE("WSSCONN:Error during read: ", failure.text());
  setDcReason(failure.text(), generation);
  link->Close();
  auto report = util::Send(events_, Event(LinkBroken{generation}));
  auto stop = util::Recv(stop_);
  util::Select(report, stop);
}

void Conn::writePump(std::shared_ptr<Link> link, Disconnect disconnect, uint64_t generation) {
  for (;;) {
    auto record = util::Recv(Send);
    auto off = util::Recv(disconnect);
    // The switch-off comes first: records still waiting are not served once it has come.
    const int fired = util::Select(off, record);
    if (fired == 0) {
      LOG_NOTICE("Disconnecting the WebSocket connection");
      ConnectionState("disconnected");
      break;
    }
    if (!record.value) {  // the send channel is closed only when the agent stops
      (void)link->WriteClose(kCloseGoingAway, nextDeadline());
      break;
    }
    const std::string json = msg::ToJson(*record.value);
    const std::string shown = msg::ForLog(*record.value);
    LOG_DEBUGF("Writing message {}", shown);
    LOG_NOTICE("WSSCONN:Writing message ", shown);
    if (auto written = link->Write(json + "\n", false, nextDeadline()); !written) {
      LOG_ERROR(written.error().text());
      setDcReason(written.error().text(), generation);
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
  cmd.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timing_.clock_update);
  auto done = platform::Run(cmd);
  if (!done.status) LOG_ERRORF("Failed to update date and time error: {}\n", done.status.error().text());
}

}  // namespace agent::conn
