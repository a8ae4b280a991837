/*
 * Manages cascade connections of a VPN bridge: it runs the bridge's service process, talks to its
 * administration port, and keeps the connections in memory and in a stored state. An operation
 * that needs the server opens its own session, which first makes sure that the service runs, then
 * changes links, saves, and lets the session close. SetUpBridge has to succeed before New hands
 * out a registry, and New first reconciles the stored connections with the links that the server
 * reports. The service is stopped again after set-up and whenever no connection remains, so later
 * operations start it on demand.
 */
#include "vpn/bridge.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "util/pattern.hpp"

#include "log/log.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "net/dial.hpp"

namespace agent::vpn {
namespace {

// One port for four uses that have to agree: the readiness probe, the administration session, the
// address given to vpncmd, and the one listener that SetUpBridge leaves enabled.
constexpr uint16_t kAdminPort = 443;
const std::string kSoftEtherUrl = fmt::format("127.0.0.1:{}", kAdminPort);
const std::string kHubName(kHub);

// A session that closes itself when the operation ends.
struct SessionGuard {
  // Declaring the destructor removes the implicit move, and the unique_ptr rules out copying, so a
  // guard stays in the scope that created it. Where an operation calls Close itself before
  // stopping the service, the destructor calls it a second time, so an Api has to accept that.
  std::unique_ptr<Api> api;
  ~SessionGuard() {
    if (api) api->Close();
  }
  Api* operator->() { return api.get(); }
};

// Holds the live connections in two pools, chosen by IsPDN, each sorted newest first and cut to
// two entries by CleanStale. The pools have no lock, so calls on one registry must not overlap.
class Registry final : public Bridge {
 public:
  Registry(Service& service, StateManager& state) : service_(service), state_(state) {}

  // Registering: newest first by Created; an equal time goes behind the entries it equals.
  void Register(CascadeConnection c) {
    auto& pool = c.IsPDN ? pdn_ : sra_;
    // The search stops at the first strictly older entry. With Created values 30, 20, 10, a new 20
    // stops at 10 and lands at index 2; with none older it goes to the end. CleanStale relies on
    // this order.
    auto it = std::find_if(pool.begin(), pool.end(), [&](const auto& e) { return e.Created < c.Created; });
    pool.insert(it, std::move(c));
  }

  // Deletes every connection beyond the two newest of each pool.
  Result<void> CleanStale(Api& api) {
    // With four entries in sra_ and one in pdn_, the names at sra_[2] and sra_[3] are collected.
    // The pools are trimmed only after all the deletions succeed, so a failure leaves them
    // unchanged.
    std::vector<std::string> surplus;
    for (size_t i = 2; i < sra_.size(); ++i) surplus.push_back(sra_[i].Name);
    for (size_t i = 2; i < pdn_.size(); ++i) surplus.push_back(pdn_[i].Name);
    for (const auto& name : surplus) {
      if (auto r = api.DeleteLink(kHubName, name); !r) {
        return Fail(fmt::format("cannot clean up connection {}: {}", name, r.error().text()));
      }
    }
    if (!surplus.empty()) {
      // The size checks matter: resize(2) on a shorter pool would pad it with blank connections,
      // which Save would then store.
      if (sra_.size() > 2) sra_.resize(2);
      if (pdn_.size() > 2) pdn_.resize(2);
    }
    return {};
  }

  // The server flushes first and the state is written last, so a failed flush returns with the
  // stored state untouched. Both pools go into one list; IsPDN sorts them apart again when Restore
  // registers them.
  Result<void> Save(Api& api) {
    if (auto f = api.Flush(); !f) return Fail(fmt::format("flush error: {}", f.error().text()));
    ::sync();
    State s;
    s.CascadeConnections = sra_;
    s.CascadeConnections.insert(s.CascadeConnections.end(), pdn_.begin(), pdn_.end());
    return state_.SaveState(s);
  }

  // New, from step 3 on (the session is open and the bridge was set up).
  Result<void> Restore(Api& api) {
    if (auto started = service_.Start(); !started) {
      LOG_ERRORF("Failed to Start the VPNbridge, err: {}", started.error());
      return started;
    }
    auto stored = state_.LoadState();
    if (!stored) return Fail(stored.error());
    auto links = api.EnumLink(kHubName);
    if (!links) return Fail(links.error());
    // One flag per server link, so that a link is claimed once even if the stored list repeats a
    // name. Stored A, B against server links B, C registers B, forgets A, and leaves C unmatched.
    std::vector<bool> matched(links->size(), false);
    for (const auto& c : stored->CascadeConnections) {
      for (size_t i = 0; i < links->size(); ++i) {
        if (!matched[i] && (*links)[i].Name == c.Name) {
          matched[i] = true;
          Register(c);
          break;
        }
      }
    }
    // Links that no stored connection claims are removed. A failed deletion is ignored here and
    // does not stop the restore.
    for (size_t i = 0; i < links->size(); ++i) {
      if (!matched[i]) (void)api.DeleteLink(kHubName, (*links)[i].Name);
    }
    if (auto r = CleanStale(api); !r) return r;
    if (auto r = Save(api); !r) return r;
    // With nothing restored there is no reason to keep the service running; the next OpenSession
    // starts it again.
    if (sra_.empty() && pdn_.empty()) (void)service_.Stop();
    return {};
  }

  Result<void> CloseAllTunnels() override {
    auto opened = service_.OpenSession();
    if (!opened) return Fail(opened.error());
    SessionGuard api{std::move(*opened)};
    for (const auto* pool : {&sra_, &pdn_}) {
      for (const auto& c : *pool) {
        if (auto r = api->DeleteLink(kHubName, c.Name); !r) return r;
      }
    }
    sra_.clear();
    pdn_.clear();
    if (auto r = Save(*api.api); !r) return r;
    // The session is closed before the service it talks to is stopped.
    api.api->Close();
    (void)service_.Stop();
    return {};
  }

  Result<void> CloseTunnel(const std::string& name) override {
    auto opened = service_.OpenSession();
    if (!opened) return Fail(opened.error());
    // Declared outside the inner block so that it outlives the session: the guard closes the
    // connection at the end of that block, before the service may be stopped.
    Result<void> result;
    {
      SessionGuard api{std::move(*opened)};
      result = closeOne(*api.api, name);
    }
    // Checked whatever the result was, even for an unknown name, because OpenSession may have
    // started the service just for this call.
    if (sra_.empty() && pdn_.empty()) {
      LOG_INFO("Last active connection was deleted. Stopping VPNbridge...");
      (void)service_.Stop();
    }
    return result;
  }

  Result<bool> IsIdle() override {
    auto opened = service_.OpenSession();
    if (!opened) return Fail(opened.error());
    SessionGuard api{std::move(*opened)};
    auto links = api->EnumLink(kHubName);
    // Idleness is judged by the server's links, not by the pools. Asking may itself start the
    // service, and this call does not stop it afterwards.
    if (!links) return Fail(links.error());
    return links->empty();
  }

  Result<void> OpenTunnel(const std::string& name, bool pdn, const std::vector<std::string>& cmds) override {
    auto opened = service_.OpenSession();
    if (!opened) return Fail(opened.error());
    SessionGuard api{std::move(*opened)};
    // Registered and saved before the commands run, because Restore deletes links whose names are
    // not in the stored state. If the link never comes to exist, the next Restore drops the entry
    // for want of a match. A third connection in a pool pushes out the one with the oldest
    // Created.
    Register({name, std::chrono::system_clock::now(), pdn});
    if (auto r = CleanStale(*api.api); !r) return r;
    if (auto r = Save(*api.api); !r) return r;
    if (auto r = service_.RunCommands(cmds); !r) return Fail(r.error());
    return {};
  }

  Result<void> RunCommands(const std::vector<std::string>& cmds) override {
    auto r = service_.RunCommands(cmds);
    if (!r) return Fail(r.error());
    return {};
  }

  void Stop() override { (void)service_.Stop(); }

 private:
  Result<void> closeOne(Api& api, const std::string& name) {
    std::vector<CascadeConnection>* pool = nullptr;
    std::vector<CascadeConnection>::iterator it;
    // sra_ is searched first and the search ends at the first match, so a name present in both
    // pools loses only its sra_ entry per call.
    for (auto* p : {&sra_, &pdn_}) {
      it = std::find_if(p->begin(), p->end(), [&](const auto& c) { return c.Name == name; });
      if (it != p->end()) {
        pool = p;
        break;
      }
    }
    if (!pool) return Fail(std::string(kErrNotFound));
    pool->erase(it);
    if (auto r = api.DeleteLink(kHubName, name); !r) return r;
    return Save(api);
  }

  Service& service_;
  StateManager& state_;
  std::vector<CascadeConnection> sra_;
  std::vector<CascadeConnection> pdn_;
};

}  // namespace

// Lower-cases ASCII letters and turns newlines into spaces before matching, so "VPN
// Bridge\nStarted" is searched as "vpn bridge started". Patterns therefore have to be written in
// lower case and on one line. A pattern that does not compile counts as no match and gives the
// caller's error text.
Result<void> CheckOutput(const std::string& output, std::string_view pattern, std::string_view error) {
  std::string text;
  for (char c : output) {
    char l = c == '\n' ? ' ' : static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    text.push_back(l);
  }
  LOG_DEBUGF("vpncmd output: {}", text);
  LOG_DEBUGF("expected is: {}", pattern);
  const auto re = util::Pattern::Compile(pattern);
  const bool match = re && re->Find(text).has_value();
  LOG_DEBUGF("output matches the expected: {}", match);
  if (!match) return Fail(std::string(error));
  return {};
}

Service::Service(BridgeOptions options) : options_(std::move(options)) {}

// Nothing is returned both when no such process runs and when the process directory cannot be
// read; Start then issues the start command in either case.
std::optional<pid_t> Service::FindProcess(const std::string& name) {
  auto all = findProcesses(name, true);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<pid_t> Service::findProcesses(const std::string& name, bool first_only) {
  std::lock_guard lock(process_check_);
  std::vector<pid_t> found;
  const std::string proc = paths::Resolve(paths::kProc);
  DIR* dir = ::opendir(proc.c_str());
  if (!dir) {
    LOG_ERRORF("Failed to verify process{}", SysError("open", proc, errno));
    return found;
  }
  std::vector<std::string> entries;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    // Skips symbolic links such as /proc/self, which would show a process a second time.
    if (n != "." && n != ".." && e->d_type != DT_LNK) entries.push_back(std::move(n));
  }
  ::closedir(dir);
  // The names sort as text, so 1200 comes before 345, and a first_only search does not necessarily
  // give the lowest PID.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    if (ec != std::errc() || p != entry.data() + entry.size()) continue;  // not a process
    const std::string path = proc + "/" + entry + "/status";
    constexpr size_t kMaxStatusFile = 64 * 1024;  // a few dozen short lines
    auto status = platform::ReadFile(path, kMaxStatusFile);
    if (!status) continue;  // gone meanwhile
    std::string first = status->substr(0, status->find('\n'));
    // The first line reads "Name:", a tab, then the name, so six characters are skipped before
    // comparing. The length check comes first because substr throws when its start lies beyond the
    // end.
    if (first.size() < 6 || first.substr(6) != name) continue;
    // A process that has ended but is not yet reaped still answers signal 0: it is not running.
    if (status->find("\nState:\tZ") != std::string::npos || status->find("\nState:\tX") != std::string::npos) {
      LOG_DEBUGF("Process {} with PID {} is {}: ", name, pid, "dead");
      continue;
    }
    std::string_view state = "unknown";
    // Signal 0 delivers nothing and only tests for existence. EPERM means that the process exists
    // but may not be signalled by us, so it counts as alive.
    if (::kill(pid, 0) == 0 || errno == EPERM) {
      state = "alive";
    } else if (errno == ESRCH) {
      state = "dead";
    }
    LOG_DEBUGF("Process {} with PID {} is {}: ", name, pid, state);
    if (state != "alive") continue;
    found.push_back(pid);
    if (first_only) break;
  }
  return found;
}

Result<void> Service::waitReady() {
  for (int i = 0; i < options_.ready_tries; ++i) {
    if (options_.loop && net::ProbeTcp(*options_.loop, "127.0.0.1", kAdminPort, std::chrono::seconds(1))) {
      LOG_INFO("Bridge ready to be configured");
      LOG_NOTICE("Started VPN Bridge successfully ");
      return {};
    }
    // Pauses only between probes: three tries have at most two pauses. A stop request ends the
    // wait early, and that is reported as a failed start.
    if (i + 1 < options_.ready_tries && !util::Pause(options_.stop, options_.ready_pause)) break;
  }
  LOG_ERROR("Bridge not listening yet");
  LOG_ERROR("VPN Bridge is not yet ready");
  return Fail("Failed to start the VPN Bridge");
}

Result<void> Service::Start() {
  // A process that is already there skips the start command but not the wait below, since it may
  // not be listening yet.
  if (!FindProcess("vpnbridge")) {
    platform::Command cmd{.argv = {paths::Resolve(paths::kVpnBridge), "start"}, .timeout = options_.service_timeout};
    auto run = platform::Run(cmd);
    if (!run.status) {
      LOG_ERRORF("Failed to execute VPN bridge start command: {}", run.status.error());
      return run.status;
    }
    // An "already started" answer returns at once without probing the port. Output that matches
    // neither pattern is logged but not final: the port probe then decides whether the start
    // worked.
    if (!CheckOutput(run.out, kVpnBridgeStart, "Failed to start VPN Bridge")) {
      auto again = CheckOutput(run.out, kBridgeAlreadyStarted, "Failed to verify start VPN Bridge Error");
      if (again) {
        LOG_NOTICE("Ignoring error ... VPN Bridge was already running");
        return {};
      }
      LOG_ERRORF("Error: {}", again.error());
      LOG_ERRORF("Failed to Start VPN bridge: {}", run.out);
    }
  }
  return waitReady();
}

Result<void> Service::Stop() {
  // Collected before the stop command, while the processes can still be found by name, so that
  // their exit can be awaited afterwards.
  const auto pids = findProcesses("vpnbridge", false);
  platform::Command cmd{.argv = {paths::Resolve(paths::kVpnBridge), "stop"}, .timeout = options_.service_timeout};
  auto run = platform::Run(cmd);
  if (!run.status) {
    LOG_ERRORF("Failed to stop the VPN bridge err: {}", run.status.error());
    return run.status;
  }
  auto checked = CheckOutput(run.out, kVpnBridgeStop, "Failed to stop VPN Bridge");
  if (!checked) {
    LOG_ERRORF("Failed to stop VPN bridge: {}", run.out);
    return checked;
  }
  // The stopped service's processes linger for a moment: a start before they are gone would
  // find the service running and not start it. Wait for them to end (bounded).
  const auto until = Clock::now() + options_.exit_wait;
  for (pid_t pid : pids) awaitExit(pid, until);
  LOG_NOTICE("Stopped VPN Bridge successfully ");
  return {};
}

// Waits until the process (not a child of ours) has ended, at most until the deadline: on its
// pidfd where the kernel has them, else (kernels before 5.3) by looking every 50 ms, which only
// happens for the moment a bridge takes to stop.
void Service::awaitExit(pid_t pid, Clock::time_point until) {
  auto left = [&] {
    // Clamped at zero because poll takes a negative timeout as "wait for ever".
    return std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
  };
  platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    if (left() > 0) (void)::poll(&p, 1, static_cast<int>(left()));
    return;
  }
  // ENOSYS means that the kernel lacks the call, and only then is the polling loop used.
  if (errno != ENOSYS) return;  // already gone
  while (::kill(pid, 0) == 0 || errno == EPERM) {
    if (left() == 0) return;
    ::poll(nullptr, 0, static_cast<int>(std::min<long long>(50, left())));
  }
}

// Feeds the commands to vpncmd on its standard input, one per line, and returns what it printed.
// The output is not examined here; failure is judged by how the process ended, so an exit code of
// 3 becomes "vpncmd error 3".
Result<std::string> Service::RunCommands(const std::vector<std::string>& cmds) {
  std::string input;
  for (const auto& c : cmds) {
    input += c;
    input += '\n';
  }
  platform::Command cmd{.argv = {paths::Resolve(paths::kVpnCmd), kSoftEtherUrl, "/SERVER"},
                        .input = std::move(input),
                        .timeout = options_.vpncmd_timeout};
  auto run = platform::Run(cmd);
  if (!run.status) {
    // The tool's own end as its exit status, -1 for a signal; a start failure or a deadline as it is.
    if (run.exit_code || run.signal) return Fail(fmt::format("vpncmd error {}", run.exit_code.value_or(-1)));
    return Fail(run.status.error());
  }
  return run.out;
}

// The result of Start is dropped on purpose: the dial and login that follow decide, and their
// error is what the caller sees.
Result<std::unique_ptr<Api>> Service::OpenSession() {
  if (!options_.loop) return Fail("no I/O loop for the administration session");
  (void)Start();
  return InitSoftEtherConnection(*options_.loop, kSoftEtherUrl, options_.admin_password, options_.session,
                                 options_.stop);
}

Result<void> Service::SetUpBridge(const std::string& adapter) {
  auto opened = OpenSession();
  if (!opened) return Fail(opened.error());
  SessionGuard api{std::move(*opened)};
  // Failing to restrict the listeners only gives a warning, since the bridge can work without it;
  // failing to bring up the local bridge below ends the set-up.
  if (auto r = api->ConfigureListeners({kAdminPort}); !r) {
    LOG_WARNINGF("Could not disable unneeded VPN ports: {}", r.error());
  } else {
    LOG_NOTICE("Blocked VPN ports which are not needed");
  }
  auto connect = [&]() -> Result<void> {
    if (auto r = api->AddLocalBridge(kHubName, adapter, false); !r) return r;
    // Adding the bridge does not mean that it is up yet, so it is looked for up to bridge_looks
    // times, with a pause before each look. A stop request or a failed query ends this at once.
    for (int i = 0; i < options_.bridge_looks; ++i) {
      if (!util::Pause(options_.stop, options_.bridge_look_pause)) return Fail("stopped");
      auto bridges = api->EnumLocalBridge();
      if (!bridges) return Fail(bridges.error());
      for (const auto& b : *bridges) {
        if (b.Online && b.Active) return {};
      }
    }
    return Fail("Bridge is not up.");
  };
  if (auto r = connect(); !r) {
    LOG_ERRORF("Bridge setup failed, tunnel cannot be created: {}", r.error());
    return r;
  }
  api.api->Close();
  (void)Stop();
  // Reached only after a bridge was seen online and active, so a failed set-up does not set the
  // flag.
  setup_ = true;
  return {};
}

// The registry is handed out only after Restore succeeds, otherwise it is destroyed here. It keeps
// references to service and state, so both have to outlive the returned Bridge.
Result<std::unique_ptr<Bridge>> New(Service& service, StateManager& state) {
  // Checked before anything else: without a set-up (tunnels disabled, or the set-up failed) the
  // VPN bridge is neither started nor dialled, so start-up is not held up by it.
  if (!service.Ready()) return Fail("Tunnel bridge is not ready");
  auto opened = service.OpenSession();
  if (!opened) return Fail(opened.error());
  SessionGuard api{std::move(*opened)};
  auto registry = std::make_unique<Registry>(service, state);
  if (auto r = registry->Restore(*api.api); !r) return Fail(r.error());
  return std::unique_ptr<Bridge>(std::move(registry));
}

}  // namespace agent::vpn
