#include "cfg/config_file.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "log/log.hpp"
#include "platform/file.hpp"
#include "platform/file_watch.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/strings.hpp"
#include "platform/lazy_task.hpp"

namespace agent::cfg {
namespace {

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
  // Without blocking, and only a regular file: a FIFO in the store's place must not hold start-up.
  if (auto file = platform::OpenInputFile(path); !file) {
    LOG_ERRORF("Unable to open file {}: {}", path, file.error());
    return false;
  }
  return true;
}

std::string toolPath() { return paths::Resolve(paths::kCfgModify); }

// A configuration tool that hangs must not hold up the agent for ever.
constexpr std::chrono::seconds kToolTimeout{30};

// Runs the configuration tool; a failure is logged with what the tool wrote to standard error.
platform::Finished runTool(std::string word, std::optional<std::string> input = std::nullopt) {
  platform::Finished done =
      platform::Run({.argv = {toolPath(), word}, .input = std::move(input), .timeout = kToolTimeout});
  if (!done.status) {
    constexpr size_t kMaxLogged = 1024;
    const std::string_view err = platform::TrimSpace(done.err).substr(0, kMaxLogged);
    LOG_ERRORF("Configuration tool {} {} failed: {}; standard error: {:?}", toolPath(), word, done.status.error(), err);
  }
  return done;
}

// Runs "dump" or "dumpprivate". A parse error wins over the tool's exit error.
Result<ConfigMap> dumpStore(const char* word) {
  platform::Finished done = runTool(word);
  auto parsed = ParseStoreText(done.out, std::string_view(word) == "dumpprivate");
  if (!parsed) return parsed;
  if (!done.status) return Fail(done.status.error());
  return parsed;
}

// The store text of a map, split into the input of "setmany" and of "setmanyprivate".
struct Generated {
  std::string cfg;
  std::string priv;
};

// The entry's name as an error shows it: quoted, its control characters escaped.
std::string Shown(std::string_view section, std::string_view key) {
  return fmt::format("{:?}", fmt::format("{}/{}", section, key));
}

// Only entries that come back through Read as they went in: each one passes CheckEntry and makes
// a line that the parser takes, and neither file's text grows past what Read takes. The count of
// lines is logged, never the lines: the store can be large, and it is written on every request.
Result<Generated> generate(const ConfigMap& data) {
  LOG_INFOF("Generating data from map (size={})", data.size());
  Generated out;
  size_t lines = 0;
  for (const auto& [section, keys] : data) {
    for (const auto& [key, value] : keys) {
      if (auto ok = CheckEntry(section, key, value); !ok) return Fail(ok.error());
      const size_t length = section.size() + 1 + key.size() + 1 + value.size();
      if (length >= kMaxLineLength) {
        return Fail(fmt::format("Invalid data: the entry {} makes a line of {} bytes; the store reads lines of less "
                                "than {} bytes",
                                Shown(section, key), length, kMaxLineLength));
      }
      const bool is_private = IsPrivateEntry(section, key);
      if (is_private) log::SetSecret(fmt::format("{}/{}", section, key), value);
      fmt::format_to(std::back_inserter(is_private ? out.priv : out.cfg), "{}/{}={}\n", section, key, value);
      ++lines;
    }
  }
  for (const std::string* text : {&out.cfg, &out.priv}) {
    if (text->size() > kMaxStoreText) {
      return Fail(fmt::format("Invalid data: the store would hold {} bytes in one file; the agent reads back at most {}",
                              text->size(), kMaxStoreText));
    }
  }
  LOG_INFOF("Generated {} store lines", lines);
  return out;
}

// configFile: the store over the public and the private file.
class StoreFile final : public ConfigFile {
 public:
  StoreFile(std::string path, platform::IoLoop& loop, Options options)
      : path_(std::move(path)),
        dir_(DirName(path_)),
        path_private_(JoinPath(dir_, "private.cfg")),
        name_(BaseName(path_)),
        name_private_("private.cfg"),
        quiet_period_(options.quiet_period),
        loop_(loop) {}

  ~StoreFile() override {
    StopWatch();
    dispatcher_.Stop();
  }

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
        log::SetSecret(fmt::format("{}/{}", section, key), value);
        into[key] = std::move(value);
      }
    }
    return merged;
  }

  Result<void> Write(const ConfigMap& data) override {
    auto lines = generate(data);
    if (!lines) {
      LOG_ERRORF("Refused to write the store: {}", lines.error());
      return Fail(lines.error());
    }
    platform::Finished set_public = runTool("setmany", std::move(lines->cfg));
    platform::Finished set_private = runTool("setmanyprivate", std::move(lines->priv));
    if (!set_public.status) return set_public.status;
    if (!set_private.status) return set_private.status;
    return runTool("writetofile").status;
  }

  void StartWatch() override {
    std::lock_guard lock(watch_lock_);
    if (watch_) return;
    auto watch = std::make_shared<Watch>(loop_.Context());
    // Events reach the store only while the watch is not stopped, and StopWatch marks it stopped
    // on the loop.
    auto files = platform::FileWatch::Open(
        loop_,
        [this, weak = std::weak_ptr<Watch>(watch)](const platform::FileWatch::Event& event) {
          if (auto w = weak.lock()) onEvent(w, event);
        },
        // The store goes on without change events until the next StartWatch.
        [this](const Error& error) { LOG_INFOF("error: {} from directory watcher: {}", error, dir_); });
    if (!files) {
      LOG_ERROR(files.error());
      return;
    }
    LOG_INFOF("Watching directory: {}", dir_);
    if (auto added = files->Add(dir_, kWatchMask); !added) LOG_ERROR(added.error());
    watch->files.emplace(std::move(*files));
    watch_ = std::move(watch);
  }

  void StopWatch() override {
    {
      std::lock_guard lock(watch_lock_);
      if (!watch_) return;
      loop_.Call([&] {
        watch_->stopped = true;
        watch_->files.reset();  // releases the notifier
        watch_->quiet.cancel();
      });
      watch_.reset();
      LOG_INFO("Stopping directory watch");
      std::lock_guard dispatch(dispatch_lock_);
      queued_ops_ = 0;  // recorded but not dispatched yet: dropped, as changes while stopped
    }
    dispatcher_.Drain();
  }

 private:
  // What one StartWatch made. The quiet timer is re-armed by every event; when it expires the
  // recorded changes go to the dispatcher. Touched on the loop only, but for the creation.
  struct Watch {
    explicit Watch(boost::asio::io_context& ioc) : quiet(ioc) {}
    std::optional<platform::FileWatch> files;
    boost::asio::steady_timer quiet;
    unsigned ops = 0;  // change kinds recorded since the last dispatch
    bool stopped = false;
  };

  // On the loop: records an event and starts the quiet period anew.
  void onEvent(const std::shared_ptr<Watch>& watch, const platform::FileWatch::Event& event) {
    if (watch->stopped) return;
    if (event.mask & IN_Q_OVERFLOW) {
      LOG_INFOF("error: {} from directory watcher: {}", "event queue overflow", dir_);
      return;
    }
    const unsigned ops = OpsOfMask(event.mask);
    if (ops == 0) return;
    LOG_INFO("Received directory watch event: ", DescribeEvent(JoinPath(dir_, event.name), ops));
    watch->ops |= storeEvent(event.name, ops);
    watch->quiet.expires_after(quiet_period_);
    watch->quiet.async_wait([this, w = watch](boost::system::error_code ec) {
      if (ec || w->stopped) return;
      if (unsigned recorded = std::exchange(w->ops, 0)) dispatch(recorded);
    });
  }

  // Events all come from the store directory, so the file name tells the store files apart. The
  // kinds to record, none for another file.
  unsigned storeEvent(std::string_view name, unsigned ops) const {
    if (name != name_ && name != name_private_) return 0;
    if (ops & kCreate) ops |= kWrite;
    return ops;
  }

  // On the loop: hands the kinds to the dispatch task. Handlers may block (they run the
  // configuration tool), so they never run on the loop.
  void dispatch(unsigned ops) {
    {
      std::lock_guard lock(dispatch_lock_);
      queued_ops_ |= ops;
    }
    // Kept for the next event's dispatch when the task cannot start.
    if (auto woken = dispatcher_.Wake(); !woken) LOG_ERRORF("Failed to dispatch directory watch events: {}", woken.error());
  }

  // A pass of the dispatch task: the kinds recorded until now.
  void dispatchPass() {
    unsigned ops;
    {
      std::lock_guard lock(dispatch_lock_);
      ops = std::exchange(queued_ops_, 0);
    }
    if (ops != 0) processEvents(ops);
  }

  void processEvents(unsigned ops) {
    std::lock_guard lock(events_lock_);
    if (ops & (kWrite | kChmod)) {
      LOG_NOTICE("Modified file");
      callHandlers(FileEventType::FileModified);
    }
    if (ops & kCreate) {
      LOG_INFO("Created file");
      callHandlers(FileEventType::FileCreated);
    }
    if (ops & kRemove) {
      LOG_INFO("Deleted file");
      callHandlers(FileEventType::FileDeleted);
    }
    if (ops & kRename) {
      LOG_INFO("Renamed file");
      callHandlers(FileEventType::FileRenamed);
    }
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

  platform::IoLoop& loop_;

  std::mutex events_lock_;  // guards event_handlers_ and the dispatch
  std::vector<FileEventCallback> event_handlers_;

  std::mutex watch_lock_;  // serialises StartWatch and StopWatch
  std::shared_ptr<Watch> watch_;  // while watching

  std::mutex dispatch_lock_;
  unsigned queued_ops_ = 0;  // recorded kinds waiting for the dispatch task
  platform::LazyTask dispatcher_{"cfgwatch", [this] { dispatchPass(); }};

  std::atomic<bool> cloud_enabled_{false};
};

}  // namespace

Result<void> CheckEntry(std::string_view section, std::string_view key, std::string_view value) {
  constexpr std::string_view kLineBreaks("\n\r\0", 3);
  const auto breaks = [&](std::string_view text) { return text.find_first_of(kLineBreaks) != std::string_view::npos; };
  if (breaks(section) || breaks(key)) {
    return Fail(fmt::format("Invalid data: the name {} holds a line break, a carriage return or a NUL",
                            Shown(section, key)));
  }
  if (breaks(value)) {
    return Fail(fmt::format("Invalid data: the value of {} holds a line break, a carriage return or a NUL",
                            Shown(section, key)));
  }
  if (key.find('=') != std::string_view::npos) {
    return Fail(fmt::format("Invalid data: the key of {} holds \"=\"", Shown(section, key)));
  }
  if (section.find('/') != std::string_view::npos) {
    return Fail(fmt::format("Invalid data: the section of {} holds \"/\"", Shown(section, key)));
  }
  return {};
}

Result<ConfigMap> ParseStoreText(std::string_view text, bool private_text) {
  if (text.size() > kMaxStoreText) {
    return Fail(fmt::format("Failed to read store text: {} bytes, more than {}", text.size(), kMaxStoreText));
  }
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
    const std::string_view quoted = private_text ? log::kMasked : line;  // a private line is never quoted
    auto slash = line.find('/');
    if (slash == std::string_view::npos) {
      return Fail(fmt::format("Expected '/': failed to parse line {}: {}", number, quoted));
    }
    std::string_view section = line.substr(0, slash);
    std::string_view rest = line.substr(slash + 1);
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) {
      return Fail(fmt::format("Expected '=': Failed to parse line {}: {}", number, quoted));
    }
    out[std::string(section)][std::string(platform::TrimSpace(rest.substr(0, eq)))] = platform::TrimSpace(rest.substr(eq + 1));
  }
  LOG_INFOF("Parsed data with {} lines", number);
  return out;
}

Result<std::unique_ptr<ConfigFile>> NewConfigFile(const std::string& path, platform::IoLoop& loop, Options options) {
  auto store = std::make_unique<StoreFile>(path, loop, options);
  // Both files are checked, so that the log tells every fault at once; the public one is named.
  const bool public_ok = isReadable(path);
  const bool private_ok = isReadable(store->privatePath());
  if (!public_ok) return Fail(fmt::format("Failed to read file {}", path));
  if (!private_ok) return Fail(fmt::format("Failed to read file {}", store->privatePath()));
  return store;
}

}  // namespace agent::cfg
