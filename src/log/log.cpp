#include "log/log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/base64.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/strings.hpp"

namespace agent::log {
namespace {

constexpr size_t kMaxSecrets = 16;
constexpr int kTries = 3;
constexpr timeval kSyslogDeadline = {0, 20'000};  // each connect and each write: 20 ms

std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// Writes all of the text, one write call for a line that fits the pipe. A log line that cannot be
// written has nowhere to be reported.
void WriteAll(int fd, std::string_view text) { (void)platform::WriteAll(fd, text, "log output"); }

// A line is formatted on the stack: most lines take no heap memory on their way out.
using Line = fmt::basic_memory_buffer<char, 512>;

void EndLine(Line& line) {
  if (line.size() == 0 || line[line.size() - 1] != '\n') line.push_back('\n');
}

void Append(Line& line, std::string_view text) { line.append(text.data(), text.data() + text.size()); }

// The caller's position, written "file.cpp:12".
struct Where {
  std::string_view file;
  int line;
};

void Append(Line& line, Where where) {
  Append(line, where.file);
  line.push_back(':');
  const fmt::format_int number(where.line);
  line.append(number.data(), number.data() + number.size());
}

// One destination of log messages.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Emit(Level level, Where where, std::string_view text) = 0;
};

// Lines "<prefix>[date time ]file.cpp:12: text", each written whole under a lock.
class StdoutLogger final : public Sink {
 public:
  StdoutLogger(std::string prefix, bool dated, int fd) : prefix_(std::move(prefix)), dated_(dated), fd_(fd) {}

  void Emit(Level, Where where, std::string_view text) override {
    // Put together piece by piece: this runs for every line.
    Line line;
    Append(line, prefix_);
    if (dated_) Append(line, LocalTime("%Y/%m/%d %H:%M:%S "));
    Append(line, where);
    Append(line, ": ");
    Append(line, text);
    EndLine(line);
    std::lock_guard lock(mu_);
    WriteAll(fd_, std::string_view(line.data(), line.size()));
  }

 private:
  std::mutex mu_;
  const std::string prefix_;
  const bool dated_;
  const int fd_;
};

// A client of the local system-log daemon, facility syslog. Writes and reconnects are serialised
// so that records never interleave; a record that fails twice is dropped.
class SyslogWriter final : public Sink {
 public:
  explicit SyslogWriter(std::string tag) : tag_(std::move(tag)) {}

  // The first socket that takes a datagram connection, failing that a stream connection.
  Result<void> Connect() {
    fd_.reset();
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      for (std::string_view path : paths::kSyslogSockets) {
        fd_ = Dial(type, paths::Resolve(path));
        if (fd_) return {};
      }
    }
    return Fail("Unix syslog delivery error");
  }

  void Emit(Level level, Where where, std::string_view text) override {
    Line line;
    fmt::format_to(fmt::appender(line), "<{}>{} {}[{}]: ", kFacilitySyslog * 8 + static_cast<int>(level),
                   LocalTime("%b %e %H:%M:%S"), tag_, ::getpid());
    Append(line, where);
    line.push_back(' ');
    Append(line, text);
    EndLine(line);
    const std::string_view record(line.data(), line.size());
    std::lock_guard lock(mu_);
    if (fd_ && Send(record)) return;
    if (Connect()) Send(record);
  }

 private:
  // A connected socket, or none.
  static platform::UniqueFd Dial(int type, const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    platform::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    // On unix sockets the send time-out also bounds a connect that waits for room in the backlog.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kSyslogDeadline, sizeof kSyslogDeadline);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
  }

  bool Send(std::string_view record) {
    return ::send(fd_.get(), record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
  }

  std::mutex mu_;
  const std::string tag_;
  platform::UniqueFd fd_;
};

// The module state: where messages go and how. Written by InitLogger (and tests), read by
// every message.
struct Output {
  std::shared_mutex mu;
  std::unique_ptr<Sink> sink;
  bool split = false;

  void Reset() {
    sink = std::make_unique<StdoutLogger>(Options{}.module_name, false, STDOUT_FILENO);
    split = false;
  }
};

Output& TheOutput() {
  static Output* output = [] {
    auto* o = new Output;  // never destroyed: tasks may still log while the process exits
    o->Reset();
    return o;
  }();
  return *output;
}

// The current value of each named secret, plain and in Base64.
struct Secrets {
  std::shared_mutex mu;
  std::map<std::string, std::array<std::string, 2>, std::less<>> values;
  std::vector<std::string> masks;  // every form of every value, longest first
};

Secrets& TheSecrets() {
  static auto* secrets = new Secrets;
  return *secrets;
}

bool HoldsSecret(std::string_view text) {
  Secrets& s = TheSecrets();
  std::shared_lock lock(s.mu);
  return std::any_of(s.masks.begin(), s.masks.end(),
                     [text](const std::string& secret) { return text.find(secret) != std::string_view::npos; });
}

// Whether the text goes into a log line as it is: printable ASCII, tabs and line feeds only.
bool IsPrintable(std::string_view text) {
  const auto plain = [](unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n'; };
  return std::all_of(text.begin(), text.end(), plain);
}

// The text as a log line may carry it: valid UTF-8 (U+FFFD for a stray byte), and no control
// character but the tab and the line feed, so that outside text can neither cut a record short
// (NUL) nor hide what comes before it (carriage return). The others are written as \xHH.
std::string Printable(std::string_view text) {
  if (IsPrintable(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : platform::ValidUtf8(text)) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n') {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else if (b == 0x7F) {
      out += "\\x7f";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void EmitSplit(Sink& sink, Level level, Where where, std::string_view text) {
  if (text.size() <= kMaxCharacterForSyslog) return sink.Emit(level, where, text);
  sink.Emit(level, where, "*Start -->");
  for (; text.size() > kMaxCharacterForSyslog; text.remove_prefix(kMaxCharacterForSyslog)) {
    sink.Emit(level, where, fmt::format(" -- {} -- ", text.substr(0, kMaxCharacterForSyslog)));
  }
  sink.Emit(level, where, fmt::format("{} <-- END*", text));
}

}  // namespace

void InitLogger(const Options& options) {
  std::unique_ptr<Sink> sink;
  if (options.to_stdout) {
    sink = std::make_unique<StdoutLogger>(options.module_name, false, options.out_fd);
  } else {
    auto writer = std::make_unique<SyslogWriter>(options.module_name);
    Result<void> connected;
    for (int i = 0; i < kTries; ++i) {
      if ((connected = writer->Connect())) break;
      std::this_thread::sleep_for(options.retry_pause);
    }
    if (connected) {
      sink = std::move(writer);
    } else {
      WriteAll(options.err_fd, fmt::format("{} Failed to create a new logger: {}\n",
                                           LocalTime("%Y/%m/%d %H:%M:%S"), connected.error()));
      sink = std::make_unique<StdoutLogger>(options.module_name, true, options.out_fd);
    }
  }
  Output& out = TheOutput();
  std::unique_lock lock(out.mu);
  out.sink = std::move(sink);
  out.split = options.split_lines;
}

void Write(Level level, std::string_view file, int line, std::string_view text) {
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (file.empty()) {
    file = "???";
    line = 0;
  }
  const Where where{file, line};
  // The text is copied only when a secret or an unprintable byte changes it.
  std::string changed;
  if (HoldsSecret(text)) {
    changed = Printable(Redact(text));
    text = changed;
  } else if (!IsPrintable(text)) {
    changed = Printable(text);
    text = changed;
  }
  const std::string_view clean = text;
  Output& out = TheOutput();
  std::shared_lock lock(out.mu);
  if (out.split) {
    EmitSplit(*out.sink, level, where, clean);
  } else {
    out.sink->Emit(level, where, clean);
  }
}

void SetSecret(std::string_view name, std::string_view value) {
  Secrets& s = TheSecrets();
  std::unique_lock lock(s.mu);
  if (value.size() < kMinSecretLength) {
    if (auto it = s.values.find(name); it != s.values.end()) s.values.erase(it);
  } else if (s.values.size() < kMaxSecrets || s.values.contains(name)) {
    s.values.insert_or_assign(std::string(name), std::array{std::string(value), platform::Base64Encode(value)});
  }
  s.masks.clear();
  for (const auto& [_, forms] : s.values) s.masks.insert(s.masks.end(), forms.begin(), forms.end());
  std::sort(s.masks.begin(), s.masks.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
}

void Writev(Level level, std::string_view file, int line, fmt::string_view format, fmt::format_args args) {
  fmt::basic_memory_buffer<char, 256> text;
  fmt::vformat_to(fmt::appender(text), format, args);
  Write(level, file, line, std::string_view(text.data(), text.size()));
}

std::string Redact(std::string_view text) {
  std::string out(text);
  Secrets& s = TheSecrets();
  std::shared_lock lock(s.mu);
  for (const auto& secret : s.masks) {
    for (size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + kMasked.size())) {
      out.replace(pos, secret.size(), kMasked);
    }
  }
  return out;
}

void LibraryLog(Level level, std::string_view text, std::source_location where) {
  Write(level, where.file_name(), static_cast<int>(where.line()), text);
}

void ResetForTesting() {
  {
    Output& out = TheOutput();
    std::unique_lock lock(out.mu);
    out.Reset();
  }
  Secrets& s = TheSecrets();
  std::unique_lock lock(s.mu);
  s.values.clear();
  s.masks.clear();
}

namespace {
constexpr int64_t kLogLimitSeconds = 3600;
std::mutex log_limit_m;
std::unordered_map<std::string, int64_t> cacheLogLimit;  // text -> when it was last written
}  // namespace

bool timeToLog(std::string_view key, int64_t now_seconds) {
  std::lock_guard lock(log_limit_m);
  auto [it, fresh] = cacheLogLimit.try_emplace(std::string(key), now_seconds);
  if (fresh) return true;
  if (now_seconds - it->second >= kLogLimitSeconds) {
    it->second = now_seconds;
    return true;
  }
  return false;
}

void ResetLogLimitForTesting() {
  std::lock_guard lock(log_limit_m);
  cacheLogLimit.clear();
}

}  // namespace agent::log
