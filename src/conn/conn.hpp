// The management connection: the agent's one WebSocket link to the service's "/manager"
// endpoint. Every part that tells the service something puts a record on Send (no buffer: the
// sender waits until the write pump of a live link takes it); every received request is put on
// Receive for the dispatcher. The link is switched on and off through CloudConnect, retried
// every 10 seconds while wanted, and rebuilt after every break.
//
// One owner, the switch loop (Start), runs the whole lifecycle as a state machine over switch
// commands, dial outcomes and link breaks (each tagged with its link's generation), the retry
// deadline and stop. Dials run on the I/O loop, so the loop obeys a command at once whatever is
// in flight; only the two pumps of a live link are threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "info/info.hpp"
#include "msg/message.hpp"
#include "platform/thread.hpp"
#include "net/tls.hpp"
#include "net/ws_link.hpp"
#include "util/chan.hpp"
#include "util/notifier.hpp"

namespace agent::conn {

using net::Clock;
using net::DialAttempt;
using net::Dialed;
using net::DialOptions;
using net::Frame;
using net::Link;

inline constexpr std::string_view CreateCloudConnection = "connect";
inline constexpr std::string_view DisconnectCloudConnection = "disconnect";

// Time and reason of the last link failure; both empty until the first.
struct DisconnectReason {
  std::string TimestampDisconnect;
  std::string ReasonForDisconnect;
};

// What AfterConnect and AfterDisconnect deliver: which link, and a channel that is closed once
// that link has ended (so that work meant for one link never waits for the next).
struct LinkEvent {
  uint64_t generation = 0;
  util::Chan<util::Empty> gone;
};

// A part told of the links in their order: one came up (after-connect), the last one broke
// (after-disconnect). Both calls return at once.
class LinkReporter {
 public:
  virtual ~LinkReporter() = default;
  virtual void LinkStarted(const LinkEvent& link) = 0;
  virtual void LinkEnded() = 0;
};

// Starts dials; WsDialer below in the agent, fakes in tests.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // `done` is called exactly once, from any thread, and must not block.
  virtual std::shared_ptr<DialAttempt> Dial(DialOptions options, std::function<void(Result<Dialed>)> done) = 0;
};

// Dials the management URL with WsLink on the I/O loop.
std::unique_ptr<Dialer> NewWsDialer(platform::IoLoop& loop, std::string url, net::TlsConfig tls);

// The durations and hooks that tests shrink or replace.
struct Timing {
  Clock::duration retry = std::chrono::seconds(10);
  Clock::duration handshake = std::chrono::seconds(20);
  // How long a stop waits for the service to answer the close frame.
  Clock::duration close = std::chrono::seconds(1);
  // The longest run of the clock update before a connection.
  Clock::duration clock_update = std::chrono::seconds(10);
  // The calendar year of the system clock, or an error text.
  std::function<Result<int>()> year;
  std::string ntp_server = "pool.ntp.org";
};

class Conn {
 public:
  // The connection's state (and the activation status a registration brings) is published
  // through `info`.
  Conn(std::unique_ptr<Dialer> dialer, std::chrono::seconds timeout, info::InfoPort& info, Timing timing = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The switch loop: follows CloudConnect until Shutdown, then closes the link with a close
  // frame ("going away"), publishes "disconnected", releases every sender and returns.
  void Start();
  // Asks the switch loop to end; returns at once. Safe from any thread.
  void Shutdown();

  // State publisher: the connection state, and with a second text the activation status.
  void ConnectionState(std::string_view state, std::optional<std::string_view> activation = std::nullopt);

  DisconnectReason DcReason() const;

  // The cloud-connect switch calls this once it has decided on a switch-off, before it tells the
  // service and hands "disconnect" over: from then until that "disconnect" has been obeyed, no
  // dial starts and a dial still in flight never becomes a link. Gives whether a link is up now,
  // one on which the service can still be told. Safe from any thread.
  bool AnnounceSwitchOff();

  const util::Chan<msg::Record> Send{0};
  const util::Chan<msg::Message> Receive{256};
  const util::Chan<std::string> CloudConnect{1};
  util::Notifier<LinkEvent> AfterConnect;
  util::Notifier<LinkEvent> AfterDisconnect;

 private:
  // One link's switch-off signal: closing it ends that link's write pump.
  using Disconnect = util::Chan<util::Empty>;

  struct DialDone {
    uint64_t generation;
    Result<Dialed> result;
  };
  struct LinkBroken {
    uint64_t generation;
  };
  using Event = std::variant<DialDone, LinkBroken>;

  struct Live {
    // Written out: Clang cannot tell whether a nested struct with member initializers can be made
    // by default until the enclosing class is complete, and std::optional asks before that.
    Live() {}
    uint64_t generation = 0;
    std::shared_ptr<Link> link;
    Disconnect disconnect;
    // Closed as soon as the link is known to be over, before anyone is told: work waiting for
    // this link (a registration) gives up even while the after-disconnect event waits for it.
    util::Chan<util::Empty> gone{0};
    Clock::time_point made;
    bool switched_off = false;
    platform::Thread reader, writer;
  };

  void handleSwitch(const std::string& command);
  void handleDialDone(DialDone& done);
  void handleBroken(const LinkBroken& broken);
  void createConnection();
  void attempt();
  void closeForStop();
  bool idle() const { return !live_ && !attempt_ && !retry_at_; }
  bool switchOffAnnounced() const { return offs_announced_.load() != offs_obeyed_; }

  void readPump(std::shared_ptr<Link> link, uint64_t generation);
  void writePump(std::shared_ptr<Link> link, Disconnect disconnect, uint64_t generation);
  Result<msg::Message> readJSON(Link& link);
  Clock::time_point nextDeadline() const;
  // Records a failure as the last one. A link's first failure is its cause: what fails after it
  // on the same link (the other pump, on the connection the first one closed) does not replace
  // it. `link` is the link's generation, 0 for a failed dial.
  void setDcReason(const std::string& reason, uint64_t link = 0);
  void updateDate();

  const std::unique_ptr<Dialer> dialer_;
  const std::chrono::seconds timeout_;
  info::InfoPort& info_;
  const Timing timing_;

  // Owned by the switch loop.
  bool cloudConnectEnabled_ = false;
  uint64_t generation_ = 0;                   // of the newest dial
  std::shared_ptr<DialAttempt> attempt_;      // the dial in flight
  std::optional<Clock::time_point> retry_at_;  // when the next attempt is due
  bool fresh_connect_ = false;                // the due attempt starts a new createConnection
  std::optional<Live> live_;
  uint64_t offs_obeyed_ = 0;  // announced switch-offs whose "disconnect" has been handled

  // Shared with the switch: switch-offs announced so far, and whether a link is up. The loop
  // sets linked_ before it looks at the announcements, and the switch announces before it
  // reads linked_, so a link made as a switch-off is announced is either seen or not kept.
  std::atomic<uint64_t> offs_announced_{0};
  std::atomic<bool> linked_{false};

  // Dial outcomes and breaks, for the switch loop. At most one dial and one link exist at a
  // time, plus dials being cancelled, so a few slots never fill.
  const util::Chan<Event> events_{16};
  const util::Chan<util::Empty> stop_{0};  // closed by Shutdown

  mutable std::mutex dc_m_;
  DisconnectReason dc_reason_;
  uint64_t dc_link_ = 0;  // the link whose failure dc_reason_ holds

  std::mutex state_m_;
  std::map<std::string, std::string> connection_map_;
  std::map<std::string, std::string> activation_map_;
};

// The local time in the form of the date command: "Tue Dec  1 09:22:40 UTC 2020".
std::string DateCommandTime(std::time_t t);

// True when the clock shows the year 2006 or earlier (an unset clock).
bool ntpUpdateRequired(int year);

}  // namespace agent::conn
