/*
 * Keeps the number of rotated logs in step with the configuration and builds one reader from the
 * log script's output and the log files. Update stores a number only when the whole text is valid,
 * and ListLogFiles counts down from it. OpenLogs takes that list once, so a later change of the
 * number does not alter a download under way.
 */
#include "files/logs.hpp"

#include <charconv>

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "sys/exec.hpp"

namespace agent::files {

std::string LogFile::Filename() const { return index == -1 ? "messages" : fmt::format("messages.{}", index); }

std::string LogFile::Path() const { return fmt::format("{}/{}", paths::Resolve(paths::kLogsDir), Filename()); }

void LogFiles::InitLogFiles(cfg::ConfigFile& store) {
  Update(store);
  store.AddEventHandler([this, &store](cfg::FileEventType) { Update(store); });
}

void LogFiles::Update(const cfg::ConfigFile& store) {
  auto config = store.Read();
  if (!config) return;
  auto section = config->find("module");
  if (section == config->end()) return;
  auto value = section->second.find("lognumfiles");
  if (value == section->second.end()) return;
  const std::string& text = value->second;
  // A decimal integer with an optional sign, nothing else.
  const char* first = text.data();
  if (!text.empty() && text[0] == '+') ++first;
  int n = 0;
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), n);
  // An empty text, a lone "+", an overflow and trailing characters, such as the x in "5x", return
  // here before count_ is touched.
  if (ec != std::errc() || end != text.data() + text.size() || first == text.data() + text.size()) return;
  if (n > kMaxLogFiles) {
    LOG_WARNINGF("lognumfiles {} is more than the {} log files looked for", n, kMaxLogFiles);
    n = kMaxLogFiles;
  }
  count_.store(n);
}

std::vector<LogFile> LogFiles::ListLogFiles() const {
  std::vector<LogFile> out;
  // A count of 3 gives 2, 1, 0 and then -1; zero or less gives -1 alone.
  for (int i = Count() - 1; i >= 0; --i) out.push_back({i});
  out.push_back({-1});
  return out;
}

Result<std::unique_ptr<ReadCloser>> OpenLogs(const LogFiles& logs) {
  auto script = sys::ExecuteCmd(paths::Resolve(paths::kLogFunctions), {});
  if (!script) return Fail(script.error());
  std::vector<std::unique_ptr<Reader>> readers;
  readers.push_back(std::make_unique<StringReader>(std::move(*script)));
  for (const LogFile& file : logs.ListLogFiles()) {
    readers.push_back(NewLazyReader([path = file.Path()]() -> Result<std::unique_ptr<Reader>> {
      auto opened = FileReader::Open(path);
      // An error here would end the whole download when Concat reached it; an empty text lets it
      // go on to the next file.
      if (!opened) return std::unique_ptr<Reader>(std::make_unique<StringReader>(std::string()));
      return std::unique_ptr<Reader>(std::move(*opened));
    }));
  }
  return std::unique_ptr<ReadCloser>(NewConcat(std::move(readers)));
}

}  // namespace agent::files
