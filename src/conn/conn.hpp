// The management connection: the agent's one WebSocket link to the service's "/manager"
// endpoint. Every part that tells the service something puts a record on Send (no buffer: the
// sender waits until the write pump of a live link takes it); every received request is put on
// Receive for the dispatcher. The link is switched on and off through CloudConnect, retried
// every 10 seconds while wanted, and rebuilt after every break.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "msg/message.hpp"
#include "platform/tls.hpp"
#include "util/chan.hpp"
#include "util/notifier.hpp"
#include "util/task_group.hpp"

namespace agent::conn {

class WsLink;

inline constexpr std::string_view CreateCloudConnection = "connect";
inline constexpr std::string_view DisconnectCloudConnection = "disconnect";

// Time and reason of the last link failure; both empty until the first.
struct DisconnectReason {
  std::string TimestampDisconnect;
  std::string ReasonForDisconnect;
};

// The durations and hooks that tests shrink or replace.
struct Timing {
  std::chrono::steady_clock::duration retry = std::chrono::seconds(10);
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(20);
  // The calendar year of the system clock, or an error text.
  std::function<Result<int>()> year;
  std::string ntp_server = "pool.ntp.org";
};

class Conn {
 public:
  Conn(std::string addr, platform::TlsConfig tls, std::chrono::seconds timeout, Timing timing = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The switch loop: follows CloudConnect until Shutdown (the agent never calls it).
  void Start();
  // Tests: ends the switch loop, the link and every task of the connection.
  void Shutdown();

  // State publisher: the connection state, and with a second text the activation status.
  void ConnectionState(std::string_view state, std::optional<std::string_view> activation = std::nullopt);

  DisconnectReason DcReason() const;

  const util::Chan<msg::Record> Send{0};
  const util::Chan<msg::Message> Receive{256};
  const util::Chan<std::string> CloudConnect{1};
  util::Notifier<> AfterConnect;
  util::Notifier<> AfterDisconnect;

 private:
  // One connection attempt's switch-off signal: closing it ends that link's write pump.
  using Disconnect = util::Chan<util::Empty>;

  void createConnection(bool on_switch_loop);
  Result<std::shared_ptr<WsLink>> connect();
  void readPump(std::shared_ptr<WsLink> link, Disconnect disconnect);
  void writePump(std::shared_ptr<WsLink> link, Disconnect disconnect);
  Result<msg::Message> readJSON(WsLink& link);
  std::chrono::steady_clock::time_point nextDeadline() const;
  void setDcReason(const std::string& reason);
  void updateDate();
  void handleSwitch(const std::string& command);
  void onPing(WsLink* link, std::string_view payload);
  void onPong(WsLink* link);

  const std::string addr_;
  const platform::TlsConfig tls_;
  const std::chrono::seconds timeout_;
  const Timing timing_;

  std::atomic<bool> cloudConnectEnabled_{false};

  std::mutex m_;                        // guards disconnect_ and link_
  std::optional<Disconnect> disconnect_;  // absent after a switch-off
  std::shared_ptr<WsLink> link_;

  std::mutex connecting_;  // one createConnection at a time

  mutable std::mutex dc_m_;
  DisconnectReason dc_reason_;

  std::mutex state_m_;
  std::map<std::string, std::string> connection_map_;
  std::map<std::string, std::string> activation_map_;

  const util::Chan<util::Empty> stop_{0};  // closed by Shutdown
  util::TaskGroup tasks_;
};

// Rate-limited log lines: a text is written when it was never written or last written 3600
// seconds ago or more; the key is the unformatted text.
enum class LogKind { PlainError = 0, FormattedError = 1, PlainNotice = 2, FormattedNotice = 3 };
bool timeToLog(std::string_view key, int64_t now_seconds);
// Tests: forget what was written.
void ResetLogLimitForTesting();

// The local time in the form of the date command: "Tue Dec  1 09:22:40 UTC 2020".
std::string DateCommandTime(std::time_t t);

// True when the clock shows the year 2006 or earlier (an unset clock).
bool ntpUpdateRequired(int year);

}  // namespace agent::conn
