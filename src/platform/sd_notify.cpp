/*
 * Reads the manager's socket address from the environment, turns it into a Unix socket address and
 * sends the state there over a socket opened for that one message.
 */
#include "platform/sd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/fd.hpp"

namespace agent::platform {

Result<void> NotifySocket(std::string_view address, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract address starts with a NUL in place of the "@"; a path is NUL-terminated.
  const bool abstract = address.starts_with('@');
  if (address.size() < 2 || (!abstract && !address.starts_with('/'))) {
    return Fail(fmt::format("notify socket \"{}\": not an absolute path or @name", address));
  }
  // A path needs one more byte for its NUL: with Linux's 108-byte sun_path, a path may have 107
  // characters, an abstract address 108 with its "@".
  if (address.size() + (abstract ? 0 : 1) > sizeof addr.sun_path) {
    return Fail(fmt::format("notify socket \"{}\": address too long", address));
  }
  std::memcpy(addr.sun_path, address.data(), address.size());
  if (abstract) addr.sun_path[0] = '\0';
  // The kernel counts every byte of an abstract name, so a trailing NUL would name another socket:
  // "@ab" adds 3 to the offset, "/ab" adds 4.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(SysError("socket", address, errno));
  ssize_t sent;
  // A signal may interrupt the send before anything went out, so it is repeated.
  do {
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                    length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Fail(SysError("sendto", address, errno));
  return {};
}

Result<bool> NotifyServiceManager(std::string_view state) {
  const char* address = std::getenv("NOTIFY_SOCKET");
  if (address == nullptr || *address == '\0') return false;
  if (auto sent = NotifySocket(address, state); !sent) return Fail(sent.error());
  return true;
}

}  // namespace agent::platform
