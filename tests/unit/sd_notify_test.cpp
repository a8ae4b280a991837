/*
 * Checks how state messages reach a notification socket, with a locally bound datagram socket in
 * the receiving role. ManagerSocket binds before anything is sent, and each test then reads back
 * what arrived. NotifySocket is given its address directly, while NotifyServiceManager takes it
 * from the NOTIFY_SOCKET environment variable, which is state of the whole process. Errors are
 * compared by their full text.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/fd.hpp"
#include "platform/sd_notify.hpp"
#include "test_support.hpp"

namespace agent::platform {
namespace {

// A datagram socket standing in for the service manager's notification socket.
class ManagerSocket {
 public:
  // `address`: a path, or "@name" for an abstract socket.
  explicit ManagerSocket(const std::string& address) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    if (address[0] == '@') addr.sun_path[0] = '\0';
    // A path's length counts its closing NUL. An abstract name's must not, since each byte within
    // the length belongs to the name: "@ab" gives 3 bytes, the first being NUL.
    socklen_t length = offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '@' ? 0 : 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), length), 0) << std::strerror(errno);
  }

  // The next datagram, "" when none is waiting.
  std::string Received() {
    char buffer[256];
    // A local datagram is queued once the send has returned, so an empty queue means nothing was
    // sent and there is no need to wait.
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  UniqueFd fd_;
};

TEST(SdNotify, SendsOneDatagramToAPathOrAnAbstractSocket) {
  test::TempDir dir("sdnotify");
  const std::string path = (dir / "notify").string();
  ManagerSocket at_path(path);
  ASSERT_TRUE(NotifySocket(path, "READY=1"));
  EXPECT_EQ(at_path.Received(), "READY=1");
  EXPECT_EQ(at_path.Received(), "");

  const std::string abstract = "@agent-notify-test-" + std::to_string(::getpid());
  ManagerSocket at_name(abstract);
  ASSERT_TRUE(NotifySocket(abstract, "READY=1\nSTATUS=up"));
  EXPECT_EQ(at_name.Received(), "READY=1\nSTATUS=up");
}

TEST(SdNotify, FollowsNotifySocketAndSendsNothingWithoutIt) {
  test::TempDir dir("sdnotify");
  const std::string path = (dir / "notify").string();
  ManagerSocket manager(path);

  ::unsetenv("NOTIFY_SOCKET");
  auto none = NotifyServiceManager("READY=1");
  ASSERT_TRUE(none);
  // Two layers: the outer result says whether the call failed, the inner bool whether a message
  // went out.
  EXPECT_FALSE(*none);
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_FALSE(*NotifyServiceManager("READY=1"));

  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  auto sent = NotifyServiceManager("READY=1");
  ::unsetenv("NOTIFY_SOCKET");
  // Checked only after the variable is cleared, so that a failure here does not leave it set for
  // later tests.
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(*sent);
  EXPECT_EQ(manager.Received(), "READY=1");
}

TEST(SdNotify, BadAddressesAreErrorsThatNameThem) {
  test::TempDir dir("sdnotify");
  const std::string missing = (dir / "nobody").string();
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {missing, "sendto " + missing + ": no such file or directory"},
      {"relative/socket", "notify socket \"relative/socket\": not an absolute path or @name"},
      {"@", "notify socket \"@\": not an absolute path or @name"},
      {"/" + std::string(200, 'x'), "notify socket \"/" + std::string(200, 'x') + "\": address too long"},
  };
  for (const auto& c : cases) {
    auto sent = NotifySocket(c.address, "READY=1");
    ASSERT_FALSE(sent) << c.address;
    EXPECT_EQ(sent.error().text(), c.error);
  }
}

}  // namespace
}  // namespace agent::platform
