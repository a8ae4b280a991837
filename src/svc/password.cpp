#include "svc/password.hpp"

#include "log/log.hpp"
#include "platform/base64.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/strings.hpp"

namespace agent::svc {
namespace {

// The script takes and prints passwords: neither its arguments nor its output are logged.
Result<std::string> runScript(std::string action, std::string value, std::chrono::milliseconds timeout) {
  const std::string script = paths::Resolve(paths::kCryptoPassword);
  LOG_DEBUGF("Executing command {}", script);
  platform::Finished done = platform::Run(
      {.argv = {script, std::move(action), std::move(value)}, .secret_args = true, .timeout = timeout});
  if (!done.status) {
    LOG_ERRORF("Failed to execute command {}: {}", script, done.status.error());
    return Fail(done.status.error());
  }
  return std::move(done.out);
}

}  // namespace

Result<std::string> aesPassword(std::string_view action, std::string_view encPass, std::chrono::milliseconds timeout) {
  auto plain = platform::Base64Decode(encPass);
  if (!plain) return Fail(plain.error());
  // The new password, from here on masked in every log line.
  log::SetSecret("web/pass (new)", *plain);
  log::SetSecret("web/pass (new, trimmed)", platform::TrimSpace(*plain));
  return runScript(std::string(action), std::move(*plain), timeout);
}

Result<std::string> aesDecryptPassword(std::string_view encPass, std::chrono::milliseconds timeout) {
  auto out = runScript("dec", std::string(encPass), timeout);
  if (!out) return Fail(out.error());
  // The current password as the script prints it, and without its line end: both are masked
  // plain and in Base64 in every log line.
  log::SetSecret("web/pass (plain)", platform::TrimSpace(*out));
  log::SetSecret("web/pass (output)", *out);
  return platform::Base64Encode(*out);
}

}  // namespace agent::svc
