// Error values: every operation that can fail returns Result<T>, which holds either the value
// or an Error with the fixed text that the agent logs or reports to the service.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace agent {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // An error that wraps a cause: its text is "<text>: <cause text>".
  Error(std::string_view text, const Error& cause)
      : text_(fmt::format("{}: {}", text, cause.text())), cause_(std::make_shared<Error>(cause)) {}

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Fail("text") converts to any Result<T> holding that error.
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// A system-call failure in the familiar form: "<op> <path>: <strerror(errnum)>".
Error SysError(std::string_view op, std::string_view path, int errnum);
// "<op>: <strerror(errnum)>" for failures that concern no path.
Error SysError(std::string_view op, int errnum);

}  // namespace agent

template <>
struct fmt::formatter<agent::Error> : fmt::formatter<std::string_view> {
  auto format(const agent::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
