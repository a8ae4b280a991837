/*
 * Serves requests to open and close tunnels and keeps the registry in a JSON file. TunnelHandler
 * passes requests and close-all signals over channels to a single task, which calls the bridge and
 * sends the replies; it is started on demand and ends when no item is announced. Callers announce
 * an item with promise before sending it and withdraw it if stop wins. StateFile saves and loads
 * the registry through EncodeState and DecodeState, with FormatTime and ParseTime for the times.
 * InitTunnelHandler has to run before the first request, because the task reads the bridge pointer
 * without a lock.
 */
#include "vpn/tunnels.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "msg/json.hpp"
#include "platform/file.hpp"

namespace agent::vpn {
namespace {

using SysClock = std::chrono::system_clock;

// Reads exactly n decimal digits at pos and fails on a short text, so a successful read also
// proves that s reaches pos + n.
Result<int> Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return Fail("too short");
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return Fail("not a digit");
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatTime(SysClock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division rounds towards zero, so times before 1970 need a borrow: -1.5 s gives secs -1 and
  // frac -500000000, which become -2 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  tm local{};
  ::localtime_r(&secs, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long off = local.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken off first, because / and % on a negative offset would put minus signs
    // among the digits: -12600 gives "-03:30".
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

Result<SysClock::time_point> ParseTime(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("parsing time \"{}\": not in RFC 3339 form", s)); };
  auto y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2), h = Digits(s, 11, 2), mi = Digits(s, 14, 2),
       se = Digits(s, 17, 2);
  // The digit checks come first: once the seconds at 17 and 18 were read, s has at least 19
  // characters and the separator indexes are in range.
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return bad();
  }
  size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are skipped, not rounded. Fewer are scaled up to nanoseconds below:
      // ".5" gives 5, then 500000000.
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) frac *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    auto oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    if (!oh || !om) return bad();
    offset = (*oh * 3600L + *om * 60L) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60) return bad();
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return bad();
  // The offset is subtracted to get UTC: 12:00:00+02:00 is 10:00:00Z. A second of 60 passes the
  // check above and rolls into the next minute.
  auto t = std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
           std::chrono::seconds(*se) - std::chrono::seconds(offset);
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(t + std::chrono::nanoseconds(frac)));
}

std::string EncodeState(const State& state) {
  std::string out = "{\"CascadeConnections\":";
  // An empty registry is written as null, which DecodeState reads back as an empty list.
  if (state.CascadeConnections.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < state.CascadeConnections.size(); ++i) {
      const auto& c = state.CascadeConnections[i];
      if (i) out += ',';
      out += "{\"Name\":";
      msg::AppendString(out, c.Name);
      out += ",\"Created\":";
      msg::AppendString(out, FormatTime(c.Created));
      out += c.IsPDN ? ",\"IsPDN\":true}" : ",\"IsPDN\":false}";
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

// A missing or null field keeps its default: an empty name, the epoch, or IsPDN false. A field of
// the wrong type fails the whole text, so no partly read registry is returned.
Result<State> DecodeState(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  State state;
  if (!j.is_object()) return Fail("not an object");
  auto it = j.find("CascadeConnections");
  if (it == j.end() || it->is_null()) return state;
  if (!it->is_array()) return Fail("CascadeConnections is not a list");
  for (const auto& c : *it) {
    if (!c.is_object()) return Fail("connection is not an object");
    CascadeConnection conn;
    if (auto n = c.find("Name"); n != c.end() && !n->is_null()) {
      if (!n->is_string()) return Fail("Name is not a string");
      conn.Name = n->get<std::string>();
    }
    if (auto t = c.find("Created"); t != c.end() && !t->is_null()) {
      if (!t->is_string()) return Fail("Created is not a string");
      auto parsed = ParseTime(t->get<std::string>());
      if (!parsed) return Fail(parsed.error());
      conn.Created = *parsed;
    }
    if (auto p = c.find("IsPDN"); p != c.end() && !p->is_null()) {
      if (!p->is_boolean()) return Fail("IsPDN is not a boolean");
      conn.IsPDN = p->get<bool>();
    }
    state.CascadeConnections.push_back(std::move(conn));
  }
  return state;
}

// Largest state file that is read: a list of a few tunnels, far below this.
constexpr size_t kMaxStateFile = 1 << 20;

StateFile::StateFile(std::string path) : path_(std::move(path)) {
  // Temporary files of a save that a power cut or a kill interrupted.
  if (int stale = platform::RemoveStaleTemporaries(path_); stale > 0) {
    LOG_INFOF("Removed {} stale temporary files of {}", stale, path_);
  }
}

Result<State> StateFile::LoadState() {
  auto text = platform::ReadFile(path_, kMaxStateFile);
  if (!text) {
    // A file that does not exist is an empty registry, not an error. Other failures are reported,
    // so an unreadable file is not mistaken for having no tunnels.
    if (::access(path_.c_str(), F_OK) != 0 && errno == ENOENT) return State{};
    return Fail(fmt::format("unable to open state file: {}", text.error().text()));
  }
  auto state = DecodeState(*text);
  if (!state) return Fail(fmt::format("unable to decode state file: {}", state.error().text()));
  return state;
}

Result<void> StateFile::SaveState(const State& state) {
  auto written = platform::WriteFileAtomic(path_, EncodeState(state), 0666);
  if (written) return {};
  // The writer's errors begin with the system call that failed.
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"open ", "cannot create temporary file"}, {"write ", "unable to encode state"},
      {"sync ", "unable to sync file"},          {"chmod ", "unable to set the file mode"},
      {"close ", "unable to close file"},        {"rename ", "unable to perform atomic rename"}};
  const std::string& text = written.error().text();
  std::string_view step = "unable to save state";
  for (const auto& [call, what] : kSteps) {
    if (text.starts_with(call)) step = what;
  }
  return Fail(Error(step, written.error()));
}

// Turns "[a,b]" into "a" and "b". Brackets are stripped only at the ends, spaces are kept, and
// empty pieces stay: "a,,b" gives three entries and an empty text gives one empty entry.
std::vector<std::string> SplitCommands(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  std::vector<std::string> out;
  for (;;) {
    auto pos = text.find(',');
    out.emplace_back(text.substr(0, pos));
    if (pos == std::string_view::npos) break;
    text.remove_prefix(pos + 1);
  }
  return out;
}

Result<OpenRequest> ParseOpenRequest(const msg::Message& request) {
  auto invalid = [](std::string reason) { return Fail("invalid data: " + reason); };
  if (!request.Data || !request.Data->is_object()) return invalid("missing data");
  const auto& data = *request.Data;
  OpenRequest out;
  auto name = data.find("ConnectionName");
  if (name == data.end()) return invalid("missing key ConnectionName");
  if (!name->is_string()) return invalid("key ConnectionName is not a string");
  out.name = name->get<std::string>();
  auto cmd = data.find("BridgeCommand");
  if (cmd == data.end()) return invalid("missing key BridgeCommand");
  if (!cmd->is_string()) return invalid("key BridgeCommand is not a string");
  // The type may be missing, which counts as "sra"; a value other than "pdn" or "sra" is refused.
  if (auto type = data.find("ConnectionType"); type != data.end()) {
    if (!type->is_string()) return invalid("key ConnectionType is not a string");
    const auto t = type->get<std::string>();
    if (t == "pdn") {
      out.pdn = true;
    } else if (t != "sra") {
      return invalid("unrecognized tunnel type");
    }
  }
  out.cmds = SplitCommands(cmd->get<std::string>());
  return out;
}

TunnelHandler::TunnelHandler(util::Chan<msg::Record> send, StateManager& state, BridgeFactory make_bridge,
                             TunnelInfo tunnel_info, util::Chan<util::Empty> stop)
    : send_(std::move(send)),
      state_(state),
      make_bridge_(std::move(make_bridge)),
      tunnel_info_(std::move(tunnel_info)),
      stop_(std::move(stop)) {}

TunnelHandler::~TunnelHandler() { Stop(); }

// Empties the saved registry before the factory runs, so a bridge that restores from it starts
// without the tunnels of an earlier run. If saving fails, the factory is called all the same.
// Without a bridge the handler still works: open and close requests are answered with a failure.
void TunnelHandler::InitTunnelHandler() {
  if (auto saved = state_.SaveState(State{}); !saved) {
    LOG_ERRORF("Failed to discard initial state: {}", saved.error());
  }
  auto bridge = make_bridge_();
  if (!bridge) {
    LOG_ERRORF("Failed to create the bridge: {}", bridge.error());
  } else {
    bridge_ = std::move(*bridge);
  }
}

// Announces one item and makes sure a task is there to take it; a result of true obliges the
// caller to send the item or call unpromise. Counting and starting share the lock under which run
// decides to end, so the task cannot leave for lack of work while an announced item is on its way.
bool TunnelHandler::promise() {
  std::lock_guard lock(m_);
  if (stopped_) return false;
  ++pending_;
  if (!running_) {
    // Joining under the lock cannot deadlock: a run clears running_ in its last locked section and
    // does not take the lock again.
    if (task_.Joinable()) task_.Join();  // an earlier run that has just ended
    auto task = platform::Thread::Start("tunnel", [this] { run(); });
    if (!task) {
      LOG_ERRORF("Failed to start the tunnel handler: {}", task.error());
      --pending_;
      return false;
    }
    task_ = std::move(*task);
    running_ = true;
  }
  return true;
}

void TunnelHandler::unpromise() {
  std::lock_guard lock(m_);
  --pending_;
}

void TunnelHandler::HandleTunnelOperation(msg::Message request, msg::MessageType mtype) {
  if (!promise()) return;
  util::SendCase<TunnelRequest> queued(operations_, TunnelRequest{std::move(request), mtype});
  util::RecvCase<util::Empty> stopped(stop_);
  // If stop wins or the channel is closed, the item was not delivered and the promise is taken
  // back; the request is dropped without a reply.
  if (util::Select(queued, stopped) != 0 || !queued.ok()) unpromise();
}

void TunnelHandler::CloseAll() {
  if (!promise()) return;
  util::SendCase<util::Empty> signal(close_all_, util::Empty{});
  util::RecvCase<util::Empty> stopped(stop_);
  if (util::Select(signal, stopped) != 0 || !signal.ok()) unpromise();
}

void TunnelHandler::Stop() {
  stop_.close();
  platform::Thread task;
  {
    std::lock_guard lock(m_);
    stopped_ = true;
    // Taken out under the lock but joined outside it, because the task needs the lock to finish. A
    // second call finds no task to join.
    task = std::move(task_);
  }
  if (task.Joinable()) {
    if (task.IsCurrent()) {
      task.Detach();
    } else {
      task.Join();
    }
  }
}

void TunnelHandler::run() {
  for (;;) {
    {
      std::lock_guard lock(m_);
      // The count is tested and running_ cleared in one locked step: a promise made just before
      // keeps the loop going, one made just after starts a new task.
      if (pending_ == 0) {
        running_ = false;
        return;
      }
    }
    util::RecvCase<TunnelRequest> op(operations_);
    util::RecvCase<util::Empty> all(close_all_);
    util::RecvCase<util::Empty> stopped(stop_);
    const int fired = util::Select(op, all, stopped);
    if (fired == 2 || (fired == 0 && !op.value) || (fired == 1 && !all.value)) {
      std::lock_guard lock(m_);
      running_ = false;
      return;
    }
    // The item is in hand, so it no longer counts as pending. A request announced while it is
    // being handled raises the count again and keeps the task for another round.
    unpromise();
    if (fired == 1) {
      // Without a bridge there is nothing to close: the signal is taken and has no effect.
      if (!bridge_) continue;
      LOG_NOTICE("Closing all tunnels...");
      if (auto r = bridge_->CloseAllTunnels(); !r) LOG_ERROR(r.error().text());
      continue;
    }
    const auto& req = op.value->request;
    if (op.value->mtype == msg::MessageType::OpenTunnel) {
      openTunnel(req);
    } else if (op.value->mtype == msg::MessageType::CloseTunnel) {
      closeTunnel(req);
      LOG_NOTICE("CloseTunnel Request complete");
    }
  }
}

void TunnelHandler::openTunnel(const msg::Message& request) {
  LOG_NOTICE("Handling OpenTunnel");
  bool success = false;
  if (auto parsed = ParseOpenRequest(request)) {
    // Published only for a request that parsed. A failed opening publishes "failed" afterwards; a
    // successful one publishes nothing more here.
    tunnel_info_({{"connectionName", ""}, {"tunnelOpState", "pending"}});
    Result<void> opened = bridge_ ? bridge_->OpenTunnel(parsed->name, parsed->pdn, parsed->cmds)
                                  : Result<void>(Fail("Tunnel bridge is not ready"));
    if (!opened) {
      tunnel_info_({{"connectionName", ""}, {"tunnelOpState", "failed"}});
    } else {
      success = true;
      LOG_NOTICEF("Tunnel {} creation successful.", parsed->name);
    }
  }
  respond(request, msg::MessageType::OpenTunnelResponse, success);
  if (success) LOG_NOTICE("OpenTunnel Request complete");
}

void TunnelHandler::closeTunnel(const msg::Message& request) {
  LOG_NOTICE("Handling CloseTunnel");
  bool success = false;
  const nlohmann::json* name = nullptr;
  if (request.Data && request.Data->is_object()) {
    if (auto it = request.Data->find("ConnectionName"); it != request.Data->end() && it->is_string()) name = &*it;
  }
  if (!name) {
    LOG_ERROR("Missing connection name.");
  } else if (!bridge_) {
    LOG_ERRORF("could not close tunnel: {}", "Tunnel bridge is not ready");
  } else if (auto r = bridge_->CloseTunnel(name->get<std::string>()); !r) {
    LOG_ERRORF("could not close tunnel: {}", r.error());
  } else {
    success = true;
  }
  respond(request, msg::MessageType::CloseTunnelResponse, success);
}

void TunnelHandler::respond(const msg::Message& request, msg::MessageType type, bool success) {
  auto reply = success ? msg::NewResponse(request, type, nlohmann::json{{"message", "success"}})
                       : msg::NewError(request, type, nlohmann::json{{"message", "failed"}});
  util::SendCase<msg::Record> sent(send_, msg::Record(std::move(reply)));
  util::RecvCase<util::Empty> stopped(stop_);
  // Waiting on stop as well keeps a send channel that nobody empties from blocking the task, and
  // with it the join in Stop; the reply is then dropped.
  util::Select(sent, stopped);
}

}  // namespace agent::vpn
