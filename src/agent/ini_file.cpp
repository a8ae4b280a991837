#include "agent/ini_file.hpp"

#include <sys/inotify.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "platform/file.hpp"
#include "platform/strings.hpp"

namespace agent::core {
namespace {

// The readers made so far and the callbacks of each file, both by file name. Never destroyed, so
// that a watch still running on the loop when the process exits finds them intact.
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
  if (text.size() > kMaxIniFile) return Fail(fmt::format("{} bytes, more than {}", text.size(), kMaxIniFile));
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

IniFile::IniFile(std::string fileName, platform::IoLoop& loop) : file_name_(std::move(fileName)), loop_(loop) {}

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
  auto text = platform::ReadFile(file_name_, kMaxIniFile);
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
  auto watch = platform::FileWatch::Open(
      loop_, [this](const platform::FileWatch::Event& event) { onEvent(event); },
      // The notifier is unusable: the file is no longer watched.
      [this](const Error& error) { LOG_ERRORF("watch of {}: {}", file_name_, error); });
  if (!watch) {
    LOG_DEBUG(watch.error());
    return;
  }
  if (auto added = watch->Add(file_name_, kWatchMask); !added) {
    LOG_DEBUG(added.error());
    return;
  }
  watch_.emplace(std::move(*watch));
}

void IniFile::StopWatch() {
  std::optional<platform::FileWatch> watch;
  {
    std::lock_guard lock(watch_lock_);
    stopped_ = true;
    watch.swap(watch_);
  }
  // Not under the lock: a reload on the loop takes it. From a callback, the events already read
  // are dropped as soon as the callbacks have returned.
  if (watch) watch->Cancel();
}

// On the loop: reloads at a close that follows a write, then calls the callbacks.
void IniFile::onEvent(const platform::FileWatch::Event& event) {
  if (event.mask & IN_MODIFY) written_ = true;
  if ((event.mask & IN_CLOSE_WRITE) && std::exchange(written_, false)) {
    if (auto loaded = Load(); !loaded) LOG_WARNING(loaded.error());
    for (const auto& f : CallbacksOf(file_name_)) f();
  }
}

Result<std::shared_ptr<IniFile>> NewIniFile(const std::string& fileName, platform::IoLoop& loop) {
  Registry& registry = GetRegistry();
  {
    std::lock_guard lock(registry.lock);
    if (auto it = registry.files.find(fileName); it != registry.files.end()) return it->second;
  }
  // Loaded without the lock: starting the watch waits for the loop, whose callbacks take it.
  auto file = std::make_shared<IniFile>(fileName, loop);
  if (auto loaded = file->Load(); !loaded) return Fail(loaded.error());
  std::shared_ptr<IniFile> entered;
  {
    std::lock_guard lock(registry.lock);
    entered = registry.files.emplace(fileName, file).first->second;
  }
  return entered;  // a reader made meanwhile by another caller wins; ours goes here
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
