/*
 * Reports statistics and watchdog faults over whichever link is up. One task, running
 * StartNotifications, owns the per-link state and waits on everything that can cause a report:
 * link news, the timer, interface changes, activation and deadlines. Other threads reach it
 * through channels and a locked queue. It hands the slow gathering to a collector, gets the result
 * back as a message and sends it only if the link's generation still matches. Send and SendInit
 * stand apart: they gather and answer a request directly on the calling thread.
 */
#include "stats/notifier.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/strings.hpp"
#include "stats/device_stats.hpp"
#include "sys/net.hpp"

namespace agent::stats {
namespace {

// The longest period taken from the configuration (about 68 years): the timer's arithmetic must
// not overflow whatever the key holds.
constexpr int64_t kMaxStatsFrequency = INT32_MAX;

}  // namespace

// A missing or unreadable value falls back to the default, which then goes through the same limits
// as a configured one. With min 30, a value of 10 gives 30, 45 stays 45 and 3000000000 becomes
// 2147483647.
int64_t GetStatsFrequency(svc::Config& config, int64_t min) {
  int64_t freq = kDefaultStatsFrequency;
  if (auto value = config.GetValue("agent", "statsfrequency"); !value) {
    LOG_ERRORF("Could not get stats frequency value (use default value): {}", value.error());
  } else if (auto parsed = ParseDecimal(*value, "strconv.ParseInt"); !parsed) {
    LOG_ERRORF("Could not parse statsfrequency [{}]: {}", *value, parsed.error());
  } else {
    freq = *parsed;
  }
  LOG_INFOF("Found statsfrequency = {}", freq);
  if (freq >= min) return std::min(freq, kMaxStatsFrequency);
  LOG_INFOF("Use min stats frequency = {}", min);
  return min;
}

// The second hook refers to the connection itself, so the connection must outlive the hooks and
// the notifier that holds them.
ConnHooks HooksOf(conn::Conn& conn) {
  return {conn.Send, [&conn] { return conn.DcReason(); }};
}

// What belongs to one link. It exists from startLoop to endLoop, and the rest of the code takes a
// loop_state_ that is not null to mean that a link is up.
struct StatsNotifier::Loop {
  conn::LinkEvent link;
  std::shared_ptr<util::Reticker> reticker;
  uint64_t handler_id = 0;
  // Emptied when the first reports are asked for, so that they are asked for once per link.
  std::optional<util::Clock::time_point> first_at;  // the first reports are due
};

StatsNotifier::StatsNotifier(sys::System& system, ConnHooks conn, svc::Config& config, const info::InfoPort& info,
                             bool can_setup_tunnel, util::Chan<bool> interface_state, platform::IoLoop& loop,
                             NotifierTiming timing)
    : system_(system),
      conn_(std::move(conn)),
      config_(config),
      info_(info),
      can_setup_tunnel_(can_setup_tunnel),
      interface_state_(std::move(interface_state)),
      loop_(loop),
      timing_(timing) {}

// The task must have returned before this runs, since endLoop touches loop_state_ without a lock.
// The collector goes first because a collection works on this object's members. After a normal end
// of the task endLoop finds nothing to do.
StatsNotifier::~StatsNotifier() {
  collector_.Stop();  // a collection still running when the task ended
  endLoop();
}

// The news is queued before the wake is sent, so a task that has been woken finds it. Starts and
// ends share one queue, which keeps their order when several arrive before the task looks.
void StatsNotifier::LinkStarted(const conn::LinkEvent& link) {
  {
    std::lock_guard lock(news_m_);
    news_.emplace_back(link);
  }
  (void)news_ready_.try_send({});  // a wake already waiting covers this news too
}

void StatsNotifier::LinkEnded() {
  {
    std::lock_guard lock(news_m_);
    // An empty entry stands for the end of a link.
    news_.emplace_back(std::nullopt);
  }
  (void)news_ready_.try_send({});
}

// Closing is lasting, unlike a message: the main wait, a send in progress and the loop's own
// condition all see it, however often they look.
void StatsNotifier::Stop() { shutdown_.close(); }

// Asks for the end of the link running now and no other: if link 4 is replaced by link 5 before
// the task takes the message, onStopLoop sees 4 and leaves 5 alone. 0 means that no link is up, so
// no link may have that generation.
void StatsNotifier::StopNotifications() {
  if (const uint64_t generation = running_.load(); generation != 0) stop_.send(generation);
}

void StatsNotifier::StartNotifications() {
  // Queues that are closed (or never given) are replaced by ones that never deliver.
  util::Chan<bool> activation = config_.GetActivationInfo();
  util::Chan<bool> link_changes = interface_state_;
  // Nothing is ever sent on these, so a case built on one never fires. A closed channel, in
  // contrast, is ready at once each time, and leaving it in the wait would make the loop spin.
  const util::Chan<bool> never_bool{0};
  const util::Chan<util::Clock::time_point> never_tick{0};
  const util::Chan<util::Empty> never_gone{0};

  while (!shutdown_.closed()) {
    Loop* l = loop_state_.get();
    // The cases are built anew in each pass, because the handlers may start or end a link and with
    // it change which channels count.
    util::RecvCase<util::Empty> c_news(news_ready_);
    util::RecvCase<uint64_t> c_stop(stop_);
    util::RecvCase<util::Empty> c_shutdown(shutdown_);
    util::RecvCase<bool> c_link(link_changes);
    // Activation is received only while a link is up. Interface changes are received at any time,
    // and onLinkChange drops them when there is no link to report on.
    util::RecvCase<bool> c_activation(l ? activation : never_bool);
    util::RecvCase<util::Clock::time_point> c_tick(l ? l->reticker->C() : never_tick);
    util::RecvCase<util::Empty> c_gone(l ? l->link.gone : never_gone);
    util::RecvCase<Collected> c_collected(collected_);
    // The earlier of the two pending times. On a new link they can be equal; one timeout then
    // serves both, and onDeadline asks for the report before it looks at the fault.
    std::optional<util::Clock::time_point> deadline;
    if (l && l->first_at) deadline = l->first_at;
    if (fault_at_ && (!deadline || *fault_at_ < *deadline)) deadline = fault_at_;

    // The cases, in the order the wait is given them.
    enum : int { kLinkNews, kStopLoop, kShutdown, kLinkChange, kActivated, kTick, kLinkGone, kCollected };
    // The result is the position in this list, so the list and the enum above must change
    // together.
    const int fired = util::SelectList(
        {&c_news, &c_stop, &c_shutdown, &c_link, &c_activation, &c_tick, &c_gone, &c_collected}, deadline);
    switch (fired) {
      case kLinkNews:
        onLinkNews();
        break;
      case kStopLoop:
        // The value is empty when the channel is closed, and then there is no generation to
        // compare.
        if (c_stop.value) onStopLoop(*c_stop.value);
        break;
      case kShutdown:
        break;
      case kLinkChange:
        if (!c_link.value) {
          link_changes = never_bool;
        } else {
          onLinkChange();
        }
        break;
      case kActivated:
        if (!c_activation.value) {
          activation = never_bool;
        } else {
          onActivated();
        }
        break;
      case kTick:
        onTick();
        break;
      case kLinkGone:
        endLoop();
        break;
      case kCollected:
        onCollected(std::move(*c_collected.value));
        break;
      default:  // util::kTimedOut: a deadline
        onDeadline();
        break;
    }
    // A send that gave way to the news of the links, to the link's end or to the stop.
    if (std::exchange(news_waiting_, false)) onLinkNews();
    // A send that finds the link gone only gives up; the link's state is taken down here, before
    // the next wait can start more work for it.
    if (loop_state_ && loop_state_->link.gone.closed()) endLoop();
  }
  // Needed on shutdown too: it takes the configuration handler away and stops the timer.
  endLoop();
}

// The queue is swapped out under the lock and worked through without it, so a thread announcing a
// link never waits for startLoop. The queue may be empty: news added just before the swap is
// handled with the earlier news, and its own wake then finds nothing left.
void StatsNotifier::onLinkNews() {
  std::deque<std::optional<conn::LinkEvent>> news;
  {
    std::lock_guard lock(news_m_);
    news.swap(news_);
  }
  for (const auto& link : news) {
    if (link) {
      startLoop(*link);
    } else {
      endLoop();
    }
  }
}

void StatsNotifier::onStopLoop(uint64_t generation) {
  if (loop_state_ && generation == loop_state_->link.generation) endLoop();
}

void StatsNotifier::onLinkChange() {
  if (!loop_state_) return;
  LOG_INFO("Interface change detected, sending periodic stats");
  collect({.stats = true});
}

void StatsNotifier::onActivated() {
  LOG_INFO("Agent activated, sending periodic stats");
  collect({.stats = true});
}

void StatsNotifier::onTick() {
  LOG_INFO("Timer expired, sending periodic stats");
  collect({.stats = true});
}

// The order matters. The flag is cleared first, or faultDue would put the fault off again; the
// report goes before the fault that waited for it; and what was asked for meanwhile is collected
// last, for the link that is up now.
void StatsNotifier::onCollected(Collected collected) {
  collecting_ = false;
  deliver(std::move(collected));
  if (std::exchange(fault_after_report_, false)) faultDue();
  if (loop_state_ && (wanted_.init || wanted_.stats)) startCollection();
}

void StatsNotifier::onDeadline() {
  // One reading of the clock for both tests, so that two equal deadlines are handled in the same
  // pass.
  const auto now = util::Clock::now();
  if (Loop* l = loop_state_.get(); l && l->first_at && *l->first_at <= now) {
    // Cleared before the work, as a deadline left in the past would end every following wait at
    // once.
    l->first_at.reset();
    LOG_INFO("Sending init stats");
    collect({.init = true, .stats = true});
  }
  if (fault_at_ && *fault_at_ <= now) {
    fault_at_.reset();
    faultDue();
  }
}

// A fault waits for a running collection, is sent at once when the link is up and no news is
// pending, and is otherwise kept until startLoop gives it a new time.
void StatsNotifier::faultDue() {
  if (collecting_) {
    fault_after_report_ = true;  // the fault follows the report being collected
  } else if (loop_state_ && !news_waiting_) {
    sendFaults();
  } else {
    fault_waiting_ = true;
  }
}

// Expects no order from the announcements: a start without an end before it replaces the old link
// through endLoop, so there is never more than one handler or timer.
void StatsNotifier::startLoop(const conn::LinkEvent& link) {
  if (loop_state_) {
    LOG_INFO("A new connection replaces the running stats notifier");
    endLoop();
  }
  auto l = std::make_unique<Loop>();
  l->link = link;
  l->reticker = std::make_shared<util::Reticker>(loop_);
  // The handler holds the reticker, not the notifier: a call that races with its removal only
  // re-arms a reticker that is shut down, which does nothing.
  l->handler_id = config_.AddHandler([&config = config_, reticker = l->reticker, timing = timing_] {
    const int64_t freq = GetStatsFrequency(config, timing.min_frequency);
    LOG_INFOF("Resetting timer, frequency = {} seconds", freq);
    reticker->Start(freq * timing.second);
  });
  // Comes after the handler is registered. The other way round, a change of the configuration
  // between the two steps would be missed and the timer would keep the old period.
  resetReticker(l->reticker);
  l->first_at = util::Clock::now() + timing_.first_report;
  // The fault file is looked for after the first link of this notifier's life. Later links look
  // only when an earlier check was cut off or its report was not taken.
  if (!fault_checked_) {
    fault_checked_ = true;
    fault_at_ = l->first_at;
  } else if (fault_waiting_) {
    fault_waiting_ = false;
    fault_at_ = l->first_at;
  }
  // From here on StopNotifications can name this link.
  running_.store(link.generation);
  loop_state_ = std::move(l);
}

// May be called at any time; without a link it does nothing. The handler is removed before the
// timer is shut down, so that no new call of it begins on a dead timer.
void StatsNotifier::endLoop() {
  if (!loop_state_) return;
  LOG_NOTICE("Stopping stats notifier");
  config_.RemoveHandler(loop_state_->handler_id);
  loop_state_->reticker->Shutdown();
  loop_state_.reset();
  running_.store(0);
  // collecting_ is left as it is: the running job still delivers its result, and clearing the flag
  // here would let a second job start beside it.
  wanted_ = {};  // a collection still running is dropped when it ends
  // A fault check still waiting for its 10 seconds goes with the link it was meant for.
  if (fault_at_ || fault_after_report_) {
    fault_at_.reset();
    fault_after_report_ = false;
    fault_waiting_ = true;
  }
}

// Requests made during a collection are merged, not queued: two ticks and an interface change in
// that time lead to one further statistics report.
void StatsNotifier::collect(Wanted wanted) {
  if (!loop_state_) return;
  wanted_.init |= wanted.init;
  wanted_.stats |= wanted.stats;
  if (!collecting_) startCollection();
}

// Needs a link, as it reads the generation without a test; its callers check that. The job is
// stored before the wake, so the collector finds it.
void StatsNotifier::startCollection() {
  const Job job{.wanted = std::exchange(wanted_, {}), .generation = loop_state_->link.generation};
  {
    std::lock_guard lock(job_m_);
    job_ = job;
  }
  if (auto woken = collector_.Wake(); !woken) {
    LOG_ERRORF("Failed to start the statistics collection, collecting on the reporting task: {}", woken.error());
    {
      // The job is withdrawn before it is done here, or a later wake could run it a second time.
      std::lock_guard lock(job_m_);
      job_.reset();
    }
    // Holds up the task while it gathers. collecting_ stays false, since no result will come
    // through the channel.
    deliver(gather(job));
    return;
  }
  // Setting this after the wake is no race: results are received only by this same task, which is
  // still in this function.
  collecting_ = true;
}

// The swap takes the job away, so a pass without a new job does nothing. The gathering runs
// without the lock, which the task needs to store the next job.
void StatsNotifier::collectPass() {
  std::optional<Job> job;
  {
    std::lock_guard lock(job_m_);
    job.swap(job_);
  }
  if (job) collected_.send(gather(*job));
}

// Can run beside the task, so neither it nor the two functions it calls may touch loop_state_ or
// the task's flags. The generation travels with the data for deliver to compare.
StatsNotifier::Collected StatsNotifier::gather(Job job) {
  Collected collected{.generation = job.generation};
  if (job.wanted.init) collected.init = getInitStatsData();
  if (job.wanted.stats) collected.stats = getStatsData();
  return collected;
}

void StatsNotifier::deliver(Collected collected) {
  // The link may have ended or been replaced during the gathering: data collected for generation 4
  // is dropped when 5 is up.
  if (!loop_state_ || loop_state_->link.generation != collected.generation) {
    LOG_INFO("Statistics collected for a link that is gone: not sent");
    return;
  }
  const Loop* l = loop_state_.get();
  if (collected.init) sendNotification(std::move(*collected.init), msg::MessageType::InitStatsNotify);
  // The first send may have given way to link news or to the stop. Sending the second report then
  // would only delay what is waiting.
  if (!collected.stats || loop_state_.get() != l || news_waiting_ || shutdown_.closed()) return;
  // Still true after the send above: moving the contents out of an optional does not empty the
  // optional itself.
  if (collected.init) LOG_INFO("Sending periodic stats");
  sendNotification(std::move(*collected.stats), msg::MessageType::StatsNotify);
}

void StatsNotifier::resetReticker(const std::shared_ptr<util::Reticker>& reticker) {
  const int64_t freq = GetStatsFrequency(config_, timing_.min_frequency);
  LOG_INFOF("Resetting timer, frequency = {} seconds", freq);
  // The upper limit on the frequency matters here: even counted in nanoseconds, 2147483647 seconds
  // are about 2.1e18, below the 64-bit limit of about 9.2e18.
  reticker->Start(freq * timing_.second);
}

// Waits for the connection to take the record, but also for whatever makes that pointless, so the
// task cannot hang on a link nobody serves. Only Taken means that the record was handed over;
// after any other result it is gone, and the caller decides whether to build it again.
StatsNotifier::Sent StatsNotifier::sendRecord(msg::Record record) {
  if (!loop_state_) return Sent::Gone;
  util::SendCase<msg::Record> put(conn_.send, std::move(record));
  util::RecvCase<util::Empty> gone(loop_state_->link.gone);
  util::RecvCase<util::Empty> news(news_ready_);
  util::RecvCase<util::Empty> down(shutdown_);
  enum : int { kPut, kLinkGone, kLinkNews, kShutdown };  // in the order of the wait
  switch (util::Select(put, gone, news, down)) {
    case kPut:
      // A send can also end because the channel was closed, which counts as stopping.
      return put.ok() ? Sent::Taken : Sent::Stopping;
    case kLinkGone:
      return Sent::Gone;
    case kLinkNews:
      news_waiting_ = true;  // taken by the task's wait once the send has given way
      return Sent::News;
    default:  // kShutdown
      return Sent::Stopping;
  }
}

void StatsNotifier::sendNotification(nlohmann::json data, msg::MessageType type) {
  LOG_NOTICE("WSSCONN: sendNotification for mt ", msg::String(type));
  LOG_NOTICE("data is ", msg::DumpCompact(data));
  // A report that is not taken is not kept, as the next one carries newer values. The data is
  // moved here, so the log line above has to come first.
  if (sendRecord(msg::NewNotify(system_.GetSerialNumber(), type, std::move(data))) != Sent::Taken) {
    LOG_INFOF("{} not sent: the link is gone", msg::String(type));
  }
}

// Runs wholly on the caller's thread and needs no link state. Unlike sendRecord, this send watches
// neither the link's end nor the shutdown.
void StatsNotifier::Send(const msg::Message& request) {
  LOG_INFO("Sending New response stats notification");
  LOG_NOTICE("WSSCONN:Sending New response stats notification");
  auto reply = msg::NewResponse(request, msg::MessageType::StatsNotify, getStatsData());
  LOG_NOTICE("WSSCONN:stats response is ", msg::ToJson(reply));
  conn_.send.send(std::move(reply));
}

void StatsNotifier::SendInit(const msg::Message& request) {
  LOG_INFO("Sending New response init stats notification");
  LOG_NOTICE("WSSCONN:Sending New response init stats notification");
  auto reply = msg::NewResponse(request, msg::MessageType::InitStatsNotify, getInitStatsData());
  LOG_NOTICE("WSSCONN:Init stats response is ", msg::ToJson(reply));
  conn_.send.send(std::move(reply));
}

nlohmann::json StatsNotifier::getStatsData() {
  nlohmann::json data = nlohmann::json::object();
  data["system"] = system_.GetSystemInfo();
  const auto interfaces = sys::GetInterfaces();
  const auto routes = sys::GetRoutes();

  sys::InterfaceData lan;
  // Without eth0 the default entry is sent, so the key is present either way.
  if (auto it = interfaces.find("eth0"); it != interfaces.end()) lan = it->second;
  data["lan"] = lan;

  sys::InterfaceData wan{.Name = "wan"};
  // wwan0 is preferred over wwan1. A match replaces the whole entry, its name included; "wan"
  // remains as the name only when neither exists.
  if (auto it = interfaces.find("wwan0"); it != interfaces.end()) {
    wan = it->second;
    LOG_DEBUGF("WAN wwan0: {}", msg::DumpCompact(nlohmann::json(wan)));
  } else if (auto it1 = interfaces.find("wwan1"); it1 != interfaces.end()) {
    wan = it1->second;
    LOG_DEBUGF("WAN wwan1: {}", msg::DumpCompact(nlohmann::json(wan)));
  }
  data["wan"] = wan;

  data["gateway"] = "";
  for (const auto& [name, route] : routes) {
    // The first route whose flags contain G gives the gateway; without one the empty text set
    // above stays.
    if (route.Flags.find('G') != std::string::npos) {
      data["gateway"] = route.Gateway;
      LOG_DEBUGF("Default gateway: {}", route.Gateway);
      break;
    }
  }
  data["cell"] = GetCellData();
  data["allowTunnel"] = can_setup_tunnel_;
  info::AgentFileInfo info;
  (void)info_.Read(info);
  // When the file cannot be read or lacks the value, the key is still sent, as null.
  data["deviceStates"] = info.RemoteCommands ? nlohmann::json(*info.RemoteCommands) : nlohmann::json(nullptr);
  data["debugInfo"] = GetDebugInfo();
  // The hook may be unset; the default reason then fills both fields.
  const conn::DisconnectReason dc = conn_.dc_reason ? conn_.dc_reason() : conn::DisconnectReason{};
  data["lastDisConnectTime"] = dc.TimestampDisconnect;
  data["lastDisConnectReason"] = dc.ReasonForDisconnect;
  LOG_NOTICE("WSSCONN: lastDisConnectTime:  ", dc.TimestampDisconnect);
  LOG_NOTICE("WSSCONN: lastDisConnectReason:  ", dc.ReasonForDisconnect);
  LOG_NOTICE("WSSCONN: statsNotify ");
  LOG_NOTICE("data is ", msg::DumpCompact(data));
  return data;
}

// When the record cannot be read, the five identity texts are empty but their keys are still sent.
nlohmann::json StatsNotifier::getInitStatsData() {
  const ZelSharedStat stat = GetDeviceStats();
  nlohmann::json data = nlohmann::json::object();
  data["imei"] = TrimNul(stat.DeviceStats.ImeiNo);
  data["phone"] = TrimNul(stat.DeviceStats.PhoneNo);
  data["radio"] = TrimNul(stat.DeviceStats.RadioFwVer);
  data["firmwareCarrier"] = TrimNul(stat.DeviceStats.FirmwareCarrier);
  data["sn"] = TrimNul(stat.DeviceStats.SerialNoKTX);
  std::string model;
  constexpr size_t kMaxProductFile = 4096;  // one line naming the radio card
  if (auto product = platform::ReadFile(paths::Resolve(paths::kUsbProduct), kMaxProductFile)) {
    std::string_view text = *product;
    while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // Copies the text, because the view points into the file's content, which ends with this
    // block.
    model = text;
  } else {
    LOG_ERRORF("Failed to read {}", paths::kUsbProduct);
  }
  data["radioCardModel"] = model;
  return data;
}

// Reports the fault and deletes its file only after the record has been taken, so a fault met by a
// failing link is read and sent again later.
void StatsNotifier::sendFaults() {
  const std::string path = paths::Resolve(paths::kWatchdogFault);
  // Opened without blocking and only as a regular file: a FIFO in its place cannot hold this task.
  auto file = platform::OpenInputFile(path);
  if (!file) {
    // No file is the normal case and is not logged.
    if (!platform::IsMissing(path)) LOG_ERRORF("unable to check for watchdog faults: {}", file.error());
    return;
  }
  const struct stat& st = file->st;
  // The first line, up to and including its newline.
  auto head = platform::ReadAt(*file, 0, kMaxFaultReason);
  // A failure here is logged but does not stop the report; the timestamp and whatever was read are
  // still sent.
  std::optional<Error> failure;
  std::string line;
  if (!head) {
    failure = head.error();
  } else if (const size_t nl = head->find('\n'); nl != std::string::npos) {
    line = head->substr(0, nl + 1);
  } else {
    line = std::move(*head);
    // Fewer bytes than asked for without a newline mean that the file ended inside the line. At
    // exactly 4096 bytes the line was merely cut, which is no error.
    if (line.size() < kMaxFaultReason) failure = Error("EOF");
  }
  if (failure) LOG_ERRORF("cannot read fault reason: {}", *failure);
  // The file's modification time serves as the time of the fault. parseFaultReason takes the
  // newline off again.
  nlohmann::json data = {{"timestamp", static_cast<int64_t>(st.st_mtim.tv_sec)},
                         {"reason", parseFaultReason(line)}};
  if (sendRecord(msg::NewNotify(system_.GetSerialNumber(), msg::MessageType::FaultNotify, std::move(data))) !=
      Sent::Taken) {
    // Not reported yet: kept for the next connection.
    fault_waiting_ = true;
    return;
  }
  file->fd.reset();
  // If this fails the file stays, and a later check would report the same fault again.
  if (::unlink(path.c_str()) != 0) {
    LOG_ERRORF("cannot remove watchdog fault file: {}", SysError("remove", path, errno));
  }
}

}  // namespace agent::stats
