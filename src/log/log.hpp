// Log output of the agent: five levels, the caller's file and line in front of every message,
// written to the system log (facility syslog) or, with --logstdout or without a system log, to
// standard output. Every text passes through the redaction of registered secrets first.
//
// Use the macros: LOG_INFOF("fmt {}", v) formats with {} placeholders; LOG_INFO(a, b, ...) joins
// values, with a blank between two neighbours only when neither of them is a string.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <concepts>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace agent::log {

// System-log priorities of the levels.
enum class Level { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

inline constexpr int kFacilitySyslog = 5;  // priority value written = 8 * facility + level
inline constexpr size_t kMaxCharacterForSyslog = 200;

struct Options {
  std::string module_name = "Telvarix ";  // the tag, with its trailing blank
  bool to_stdout = false;                 // --logstdout: lines "<tag><file>:<line>: <text>"
  bool split_lines = false;               // split long texts into framed pieces
  int out_fd = STDOUT_FILENO;             // standard output of the stdout loggers
  int err_fd = STDERR_FILENO;             // where a failure to reach the system log is told
  std::chrono::milliseconds retry_pause{1000};  // between tries to reach the system log
};

// Called once at start-up before other tasks log. Tries the system-log sockets three times, one
// second apart, and falls back to standard output (with date and time in each line).
// Before it is called, messages go to standard output in the --logstdout form.
void InitLogger(const Options& options);

// Writes one message (already formatted) at the level, as if logged from file:line.
void Write(Level level, std::string_view file, int line, std::string_view text);

// What a masked secret looks like in a log line.
inline constexpr std::string_view kMasked = "******";

// Secrets are masked where they are known, by structure: the values of private configuration
// entries, process arguments marked secret, the VPN admin password. This registry is the safety
// net for the rest: it holds the current value of each named secret, and every occurrence of the
// value, plain or in Base64, is replaced before a line is written. Values shorter than
// kMinSecretLength are not held, so that a short secret never alters a fixed text ("on" in
// "Connect"). Setting a name again replaces its value; an empty value forgets the name.
inline constexpr size_t kMinSecretLength = 6;
void SetSecret(std::string_view name, std::string_view value);
std::string Redact(std::string_view text);

// Joins values as the joining operations do.
namespace detail {
template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <class T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (StringLike<T>) {
    out.append(std::string_view(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}
}  // namespace detail

template <class... Args>
std::string Join(const Args&... args) {
  std::string out;
  bool prev_is_string = true;  // no blank before the first value
  bool first = true;
  [[maybe_unused]] auto one = [&]<class T>(const T& v) {
    constexpr bool is_string = detail::StringLike<T>;
    if (!first && !is_string && !prev_is_string) out.push_back(' ');
    detail::AppendValue(out, v);
    prev_is_string = is_string;
    first = false;
  };
  (one(args), ...);
  return out;
}

// Formats the message (on the stack, where it fits) and writes it.
void Writev(Level level, std::string_view file, int line, fmt::string_view format, fmt::format_args args);

template <class... Args>
void Logf(Level level, std::string_view file, int line, fmt::format_string<Args...> f, Args&&... args) {
  Writev(level, file, line, f, fmt::make_format_args(args...));
}

template <class... Args>
void LogJoin(Level level, std::string_view file, int line, const Args&... args) {
  Write(level, file, line, Join(args...));
}

// Output of the VPN administration library, routed here at start-up; the position shown is that
// of the library code that called it.
void LibraryLog(Level level, std::string_view text,
                std::source_location where = std::source_location::current());

// Rate-limited lines for failures that a dead peer would repeat every few seconds: a text is
// written when it was never written, or last written 3600 seconds ago or more. The key is the
// unformatted text, so one format is limited as one message whatever its values.
enum class LimitKind { PlainError = 0, FormattedError = 1, PlainNotice = 2, FormattedNotice = 3 };
bool timeToLog(std::string_view key, int64_t now_seconds);
// Tests: forget what was written.
void ResetLogLimitForTesting();

// limitPeriodicLog: writes the line only when timeToLog allows it.
template <class... Args>
void limitPeriodicLog(LimitKind kind, std::string_view file, int line, fmt::format_string<Args...> text,
                      Args&&... args) {
  const fmt::string_view unformatted = text;
  if (!timeToLog(std::string_view(unformatted.data(), unformatted.size()), static_cast<int64_t>(std::time(nullptr)))) {
    return;
  }
  const bool error = kind == LimitKind::PlainError || kind == LimitKind::FormattedError;
  Write(error ? Level::Error : Level::Notice, file, line, fmt::format(text, std::forward<Args>(args)...));
}

// Tests: closes the writer, forgets the secrets and restores the state before InitLogger.
void ResetForTesting();

}  // namespace agent::log

#define AGENT_LOGF_(lvl, ...) ::agent::log::Logf(::agent::log::Level::lvl, __FILE__, __LINE__, __VA_ARGS__)
#define AGENT_LOG_(lvl, ...) ::agent::log::LogJoin(::agent::log::Level::lvl, __FILE__, __LINE__, __VA_ARGS__)

#define LOG_LIMITED(kind, ...) \
  ::agent::log::limitPeriodicLog(::agent::log::LimitKind::kind, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_DEBUGF(...) AGENT_LOGF_(Debug, __VA_ARGS__)
#define LOG_INFOF(...) AGENT_LOGF_(Info, __VA_ARGS__)
#define LOG_NOTICEF(...) AGENT_LOGF_(Notice, __VA_ARGS__)
#define LOG_WARNINGF(...) AGENT_LOGF_(Warning, __VA_ARGS__)
#define LOG_ERRORF(...) AGENT_LOGF_(Error, __VA_ARGS__)
#define LOG_DEBUG(...) AGENT_LOG_(Debug, __VA_ARGS__)
#define LOG_INFO(...) AGENT_LOG_(Info, __VA_ARGS__)
#define LOG_NOTICE(...) AGENT_LOG_(Notice, __VA_ARGS__)
#define LOG_WARNING(...) AGENT_LOG_(Warning, __VA_ARGS__)
#define LOG_ERROR(...) AGENT_LOG_(Error, __VA_ARGS__)
