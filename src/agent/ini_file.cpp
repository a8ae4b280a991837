#include "agent/ini_file.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "platform/file.hpp"
#include "platform/strings.hpp"

namespace agent::core {
namespace {

// The readers made so far and the callbacks of each file, both by file name. Never destroyed, so
// that a watch thread still running when the process exits finds them intact.
struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<IniFile>> files;
  std::map<std::string, std::vector<std::function<void()>>> callbacks;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

std::vector<std::function<void()>> CallbacksOf(const std::string& fileName) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.lock);
  auto it = registry.callbacks.find(fileName);
  return it == registry.callbacks.end() ? std::vector<std::function<void()>>{} : it->second;
}


// Writes to the file are told by IN_MODIFY, once per write call, and the end of a save by
// IN_CLOSE_WRITE. The file is reloaded at a close that follows at least one write: one reload per
// save however many writes it takes, and never a half-written file. Every other event is ignored.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_CLOSE_WRITE;

}  // namespace

Result<IniContent> ParseIni(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // byte order mark
  IniContent content;
  std::string section;
  size_t line_no = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = platform::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    ++line_no;

    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = platform::TrimSpace(line.substr(1, line.size() - 2));
      if (!section.empty()) {
        content[section];
        continue;
      }
    } else if (auto eq = line.find('='); eq != std::string_view::npos) {
      std::string_view key = platform::TrimSpace(line.substr(0, eq));
      if (!key.empty()) {
        content[section][std::string(key)] = platform::TrimSpace(line.substr(eq + 1));
        continue;
      }
    }
    return Fail(fmt::format("line {}: syntax error", line_no));
  }
  return content;
}

IniFile::IniFile(std::string fileName) : file_name_(std::move(fileName)) {}

IniFile::~IniFile() { StopWatch(); }

std::string IniFile::ReadKey(const std::string& section, const std::string& key,
                             const std::string& defaultVal) const {
  std::shared_lock lock(content_lock_);
  auto s = content_.find(section);
  if (s == content_.end()) return defaultVal;
  auto k = s->second.find(key);
  if (k == s->second.end() || k->second.empty()) return defaultVal;
  return k->second;
}

void IniFile::Register(std::function<void()> f) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.lock);
  registry.callbacks[file_name_].push_back(std::move(f));
}

Result<void> IniFile::Load() {
  auto text = platform::ReadFile(file_name_);
  if (!text) return loadFailed(text.error());
  auto parsed = ParseIni(*text);
  if (!parsed) return loadFailed(Error(file_name_, parsed.error()));
  {
    std::unique_lock lock(content_lock_);
    content_ = std::move(*parsed);
  }
  startWatch();
  return {};
}

Result<void> IniFile::loadFailed(const Error& cause) const {
  LOG_DEBUG(cause);
  return Fail(fmt::format("Unable to load the file {}", file_name_));
}

void IniFile::startWatch() {
  std::lock_guard lock(watch_lock_);
  if (watch_ || stopped_) return;
  // A watch that cannot start is left for the next load to try.
  platform::UniqueFd notifier(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!notifier) {
    LOG_DEBUG(SysError("inotify_init1", errno));
    return;
  }
  if (::inotify_add_watch(notifier.get(), file_name_.c_str(), kWatchMask) < 0) {
    LOG_DEBUG(SysError("inotify_add_watch", file_name_, errno));
    return;
  }
  auto stop = platform::MakeStopFd();
  if (!stop) {
    LOG_DEBUG(stop.error());
    return;
  }
  try {
    watch_thread_ = std::thread([this, notifier = std::move(notifier), stop = stop->get()] {
      watchLoop(notifier.get(), stop);
    });
  } catch (const std::system_error& e) {
    LOG_DEBUGF("watch thread of {}: {}", file_name_, e.what());
    return;
  }
  stop_fd_ = std::move(*stop);
  watch_ = true;
}

void IniFile::StopWatch() {
  std::thread thread;
  platform::UniqueFd stop;
  {
    std::lock_guard lock(watch_lock_);
    stopped_ = true;
    watch_ = false;
    thread = std::move(watch_thread_);
    stop = std::move(stop_fd_);
  }
  if (!stop) return;
  platform::SignalStopFd(stop);
  thread.join();
}

void IniFile::watchLoop(int notifier, int stop) {
  pollfd fds[2] = {{.fd = stop, .events = POLLIN}, {.fd = notifier, .events = POLLIN}};
  bool written = false;  // a write seen since the last reload
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LOG_ERRORF("watch of {}: {}", file_name_, SysError("poll", errno));
      break;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    if ((fds[1].revents & POLLIN) == 0) break;

    alignas(inotify_event) char buf[1024];
    ssize_t len = ::read(notifier, buf, sizeof buf);
    if (len < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      LOG_ERRORF("watch of {}: {}", file_name_, SysError("read", errno));
      break;
    }
    for (ssize_t at = 0; at < len;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_MODIFY) written = true;
      if ((event->mask & IN_CLOSE_WRITE) && std::exchange(written, false)) {
        if (auto loaded = Load(); !loaded) LOG_WARNING(loaded.error());
        for (const auto& f : CallbacksOf(file_name_)) f();
      }
    }
  }
  // The notifier is unusable: wait for the stop request only.
  while (::poll(fds, 1, -1) < 0 && errno == EINTR) {
  }
}

Result<std::shared_ptr<IniFile>> NewIniFile(const std::string& fileName) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.lock);
  if (auto it = registry.files.find(fileName); it != registry.files.end()) return it->second;
  auto file = std::make_shared<IniFile>(fileName);
  if (auto loaded = file->Load(); !loaded) return Fail(loaded.error());
  registry.files.emplace(fileName, file);
  return file;
}

void ResetIniFilesForTesting() {
  Registry& registry = GetRegistry();
  std::map<std::string, std::shared_ptr<IniFile>> files;
  std::map<std::string, std::vector<std::function<void()>>> callbacks;
  {
    std::lock_guard lock(registry.lock);
    files.swap(registry.files);
    callbacks.swap(registry.callbacks);
  }
  for (auto& [name, file] : files) file->StopWatch();
}

}  // namespace agent::core
