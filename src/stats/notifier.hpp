// The statistics notifier (stats): reports the device's state to the management service.
//
// Ten seconds after every connection it sends the init statistics ("InitStatsNotify") and the
// periodic statistics ("StatsNotify"), then the periodic statistics every period (the
// configuration key "agent/statsfrequency", at least 30 seconds, re-armed on every configuration
// change), and at once when the agent has just been activated or a network link changes. It
// answers "GetStats" and "GetInitStats", and once per run of the agent reports a fault that the
// device's watchdog has left behind ("FaultNotify").
//
// One task ("stats") runs the reporting loop of the current link: at most one loop runs at a
// time. The link follower tells it of every link that comes or goes (LinkStarted, LinkEnded);
// both calls only queue the news and return at once. A new link's loop replaces any loop still
// running, and a loop ends with its link (a loss, or a switch-off of cloud management), so reports
// never pile up for a link that is gone. The period is a Reticker on the I/O loop; the first
// report and the fault check are deadlines of the task's own wait. The data of a report is
// collected on a task of its own ("collect", one at a time, only while collecting): the device
// tools it runs may take up to a minute each, and meanwhile the task keeps taking the news of the
// links.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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
  // The notifier's task: reports until Stop.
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
  std::function<conn::DisconnectReason()> dc_reason;
};

ConnHooks HooksOf(conn::Conn& conn);

class StatsNotifier final : public Stats, public conn::LinkReporter {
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
  // A link came up: its reporting loop starts. Returns at once.
  void LinkStarted(const conn::LinkEvent& link) override;
  // The link broke: its reporting loop ends. Returns at once.
  void LinkEnded() override;
  // Ends StartNotifications (its running loop first).
  void Stop();

  // The two data maps (getStatsData, getInitStatsData).
  nlohmann::json getStatsData();
  nlohmann::json getInitStatsData();

 private:
  struct Loop;
  enum class Sent { Taken, Gone, News, Stopping };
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

  // The cases of the task's wait.
  void onLinkNews();
  void onStopLoop(uint64_t generation);
  void onLinkChange();
  void onActivated();
  void onTick();
  void onCollected(Collected collected);
  void onDeadline();
  // A fault check that is due: sent now, after the report being collected, or on the next link.
  void faultDue();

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

  // The news of the links, in order: a link that came, or (none) the end of the last one.
  std::mutex news_m_;
  std::deque<std::optional<conn::LinkEvent>> news_;
  const util::Chan<util::Empty> news_ready_{1};  // holds a wake while news may be queued

  // Owned by the task.
  std::unique_ptr<Loop> loop_state_;
  bool news_waiting_ = false;     // news of the links arrived while a send waited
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
