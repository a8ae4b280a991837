#include "cfg/config_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "platform/fd.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/strings.hpp"

namespace agent::cfg {
namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// Entries that live in the private file, written as section "/" key.
constexpr std::string_view privateList[] = {"web/pass", "web/uname"};

// How a private value appears in the log.
constexpr std::string_view kMaskedValue = "******";

// Change kinds recorded between two dispatches.
enum Op : unsigned { kCreate = 1, kWrite = 2, kRemove = 4, kRename = 8, kChmod = 16 };

constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB;


// The directory part of a path, "." for a bare file name.
std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  return dir == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", dir, name);
}

// The text of a change event: "\"<path>\": WRITE|CHMOD".
std::string DescribeEvent(const std::string& path, unsigned ops) {
  static constexpr std::pair<Op, std::string_view> kNames[] = {
      {kCreate, "CREATE"}, {kWrite, "WRITE"}, {kRemove, "REMOVE"}, {kRename, "RENAME"}, {kChmod, "CHMOD"}};
  std::string kinds;
  for (const auto& [op, name] : kNames) {
    if (!(ops & op)) continue;
    if (!kinds.empty()) kinds.push_back('|');
    kinds.append(name);
  }
  return fmt::format("\"{}\": {}", path, kinds);
}

unsigned OpsOfMask(uint32_t mask) {
  unsigned ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
  if (mask & IN_MODIFY) ops |= kWrite;
  if (mask & IN_DELETE) ops |= kRemove;
  if (mask & IN_MOVED_FROM) ops |= kRename;
  if (mask & IN_ATTRIB) ops |= kChmod;
  return ops;
}

// The file's status can be read and it can be opened for reading.
bool isReadable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    LOG_ERRORF("Unable to stat file {}: {}", path, SysError("stat", path, errno));
    return false;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    LOG_ERRORF("Unable to open file {}: {}", path, SysError("open", path, errno));
    return false;
  }
  return true;
}

std::string toolPath() { return paths::Resolve(paths::kCfgModify); }

platform::Finished runTool(std::string word, std::optional<std::string> input = std::nullopt) {
  return platform::Run({.argv = {toolPath(), std::move(word)}, .input = std::move(input)});
}

// Runs "dump" or "dumpprivate". A parse error wins over the tool's exit error.
Result<ConfigMap> dumpStore(const char* word) {
  platform::Finished done = runTool(word);
  auto parsed = ParseStoreText(done.out);
  if (!parsed) return parsed;
  if (!done.status) return Fail(done.status.error());
  return parsed;
}

// The store text of a map, split into the input of "setmany" and of "setmanyprivate".
struct Generated {
  std::string cfg;
  std::string priv;
};

Generated generate(const ConfigMap& data) {
  LOG_INFOF("Generating data from map (size={})", data.size());
  Generated out;
  for (const auto& [section, keys] : data) {
    for (const auto& [key, value] : keys) {
      const bool is_private = IsPrivateEntry(section, key);
      if (is_private) log::AddSecret(value);
      LOG_INFOF("Generating line: {}/{}={}", section, key, is_private ? kMaskedValue : std::string_view(value));
      fmt::format_to(std::back_inserter(is_private ? out.priv : out.cfg), "{}/{}={}\n", section, key, value);
    }
  }
  return out;
}

class configFile final : public ConfigFile {
 public:
  configFile(std::string path, Options options)
      : path_(std::move(path)),
        dir_(DirName(path_)),
        path_private_(JoinPath(dir_, "private.cfg")),
        name_(BaseName(path_)),
        name_private_("private.cfg"),
        quiet_period_(options.quiet_period) {}

  ~configFile() override { StopWatch(); }

  const std::string& privatePath() const { return path_private_; }

  void AddEventHandler(FileEventCallback cb) override {
    std::lock_guard lock(events_lock_);
    event_handlers_.push_back(std::move(cb));
  }

  bool IsCloudConnectEnabled() const override { return cloud_enabled_.load(); }
  void SetCloudConnectStatus(bool status) override { cloud_enabled_.store(status); }

  Result<ConfigMap> Read() const override {
    auto merged = dumpStore("dump");
    if (!merged) return merged;
    auto priv = dumpStore("dumpprivate");
    if (!priv) return priv;
    for (auto& [section, keys] : *priv) {
      auto& into = (*merged)[section];
      for (auto& [key, value] : keys) {
        log::AddSecret(value);  // private values never show in a log line
        into[key] = std::move(value);
      }
    }
    return merged;
  }

  Result<void> Write(const ConfigMap& data) override {
    Generated lines = generate(data);
    platform::Finished set_public = runTool("setmany", std::move(lines.cfg));
    platform::Finished set_private = runTool("setmanyprivate", std::move(lines.priv));
    if (!set_public.status) return set_public.status;
    if (!set_private.status) return set_private.status;
    return runTool("writetofile").status;
  }

  void StartWatch() override {
    std::lock_guard lock(watch_lock_);
    if (watch_thread_.joinable()) return;
    UniqueFd notifier(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notifier) {
      LOG_ERROR(SysError("inotify_init1", errno));
      return;
    }
    auto stop = platform::MakeStopFd();
    if (!stop) {
      LOG_ERROR(stop.error());
      return;
    }
    LOG_INFOF("Watching directory: {}", dir_);
    if (::inotify_add_watch(notifier.get(), dir_.c_str(), kWatchMask) < 0) {
      LOG_ERROR(SysError("inotify_add_watch", dir_, errno));
    }
    notifier_ = std::move(notifier);
    stop_ = std::move(*stop);
    watch_thread_ = std::thread([this] { watchLoop(notifier_.get(), stop_.get()); });
  }

  void StopWatch() override {
    std::lock_guard lock(watch_lock_);
    if (!watch_thread_.joinable()) return;
    platform::SignalStopFd(stop_);
    watch_thread_.join();
    notifier_.reset();
    stop_.reset();
  }

 private:
  // The watch thread: every event starts the quiet period anew; when it passes without one, the
  // recorded changes are dispatched. With nothing pending the thread sleeps until an event or stop.
  void watchLoop(int notifier, int stop) {
    pollfd fds[2] = {{.fd = stop, .events = POLLIN}, {.fd = notifier, .events = POLLIN}};
    bool pending = false;  // events seen: dispatch once the quiet period has passed
    Clock::time_point deadline{};
    for (;;) {
      int timeout = -1;
      if (pending) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      }
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        LOG_INFOF("error: {} from directory watcher: {}", SysError("poll", errno), dir_);
        break;
      }
      if (n == 0) {
        processEvents();
        pending = false;
        continue;
      }
      if (fds[0].revents != 0) {
        LOG_INFO("Stopping directory watch");
        return;
      }
      if (fds[1].revents != 0 && readEvents(notifier)) {
        pending = true;
        deadline = Clock::now() + quiet_period_;
      }
    }
    // The notifier is unusable: wait for the stop request only.
    pollfd wait_stop = fds[0];
    while (::poll(&wait_stop, 1, -1) < 0 && errno == EINTR) {
    }
    LOG_INFO("Stopping directory watch");
  }

  // Drains the notifier; true when at least one change event was read.
  bool readEvents(int notifier) {
    alignas(inotify_event) char buf[4096];
    bool seen = false;
    for (;;) {
      ssize_t len = ::read(notifier, buf, sizeof buf);
      if (len < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) LOG_INFOF("error: {} from directory watcher: {}", SysError("read", errno), dir_);
        return seen;
      }
      for (ssize_t at = 0; at < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          LOG_INFOF("error: {} from directory watcher: {}", "event queue overflow", dir_);
          continue;
        }
        unsigned ops = OpsOfMask(ev->mask);
        if (ops == 0) continue;
        std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
        LOG_INFO("Received directory watch event: ", DescribeEvent(JoinPath(dir_, name), ops));
        storeEvent(name, ops);
        seen = true;
      }
    }
  }

  // Events all come from the store directory, so the file name tells the store files apart.
  void storeEvent(std::string_view name, unsigned ops) {
    std::lock_guard lock(events_lock_);
    if (name != name_ && name != name_private_) return;
    if (ops & kCreate) ops |= kWrite;
    events_op_ |= ops;
  }

  void processEvents() {
    std::lock_guard lock(events_lock_);
    if (events_op_ & (kWrite | kChmod)) {
      LOG_NOTICE("Modified file");
      callHandlers(FileEventType::FileModified);
    }
    if (events_op_ & kCreate) {
      LOG_INFO("Created file");
      callHandlers(FileEventType::FileCreated);
    }
    if (events_op_ & kRemove) {
      LOG_INFO("Deleted file");
      callHandlers(FileEventType::FileDeleted);
    }
    if (events_op_ & kRename) {
      LOG_INFO("Renamed file");
      callHandlers(FileEventType::FileRenamed);
    }
    events_op_ = 0;
  }

  void callHandlers(FileEventType type) {
    for (const auto& handler : event_handlers_) handler(type);
  }

  const std::string path_;
  const std::string dir_;
  const std::string path_private_;
  const std::string name_;
  const std::string name_private_;
  const std::chrono::milliseconds quiet_period_;

  std::mutex events_lock_;  // guards events_op_, event_handlers_ and the dispatch
  unsigned events_op_ = 0;
  std::vector<FileEventCallback> event_handlers_;

  std::mutex watch_lock_;  // serialises StartWatch and StopWatch
  std::thread watch_thread_;
  UniqueFd notifier_;
  UniqueFd stop_;

  std::atomic<bool> cloud_enabled_{false};
};

}  // namespace

bool IsPrivateEntry(std::string_view section, std::string_view key) {
  const std::string entry = fmt::format("{}/{}", section, key);
  return std::ranges::find(privateList, entry) != std::ranges::end(privateList);
}

Result<ConfigMap> ParseStoreText(std::string_view text) {
  ConfigMap out;
  int number = 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (raw.size() >= kMaxLineLength) return Fail(fmt::format("Failed to read line {}: line too long", number));
    std::string_view line = platform::TrimSpace(raw);
    if (line.empty()) continue;
    auto slash = line.find('/');
    if (slash == std::string_view::npos) {
      return Fail(fmt::format("Expected '/': failed to parse line {}: {}", number, line));
    }
    std::string_view section = line.substr(0, slash);
    std::string_view rest = line.substr(slash + 1);
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) {
      return Fail(fmt::format("Expected '=': Failed to parse line {}: {}", number, line));
    }
    out[std::string(section)][std::string(platform::TrimSpace(rest.substr(0, eq)))] = platform::TrimSpace(rest.substr(eq + 1));
  }
  LOG_INFOF("Parsed data with {} lines", number);
  return out;
}

Result<std::unique_ptr<ConfigFile>> NewConfigFile(const std::string& path, Options options) {
  auto store = std::make_unique<configFile>(path, options);
  if (!isReadable(path)) return Fail(fmt::format("Failed to read file {}", path));
  if (!isReadable(store->privatePath())) return Fail(fmt::format("Failed to read file {}", store->privatePath()));
  return store;
}

}  // namespace agent::cfg
