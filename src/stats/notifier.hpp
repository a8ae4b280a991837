// The statistics notifier (stats): reports the device's state to the management service.
//
// Ten seconds after every connection it sends the init statistics ("InitStatsNotify") and the
// periodic statistics ("StatsNotify"), then the periodic statistics every period (the
// configuration key "agent/statsfrequency", at least 30 seconds, re-armed on every configuration
// change), and at once when the agent has just been activated or a network link changes. It
// answers "GetStats" and "GetInitStats", and once per run of the agent reports a fault that the
// device's watchdog has left behind ("FaultNotify").
//
// One task ("follower") follows the connection's after-connect and after-disconnect events: it
// does the follower's duties (registering, the disconnect actions) and runs the reporting loop of
// the current connection: at most one loop runs at a time. A new
// connection's loop replaces any loop still running, and a loop ends with its link (a loss, or a
// switch-off of cloud management), so reports never pile up for a link that is gone. The period
// is a Reticker on the I/O loop; the first report and the fault check are deadlines of the task's
// own wait. The data of a report is collected on a task of its own ("collect", one at a time,
// only while collecting): the device tools it runs may take up to a minute each, and meanwhile
// the follower keeps taking the connection's events, so the connection never waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "conn/conn.hpp"
#include "info/info.hpp"
#include "msg/message.hpp"
#include "platform/io_loop.hpp"
#include "platform/lazy_task.hpp"
#include "svc/config.hpp"
#include "sys/system.hpp"
#include "util/chan.hpp"
#include "util/notifier.hpp"
#include "util/reticker.hpp"

namespace agent::stats {

inline constexpr int64_t kDefaultStatsFrequency = 300;
inline constexpr int64_t kMinStatsFrequency = 30;

// GetStatsFrequency: the reporting period in seconds from "agent/statsfrequency"; 300 when it is
// missing or not a number, and never below `min` (30 on the device).
int64_t GetStatsFrequency(svc::Config& config, int64_t min = kMinStatsFrequency);

// The operations the dispatcher and start-up use (Stats).
class Stats {
 public:
  virtual ~Stats() = default;
  // "GetStats": a "StatsNotify" reply with the request's id.
  virtual void Send(const msg::Message& request) = 0;
  // "GetInitStats": an "InitStatsNotify" reply with the request's id.
  virtual void SendInit(const msg::Message& request) = 0;
  // The notifier's task: follows the connection until Stop.
  virtual void StartNotifications() = 0;
  // Ends the reporting loop running at the time of the call, if any (never a later one).
  virtual void StopNotifications() = 0;
};

// The durations that tests shrink.
struct NotifierTiming {
  // From a connection to its first reports, and to the fault check.
  util::Clock::duration first_report = std::chrono::seconds(10);
  // The length of one "second" of the period; the minimum period in those units.
  util::Clock::duration second = std::chrono::seconds(1);
  int64_t min_frequency = kMinStatsFrequency;
};

// What the notifier needs from the management connection.
struct ConnHooks {
  util::Chan<msg::Record> send;
  util::Notifier<conn::LinkEvent>* after_connect = nullptr;
  util::Notifier<conn::LinkEvent>* after_disconnect = nullptr;
  std::function<conn::DisconnectReason()> dc_reason;
  // The follower's duties, done first on each event (registering, the disconnect actions).
  std::function<void(const conn::LinkEvent&)> on_connect;
  std::function<void()> on_disconnect;
};

ConnHooks HooksOf(conn::Conn& conn);

class StatsNotifier final : public Stats {
 public:
  // `interface_state` is the link-change queue (System::InterfaceState); `loop` drives the period.
  // The reports' "deviceStates" are the remote-command permissions read through `info`.
  StatsNotifier(sys::System& system, ConnHooks conn, svc::Config& config, const info::InfoPort& info,
                bool can_setup_tunnel,
                util::Chan<bool> interface_state, platform::IoLoop& loop, NotifierTiming timing = {});
  ~StatsNotifier() override;

  void Send(const msg::Message& request) override;
  void SendInit(const msg::Message& request) override;
  void StartNotifications() override;
  void StopNotifications() override;
  // Ends StartNotifications (its running loop first).
  void Stop();

  // The two data maps (getStatsData, getInitStatsData).
  nlohmann::json getStatsData();
  nlohmann::json getInitStatsData();

 private:
  struct Loop;
  enum class Sent { Taken, Gone, Disconnected, Stopping };
  // What a report needs collected.
  struct Wanted {
    bool init = false;
    bool stats = false;
  };
  // A collection asked for the loop of one link.
  struct Job {
    Wanted wanted;
    uint64_t generation = 0;
  };
  // The data collected for the loop of one link.
  struct Collected {
    uint64_t generation = 0;
    std::optional<nlohmann::json> init;
    std::optional<nlohmann::json> stats;
  };

  // Asks for the data of a report for the running loop; asks made while a collection runs are
  // gathered into the next one.
  void collect(Wanted wanted);
  void startCollection();
  Collected gather(Job job);
  void collectPass();
  void deliver(Collected collected);

  void startLoop(const conn::LinkEvent& link);
  void endLoop();
  void resetReticker(const std::shared_ptr<util::Reticker>& reticker);
  void sendNotification(nlohmann::json data, msg::MessageType type);
  Sent sendRecord(msg::Record record);
  void sendFaults();

  sys::System& system_;
  const ConnHooks conn_;
  svc::Config& config_;
  const info::InfoPort& info_;
  const bool can_setup_tunnel_;
  const util::Chan<bool> interface_state_;
  platform::IoLoop& loop_;
  const NotifierTiming timing_;

  const util::Chan<uint64_t> stop_{10};           // StopNotifications: the loop's link generation
  std::atomic<uint64_t> running_{0};              // generation of the running loop's link; 0: none
  const util::Chan<util::Empty> shutdown_{0};     // closed by Stop
  const util::Chan<conn::LinkEvent> connected_{0};
  const util::Chan<conn::LinkEvent> disconnected_{0};

  // Owned by the task.
  std::unique_ptr<Loop> loop_state_;
  bool disconnect_seen_ = false;  // an after-disconnect arrived while a send waited
  bool fault_checked_ = false;    // the fault check runs once per process
  std::optional<util::Clock::time_point> fault_at_;
  bool fault_waiting_ = false;    // due, but no link to send it on yet
  bool fault_after_report_ = false;  // due while the first report was being collected
  Wanted wanted_;                 // asked for since the running collection started
  bool collecting_ = false;

  const util::Chan<Collected> collected_{1};  // never blocks the collector: one runs at a time
  std::mutex job_m_;
  std::optional<Job> job_;  // handed to the collector
  platform::LazyTask collector_{"collect", [this] { collectPass(); }};
};

}  // namespace agent::stats
